// The runtime installer is made by a part of the module that this build does
// not contain yet; the factory reports that as a failed check.
#include "browserhost/base/check.h"
#include "browserhost/wv2/interfaces.h"

namespace wv2 {

std::shared_ptr<RuntimeInstaller> MakeRuntimeInstaller(const std::shared_ptr<std::wstring>&) {
  base::ReportFailedCheck("runtime installer is not available");
  return nullptr;
}

}  // namespace wv2
