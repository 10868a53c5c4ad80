// What a browser window gives a new web view: a name and three hooks. The
// task runner defers the wrapper's work out of the runtime's callbacks: it
// runs each task later, on the UI thread, outside the current call.
// UI thread only.
#ifndef BROWSERHOST_WRAPPER_BASIC_WEBVIEW_CREATE_OPTIONS_H_
#define BROWSERHOST_WRAPPER_BASIC_WEBVIEW_CREATE_OPTIONS_H_

#include <functional>
#include <memory>
#include <string>

class WebViewCreateOptions {
 public:
  using Task = std::function<int()>;
  using TaskRunner = std::function<int(Task)>;
  using CreatedHandler = std::function<void(int)>;
  using NotifyHandler = std::function<void()>;

  // Empty name, no handlers.
  static std::shared_ptr<WebViewCreateOptions> Create();

  virtual ~WebViewCreateOptions() = default;
  virtual std::wstring GetName() = 0;
  virtual void SetName(const std::wstring& name) = 0;
  // The runner's result; 0 (the task dropped) without a runner.
  virtual int RunTask(Task task) = 0;
  virtual void SetTaskRunner(TaskRunner runner) = 0;
  // Call the handler when set; always 0.
  virtual int NotifyCreated(int result) = 0;
  virtual void SetCreatedHandler(CreatedHandler handler) = 0;
  virtual int Notify() = 0;
  virtual void SetNotifyHandler(NotifyHandler handler) = 0;
};

#endif  // BROWSERHOST_WRAPPER_BASIC_WEBVIEW_CREATE_OPTIONS_H_
