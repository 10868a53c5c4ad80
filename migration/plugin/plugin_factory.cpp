/*
 * Hands out plug-in objects through the COM class factory interface. A factory starts with no
 * reference, so its creator takes one before querying it, and the Release that brings the count
 * back to zero deletes it. Construction and destruction move the module's object count, which
 * keeps the module loaded meanwhile.
 */
#include "migration/plugin/plugin_factory.h"

#include <new>

#include "migration/plugin/migration_plugin.h"
#include "migration/plugin/plugin_module.h"

namespace migration_plugin {

CPluginFactory::CPluginFactory() { moduleAddObject(); }

CPluginFactory::~CPluginFactory() { moduleRemoveObject(); }

HRESULT CPluginFactory::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (IsEqualGUID(riid, IUnknown::kIid) || IsEqualGUID(riid, IClassFactory::kIid)) {
    *object = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG CPluginFactory::AddRef() { return static_cast<ULONG>(references_.fetch_add(1, std::memory_order_relaxed) + 1); }

ULONG CPluginFactory::Release() {
  // fetch_sub returns the count before the subtraction, hence the extra minus one. The local is
  // returned because the object may already be deleted.
  std::int32_t left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return static_cast<ULONG>(left);
}

HRESULT CPluginFactory::CreateInstance(IUnknown* outer, REFIID riid, void** object) {
  // Cleared before the checks, so the aggregation and out-of-memory exits leave the caller a null
  // pointer.
  if (object != nullptr) *object = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  if (object == nullptr) return E_POINTER;
  auto* plugin = new (std::nothrow) Parlune2OrvialMigrationPlugin();
  if (plugin == nullptr) return E_OUTOFMEMORY;
  // Created with no reference: the query takes the first one. Hold one across
  // it so that a refused id frees the object instead of leaking it.
  plugin->AddRef();
  HRESULT result = plugin->QueryInterface(riid, object);
  plugin->Release();
  return result;
}

HRESULT CPluginFactory::LockServer(BOOL) { return E_NOTIMPL; }

}  // namespace migration_plugin
