// The wrapper's panes and listeners over the WebKitGTK runtime, under an X
// server this program starts for itself, against a loopback HTTP server.
#include "hostlibs/webview2/webkit/webkit_runtime.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "browserhost/wrapper/basic/exec_scripts_event_listener.h"
#include "browserhost/wrapper/basic/navigation_event_listener.h"
#include "browserhost/wrapper/basic/runtime_text.h"
#include "browserhost/wrapper/basic/webview_accessors.h"
#include "browserhost/wrapper/basic/webview_create_options.h"
#include "browserhost/wrapper/basic/webview_env.h"
#include "browserhost/wrapper/basic/webview_env_options.h"
#include "browserhost/wrapper/basic/webview_pane.h"
#include "browserhost/wrapper/components/lifespan_component.h"
#include "browserhost/wrapper/components/scenario_authentication.h"
#include "browserhost/wrapper/components/scenario_cookie_management.h"
#include "browserhost/wrapper/components/settings_component.h"
#include "hostlibs/com/object.h"
#include "hostlibs/webview2/webkit/header_query.h"
#include "hostlibs/webview2/webkit/tests/xvfb.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/text.h"
#include "platform/window.h"
#include "testkit/http_server/http_server.h"
#include "testkit/wait/wait.h"

// GTK, fontconfig, D-Bus and WebKit keep process-wide caches they never
// free; the leak checker is told to leave allocations made inside them alone.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer reads one pattern per line, so each entry needs its own line break.
  return "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libwebkit2gtk-4.1.so\nleak:libjavascriptcoregtk-4.1.so\n"
         "leak:libpango\nleak:libharfbuzz.so\nleak:libcairo.so\nleak:libX11.so\nleak:libatk\nleak:libatspi.so\n"
         "leak:libepoxy.so\nleak:libsoup-3.0.so\nleak:libgmodule-2.0.so\nleak:libffi.so\nleak:libfreetype.so\n";
}

namespace {

// Far above what a pane needs on a busy machine under a sanitizer, where web
// processes starve each other.
constexpr std::chrono::milliseconds kPaneHangLimit{90000};

// One X server for the whole program.
class XServer : public ::testing::Environment {
 public:
  void SetUp() override {
    server_ = std::make_unique<webview2::webkit::testing::Xvfb>();
    // A fatal failure here keeps gtest from running the tests at all, so they do not fail one by
    // one for lack of a display.
    ASSERT_FALSE(server_->display().empty()) << "Xvfb did not start";
  }
  void TearDown() override { server_.reset(); }

 private:
  std::unique_ptr<webview2::webkit::testing::Xvfb> server_;
};

// Registered during static initialisation, before the tests run. gtest owns the environment and
// deletes it; the pointer only gives the call a place to stand.
const auto* const kXServer = ::testing::AddGlobalTestEnvironment(new XServer);

using webview2::webkit::WebKitRuntime;
using wv2::MakeSharedWString;

// Widens byte by byte, which is right for ASCII alone. It is used here for server addresses and
// temporary folders.
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Gives each test a pane with a real web view, its own user data folder and its own loopback
// server. Nothing in it runs by itself: runtime callbacks and queued tasks advance while a test
// waits through Pumped, so each wait has to use it.
class WebKitPaneTest : public ::testing::Test {
 protected:
  // One runtime serves the whole suite, made once and deleted in TearDownTestSuite. A null
  // pointer, when there is no display, is caught in SetUp.
  static void SetUpTestSuite() { runtime_ = WebKitRuntime::Start().release(); }
  static void TearDownTestSuite() {
    delete runtime_;
    runtime_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(runtime_, nullptr) << "no display";
    // A writable array, as mkdtemp replaces the six X characters in place.
    char folder[] = "/tmp/wv2-webkit-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
    env_ = WebViewEnv::Create(L"", Wide(folder_));
    ASSERT_EQ(env_->Init(WebViewEnvOptions::Create()), 0);
    options_ = WebViewCreateOptions::Create();
    // Tasks are queued and not run on the spot, so a callback never runs inside the call that
    // posted it. Pumped runs them.
    options_->SetTaskRunner([this](WebViewCreateOptions::Task task) {
      tasks_.push_back(std::move(task));
      return 1;
    });
    options_->SetCreatedHandler([this](int result) { created_ = result; });
    pane_ = WebViewPane::Create(0x55, RECT{0, 0, 800, 600});
    // A zero here only means that creation has begun; the created handler above reports the result
    // while the loop below is pumped.
    ASSERT_EQ(pane_->CreateWebView(env_, options_), 0);
    ASSERT_TRUE(testkit::wait_until(Pumped([this] { return created_ != kNotCreated; }), kPaneHangLimit))
        << "web view never created";
    ASSERT_EQ(created_, 0);
    // Repeated after creation because the pane passes bounds on only when its view component
    // exists.
    pane_->SetBounds(RECT{0, 0, 800, 600});
  }
  void TearDown() override {
    // The components go first, while the pane, the environment and the main loop are still there
    // to take part in closing the web view. The checks for null cover a SetUp that stopped early.
    if (pane_) pane_->ClearComponents();
    pane_.reset();
    env_.reset();
    // Nothing to wait for: 50 ms of the main loop let the web process let go
    // of the folder before it goes (no check follows).
    (void)testkit::wait_until(Pumped([] { return false; }), std::chrono::milliseconds(50));
    // If SetUp failed before naming the folder, folder_ is empty and the command removes nothing.
    std::system(("rm -rf " + folder_).c_str());
  }

  // A condition for testkit::wait_until that first runs the pane's tasks and
  // what the main loop has ready.
  std::function<bool()> Pumped(std::function<bool()> done) {
    return [this, done = std::move(done)] {
      while (!tasks_.empty()) {
        // Moved out and erased before it runs, since a task may post another and so change the
        // vector. The loop also runs those new tasks.
        auto task = std::move(tasks_.front());
        tasks_.erase(tasks_.begin());
        task();
      }
      // What is ready, of every priority; bounded, as sources such as painting
      // may be ready again at once.
      for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
      }
      return done();
    };
  }

  // Empty when the pane has no lifespan component, which is the case before creation and after
  // ClearComponents.
  std::weak_ptr<WebViewController> Controller() const {
    auto* lifespan = pane_->FindComponent<LifespanComponent>();
    return lifespan ? lifespan->GetController() : nullptr;
  }

