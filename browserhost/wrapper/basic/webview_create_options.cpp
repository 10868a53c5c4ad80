/*
 * Plain in-memory storage for the name and the three hooks: each setter overwrites what was there,
 * and each call goes straight to the stored function or, when none is set, does nothing and
 * reports 0.
 */
#include "browserhost/wrapper/basic/webview_create_options.h"

#include <utility>

namespace {

class WebViewCreateOptionsImpl : public WebViewCreateOptions {
 public:
  std::wstring GetName() override { return name_; }
  void SetName(const std::wstring& name) override { name_ = name; }
  int RunTask(Task task) override {
    // The runner may return 0 as well, so a 0 from RunTask does not by itself tell the caller that
    // the task was dropped.
    if (!runner_) return 0;
    return runner_(std::move(task));
  }
  void SetTaskRunner(TaskRunner runner) override { runner_ = std::move(runner); }
  int NotifyCreated(int result) override {
    if (created_) created_(result);
    return 0;
  }
  void SetCreatedHandler(CreatedHandler handler) override { created_ = std::move(handler); }
  int Notify() override {
    if (notify_) notify_();
    return 0;
  }
  void SetNotifyHandler(NotifyHandler handler) override { notify_ = std::move(handler); }

 private:
  std::wstring name_;
  TaskRunner runner_;
  CreatedHandler created_;
  NotifyHandler notify_;
};

}  // namespace

std::shared_ptr<WebViewCreateOptions> WebViewCreateOptions::Create() {
  return std::make_shared<WebViewCreateOptionsImpl>();
}
