/*
 * Finds accessory libraries in the registry for one vendor, loads them and shuts them down again.
 * A search walks the Accessories key in the 32-bit and then the 64-bit view, reads a library path
 * from each matching sub-key and passes it to loadPlugin, which calls the library's initialize.
 * That call receives getAccessoryAPI, through which the plug-in gets its function tables. Loaded
 * libraries, and those without an entry point, are remembered by file name, which keeps the two
 * views from loading one library twice. UnloadPlugins calls uninitialize before it lets each
 * library go.
 */
#include "headset/host/pluginloader.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "headset/host/eventdatahandler.h"
#include "headset/host/eventrouter.h"
#include "headset/host/headsethost.h"
#include "headset/host/logger.h"
#include "platform/module.h"

namespace fs = std::filesystem;
namespace reg = platform::registry;

namespace {

constexpr std::size_t kKeyNameBufferSize = 255;

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Whether `path` (canonical) lies inside `folder` (canonical).
bool IsInside(const fs::path& path, const fs::path& folder) {
  if (folder.empty()) return false;
  // Compares whole path components, not characters: for the folder /opt/app, /opt/app/x.so is
  // inside, but /opt/app2/x.so is not, because "app2" differs from "app".
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return p != path.end();
}

}  // namespace

CPluginLoader::CPluginLoader() {
  const char* vid = std::getenv("PARLUNE_HEADSET_MAKER_VID");
  makerVendorId_ = vid && std::strlen(vid) == 4 ? vid : kDefaultMakerVendorId;
  std::error_code ec;
  const fs::path program = platform::module::program_path(ec);
  if (!ec) SetInstallFolder(program.parent_path());
}

// Does not call uninitialize itself; UnloadPlugins has to run first if the plug-ins are to be
// told.
CPluginLoader::~CPluginLoader() = default;

void CPluginLoader::SetInstallFolder(const fs::path& folder) {
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  // Stored in canonical form because loadPlugin compares canonical paths. A folder that cannot be
  // resolved is stored as empty, and IsInside then refuses every library.
  installFolder_ = ec ? fs::path() : canonical;
}

bool CPluginLoader::VendorMatches(const std::string& keyName, const std::string& vendor) const {
  // An empty text would be found in every key name that reaches the search below, and so match it.
  if (vendor.empty()) return false;
  if (keyName == "LogiUCPlugin") return vendor == "Logitech";
  if (keyName == "NorvaneHIDPlugin") {
    // With the maker id 0a1B the accepted vendors are "VID_0A1B" and "0a1b"; both comparisons are
    // exact, so "0A1B" alone does not match.
    return vendor == "VID_" + Upper(makerVendorId_) || vendor == Lower(makerVendorId_);
  }
  // Case counts here, and a part of the name is enough: "abc" matches the key "XabcPlugin".
  return keyName.find(vendor) != std::string::npos;
}

void CPluginLoader::LoadPluginForVendor(const char* vendor) {
  if (vendor == nullptr) return;
  if (*vendor == '\0') {
    ZAD_LOG("CPluginLoader::LoadPluginForVendor", "pluginloader",
            "No vendor text given: no plug-in is loaded");
    return;
  }
  // Both views are searched whatever the first one gives. A result of 0 also comes back when the
  // key exists but no sub-key matches the vendor.
  if (enumerateKeysForPlugins(reg::Hive::kLocalMachine, reg::View::k32, vendor, kAccessoriesKey) == 0) {
    ZAD_LOG("CPluginLoader::LoadPluginForVendor", "pluginloader",
            "Found AM registry key in the 32-bit local machine section of the registry");
  }
  if (enumerateKeysForPlugins(reg::Hive::kLocalMachine, reg::View::k64, vendor, kAccessoriesKey) == 0) {
    ZAD_LOG("CPluginLoader::LoadPluginForVendor", "pluginloader",
            "Found AM registry key in the 64-bit local machine section of the registry");
  }
}