  // What the record of one navigation received. The status stays -1 until the completion arrives,
  // so a timeout cannot be mistaken for a status.
  struct Navigation {
    std::vector<std::string> lines;
    bool done = false;
    std::int32_t status = -1;
    std::wstring uri;
  };
  // Starts a navigation through the wrapper and pumps until it completes. The result is shared
  // with the callbacks, which may still fire after a wait that timed out and then need somewhere
  // to write.
  std::shared_ptr<Navigation> Navigate(const std::wstring& text, bool as_html = false, wv2::HeaderMap headers = {}) {
    auto seen = std::make_shared<Navigation>();
    auto record = std::make_shared<evts::Navigation>();
    record->OnStarting = [seen](wv2::SharedWString) { seen->lines.push_back("starting"); };
    record->OnDOMContentLoaded = [seen](wv2::SharedWString) { seen->lines.push_back("content"); };
    record->OnCompleted = [seen](std::int32_t status, wv2::SharedWString uri) {
      seen->lines.push_back("completed");
      seen->done = true;
      seen->status = status;
      seen->uri = *uri;
    };
    // The listener is not kept here; the pane's registry holds it until the completion.
    NavigationEventListener::Create(pane_)->Navigate(MakeSharedWString(text), as_html, headers, record);
    // EXPECT and not ASSERT, because a function that returns a value cannot use gtest's ASSERT
    // macros. On a timeout the caller gets what was seen so far.
    EXPECT_TRUE(testkit::wait_until(Pumped([seen] { return seen->done; }), kPaneHangLimit));
    return seen;
  }
  // Runs a script through the wrapper and pumps until its result is in. A wait that times out
  // gives code -1 and empty text.
  std::pair<std::int32_t, std::string> Run(const std::wstring& script) {
    auto result = std::make_shared<std::pair<std::int32_t, std::string>>(-1, "");
    auto done = std::make_shared<bool>(false);
    auto record = std::make_shared<evts::ScriptComplete>();
    record->OnComplete = [result, done](std::int32_t code, std::shared_ptr<std::string> text) {
      *result = {code, *text};
      *done = true;
      return 0;
    };
    ExecScriptsEventListener::Create(pane_)->Execute(MakeSharedWString(script), record);
    EXPECT_TRUE(testkit::wait_until(Pumped([done] { return *done; }), kPaneHangLimit));
    return *result;
  }

  // Static, so that it outlasts the single tests. A derived suite uses the same pointer but starts
  // and deletes a runtime of its own.
  static WebKitRuntime* runtime_;
  httpserver::HttpServer server_;
  std::string folder_;
  std::shared_ptr<WebViewEnv> env_;
  std::shared_ptr<WebViewCreateOptions> options_;
  std::vector<WebViewCreateOptions::Task> tasks_;
  std::shared_ptr<WebViewPane> pane_;
  static constexpr int kNotCreated = -1;
  // Set by the created handler. It starts at a value other than 0, which SetUp requires as the
  // result.
  int created_ = kNotCreated;
};

WebKitRuntime* WebKitPaneTest::runtime_ = nullptr;

// Uses GDK's own connection to the X server, so the helpers below work on the same screen as the
// web view.
Display* XDisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

// A click of mouse button `button` at (x, y) of the screen, sent through the
// X server as a user's would be.
void ClickThroughX(int x, int y, unsigned button) {
  Display* display = XDisplay();
  // -1 means the screen the pointer is on. The last argument of the XTest calls is a delay, and
  // CurrentTime is zero, so the events follow one another at once.
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(display, button, True, CurrentTime);
  XTestFakeButtonEvent(display, button, False, CurrentTime);
  // Xlib buffers requests; without the flush the click could stay in this process while the test
  // waits for it.
  XFlush(display);
}

// The pop-up menu GTK shows, or nullptr.
GtkMenu* ShownMenu() {
  GtkMenu* shown = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    GtkWidget* window = GTK_WIDGET(item->data);
    // Other top-level windows are skipped: the hidden ones and the ordinary ones that hold a web
    // view.
    if (!gtk_widget_get_visible(window) || gtk_window_get_window_type(GTK_WINDOW(window)) != GTK_WINDOW_POPUP) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    // Not every pop-up window is a menu, a tooltip for one, so the child's type decides.
    if (child && GTK_IS_MENU(child)) shown = GTK_MENU(child);
  }
  // Frees the list alone; the windows belong to GTK.
  g_list_free(windows);
  return shown;
}

// The colour of one pixel of the screen, as 0xRRGGBB.
unsigned long ScreenPixel(int x, int y) {
  Display* display = XDisplay();
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
  // All bits set cannot equal a 24-bit colour, so a failed grab never passes for a match.
  if (image == nullptr) return ~0ul;
  // Drops what the server may put above the 24 colour bits.
  unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
  XDestroyImage(image);
  return pixel;
}

// Notes the number of menu items for each context menu request. The length of counts is therefore
// the number of requests, which the right-click test compares before and after a click.
class MenuWatch : public com::Object<ICoreWebView2ContextMenuRequestedEventHandler> {
 public:
  HRESULT Invoke(ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs* args) override {
    com::ComPtr<ICoreWebView2ContextMenuItemCollection> items;
    args->get_MenuItems(items.ReleaseAndGetAddressOf());
    // Stays 0 when the runtime hands over no item collection.
    std::uint32_t count = 0;
    if (items) items->get_Count(&count);
    counts.push_back(count);
    return S_OK;
  }
  std::vector<std::uint32_t> counts;
};

// Writes the length of a cookie list into a shared integer when the query completes. The caller
// starts it at -1, so any value from 0 up means the answer is in; a null list counts as 0.
class CookieCount : public com::Object<ICoreWebView2GetCookiesCompletedHandler> {
 public:
  explicit CookieCount(std::shared_ptr<int> count) : count_(std::move(count)) {}
  HRESULT Invoke(HRESULT, ICoreWebView2CookieList* list) override {
    std::uint32_t n = 0;
    if (list) list->get_Count(&n);
    *count_ = static_cast<int>(n);
    return S_OK;
  }

 private:
  std::shared_ptr<int> count_;
};

TEST_F(WebKitPaneTest, ReportsStartContentAndCompletionOfOnePageInOrder) {
  server_.Route("/page", [](const httpserver::Request&) {
    return httpserver::Response::Html("<html><body>hello</body></html>");
  });
  auto seen = Navigate(Wide(server_.Url("/page")));
  EXPECT_EQ(seen->lines, (std::vector<std::string>{"starting", "content", "completed"}));
  // The page answers with the server's plain 200, so the status here is the HTTP status and not a
  // web error.
  EXPECT_EQ(seen->status, 200);
  EXPECT_EQ(seen->uri, Wide(server_.Url("/page")));
}

TEST_F(WebKitPaneTest, StatusOfAMissingPageAClosedPortAndARedirect) {
  server_.Route("/from",
                [this](const httpserver::Request&) { return httpserver::Response::Redirect(server_.Url("/to")); });
  server_.Route("/to", [](const httpserver::Request&) { return httpserver::Response::Html("<p>landed</p>"); });
  EXPECT_EQ(Navigate(Wide(server_.Url("/nothing-here")))->status, 404);
  auto redirected = Navigate(Wide(server_.Url("/from")));
  EXPECT_EQ(redirected->status, 200);
  EXPECT_EQ(redirected->uri, Wide(server_.Url("/to")));
  // Only the first line is checked: a redirect may be reported as a further start.
  EXPECT_EQ(redirected->lines.front(), "starting");
  int closed_port = 0;
  {
    // The server picks a port and gives it up again at the end of the block, which leaves a port
    // number that nothing listens on.
    httpserver::HttpServer gone;
    closed_port = gone.port();
  }
  auto refused = Navigate(L"http://127.0.0.1:" + std::to_wstring(closed_port) + L"/");
  // No HTTP answer exists, so the status is the web error.
  EXPECT_EQ(refused->status, COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT);
}

