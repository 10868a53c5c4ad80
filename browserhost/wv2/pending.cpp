// Browsers and the runtime installer are made by parts of the module that
// this build does not contain yet; the factory reports that as a failed check.
#include "browserhost/base/check.h"
#include "browserhost/wv2/interfaces.h"

namespace wv2 {

std::shared_ptr<Browser> MakeBrowser(HWND, RECT, bool, std::shared_ptr<BrowserContext>, ICreateBrowserCallback*) {
  base::ReportFailedCheck("browser windows are not available");
  return nullptr;
}

std::shared_ptr<RuntimeInstaller> MakeRuntimeInstaller(const std::shared_ptr<std::wstring>&) {
  base::ReportFailedCheck("runtime installer is not available");
  return nullptr;
}

}  // namespace wv2
