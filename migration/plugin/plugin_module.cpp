/*
 * Keeps the state the whole module shares in atomics and implements the module's exported entry
 * points. DllGetClassObject creates a factory, and DllCanUnloadNow answers from the count that
 * factories raise and lower. The replaceable sources are plain function pointers, looked up at the
 * moment of use. A log message goes through writeLog, which shortens the function text and hands
 * everything to the host set with setModuleHost; without a host it is dropped.
 */
#include "migration/plugin/plugin_module.h"

#include <system_error>

#include "migration/plugin/plugin_factory.h"
#include "platform/module.h"
#include "platform/random.h"

namespace migration_plugin {
namespace {

std::atomic<std::int32_t> g_object_count{0};
std::atomic<IParlunePluginHost*> g_host{nullptr};
std::atomic<DVOUnified::ServiceFactory*> g_service_factory{nullptr};
std::atomic<MigrationServiceSource> g_service_source{nullptr};
std::atomic<OfferDrawSource> g_draw_source{nullptr};

constexpr std::size_t kMaxModulePath = 260;

}  // namespace

void moduleAddObject() { g_object_count.fetch_add(1, std::memory_order_relaxed); }
void moduleRemoveObject() { g_object_count.fetch_sub(1, std::memory_order_acq_rel); }
std::int32_t moduleObjectCount() { return g_object_count.load(std::memory_order_acquire); }

IParlunePluginHost* moduleHost() { return g_host.load(std::memory_order_acquire); }
void setModuleHost(IParlunePluginHost* host) { g_host.store(host, std::memory_order_release); }
DVOUnified::ServiceFactory* moduleServiceFactory() { return g_service_factory.load(std::memory_order_acquire); }
void setModuleServiceFactory(DVOUnified::ServiceFactory* factory) {
  g_service_factory.store(factory, std::memory_order_release);
}

void setMigrationServiceSource(MigrationServiceSource source) {
  g_service_source.store(source, std::memory_order_release);
}

std::shared_ptr<migration::IMigrationService> obtainMigrationService() {
  // Read once into a local, so the null test and the call use the same pointer even if the setter
  // runs in between.
  MigrationServiceSource source = g_service_source.load(std::memory_order_acquire);
  return source != nullptr ? source() : nullptr;
}

void setOfferDrawSource(OfferDrawSource source) { g_draw_source.store(source, std::memory_order_release); }

int offerDraw() {
  OfferDrawSource source = g_draw_source.load(std::memory_order_acquire);
  return source != nullptr ? source() : platform::random::rand15();
}

const std::string& modulePath() {
  // Worked out on the first call and kept; C++ makes this initialization run once even with
  // concurrent callers.
  static const std::string path = [] {
    std::error_code ec;
    // The address of a function in this module identifies the module itself, not the program that
    // loaded it.
    std::string text = platform::module::module_path_of(reinterpret_cast<const void*>(&modulePath), ec).string();
    if (ec) text.clear();
    if (text.size() > kMaxModulePath) text.resize(kMaxModulePath);
    return text;
  }();
  return path;
}

std::string qualifiedName(const char* prettyFunction) {
  std::string text = prettyFunction == nullptr ? "" : prettyFunction;
  // Cut the parameter list at the first '(' outside template brackets, then
  // the return type at the last blank before it.
  int depth = 0;
  std::size_t end = text.size();
  // Template brackets are counted so that a '(' inside them, as in "void A<int (char)>::f(long)",
  // does not end the name early; the cut falls before "(long)".
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<') ++depth;
    if (text[i] == '>') --depth;
    if (text[i] == '(' && depth == 0) {
      end = i;
      break;
    }
  }
  std::string head = text.substr(0, end);
  depth = 0;
  std::size_t begin = 0;
  // Runs backwards, so a closing bracket raises the depth here. In "void A<int, long>::f" the
  // blank after the comma is at depth 1 and is skipped; the one after "void" matches, leaving
  // "A<int, long>::f". A constructor has no return type, so begin stays 0 and the whole head is
  // kept.
  for (std::size_t i = head.size(); i-- > 0;) {
    if (head[i] == '>') ++depth;
    if (head[i] == '<') --depth;
    if (head[i] == ' ' && depth == 0) {
      begin = i + 1;
      break;
    }
  }
  return head.substr(begin);
}

void writeLog(std::int32_t level, const char* file, std::int32_t line, const char* prettyFunction,
              const std::wstring& message) {
  IParlunePluginHost* host = moduleHost();
  if (host == nullptr) return;
  const std::string function = qualifiedName(prettyFunction);
  host->log(level, file, modulePath(), line, function.c_str(), message);
}

}  // namespace migration_plugin

HRESULT DllGetClassObject(const GUID& classId, const IID& riid, void** object) {
  if (object != nullptr) *object = nullptr;
  if (!IsEqualGUID(classId, CLSID_Parlune2OrvialMigrationPlugin)) return CLASS_E_CLASSNOTAVAILABLE;
  auto* factory = new (std::nothrow) migration_plugin::CPluginFactory();
  if (factory == nullptr) return E_OUTOFMEMORY;
  // The query takes the first reference; a refused one leaves the factory unowned.
  factory->AddRef();
  HRESULT result = factory->QueryInterface(riid, object);
  factory->Release();
  return result;
}

HRESULT DllCanUnloadNow() { return migration_plugin::moduleObjectCount() == 0 ? S_OK : S_FALSE; }

HRESULT DllRegisterServer() { return S_FALSE; }

HRESULT DllUnregisterServer() { return S_FALSE; }