TEST_F(WebKitPaneTest, CommandHeadersGoOnTheDocumentRequestsOfItsOwnOriginOnly) {
  httpserver::HttpServer elsewhere;  // another port: another origin
  elsewhere.Route("/landed", [](const httpserver::Request&) { return httpserver::Response::Html("<p>there</p>"); });
  server_.Route("/doc", [](const httpserver::Request&) {
    return httpserver::Response::Html("<html><body><img src='/pixel.png'></body></html>");
  });
  server_.Route("/pixel.png", [](const httpserver::Request&) { return httpserver::Response::Html(""); });
  server_.Route("/hop",
                [this](const httpserver::Request&) { return httpserver::Response::Redirect(server_.Url("/doc")); });
  server_.Route("/away", [&elsewhere](const httpserver::Request&) {
    return httpserver::Response::Redirect(elsewhere.Url("/landed"));
  });
  wv2::HeaderMap headers{{MakeSharedWString(L"X-Token"), MakeSharedWString(L"t0k3n")}};

  EXPECT_EQ(Navigate(Wide(server_.Url("/doc")), false, headers)->status, 200);
  // The image's request is waited for on its own, as the log is read right below and back() needs
  // an entry.
  ASSERT_TRUE(server_.WaitForRequests("/pixel.png", 1, std::chrono::seconds(30)));
  EXPECT_EQ(server_.LogOf("/doc").back().Header("X-Token"), "t0k3n");
  // Header gives empty text for a header the request did not have. The image is of the same origin
  // but not a document request, so it goes without.
  EXPECT_EQ(server_.LogOf("/pixel.png").back().Header("X-Token"), "");

  // A redirect within the origin keeps them; one to another origin drops them.
  EXPECT_EQ(Navigate(Wide(server_.Url("/hop")), false, headers)->status, 200);
  EXPECT_EQ(server_.LogOf("/hop").back().Header("X-Token"), "t0k3n");
  // back() is the latest request for the page, the one the redirect from /hop led to.
  EXPECT_EQ(server_.LogOf("/doc").back().Header("X-Token"), "t0k3n");
  EXPECT_EQ(Navigate(Wide(server_.Url("/away")), false, headers)->status, 200);
  EXPECT_EQ(server_.LogOf("/away").back().Header("X-Token"), "t0k3n");
  // Without this check, the lack of the header could simply mean that the request was never made.
  ASSERT_FALSE(elsewhere.LogOf("/landed").empty());
  EXPECT_EQ(elsewhere.LogOf("/landed").back().Header("X-Token"), "");

  // A later navigation without headers gets none: the listener took its
  // filter and handler with it.
  Navigate(Wide(server_.Url("/doc")));
  EXPECT_EQ(server_.LogOf("/doc").back().Header("X-Token"), "");
}

// Environments made while the extension folder is empty: nothing can raise
// requests, and the runtime says so.
class WebKitPaneWithoutExtensionTest : public WebKitPaneTest {
 protected:
  // The order counts: the sink has to be in place and the folder set before the base SetUp makes
  // the environment, which is when the message is written.
  void SetUp() override {
    char folder[] = "/tmp/wv2-no-extension-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    empty_ = folder;
    previous_ = platform::debug_output::set_sink([this](std::string_view text) { output_ += text; });
    webview2::webkit::SetExtensionFolderForTesting(empty_);
    WebKitPaneTest::SetUp();
  }
  void TearDown() override {
    // The pane is taken down while the sink still points here. The sink captures this fixture, so
    // the previous one must be back before the fixture is destroyed.
    WebKitPaneTest::TearDown();
    webview2::webkit::SetExtensionFolderForTesting(std::nullopt);
    platform::debug_output::set_sink(previous_);
    ::rmdir(empty_.c_str());
  }
  std::string empty_;
  std::string output_;
  platform::debug_output::Sink previous_;
};

