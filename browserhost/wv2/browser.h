// The browser: the client's handle on one web view in one of its windows, and
// the process-wide app object that every live browser shares (it owns OLE set
// up and the task queue to which commands are posted).
#ifndef BROWSERHOST_WV2_BROWSER_H_
#define BROWSERHOST_WV2_BROWSER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "browserhost/wv2/interfaces.h"
#include "browserhost/wv2/message_loop.h"

namespace wv2 {

class RefBase {
 public:
  virtual ~RefBase() = default;
  std::atomic<std::int32_t> ref_count{1};
};

class BrowserApp : public RefBase {
 public:
  virtual std::int32_t Run(bool embedded) = 0;
  virtual std::shared_ptr<MessageLoop> GetMessageLoop() = 0;
};

namespace testing {
// The number of live browsers as the app counts them; -1 without an app.
std::int32_t BrowserAppRefCount();
}  // namespace testing

}  // namespace wv2

#endif  // BROWSERHOST_WV2_BROWSER_H_
