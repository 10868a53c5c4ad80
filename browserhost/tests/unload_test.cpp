// Its own program: the browser window class is registered once per load of
// the module, and this test unregisters it.
#include "browserhost/class_factory.h"
#include "browserhost/tests/browser_test_support.h"

namespace browser_test {
namespace {

TEST_F(BrowserTest, NoBrowserWindowAfterTheClassWasUnregistered) {
  auto before = Make();
  Settle();
  ready_->browsers.clear();
  before.reset();
  Settle();
  EXPECT_EQ(DllEBCanUnloadNow(), 1);
  debug_.Take();
  auto after = Make();
  const auto lines = debug_.Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "CHECK failure: hwnd_\n");
  ASSERT_TRUE(after->GetBrowserWindow());
  EXPECT_EQ(after->GetBrowserWindow()->GetHwnd(), 0u);
  Settle();
  EXPECT_EQ(ready_->runs, 1);
}

}  // namespace
}  // namespace browser_test