TEST_F(WebKitPaneWithoutExtensionTest, HeadersCannotBeSetAndTheRuntimeSaysSoOnce) {
  server_.Route("/doc", [](const httpserver::Request&) { return httpserver::Response::Html("<p>doc</p>"); });
  // The full text is compared, so a change of the message in the runtime has to be made here as
  // well.
  const std::string line = "webview2 runtime: the web-process extension cannot be loaded (" + empty_ +
                           "/libwebview2_request_headers.so); WebResourceRequested is not raised and request headers "
                           "cannot be set\n";
  // Equality, not containment: a second copy of the line would fail.
  EXPECT_EQ(output_, line);
  auto view = GetCoreWebView(Controller());
  ASSERT_TRUE(view);
  // HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)
  EXPECT_EQ(view->AddWebResourceRequestedFilter(u"*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT),
            static_cast<HRESULT>(0x80070032u));
  // The page still loads, without the command's headers.
  wv2::HeaderMap headers{{MakeSharedWString(L"X-Token"), MakeSharedWString(L"t0k3n")}};
  EXPECT_EQ(Navigate(Wide(server_.Url("/doc")), false, headers)->status, 200);
  EXPECT_EQ(server_.LogOf("/doc").back().Header("X-Token"), "");
  // A second environment writes nothing more.
  auto second = WebViewEnv::Create(L"", Wide(folder_ + "/second"));
  ASSERT_EQ(second->Init(WebViewEnvOptions::Create()), 0);
  // Once its environment has arrived, it has said all it would.
  bool arrived = false;
  // A false return is taken to mean that the environment is already there and that the callback
  // will not be called.
  if (!second->WhenReady([&arrived] { arrived = true; })) arrived = true;
  ASSERT_TRUE(testkit::wait_until(Pumped([&] { return arrived; }), kPaneHangLimit));
  // Unchanged although another environment has been made, so the message is written once for the
  // process and not once per environment.
  EXPECT_EQ(output_, line);
}

// Turns every document request it sees into a POST.
class MethodChanger : public com::Object<ICoreWebView2WebResourceRequestedEventHandler> {
 public:
  HRESULT Invoke(ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) override {
    com::ComPtr<ICoreWebView2WebResourceRequest> request;
    args->get_Request(request.ReleaseAndGetAddressOf());
    return request->put_Method(u"POST");
  }
};

// A request whose method a handler changed cannot be sent that way. The navigation then has to
// fail visibly, and the page must not be fetched with the old method instead.
TEST_F(WebKitPaneTest, ARequestThatCannotBeSentAsAskedFailsAndIsNeverSent) {
  server_.Route("/post-me", [](const httpserver::Request&) { return httpserver::Response::Html("<p>sent</p>"); });
  auto view = GetCoreWebView(Controller());
  ASSERT_TRUE(view);
  ASSERT_EQ(view->AddWebResourceRequestedFilter(u"*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT), S_OK);
  EventRegistrationToken token{};
  // The temporary pointer is gone after this line; the subscription holds its own reference to the
  // handler until it is removed.
  ASSERT_EQ(view->add_WebResourceRequested(com::Make<MethodChanger>().Get(), &token), S_OK);
  auto seen = Navigate(Wide(server_.Url("/post-me")));
  // Neither an HTTP success nor an empty status: the client can tell that the load failed.
  EXPECT_NE(seen->status, 200);
  EXPECT_NE(seen->status, 0);
  EXPECT_TRUE(server_.LogOf("/post-me").empty());
  view->remove_WebResourceRequested(token);
  view->RemoveWebResourceRequestedFilter(u"*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT);
  // The same address loads once handler and filter are gone, which shows that the handler caused
  // the failure.
  EXPECT_EQ(Navigate(Wide(server_.Url("/post-me")))->status, 200);
}

// Raised for a request: records its address and context, sets X-Token on
// the requests of `origin`, and turns those whose address ends in `refuse`
// into a POST, which cannot be sent.
class ResourceWatch : public com::Object<ICoreWebView2WebResourceRequestedEventHandler> {
 public:
  explicit ResourceWatch(std::string origin, std::string refuse = "")
      : origin_(std::move(origin)), refuse_(std::move(refuse)) {}
  HRESULT Invoke(ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) override {
    com::ComPtr<ICoreWebView2WebResourceRequest> request;
    args->get_Request(request.ReleaseAndGetAddressOf());
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context{};
    args->get_ResourceContext(&context);
    LPWSTR text = nullptr;
    request->get_Uri(&text);
    std::wstring wide = TakeRuntimeText(text);
    std::string uri(wide.begin(), wide.end());
    seen.emplace_back(uri.rfind(origin_, 0) == 0 ? uri.substr(origin_.size()) : uri, context);
    if (uri.rfind(origin_, 0) == 0) {
      com::ComPtr<ICoreWebView2HttpRequestHeaders> headers;
      request->get_Headers(headers.ReleaseAndGetAddressOf());
      headers->SetHeader(u"X-Token", u"t0k3n");
    }
    // The length is compared first, because the subtraction below is unsigned and would wrap for
    // an address shorter than the suffix. An empty suffix refuses nothing.
    if (!refuse_.empty() && uri.size() >= refuse_.size() &&
        uri.compare(uri.size() - refuse_.size(), refuse_.size(), refuse_) == 0)
      request->put_Method(u"POST");
    return S_OK;
  }
  // Each raised request: its path (the whole address when of another origin)
  // and its context.
  std::vector<std::pair<std::string, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>> seen;

 private:
  std::string origin_, refuse_;
};

// A page with an image, a script, a style sheet, a sub-frame and a fetch.
constexpr char kPageOfResources[] =
    "<html><head><link rel='stylesheet' href='/style.css'><script src='/app.js'></script></head>"
    "<body><img src='/img.png'><iframe src='/frame'></iframe>"
    "<script>fetch('/data')</script></body></html>";
// The resources the page above asks for. The two must be kept in step: the test waits until each
// path here has been requested and would time out on one the page does not use.
const char* const kResourcePaths[] = {"/style.css", "/app.js", "/img.png", "/frame", "/data"};

// Loads the same page under different filters and checks two things each time: which requests
// reached the handler, and which arrived at the server with the header the handler sets. The two
// must agree.
TEST_F(WebKitPaneTest, ResourceRequestsOfAPageAreRaisedOnlyForFiltersOfContextAll) {
  auto view = GetCoreWebView(Controller());
  ASSERT_TRUE(view);
  using Seen = std::vector<std::pair<std::string, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>>;
  constexpr auto kAll = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL;
  constexpr auto kDocument = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
  // In the order the sort below produces: the document, then the rest by path. A resource is
  // reported with the context it can be matched by, which is the general one.
  const Seen every{{"/page", kDocument}, {"/app.js", kAll}, {"/data", kAll}, {"/frame", kAll},
                   {"/img.png", kAll},   {"/style.css", kAll}};
  struct Case {
    const char* name;
    std::vector<std::pair<const char16_t*, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>> filters;
    Seen raised;  // the document first, then by path
  } cases[] = {
      {"every request", {{u"*", kAll}}, every},
      {"documents only", {{u"*", kDocument}}, {{"/page", kDocument}}},
      {"by address", {{u"*/img.png", kAll}, {u"*.js", kAll}}, {{"/app.js", kAll}, {"/img.png", kAll}}},
      // No kind of resource is known, so a filter naming one matches none.
      {"images", {{u"*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE}}, {}},
      // The same web process after the filters went: nothing is raised.
      {"no filter", {}, {}},
      {"every request again", {{u"*", kAll}}, every},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A server of its own each time, so that nothing comes from the cache.
    httpserver::HttpServer server;
    server.Route("/page", [](const httpserver::Request&) { return httpserver::Response::Html(kPageOfResources); });
    for (const char* path : kResourcePaths)
      server.Route(path, [](const httpserver::Request&) { return httpserver::Response::Html(""); });
    for (const auto& [pattern, context] : c.filters)
      ASSERT_EQ(view->AddWebResourceRequestedFilter(pattern, context), S_OK);
    // Url("") is the bare origin, which the watch cuts from the addresses it notes.
    auto watch = com::Make<ResourceWatch>(server.Url(""));
    EventRegistrationToken token{};
    ASSERT_EQ(view->add_WebResourceRequested(watch.Get(), &token), S_OK);

    EXPECT_EQ(Navigate(Wide(server.Url("/page")))->status, 200);
    // Each request is asked about before it goes: once the server has them
    // all, the handler has seen all it is to see.
    ASSERT_TRUE(testkit::wait_until(Pumped([&] {
      return std::all_of(std::begin(kResourcePaths), std::end(kResourcePaths),
                         [&](const char* path) { return !server.LogOf(path).empty(); });
    }), kPaneHangLimit));
    // A copy, so that sorting and removing duplicates leaves the handler's own list alone.
    Seen seen = watch->seen;
    // The first part of the key is false for the document, and false sorts before true, so /page
    // comes ahead of /app.js although it is later in the alphabet.
    std::sort(seen.begin(), seen.end(), [&](const auto& a, const auto& b) {
      return std::make_pair(a.second != kDocument, a.first) < std::make_pair(b.second != kDocument, b.first);
    });
    // WebKit may ask for one resource more than once in a load: each time is
    // raised, and which requests are raised is what counts here.
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    EXPECT_EQ(seen, c.raised);
    for (const char* path : kResourcePaths) {
      bool raised = std::any_of(c.raised.begin(), c.raised.end(), [&](const auto& r) { return r.first == path; });
      // The first request for the path is looked at; a path outside the expected list must have
      // gone out without the header.
      EXPECT_EQ(server.LogOf(path).front().Header("X-Token"), raised ? "t0k3n" : "") << path;
    }

    // The view is shared by the cases, so handler and filters are taken off again, or the next
    // case would also count this one's.
    view->remove_WebResourceRequested(token);
    for (const auto& [pattern, context] : c.filters)
      ASSERT_EQ(view->RemoveWebResourceRequestedFilter(pattern, context), S_OK);
  }
}

// Three images take three routes: /away.png redirects to another origin, /hop.png redirects within
// this one, and /refused.png is turned into a POST by the handler.
TEST_F(WebKitPaneTest, AResourceRedirectDropsTheHandlersHeadersAndARefusedOneIsNeverSent) {
  httpserver::HttpServer elsewhere;  // another port: another origin
  elsewhere.Route("/landed.png", [](const httpserver::Request&) { return httpserver::Response::Html(""); });
  server_.Route("/page", [](const httpserver::Request&) {
    return httpserver::Response::Html(
        "<html><body><img src='/away.png'><img src='/hop.png'><img src='/refused.png'></body></html>");
  });
  server_.Route("/away.png", [&elsewhere](const httpserver::Request&) {
    return httpserver::Response::Redirect(elsewhere.Url("/landed.png"));
  });
  server_.Route("/hop.png", [this](const httpserver::Request&) {
    return httpserver::Response::Redirect(server_.Url("/kept.png"));
  });
  server_.Route("/kept.png", [](const httpserver::Request&) { return httpserver::Response::Html(""); });
  server_.Route("/refused.png", [](const httpserver::Request&) { return httpserver::Response::Html(""); });
  auto view = GetCoreWebView(Controller());
  ASSERT_TRUE(view);
  // Only this origin's requests: the redirect elsewhere matches no filter,
  // and must still not carry what the handler set before.
  const std::string origin = server_.Url("/*");
  // Widening byte by byte is enough, as the address of the loopback server is ASCII.
  const std::u16string pattern(origin.begin(), origin.end());
  ASSERT_EQ(view->AddWebResourceRequestedFilter(pattern.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL), S_OK);
  auto watch = com::Make<ResourceWatch>(server_.Url(""), "/refused.png");
  EventRegistrationToken token{};
  ASSERT_EQ(view->add_WebResourceRequested(watch.Get(), &token), S_OK);

  // The refusal cancels the image alone, not the page's navigation.
  EXPECT_EQ(Navigate(Wide(server_.Url("/page")))->status, 200);
  // Both redirect targets are waited for, so the logs read below are sure to have an entry.
  ASSERT_TRUE(testkit::wait_until(
      Pumped([&] { return !elsewhere.LogOf("/landed.png").empty() && !server_.LogOf("/kept.png").empty(); }),
      kPaneHangLimit));
  EXPECT_EQ(server_.LogOf("/away.png").front().Header("X-Token"), "t0k3n");
  // The image was fetched, but without the header that its first request carried.
  EXPECT_EQ(elsewhere.LogOf("/landed.png").front().Header("X-Token"), "");
  EXPECT_EQ(server_.LogOf("/hop.png").front().Header("X-Token"), "t0k3n");
  // The redirect target matches the filter again, so the request still carries the header.
  EXPECT_EQ(server_.LogOf("/kept.png").front().Header("X-Token"), "t0k3n");
  // The handler saw it before it would have gone.
  EXPECT_TRUE(
      std::any_of(watch->seen.begin(), watch->seen.end(), [](const auto& s) { return s.first == "/refused.png"; }));
  // The first half of this check is that the handler did see the request; the second is that the
  // server did not.
  EXPECT_TRUE(server_.LogOf("/refused.png").empty());

  view->remove_WebResourceRequested(token);
  view->RemoveWebResourceRequestedFilter(pattern.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
}

// A script address is refused as a bad address: nothing runs, no navigation
// is reported, and the view's address stays the page's.
TEST_F(WebKitPaneTest, AScriptAddressIsRefusedAndThePageStays) {
  server_.Route("/page", [](const httpserver::Request&) {
    return httpserver::Response::Html("<html><head><title>page</title></head><body>hello</body></html>");
  });
  const std::wstring page = Wide(server_.Url("/page"));
  // The page has to be loaded first: its title is what a script that ran would change.
  ASSERT_EQ(Navigate(page)->status, 200);
  auto view = GetCoreWebView(Controller());
  ASSERT_TRUE(view);
  // Spellings that an address parser reads as the same scheme: leading spaces, mixed case and a
  // tab inside the word are all ignored or folded. A check for the exact prefix "javascript:"
  // would let three of the four slip.
  for (const char16_t* address : {u"javascript:document.title='hit'", u"  JavaScript:document.title='hit'",
                                  u"java\tscript:document.title='hit'", u"javascript:void(document.title='hit')"}) {
    EXPECT_EQ(view->Navigate(address), E_INVALIDARG);
  }
  // Through the listener too (command 4): its "http://" retry is no address either.
  auto record = std::make_shared<evts::Navigation>();
  // Captured by reference below, which works because the script that Run waits for is the last
  // thing that can raise an event in this test.
  bool reported = false;
  record->OnStarting = [&reported](wv2::SharedWString) { reported = true; };
  record->OnCompleted = [&reported](std::int32_t, wv2::SharedWString) { reported = true; };
  NavigationEventListener::Create(pane_)->Navigate(MakeSharedWString(L"javascript:document.title='hit'"), false, {},
                                                   record);
  // A script queued after the refusal runs after anything the refusal could
  // have started in the page.
  EXPECT_EQ(Run(L"document.title").second, "\"page\"");
  EXPECT_FALSE(reported);
  LPWSTR source = nullptr;
  // The refused addresses must not show up as the view's source either.
  ASSERT_EQ(view->get_Source(&source), S_OK);
  EXPECT_EQ(TakeRuntimeText(source), page);
}

TEST_F(WebKitPaneTest, ScriptResultsComeBackAsJson) {
  // A script needs a document to run in, so a small page is loaded from text first.
  Navigate(L"<html><body>x</body></html>", true);
  // A result is the JSON form of the script's value, so a string arrives with its quotes and an
  // object without spaces.
  struct Case {
    const wchar_t* script;
    std::string result;
  } cases[] = {
      {L"2 + 3", "5"},
      {L"'a' + 'b'", "\"ab\""},
      {L"({a: 1, b: [true, null]})", "{\"a\":1,\"b\":[true,null]}"},
      {L"String.fromCodePoint(0x1F600)", "\"\xF0\x9F\x98\x80\""},
  };
  for (const Case& c : cases) {
    auto [code, result] = Run(c.script);
    EXPECT_EQ(code, S_OK);
    EXPECT_EQ(result, c.result);
  }
}

TEST_F(WebKitPaneTest, ZoomAndUserAgentReachThePageAndTheServer) {
  server_.Route("/ua", [](const httpserver::Request&) { return httpserver::Response::Html("<p>ua</p>"); });
  auto settings = GetWebViewSettings2(Controller());
  ASSERT_TRUE(settings);
  // Set before the navigation, since the header goes out with the request.
  ASSERT_EQ(settings->put_UserAgent(u"ParluneTest/1.0"), S_OK);
  Navigate(Wide(server_.Url("/ua")));
  auto requests = server_.LogOf("/ua");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().Header("User-Agent"), "ParluneTest/1.0");
  // The result is a JSON number, bare digits, which stoi can read.
  auto width = Run(L"window.innerWidth").second;
  auto controller = GetWebViewController(Controller());
  ASSERT_TRUE(controller);
  ASSERT_EQ(controller->put_ZoomFactor(1.5), S_OK);
  auto zoomed = Run(L"window.innerWidth").second;
  // Zooming in leaves fewer CSS pixels across the same window. A width of 800 would read 800 / 1.5
  // = 533.3, cut to 533.
  EXPECT_EQ(std::stoi(zoomed), static_cast<int>(std::stoi(width) / 1.5)) << width << " -> " << zoomed;
}

TEST_F(WebKitPaneTest, NewWindowRequestsAreReportedOnceEachAndOpenNothing) {
  int new_windows = 0;
  auto observer = std::make_shared<evts::ObserverLifecycle>();
  observer->id = 1;
  // The callbacks this test has no use for are filled in with empty ones, so that the observer can
  // be called for any event.
  observer->OnCreated = [] {};
  observer->OnClosing = [] {};
  observer->OnClosed = [] {};
  observer->OnNewWindow = [&](wv2::SharedWString) { ++new_windows; };
  pane_->FindComponent<LifespanComponent>()->SetLifecycleObserver(1, observer);
  Navigate(L"<html><body><script>window.open('about:blank#x')</script></body></html>", true);
  EXPECT_TRUE(testkit::wait_until(Pumped([&] { return new_windows > 0; }), kPaneHangLimit));
  Navigate(L"<p>after</p>", true);  // a later page's completion: nothing more is coming
  EXPECT_EQ(new_windows, 1);
  new_windows = 0;
  Navigate(L"<html><body><script>for (let i = 0; i < 100; ++i) window.open('about:blank#' + i)</script></body></html>",
           true);
  // The wait ends at 100 or more, and the exact count is checked after one more page, so that
  // surplus reports have had time to arrive.
  EXPECT_TRUE(testkit::wait_until(Pumped([&] { return new_windows >= 100; }), kPaneHangLimit));
  Navigate(L"<p>after</p>", true);
  EXPECT_EQ(new_windows, 100);
}

// Three cookies that differ in what matters here: a has an age and is HttpOnly, b is a plain
// session cookie, and c is a session cookie under another path. Deleting by address must therefore
// leave c.
TEST_F(WebKitPaneTest, CookiesWithTheirAttributesAreReadThenDeletedByUriAndAll) {
  server_.Route("/set", [](const httpserver::Request&) {
    auto response = httpserver::Response::Html("<p>set</p>");
    response.headers.emplace_back("Set-Cookie", "a=1; Path=/; Max-Age=3600; HttpOnly; SameSite=Strict");
    response.headers.emplace_back("Set-Cookie", "b=2; Path=/; SameSite=Lax");
    response.headers.emplace_back("Set-Cookie", "c=3; Path=/other; SameSite=None");
    return response;
  });
  Navigate(Wide(server_.Url("/set")));
  auto* cookies = pane_->FindComponent<ScenarioCookieManagement>();
  ASSERT_NE(cookies, nullptr);
  struct Seen {
    std::wstring name, same_site, path;
    bool http_only, session;
  };
  // Through the wrapper, waiting for as many cookies as expected.
  auto read = [&](const std::wstring& uri, std::size_t expected) {
    auto seen = std::make_shared<std::vector<Seen>>();
    auto record = std::make_shared<evts::CookieObtain>();
    record->OnCookie = [seen](wv2::SharedWString name, wv2::SharedWString, wv2::SharedWString,
                              wv2::SharedWString path, double, bool http_only, wv2::SharedWString same_site, bool,
                              bool session) { seen->push_back({*name, *same_site, *path, http_only, session}); };
    cookies->get_Cookies(uri, record);
    EXPECT_TRUE(testkit::wait_until(Pumped([&] { return seen->size() >= expected; }), kPaneHangLimit));
    return *seen;
  };
  // Straight from the runtime, whose completion says when the count is known.
  auto count = [&](const std::wstring& uri) {
    auto view = GetCoreWebView2_2(Controller());
    com::ComPtr<ICoreWebView2CookieManager> manager;
    view->get_CookieManager(manager.ReleaseAndGetAddressOf());
    auto result = std::make_shared<int>(-1);
    std::u16string text(uri.begin(), uri.end());
    manager->GetCookies(text.c_str(), com::Make<CookieCount>(result).Get());
    EXPECT_TRUE(testkit::wait_until(Pumped([&] { return *result >= 0; }), kPaneHangLimit));
    return *result;
  };
  auto all = read(L"", 3);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(count(Wide(server_.Url("/set"))), 2);  // c lives under /other
  for (const Seen& cookie : all) {
    if (cookie.name == L"a") {
      EXPECT_TRUE(cookie.http_only);
      // Max-Age makes a persistent; c has neither an age nor an expiry date and lasts for the
      // session.
      EXPECT_FALSE(cookie.session);
      EXPECT_EQ(cookie.same_site, L"Strict");
    } else if (cookie.name == L"c") {
      EXPECT_EQ(cookie.path, L"/other");
      EXPECT_TRUE(cookie.session);
    }
  }
  cookies->clear_Cookies(Wide(server_.Url("/set")));
  // Deletion gives no completion, so the count is asked for again and again. The condition pumps
  // the loop itself; that nests without harm because Pumped takes a task off the queue before
  // running it.
  EXPECT_TRUE(testkit::wait_until(Pumped([&] { return count(L"") == 1; }), kPaneHangLimit));
  cookies->clear_Cookies(L"");
  EXPECT_TRUE(testkit::wait_until(Pumped([&] { return count(L"") == 0; }), kPaneHangLimit));
}

TEST_F(WebKitPaneTest, ACookieThatIsNotUtf8ReachesTheObserverAsWellFormedText) {
  server_.Route("/bad-cookie", [](const httpserver::Request&) {
    auto response = httpserver::Response::Html("<p>set</p>");
    // The value holds bytes that cannot be UTF-8: 0xff and 0xfe occur nowhere in it, and 0xc3
    // needs a continuation byte where "z" follows.
    response.headers.emplace_back("Set-Cookie", "bad=a\xff\xfe\xc3z; Path=/");
    return response;
  });
  Navigate(Wide(server_.Url("/bad-cookie")));
  auto seen = std::make_shared<std::vector<std::wstring>>();
  auto record = std::make_shared<evts::CookieObtain>();
  record->OnCookie = [seen](wv2::SharedWString name, wv2::SharedWString value, wv2::SharedWString,
                            wv2::SharedWString, double, bool, wv2::SharedWString, bool,
                            bool) { seen->push_back(*name + L"=" + *value); };
  auto* cookies = pane_->FindComponent<ScenarioCookieManagement>();
  ASSERT_NE(cookies, nullptr);
  cookies->get_Cookies(L"", record);
  ASSERT_TRUE(testkit::wait_until(Pumped([&] { return !seen->empty(); }), kPaneHangLimit));
  ASSERT_EQ(seen->size(), 1u);
  // The store keeps what comes before the broken bytes; whatever it keeps
  // arrives as well-formed text.
  const std::wstring& cookie = seen->front();
  EXPECT_EQ(cookie.rfind(L"bad=a", 0), 0u);
  // wchar_t is 32 bits wide on this platform, so each element must be a whole character: no
  // surrogate, and nothing above U+10FFFF.
  for (wchar_t c : cookie) EXPECT_TRUE((c < 0xD800 || c > 0xDFFF) && c <= 0x10FFFF) << static_cast<long>(c);
}

// The server answers 401 with a challenge until the right credentials arrive. The runtime asks the
// observer for them, and the request is made again with the Authorization header.
TEST_F(WebKitPaneTest, BasicAuthCarriesTheObserversCredentials) {
  server_.Route("/secret", [](const httpserver::Request& request) {
    // "user:pa55" in Base64.
    if (request.Header("Authorization") == "Basic dXNlcjpwYTU1") return httpserver::Response::Html("<p>in</p>");
    auto challenge = httpserver::Response::Html("<p>who?</p>");
    challenge.status = 401;
    challenge.headers.emplace_back("WWW-Authenticate", "Basic realm=\"test\"");
    return challenge;
  });
  auto observer = std::make_shared<evts::ObserverCredential>();
  observer->id = 1;
  // Both strings are passed by reference and replaced with new ones; that is how the observer
  // gives its answer.
  observer->OnCredentialRequested = [](wv2::SharedWString& user, wv2::SharedWString& password) {
    user = MakeSharedWString(L"user");
    password = MakeSharedWString(L"pa55");
  };
  pane_->FindComponent<ScenarioAuthentication>()->SetCredentialObserver(observer);
  auto seen = Navigate(Wide(server_.Url("/secret")));
  EXPECT_EQ(seen->status, 200);
  auto requests = server_.LogOf("/secret");
  // At least the challenged request and the one with credentials. The count is a lower bound, as
  // only the last request matters here.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests.back().Header("Authorization"), "Basic dXNlcjpwYTU1");
}

TEST_F(WebKitPaneTest, AServerClosingMidAnswerAndEndlessRedirectsEndTheNavigation) {
  server_.Route("/cut", [](const httpserver::Request&) {
    auto response = httpserver::Response::Html(std::string(100000, 'x'));
    // The page is 100000 characters long, but the answer is broken off early, so the load can end
    // neither cleanly nor by waiting.
    response.cut_after = 10;
    return response;
  });
  server_.Route("/loop",
                [this](const httpserver::Request&) { return httpserver::Response::Redirect(server_.Url("/loop")); });
  auto cut = Navigate(Wide(server_.Url("/cut")));
  // Which status a cut answer gives is left open; the point is that the completion arrives at all.
  EXPECT_TRUE(cut->done);
  auto loop = Navigate(Wide(server_.Url("/loop")));
  EXPECT_TRUE(loop->done);
  EXPECT_NE(loop->status, 200);
}

TEST_F(WebKitPaneTest, ARightClickThroughTheXServerRaisesTheRequestAndShowsTheDefaultMenuOnlyWhenOn) {
  auto* settings = pane_->FindComponent<SettingsComponent>();
  ASSERT_NE(settings, nullptr);
  auto controller = GetWebViewController(Controller());
  ASSERT_TRUE(controller);
  // The view covers the screen from its corner to 400 by 300, so the click at (200, 150) lands in
  // its middle.
  controller->put_Bounds(RECT{0, 0, 400, 300});
  controller->put_IsVisible(TRUE);
  Navigate(L"<html><body style='margin:0'><p>some text to click on</p></body></html>", true);
  auto view = GetCoreWebView2_11(Controller());
  ASSERT_TRUE(view);
  auto watch = com::Make<MenuWatch>();
  EventRegistrationToken token{};
  ASSERT_EQ(view->add_ContextMenuRequested(watch.Get(), &token), S_OK);

  // On, off and on again: the third case shows that the setting can be turned back on in a running
  // page.
  struct Case {
    bool enabled;
    bool menu_shown;
  } cases[] = {{true, true}, {false, false}, {true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.enabled);
    settings->SetDefaultContextMenusEnabled(c.enabled);
    EXPECT_EQ(settings->GetDefaultContextMenusEnabled(), c.enabled);
    // Counts of earlier cases stay in the list, so a new request is seen as growth beyond this
    // size.
    std::size_t before = watch->counts.size();
    // The page may not be on screen yet when the first click comes: click
    // again, apart enough not to make a double click, until the request
    // arrives.
    bool requested = false;
    // Up to thirty clicks with a wait of at most one second each, ending early as soon as a
    // request has come.
    for (int attempt = 0; attempt < 30 && !requested; ++attempt) {
      ClickThroughX(200, 150, 3);
      requested =
          testkit::wait_until(Pumped([&] { return watch->counts.size() > before; }), std::chrono::milliseconds(1000));
    }
    ASSERT_TRUE(requested);
    // The request is raised with its items whether or not the default menu may be shown; the
    // setting affects the menu alone.
    EXPECT_GT(watch->counts.back(), 0u);
    if (c.menu_shown) {
      ASSERT_TRUE(testkit::wait_until(Pumped([] { return ShownMenu() != nullptr; }), kPaneHangLimit));
      // The menu is closed before the next case, which would otherwise find it still open when it
      // expects none.
      gtk_menu_popdown(ShownMenu());
      EXPECT_TRUE(testkit::wait_until(Pumped([] { return ShownMenu() == nullptr; }), kPaneHangLimit));
    } else {
      // Gives the main loop a turn first, so that a menu just about to open would be found.
      WebKitRuntime::Iterate(0);
      EXPECT_EQ(ShownMenu(), nullptr);
    }
  }
  view->remove_ContextMenuRequested(token);
}

TEST_F(WebKitPaneTest, AGrabOfTheScreenShowsThePagesFourColourBlocksInPlace) {
  auto controller = GetWebViewController(Controller());
  ASSERT_TRUE(controller);
  // The view is moved away from the corner by (40, 30), so a page painted at the wrong offset
  // gives wrong colours. Its size is 400 by 300, exactly the four blocks.
  controller->put_Bounds(RECT{40, 30, 440, 330});
  controller->put_IsVisible(TRUE);
  Navigate(L"<html><body style='margin:0'>"
           L"<div style='position:absolute;left:0;top:0;width:200px;height:150px;background:#ff0000'></div>"
           L"<div style='position:absolute;left:200px;top:0;width:200px;height:150px;background:#00ff00'></div>"
           L"<div style='position:absolute;left:0;top:150px;width:200px;height:150px;background:#0000ff'></div>"
           L"<div style='position:absolute;left:200px;top:150px;width:200px;height:150px;background:#ffff00'></div>"
           L"</body></html>",
           true);
  // The points are the middles of the blocks in screen coordinates. The yellow one, for example,
  // is at 40 + 300 = 340 and 30 + 225 = 255.
  struct Block {
    int x, y;
    unsigned long colour;
  } blocks[] = {{40 + 100, 30 + 75, 0xff0000}, {40 + 300, 30 + 75, 0x00ff00}, {40 + 100, 30 + 225, 0x0000ff},
                {40 + 300, 30 + 225, 0xffff00}};
  // Painting follows the completion by a frame or more.
  bool painted = testkit::wait_until(Pumped([&] {
    for (const Block& block : blocks)
      if (ScreenPixel(block.x, block.y) != block.colour) return false;
    return true;
  }), kPaneHangLimit);
  // Compared once more after the wait, so that a failure names the block and the colour found
  // there and not just a timeout.
  for (const Block& block : blocks)
    EXPECT_EQ(ScreenPixel(block.x, block.y), block.colour) << block.x << "," << block.y;
  EXPECT_TRUE(painted);
  // Outside the view is the bare screen.
  EXPECT_NE(ScreenPixel(20, 20), 0xff0000ul);
}

// The messages the window procedure saw, in order. It is global so that the procedure and the wait
// conditions reach it without a capture.
std::vector<std::uint32_t> g_window_messages;

// The program's window messages have no loop of their own here; they are served by the same main
// loop that drives the web view. Posted messages, timers and the quit request are tried in turn.
TEST_F(WebKitPaneTest, TheMainLoopPumpsTheWindowQueueItsPostsTimersAndQuit) {
  namespace win = platform::window;
  // The process id keeps the class name apart from that of another run at the same time.
  const std::string name = "wv2-glib-pump-" + std::to_string(::getpid());
  ASSERT_TRUE(win::register_class({name, [](win::Handle window, std::uint32_t message, win::WParam w, win::LParam l) {
                                     if (message == win::WM_USER || message == win::WM_TIMER)
                                       g_window_messages.push_back(message);
                                     // Each message goes on to the default procedure, the recorded
                                     // ones included.
                                     return win::def_window_proc(window, message, w, l);
                                   }}));
  win::Handle window = win::create_window(name);
  ASSERT_NE(window, 0u);
  // Drops whatever creating the window may have recorded, so the exact comparison below counts the
  // three posts alone.
  g_window_messages.clear();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(win::post_message(window, win::WM_USER, 0, 0));
  ASSERT_TRUE(testkit::wait_until(Pumped([] { return g_window_messages.size() >= 3; }), kPaneHangLimit));
  EXPECT_EQ(g_window_messages, std::vector<std::uint32_t>(3, win::WM_USER));
  ASSERT_NE(win::set_timer(window, 1, 10), 0u);
  // Three posts and at least two timer messages: the timer has to fire repeatedly, not just once.
  EXPECT_TRUE(testkit::wait_until(Pumped([] { return g_window_messages.size() >= 5; }), kPaneHangLimit));
  EXPECT_EQ(g_window_messages.back(), win::WM_TIMER);
  // Stopped before the quit part, or its messages would keep coming.
  win::kill_timer(window, 1);
  win::post_quit_message(7);
  std::optional<int> quit;
  // Taking the quit request may empty it, so the value is kept in the condition itself and not
  // asked for a second time.
  EXPECT_TRUE(testkit::wait_until(Pumped([&] { return (quit = runtime_->TakeQuit()).has_value(); }), kPaneHangLimit));
  EXPECT_EQ(quit, 7);
  // The window goes before its class, which cannot be removed while a window uses it.
  win::destroy_window(window);
  win::unregister_class(name);
}

// The line to the web processes: what one side writes the other reads, and
// a damaged message is refused rather than read as something else.
TEST(HeaderQueryTest, RoundTripsAndRefusesDamagedMessages) {
  namespace hq = webview2::webkit::header_query;
  for (bool redirected : {false, true}) {
    for (bool document : {false, true}) {
      // Eight different bytes in the id, so a lost or swapped byte shows. The header with an empty
      // value must survive as well and not be taken for the end of the list.
      hq::Question question{0x0102030405060708ull, redirected, document, "http://127.0.0.1/a", "GET",
                            {{"Accept", "*/*"}, {"X", ""}}};
      auto read = hq::DecodeQuestion(hq::Encode(question));
      ASSERT_TRUE(read);
      EXPECT_EQ(read->page_id, question.page_id);
      EXPECT_EQ(read->redirected, redirected);
      EXPECT_EQ(read->document, document);
      EXPECT_EQ(read->uri, question.uri);
      EXPECT_EQ(read->headers, question.headers);
    }
  }
  std::string whole = hq::Encode(hq::Question{1, false, true, "http://127.0.0.1/a", "GET", {{"Accept", "*/*"}}});
  // The damage covers an empty message, a lone first letter, a missing last byte, a wrong byte at
  // offsets 9 and 10, and text after the end. Each must decode to nothing.
  for (const std::string& damaged : {std::string(), std::string("Q"), whole.substr(0, whole.size() - 1),
                                     whole.substr(0, 9) + "X" + whole.substr(10),
                                     whole.substr(0, 10) + "X" + whole.substr(11), whole + "odd"}) {
    EXPECT_FALSE(hq::DecodeQuestion(damaged)) << damaged.size();
  }
  // An answer carries the address and headers to go on with, or says that the request has to fail.
  hq::Answer answer{false, "http://127.0.0.1/b", {{"X-Token", "t"}}};
  auto back = hq::DecodeAnswer(hq::Encode(answer));
  EXPECT_FALSE(back.fail);
  EXPECT_EQ(back.uri, answer.uri);
  EXPECT_EQ(back.headers, answer.headers);
  // A damaged answer decodes to a failure, so a request is stopped and not sent without what the
  // handler asked for. The last entry has a name but no value; its length is given because the
  // text contains zero bytes.
  for (const std::string& damaged : {std::string(), std::string("F"), std::string("A"), std::string("Auri"),
                                     std::string("Auri\0name\0", 10)}) {
    EXPECT_TRUE(hq::DecodeAnswer(damaged).fail) << damaged.size();
  }

  // Filter sets: empty patterns match nothing and are left out; a page whose
  // patterns cannot fit is asked about for every address.
  hq::Filters filters{{7, {"*/a.png", "", "http://x/*"}}, {9, {}}, {0xfedcba9876543210ull, {"*"}}};
  auto sets = hq::DecodeFilters(hq::Encode(filters));
  ASSERT_TRUE(sets);
  EXPECT_EQ(*sets, (hq::Filters{{7, {"*/a.png", "http://x/*"}}, {9, {}}, {0xfedcba9876543210ull, {"*"}}}));
  // No filters at all is a valid message of its own, unlike the empty text refused below.
  EXPECT_EQ(hq::DecodeFilters(hq::Encode(hq::Filters{})), hq::Filters{});
  // The pattern has seven characters, so with one byte to separate them these copies alone come to
  // about the limit, and the id no longer fits.
  hq::Filters huge{{5, std::vector<std::string>(hq::kMaxHeaderQuery / 8, "pattern")}};
  std::string fitted = hq::Encode(huge);
  EXPECT_LE(fitted.size(), hq::kMaxHeaderQuery);
  // The patterns are replaced by "*" and not cut short: asking about too many requests is
  // harmless, while a dropped filter would lose some.
  EXPECT_EQ(hq::DecodeFilters(fitted), (hq::Filters{{5, {"*"}}}));
  std::string sent = hq::Encode(filters);
  for (const std::string& damaged : {std::string(), std::string("A"), sent.substr(0, sent.size() - 1),
                                     sent.substr(0, 5), sent + "x"}) {
    EXPECT_FALSE(hq::DecodeFilters(damaged)) << damaged.size();
  }
}

// The web process matches a filter's pattern on UTF-8, the UI process on
// UTF-16: both find the same.
TEST(HeaderQueryTest, PatternsMatchAlikeOnBothSidesOfTheLine) {
  namespace hq = webview2::webkit::header_query;
  // A pattern has to cover the whole text, and "*" stands for any run of characters, slashes and
  // the empty run included. So "*.png" fails on "x.png?v=1", and "a*b*c" fails on "aXcYb" because
  // no c follows the b.
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"*", "", true},
      {"*", "http://a/b", true},
      {"", "", true},
      {"", "x", false},
      {"http://a/*", "http://a/b/c", true},
      {"http://a/*", "http://b/a/", false},
      {"*.png", "http://a/x.png", true},
      {"*.png", "http://a/x.png?v=1", false},
      {"*/img/*.png", "http://a/img/b/c.png", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXcYb", false},
      {"http://a/caf\xC3\xA9*", "http://a/caf\xC3\xA9/x", true},
      {"*\xC3\xA9", "http://a/caf\xC3\xA8", false},
      {"*\xF0\x9F\x98\x80*", "http://a/\xF0\x9F\x98\x80.txt", true},
  };
  for (const Case& c : cases) {
    // The conversion result is dereferenced without a check, so the table must hold valid UTF-8.
    std::u16string pattern = *platform::text::utf8_to_utf16(c.pattern), text = *platform::text::utf8_to_utf16(c.text);
    // The same matcher runs on bytes and on UTF-16 units; the cases beyond ASCII are where the two
    // could differ, as one character then has a different number of units.
    EXPECT_EQ(hq::PatternMatches<char>(c.pattern, c.text), c.matches) << c.pattern << " " << c.text;
    EXPECT_EQ(hq::PatternMatches<char16_t>(pattern, text), c.matches) << c.pattern << " " << c.text;
  }
}

}  // namespace
