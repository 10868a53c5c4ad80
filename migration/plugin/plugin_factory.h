// The class factory of the migration plug-in: makes plug-in objects, refuses
// aggregation, has no server lock. Counted in the module's object count while
// it lives.
#ifndef MIGRATION_PLUGIN_PLUGIN_FACTORY_H_
#define MIGRATION_PLUGIN_PLUGIN_FACTORY_H_

#include <atomic>

#include "hostlibs/plugin_host/plugin_host.h"

namespace migration_plugin {

class CPluginFactory final : public IClassFactory {
 public:
  CPluginFactory();
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override;
  HRESULT LockServer(BOOL lock) override;

 private:
  ~CPluginFactory();
  std::atomic<std::int32_t> references_{0};
};

}  // namespace migration_plugin

#endif  // MIGRATION_PLUGIN_PLUGIN_FACTORY_H_