long CPluginLoader::enumerateKeysForPlugins(reg::Hive hive, reg::View view, const std::string& vendor,
                                            const std::string& path) {
  long status = 0;
  auto key = reg::Key::open(hive, path, view, status);
  if (!key) {
    if (status == reg::kFileNotFound) {
      ZAD_LOG("CPluginLoader::enumerateKeysForPlugins", "pluginloader", "Accessories plug-in key not found");
    } else {
      ZAD_LOG("CPluginLoader::enumerateKeysForPlugins", "pluginloader",
              "An unknown issue occurred while calling RegOpenKeyEx(), reason: " << status);
    }
    return status;
  }
  ZAD_LOG("CPluginLoader::enumerateKeysForPlugins", "pluginloader",
          "Accessories registry key found, checking for any modules to load...");
  // From here the result is that of the last matching sub-key: a failure followed by a successful
  // load returns 0.
  status = 0;
  char name[kKeyNameBufferSize];
  for (std::uint32_t index = 0; key->enum_key(index, name, sizeof name) == reg::kOk; ++index) {
    const std::string keyName = name;
    ZAD_LOG("CPluginLoader::enumerateKeysForPlugins", "pluginloader",
            "Found plug-in key: " << keyName << "attempting to load");
    if (!VendorMatches(keyName, vendor)) {
      ZAD_LOG("CPluginLoader::enumerateKeysForPlugins", "pluginloader",
              "This key is not for vendor: " << vendor << "neglect");
      continue;
    }
    long open_status = 0;
    auto sub = key->open_subkey(keyName, open_status);
    if (!sub) {
      ZAD_LOG("CPluginLoader::enumerateKeysForPlugins", "pluginloader",
              "Could not open the plug-in key under the main Accessories key");
      status = open_status;
      continue;
    }
    std::string library;
    status = getDataFromRegistryKey(*sub, library);
    if (status != 0) continue;
    status = loadPlugin(library);
    ZAD_LOG("CPluginLoader::enumerateKeysForPlugins", "pluginloader", "load result: " << status);
  }
  return status;
}

long CPluginLoader::getDataFromRegistryKey(const reg::Key& key, std::string& out) {
  reg::ValueType type = reg::kNone;
  std::size_t size = 0;
  long status = key.query_value("", &type, nullptr, &size);
  if (status != reg::kOk || size < 1 || (type != reg::kString && type != reg::kExpandString)) {
    ZAD_LOG("CPluginLoader::getDataFromRegistryKey", "pluginloader",
            "Could not read the key, or the size is inaccurate, the WinError reason is: " << status);
    // A readable value of the wrong type or size has no error code of its own, so it gets one; the
    // caller loads only on 0.
    return status != reg::kOk ? status : reg::kInvalidData;
  }
  // One zeroed byte more than the value, so the text is terminated even if the stored string is
  // not.
  std::vector<char> buffer(size + 1, '\0');
  std::size_t read = size;
  status = key.query_value("", &type, buffer.data(), &read);
  ZAD_LOG("CPluginLoader::getDataFromRegistryKey", "pluginloader",
          "Finished reading the registry key, the size is: " << read);
  if (status != reg::kOk) {
    ZAD_LOG("CPluginLoader::getDataFromRegistryKey", "pluginloader", "Could not get the data from the key");
    return status;
  }
  out.assign(buffer.data(), strnlen(buffer.data(), read));
  ZAD_LOG("CPluginLoader::getDataFromRegistryKey", "pluginloader", "The data from the registry is : " << out);
  return 0;
}

