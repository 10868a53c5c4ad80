/*
 * Joins a client's browser to its windows and to one app object shared by the whole process.
 * MakeBrowser constructs the browser, which joins the app, and then opens its window with an
 * environment built from the context's settings. Commands enter through Execute, run at once or
 * from the app's task queue, and reach the pane of each window through a visitor. The app is
 * created by the first browser to join and dropped when the last one leaves.
 */
#include "browserhost/wv2/browser.h"

#include <mutex>

#include "browserhost/base/action.h"
#include "browserhost/base/check.h"
#include "browserhost/wrapper/basic/webview_env.h"
#include "browserhost/wrapper/basic/webview_env_options.h"
#include "browserhost/wv2/browser_window.h"
#include "browserhost/wv2/settings.h"
#include "hostlibs/com/com.h"

namespace wv2 {
namespace {

// OLE needs no more of this platform than the thread's apartment.
class BrowserAppImpl : public BrowserApp {
 public:
  BrowserAppImpl() : message_loop_(CreateMessageLoop()) {}
  ~BrowserAppImpl() override {
    if (message_loop_) message_loop_->Quit();
    message_loop_.reset();
  }

  std::int32_t Run(bool embedded) override {
    BH_CHECK_RETURN(message_loop_, "message_loop_", -1);
    // COM wants each successful CoInitializeEx balanced by one CoUninitialize, and S_FALSE for an
    // apartment already set up counts as success. The flag carries the outcome into the callback,
    // so a failed call is not balanced by mistake.
    const bool entered = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    return message_loop_->Run(embedded, [entered] {
      if (entered) CoUninitialize();
    });
  }

  std::shared_ptr<MessageLoop> GetMessageLoop() override { return message_loop_; }

 private:
  std::shared_ptr<MessageLoop> message_loop_;
};

// Browsers join and leave the app under this lock, so a browser released on
// another thread than the one that made the app cannot race its creation.
std::mutex g_browser_app_mutex;
// Null while no browser is counted; read and changed only under the mutex above.
std::shared_ptr<BrowserApp> g_browser_app;

// Returns an owning copy, so the app stays alive for the caller even if the last browser leaves
// right after the lock is released.
std::shared_ptr<BrowserApp> CurrentApp() {
  std::lock_guard<std::mutex> lock(g_browser_app_mutex);
  return g_browser_app;
}

// A new app's ref_count already starts at 1 and stands for its creator, so only later browsers add
// to it: three browsers give 1, 2, 3. Run is called after the lock is released, because the mutex
// is not recursive and code reached from Run could not otherwise take it.
void JoinApp() {
  std::shared_ptr<BrowserApp> created;
  {
    std::lock_guard<std::mutex> lock(g_browser_app_mutex);
    if (g_browser_app) {
      g_browser_app->ref_count.fetch_add(1);
      return;
    }
    created = base::MakeThreadBoundDisposable<BrowserApp, BrowserAppImpl>();
    g_browser_app = created;
  }
  created->Run(true);
}

void LeaveApp() {
  std::shared_ptr<BrowserApp> last;
  {
    std::lock_guard<std::mutex> lock(g_browser_app_mutex);
    if (!g_browser_app) return;
    // fetch_sub returns the count before the subtraction, so 1 marks the last browser. The move
    // empties the global under the same lock, and the next JoinApp then builds a new app.
    if (g_browser_app->ref_count.fetch_sub(1) == 1) last = std::move(g_browser_app);
  }
  // Destroyed outside the lock: its task queue runs what is still pending.
  last.reset();
}

// Turns an unset text into an empty string, so the settings can be read without null checks.
std::wstring Text(const SharedText& text) { return text ? *text : std::wstring(); }

// Hands the same action object to the pane of each window visited; a window without a pane is
// passed over.
class ActionVisitor : public BrowserWindowVisitor {
 public:
  explicit ActionVisitor(std::shared_ptr<Wv2Action> action) : action_(std::move(action)) {}
  void Visit(std::shared_ptr<BrowserWindow>& window) override {
    BH_CHECK_RETURN(window, "window");
    IBrowserPane* pane = window->GetPane();
    BH_CHECK_RETURN(pane, "pane");
    pane->DispatchAction(action_);
  }

 private:
  std::shared_ptr<Wv2Action> action_;
};

using ReadyCallback = base::Callback<IBrowserWindowCallback, std::function<void(std::shared_ptr<BrowserWindow>&&)>,
                                     std::shared_ptr<BrowserWindow>>;

// Must be owned by a shared_ptr before Execute or OpenWindow is called, since both derive
// references from that owner. That is why the constructor opens no window.
class BrowserImpl : public Browser, public std::enable_shared_from_this<BrowserImpl> {
 public:
  BrowserImpl(HWND parent, RECT bounds, std::shared_ptr<BrowserContext> context)
      : parent_(parent), bounds_(bounds), context_(std::move(context)), manager_(CreateBrowserWindowManager()) {
    JoinApp();
  }

