/*
 * Creates the runtime's controller asynchronously and hands out its interfaces, and those of its
 * web view, by id. Create starts a request that goes to the runtime at once when the environment
 * is there and otherwise waits with the environment. The completion stores the controller and
 * posts the created step through the options' task runner, and that step calls the created
 * callback. The waiting request, the completion handler and the posted task hold the wrapper in
 * turn, so the caller may drop its own reference meanwhile.
 */
#include "browserhost/wrapper/basic/webview_controller.h"

#include <utility>

#include "browserhost/wrapper/basic/webview_create_options.h"
#include "browserhost/wrapper/basic/webview_env.h"
#include "hostlibs/com/com_ptr.h"
#include "hostlibs/com/object.h"
#include "hostlibs/webview2/webview2.h"

namespace {

// QueryInterface on `held` for one of `numbered`; true when `iid` is one of them.
template <typename T, std::size_t N>
bool InspectNumbered(const com::ComPtr<T>& held, const GUID* const (&numbered)[N], GUID iid, void** out) {
  for (const GUID* id : numbered) {
    if (!IsEqualGUID(iid, *id)) continue;
    *out = nullptr;
    // A known id answers true even when nothing is held or the runtime lacks the interface; `out`
    // is then null. On success QueryInterface has added the reference that the caller releases.
    if (held) held->QueryInterface(iid, out);
    return true;
  }
  return false;
}

class WebViewControllerImpl : public WebViewController, public std::enable_shared_from_this<WebViewControllerImpl> {
 public:
  WebViewControllerImpl(std::shared_ptr<WebViewEnv> env, std::shared_ptr<WebViewCreateOptions> options,
                        CreatedCallback created)
      : env_(std::move(env)), options_(std::move(options)), created_(std::move(created)) {}

  bool Inspect(GUID iid, void** out) override {
    // Without an environment no id counts as known, not even the controller's own.
    if (!env_ || out == nullptr) return false;
    if (IsEqualGUID(iid, ICoreWebView2Controller::kIid)) {
      controller_.CopyTo(reinterpret_cast<ICoreWebView2Controller**>(out));
      return true;
    }
    static constexpr const GUID* kNumbered[] = {&ICoreWebView2Controller2::kIid, &ICoreWebView2Controller3::kIid,
                                                &ICoreWebView2Controller4::kIid};
    return InspectNumbered(controller_, kNumbered, iid, out);
  }
  std::shared_ptr<WebViewEnv> GetEnv() override { return env_; }
  std::shared_ptr<WebViewCreateOptions> GetCreateOptions() override { return options_; }

  // Asks the runtime now when the environment is there, else once it arrives.
  void Start(HWND parent) {
    if (!env_) return;
    if (Request(parent)) return;
    // The captured reference keeps the wrapper alive while it waits. If no creation is under way
    // the environment does not keep the lambda, and that reference goes with it.
    auto self = shared_from_this();
    env_->WhenReady([self, parent] { self->Request(parent); });
  }

  // The runtime's answer: a failure leaves the controller empty for good.
  void Completed(HRESULT result, ICoreWebView2Controller* created) {
    if (FAILED(result) || created == nullptr) return;
    // Stored before the task is posted, so the created callback finds the controller in place even
    // if the runner runs the task at once.
    controller_ = created;
    if (!options_) return;
    auto self = shared_from_this();
    options_->RunTask([self] { return self->CreatedStep(); });
  }

 private:
  // False when the environment has not arrived yet.
  bool Request(HWND parent);

  int CreatedStep() {
    // Emptying created_ before the call makes a second run do nothing. It also frees what the
    // callback captured as soon as it returns, which breaks the cycle if that included this
    // object.
    if (CreatedCallback created = std::exchange(created_, nullptr)) created(shared_from_this());
    return 0;
  }

  std::shared_ptr<WebViewEnv> env_;
  std::shared_ptr<WebViewCreateOptions> options_;
  com::ComPtr<ICoreWebView2Controller> controller_;
  CreatedCallback created_;
};

class ControllerCompleted : public com::Object<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> {
 public:
  explicit ControllerCompleted(std::shared_ptr<WebViewControllerImpl> target) : target_(std::move(target)) {}
  HRESULT Invoke(HRESULT result, ICoreWebView2Controller* created) override {
    // Answered once; the reference that kept the object alive ends here.
    if (auto target = std::move(target_)) target->Completed(result, created);
    return S_OK;
  }

 private:
  std::shared_ptr<WebViewControllerImpl> target_;
};

bool WebViewControllerImpl::Request(HWND parent) {
  com::ComPtr<ICoreWebView2Environment> environment;
  env_->Inspect(ICoreWebView2Environment::kIid, reinterpret_cast<void**>(environment.ReleaseAndGetAddressOf()));
  if (!environment) return false;
  // The handler holds the wrapper until the runtime answers. The local reference ends with this
  // method, so from then on the handler lives by the runtime's own.
  auto handler = com::Make<ControllerCompleted>(shared_from_this());
  environment->CreateCoreWebView2Controller(parent, handler.Get());
  return true;
}

class WebViewCoreViewImpl : public WebViewCoreView {
 public:
  // Fetches the web view once, here. If the wrapper is gone or its controller has not arrived,
  // core_ stays empty for the life of this view.
  explicit WebViewCoreViewImpl(std::weak_ptr<WebViewController> controller) : controller_(std::move(controller)) {
    auto locked = controller_.lock();
    if (!locked) return;
    com::ComPtr<ICoreWebView2Controller> runtime;
    locked->Inspect(ICoreWebView2Controller::kIid, reinterpret_cast<void**>(runtime.ReleaseAndGetAddressOf()));
    if (!runtime) return;
    runtime->get_CoreWebView2(core_.ReleaseAndGetAddressOf());
  }

  bool Inspect(GUID iid, void** out) override {
    // The wrapper's lifetime is checked first because core_ may still hold the web view after the
    // wrapper has ended.
    if (controller_.expired() || out == nullptr) return false;
    if (IsEqualGUID(iid, ICoreWebView2::kIid)) {
      core_.CopyTo(reinterpret_cast<ICoreWebView2**>(out));
      return true;
    }
    static constexpr const GUID* kNumbered[] = {
        &ICoreWebView2_2::kIid, &ICoreWebView2_3::kIid, &ICoreWebView2_4::kIid,  &ICoreWebView2_5::kIid,
        &ICoreWebView2_6::kIid, &ICoreWebView2_7::kIid, &ICoreWebView2_8::kIid,  &ICoreWebView2_9::kIid,
        &ICoreWebView2_10::kIid, &ICoreWebView2_11::kIid, &ICoreWebView2_12::kIid};
    return InspectNumbered(core_, kNumbered, iid, out);
  }

 private:
  std::weak_ptr<WebViewController> controller_;
  com::ComPtr<ICoreWebView2> core_;
};

}  // namespace

std::shared_ptr<WebViewController> WebViewController::Create(std::shared_ptr<WebViewEnv> env,
                                                             std::shared_ptr<WebViewCreateOptions> options,
                                                             CreatedCallback created, HWND parent) {
  auto controller = std::make_shared<WebViewControllerImpl>(std::move(env), std::move(options), std::move(created));
  // Start uses shared_from_this, which works only once a shared pointer owns the object, so the
  // constructor could not make this call.
  controller->Start(parent);
  return controller;
}

std::shared_ptr<WebViewCoreView> WebViewCoreView::Create(std::weak_ptr<WebViewController> controller) {
  return std::make_shared<WebViewCoreViewImpl>(std::move(controller));
}