int CPluginLoader::loadPlugin(const std::string& path) {
  ZAD_LOG("CPluginLoader::loadPlugin", "pluginloader", "Loading plugin: " << path);
  // Installed paths may come in either separator's form.
  const auto cut = path.find_last_of("\\/");
  // The file name alone is the key for both lists: "C:\a\x.dll" and "D:\b\x.dll" count as the same
  // library, and once the first is loaded the second is not.
  const std::string fileName = cut == std::string::npos ? path : path.substr(cut + 1);
  ZAD_LOG("CPluginLoader::loadPlugin", "pluginloader", "libName = " << fileName);
  if (loaded_.count(fileName)) {
    ZAD_LOG("CPluginLoader::loadPlugin", "pluginloader",
            "Not loading " << fileName
                           << "because it was already loaded and initialised - possible duplicate reg entry or "
                              "registry redirection");
    return 0;
  }
  if (notPlugins_.count(fileName)) {
    ZAD_LOG("CPluginLoader::loadPlugin", "pluginloader",
            "Not loading " << fileName << ": it has no initialize entry point");
    return 0;
  }
  std::error_code ec;
  // Resolving links and ".." first makes the folder test apply to the real file. A relative path
  // becomes empty here and is refused below; refusals are not remembered, so a later search tries
  // again.
  const fs::path canonical = fs::path(path).is_absolute() ? fs::canonical(path, ec) : fs::path();
  if (canonical.empty() || ec || !IsInside(canonical, installFolder_)) {
    ZAD_LOG("CPluginLoader::loadPlugin", "pluginloader",
            "Error while calling LoadLibrary()");
    ZAD_LOG("CPluginLoader::loadPlugin", "pluginloader",
            "Unable to load the library: it is not an existing library inside the installation folder "
                << installFolder_.string());
    return 1;
  }
  std::string error;
  auto library = platform::module::Library::open(canonical, &error);
  if (!library) {
    ZAD_LOG("CPluginLoader::loadPlugin", "pluginloader", "Error while calling LoadLibrary()");
    if (!error.empty()) ZAD_LOG("CPluginLoader::loadPlugin", "pluginloader", "Unable to load the library: " << error);
    return 1;
  }
  auto initialize = reinterpret_cast<AccessoryInitializeFn>(library->symbol("initialize"));
  if (initialize != nullptr) {
    ZAD_LOG("CPluginLoader::loadPlugin", "pluginloader", "Calling initialize() on the library...");
    // The plug-in can call getAccessoryAPI and register its tables from inside this call. The
    // result is only logged: the library is kept whatever it is.
    const std::int32_t result = initialize(&getAccessoryAPI);
    ZAD_LOG("CPluginLoader::loadPlugin", "pluginloader", "initialize() returned " << result);
    ZAD_LOG("CPluginLoader::loadPlugin", "pluginloader", "Initialized lib: " << path);
    // Keeps the library open: the router holds pointers to tables that the plug-in owns.
    loaded_[fileName] = std::move(library);
  } else {
    // Not a plug-in: freed now, so that it neither stays mapped nor is
    // mapped again by every later search.
    ZAD_LOG("CPluginLoader::loadPlugin", "pluginloader", "Initialize entry point not found in library: " << path);
    library.reset();
    notPlugins_.insert(fileName);
    ZAD_LOG("CPluginLoader::loadPlugin", "pluginloader", "lib is removed:" << fileName);
  }
  ZAD_LOG("CPluginLoader::loadPlugin", "pluginloader", "load succeed");
  return 0;
}

// Names in notPlugins_ stay, so after unloading, a plug-in can be loaded again while a library
// without an entry point is still skipped.
void CPluginLoader::UnloadPlugins() {
  for (auto& [fileName, library] : loaded_) {
    auto uninitialize = reinterpret_cast<AccessoryUninitializeFn>(library->symbol("uninitialize"));
    if (uninitialize != nullptr) {
      ZAD_LOG("CPluginLoader::UnloadPlugins", "pluginloader", "Calling uninitialize() on the library...");
      const std::int16_t result = uninitialize();
      ZAD_LOG("CPluginLoader::UnloadPlugins", "pluginloader", "uninitialize() returned " << result);
    } else {
      ZAD_LOG("CPluginLoader::UnloadPlugins", "pluginloader",
              "Uninitialize entry point not found in library: " << library->path().string());
    }
    // Only now, because uninitialize is code inside this library and must have returned before it
    // is released.
    library.reset();
    ZAD_LOG("CPluginLoader::UnloadPlugins", "pluginloader", "lib is removed:" << fileName);
  }
  // The handles are gone; keeping the names would only mislead a later search.
  loaded_.clear();
}

// Answers 0 for a known type even when nothing was filled, as with a null table; -1 means only
// that the type is unknown.
extern "C" AccessoryStatus getAccessoryAPI(AccessoryApiId id, void* table) {
  if (id.apiType == ACCESSORY_CALL_CONTROL) {
    ZAD_LOG("getAccessoryAPI", "pluginloader", "getAccessoryAPI: ACCESSORY_CALL_CONTRO");
    // Goes through the process-wide host object, since a plain function pointer carries no state
    // of its own.
    auto handler = CSHP::GetInstance()->eventDataHandler();
    if (!handler || table == nullptr) return 0;
    if (handler->eventRouter()) {
      const AccessoryApiId copy = id;
      CEventRouter::getAccLibInvokableAPIs(&copy, static_cast<AccessoryCallControlApi*>(table));
    }
    return 0;
  }
  if (id.apiType == ACCESSORY_LOGGER) {
    ZAD_LOG("getAccessoryAPI", "pluginloader", "getAccessoryAPI: ACCESSORY_LOGGER");
    auto handler = CSHP::GetInstance()->eventDataHandler();
    if (!handler || table == nullptr) return 0;
    if (handler->eventRouter()) {
      auto* logger = static_cast<AccessoryLoggerApi*>(table);
      // Both slots are filled whatever the featureVersion is, unlike the call-control table.
      logger->OpenLogger = &OpenLogger;
      logger->LogMessage = &LogMessage;
    }
    return 0;
  }
  ZAD_LOG("getAccessoryAPI", "pluginloader", "getAccessoryAPI: Unknown API type " << id.apiType);
  return -1;
}
