/*
 * Obtains the WebView2 environment asynchronously and parks requests until it arrives. Init makes
 * a fresh window object, whose CreateEnvironment gives the runtime a completion handler; the
 * handler owns the list of waiting requests, while the window refers to it only weakly. When the
 * runtime answers, Invoke takes the list, locks the window and lets Completed store the
 * environment and run the requests in the order they came. Init works only on a WebViewEnv owned
 * by a shared_ptr, because the window reaches the folders through a weak reference to it.
 */
#include "browserhost/wrapper/basic/webview_env.h"

#include <utility>
#include <vector>

#include "browserhost/wrapper/basic/webview_env_options.h"
#include "hostlibs/com/com_ptr.h"
#include "hostlibs/com/object.h"
#include "hostlibs/webview2/webview2.h"
#include "platform/text.h"

namespace {

// Requests waiting for one creation. Owned by that creation's completion
// handler, which the runtime holds until it answers, so that a waiting
// request (holding its controller, which holds the environment) is never
// kept by the environment itself.
struct Waiters {
  std::vector<std::function<void()>> requests;
};

class WebViewEnvWinImpl;

class EnvironmentCompleted : public com::Object<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> {
 public:
  EnvironmentCompleted(std::weak_ptr<WebViewEnvWinImpl> target, std::shared_ptr<Waiters> waiters)
      : target_(std::move(target)), waiters_(std::move(waiters)) {}
  HRESULT Invoke(HRESULT error_code, ICoreWebView2Environment* created) override;

 private:
  // Weak: the window may be replaced (a second Init) or gone before the
  // runtime answers; a late answer then changes nothing.
  std::weak_ptr<WebViewEnvWinImpl> target_;
  std::shared_ptr<Waiters> waiters_;
};

class WebViewEnvWinImpl : public WebViewEnvWin, public std::enable_shared_from_this<WebViewEnvWinImpl> {
 public:
  WebViewEnvWinImpl(std::weak_ptr<WebViewEnv> owner, std::shared_ptr<WebViewEnvOptions> options)
      : owner_(std::move(owner)), options_(std::move(options)) {}

  bool Inspect(GUID iid, void** out) override {
    if (out == nullptr) return false;
    if (IsEqualGUID(iid, ICoreWebView2Environment::kIid)) {
      environment_.CopyTo(reinterpret_cast<ICoreWebView2Environment**>(out));
      return true;
    }
    // The result tells whether the id is known, not whether a pointer came back: asking for
    // ICoreWebView2Environment9 before the completion gives true with *out set to nullptr, so
    // callers must test the pointer.
    static constexpr const GUID* kNumbered[] = {
        &ICoreWebView2Environment2::kIid, &ICoreWebView2Environment3::kIid, &ICoreWebView2Environment4::kIid,
        &ICoreWebView2Environment5::kIid, &ICoreWebView2Environment6::kIid, &ICoreWebView2Environment7::kIid,
        &ICoreWebView2Environment8::kIid, &ICoreWebView2Environment9::kIid};
    for (const GUID* numbered : kNumbered) {
      if (!IsEqualGUID(iid, *numbered)) continue;
      *out = nullptr;
      if (environment_) environment_->QueryInterface(iid, out);
      return true;
    }
    return false;
  }

  std::shared_ptr<WebViewEnvOptions> GetOptions() override { return options_; }

  int CreateEnvironment() override {
    auto owner = owner_.lock();
    if (!owner) return -1;
    if (!options_) return -1;
    com::ComPtr<ICoreWebView2EnvironmentOptions> sdk_options;
    options_->Inspect(kWebViewEnvOptionsId, reinterpret_cast<void**>(sdk_options.ReleaseAndGetAddressOf()));
    auto waiters = std::make_shared<Waiters>();
    auto handler = com::Make<EnvironmentCompleted>(weak_from_this(), waiters);
    // Folders that are not valid text cannot name a folder: refused as the
    // runtime would refuse a missing one.
    auto browser = platform::text::wide_to_utf16(owner->browser_folder());
    auto data = platform::text::wide_to_utf16(owner->user_data_folder());
    if (!browser || !data) return -1;
    HRESULT result =
        CreateCoreWebView2EnvironmentWithOptions(browser->c_str(), data->c_str(), sdk_options.Get(), handler.Get());
    if (FAILED(result)) return -1;
    // Set only after the runtime has accepted, so that after a refusal WhenReady finds no list and
    // turns requests away. The reference expires when the handler lets go of the list, which ends
    // the waiting without a separate flag.
    waiting_ = waiters;
    return 0;
  }