  // The windows are released before LeaveApp, while this browser still counts as a user of the app
  // and its task queue.
  ~BrowserImpl() override {
    context_.reset();
    manager_.reset();
    LeaveApp();
  }

  std::shared_ptr<BrowserContext> GetContext() override { return context_; }

  std::shared_ptr<BrowserWindow> GetBrowserWindow() override {
    BH_CHECK_RETURN(manager_, "manager_", nullptr);
    return manager_->GetMainWindow();
  }

  // Gives up the context and windows but stays counted in the app until destruction. Afterwards
  // GetBrowserWindow returns null and commands still queued stop at the manager_ check in RunNow.
  void Close() override {
    context_.reset();
    manager_.reset();
  }

  void Execute(std::shared_ptr<Wv2Action> action, bool sync) override {
    auto app = CurrentApp();
    BH_CHECK_RETURN(app, "g_browser_app");
    if (sync) {
      RunNow(std::move(action));
      return;
    }
    auto loop = app->GetMessageLoop();
    BH_CHECK_RETURN(loop, "task_queue");
    // The owning reference keeps the browser alive until the posted command has run, even if the
    // client lets go of it first.
    auto self = shared_from_this();
    loop->PostTask([self, action] { self->RunNow(action); });
  }

  std::shared_ptr<BrowserWindow> OpenWindow(bool popup, ICreateBrowserCallback* callback) {
    BH_CHECK_RETURN(manager_ && context_, "(manager_ && context_)", nullptr);
    // A browser has one main window: a repeated call returns the existing one and does not run the
    // callback.
    if (auto main = manager_->GetMainWindow()) return main;
    auto settings = context_->GetSettings();
    BH_CHECK_RETURN(settings, "settings", nullptr);
    auto ctx = CreateBrowserWindowContext();
    BH_CHECK_RETURN(ctx, "ctx", nullptr);
    ctx->SetPopup(popup);
    ctx->SetName(Text(settings->GetWebViewName()));
    const std::wstring browser_folder = Text(settings->GetBrowserFolder());
    const std::wstring user_data_folder = Text(settings->GetUserDataFolder());
    const std::wstring language = Text(settings->GetLanguage());
    auto env = WebViewEnv::Create(browser_folder, user_data_folder);
    BH_CHECK_RETURN(env, "env", nullptr);
    ctx->SetEnv(env);
    auto options = WebViewEnvOptions::Create();
    // An empty language is not set, which leaves the options at their own default.
    if (options && !language.empty()) options->SetLanguage(language);
    env->Init(options);
    std::shared_ptr<ICreateBrowserCallback> client;
    // The caller only lends its callback, while the web view is reported ready later, so a clone
    // is kept for that moment.
    if (callback != nullptr) client = std::shared_ptr<ICreateBrowserCallback>(callback->Clone().release());
    // The browser owns its windows through the manager, and the window's creation handler holds
    // this callback. An owning reference here would close that circle; with a weak one the client
    // receives a null browser if it is already gone.
    std::weak_ptr<BrowserImpl> weak = weak_from_this();
    ReadyCallback ready([weak, client](std::shared_ptr<BrowserWindow>&& window) {
      BH_CHECK_RETURN(window, "bw");
      BH_CHECK_RETURN(client, "cb_call");
      client->Run(std::shared_ptr<Browser>(weak.lock()));
    });
    return manager_->CreateBrowserWindow(parent_, bounds_, ctx, &ready);
  }

 private:
  void RunNow(std::shared_ptr<Wv2Action> action) {
    BH_CHECK_RETURN(manager_, "manager_");
    ActionVisitor visitor(std::move(action));
    manager_->Visit(&visitor);
  }

  const HWND parent_;
  const RECT bounds_;
  std::shared_ptr<BrowserContext> context_;
  std::shared_ptr<BrowserWindowManager> manager_;
};

}  // namespace

std::shared_ptr<Browser> MakeBrowser(HWND parent, RECT bounds, bool popup, std::shared_ptr<BrowserContext> context,
                                     ICreateBrowserCallback* callback) {
  // Its windows belong to this thread: a last release elsewhere comes back here.
  auto browser = base::MakeThreadBoundDisposable<BrowserImpl, BrowserImpl>(parent, bounds, std::move(context));
  // Runs only now because weak_from_this yields nothing until the shared_ptr exists.
  browser->OpenWindow(popup, callback);
  return browser;
}

namespace testing {
std::int32_t BrowserAppRefCount() {
  auto app = CurrentApp();
  return app ? app->ref_count.load() : -1;
}
}  // namespace testing

}  // namespace wv2
