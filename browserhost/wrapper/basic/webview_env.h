// The environment every controller of one browser is created from: it keeps
// the browser and user-data folders, enters a single-threaded apartment for
// its thread and owns the environment window that asks the runtime for the
// environment.
//
// Thread rules: UI thread only (the thread that made it); the runtime's
// completion arrives on that thread.
#ifndef BROWSERHOST_WRAPPER_BASIC_WEBVIEW_ENV_H_
#define BROWSERHOST_WRAPPER_BASIC_WEBVIEW_ENV_H_

#include <functional>
#include <memory>
#include <string>

#include "browserhost/wrapper/basic/raw_inspector.h"

class WebViewEnv;
class WebViewEnvOptions;

class WebViewEnvWin : public RawInspector {
 public:
  // ICoreWebView2Environment: the held environment (nullptr before the
  // completion), true; ICoreWebView2Environment2 to 9: QueryInterface on it
  // (nullptr when none or missing), true; any other id: false.
  bool Inspect(GUID iid, void** out) override = 0;
  ~WebViewEnvWin() override = default;
  virtual std::shared_ptr<WebViewEnvOptions> GetOptions() = 0;
  // Asks the runtime for the environment: 0 when it accepted, else -1.
  virtual int CreateEnvironment() = 0;
  // While a creation is under way and no environment is held, keeps `request`
  // to run once the environment arrives (it is dropped without running when
  // the creation fails or this window is replaced) and returns true. Returns
  // false, keeping nothing, otherwise.
  virtual bool WhenReady(std::function<void()> request) = 0;
};

class WebViewEnv : public RawInspector, public std::enable_shared_from_this<WebViewEnv> {
 public:
  static std::shared_ptr<WebViewEnv> Create(const std::wstring& browser_folder, const std::wstring& user_data_folder);

  WebViewEnv(const std::wstring& browser_folder, const std::wstring& user_data_folder);
  ~WebViewEnv() override;
  WebViewEnv(const WebViewEnv&) = delete;
  WebViewEnv& operator=(const WebViewEnv&) = delete;

  // Replaces the environment window and starts a new creation: 0 when the
  // runtime accepted it, -1 on empty options or a refusal.
  int Init(std::shared_ptr<WebViewEnvOptions> options);
  // Forwards to the environment window; false without one.
  bool Inspect(GUID iid, void** out) override;
  // Forwards to the environment window; false without one.
  bool WhenReady(std::function<void()> request);

  const std::wstring& browser_folder() const { return browser_folder_; }
  const std::wstring& user_data_folder() const { return user_data_folder_; }

 private:
  const std::wstring browser_folder_;
  const std::wstring user_data_folder_;
  bool com_entered_ = false;
  std::shared_ptr<WebViewEnvWin> env_win_;
};

#endif  // BROWSERHOST_WRAPPER_BASIC_WEBVIEW_ENV_H_