  bool WhenReady(std::function<void()> request) override {
    // False covers both "already here" and "nothing under way"; a caller tells them apart by
    // asking Inspect for the environment.
    if (environment_ || !request) return false;
    auto waiters = waiting_.lock();
    if (!waiters) return false;
    waiters->requests.push_back(std::move(request));
    return true;
  }

  // The runtime's answer. A failure keeps whatever environment is held.
  void Completed(HRESULT error_code, ICoreWebView2Environment* created, Waiters& waiters) {
    // Taken out of the shared list before anything runs. As environment_ is also set before the
    // loop, a request can use Inspect at once, and one that calls WhenReady gets false instead of
    // growing a list being walked.
    std::vector<std::function<void()>> requests = std::move(waiters.requests);
    waiters.requests.clear();
    if (FAILED(error_code) || created == nullptr) return;
    environment_ = created;
    for (auto& request : requests) request();
  }

 private:
  std::weak_ptr<WebViewEnv> owner_;
  std::shared_ptr<WebViewEnvOptions> options_;
  com::ComPtr<ICoreWebView2Environment> environment_;
  std::weak_ptr<Waiters> waiting_;
};

HRESULT EnvironmentCompleted::Invoke(HRESULT error_code, ICoreWebView2Environment* created) {
  // Whatever happens, the waiting requests end with this answer.
  std::shared_ptr<Waiters> waiters = std::move(waiters_);
  // A second call finds the list already moved out and changes nothing.
  if (!waiters) return S_OK;
  // The lock keeps the window alive until Completed returns, even when a request it runs replaces
  // the window through Init.
  if (auto target = target_.lock()) {
    target->Completed(error_code, created, *waiters);
  }
  return S_OK;
}

}  // namespace

std::shared_ptr<WebViewEnv> WebViewEnv::Create(const std::wstring& browser_folder,
                                               const std::wstring& user_data_folder) {
  return std::make_shared<WebViewEnv>(browser_folder, user_data_folder);
}

WebViewEnv::WebViewEnv(const std::wstring& browser_folder, const std::wstring& user_data_folder)
    : browser_folder_(browser_folder), user_data_folder_(user_data_folder) {
  // S_FALSE, meaning the thread was already initialized, counts as success and needs its own
  // CoUninitialize; RPC_E_CHANGED_MODE is a failure and must not be balanced by one.
  com_entered_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
}

WebViewEnv::~WebViewEnv() {
  // Dropped by hand because members are destroyed only after this body, and the window's COM
  // pointers must be released before the apartment is left.
  env_win_.reset();
  if (com_entered_) CoUninitialize();
}

int WebViewEnv::Init(std::shared_ptr<WebViewEnvOptions> options) {
  if (!options) return -1;
  // The old window goes first, and its environment with it. If the new creation is refused, the
  // new window stays, and Inspect answers true with nullptr for the known ids.
  env_win_.reset();
  env_win_ = std::make_shared<WebViewEnvWinImpl>(weak_from_this(), std::move(options));
  if (!env_win_) return -1;
  return env_win_->CreateEnvironment();
}

bool WebViewEnv::Inspect(GUID iid, void** out) {
  if (!env_win_) return false;
  return env_win_->Inspect(iid, out);
}

bool WebViewEnv::WhenReady(std::function<void()> request) {
  if (!env_win_) return false;
  return env_win_->WhenReady(std::move(request));
}
