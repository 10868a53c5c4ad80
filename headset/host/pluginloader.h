// Finds the accessory plug-ins that the machine-wide registry lists for a
// headset vendor, loads each library once and calls its `initialize` with
// getAccessoryAPI; on "EOF" calls `uninitialize` and frees every library.
//
// The Accessories key is read from the local-machine hive only (both views,
// which map to one tree here): a per-user hive could make the host load code
// that the installation never listed. Only libraries inside the installation
// folder (the host program's folder, or the one set for tests) are loaded,
// an empty vendor text loads nothing, and a library without `initialize` is
// freed at once.
//
// Thread rules: event handling thread only.
#ifndef HEADSET_HOST_PLUGINLOADER_H_
#define HEADSET_HOST_PLUGINLOADER_H_

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/registry.h"

namespace platform::module {
class Library;
}

class CPluginLoader {
 public:
  static constexpr const char* kAccessoriesKey = "SOFTWARE\\Norvane Systems, Inc.\\Tessaline\\Accessories";

  CPluginLoader();
  ~CPluginLoader();

  void LoadPluginForVendor(const char* vendor);
  long enumerateKeysForPlugins(platform::registry::Hive hive, platform::registry::View view, const std::string& vendor,
                               const std::string& path);
  long getDataFromRegistryKey(const platform::registry::Key& key, std::string& out);
  // 0: loaded now or before; 1: cannot be loaded (or refused).
  int loadPlugin(const std::string& path);
  void UnloadPlugins();

  // Whether sub-key `keyName` is meant for `vendor` (not empty).
  bool VendorMatches(const std::string& keyName, const std::string& vendor) const;

  // The client maker's USB vendor id (four hexadecimal digits) that selects
  // "NorvaneHIDPlugin"; PARLUNE_HEADSET_MAKER_VID, else kDefaultMakerVendorId.
  static constexpr const char* kDefaultMakerVendorId = "1A2B";
  void SetMakerVendorId(const std::string& fourHexDigits) { makerVendorId_ = fourHexDigits; }
  // The folder plug-ins must lie in (canonical); the program's folder by default.
  void SetInstallFolder(const std::filesystem::path& folder);
  const std::filesystem::path& installFolder() const { return installFolder_; }

  bool IsLoaded(const std::string& fileName) const { return loaded_.count(fileName) != 0; }
  std::size_t LoadedCount() const { return loaded_.size(); }

 private:
  std::string makerVendorId_;
  std::filesystem::path installFolder_;
  // File name to library; ordered so that unloading follows one fixed order.
  std::map<std::string, std::unique_ptr<platform::module::Library>> loaded_;
  // File names of libraries found to have no `initialize`: not mapped again.
  std::set<std::string> notPlugins_;
};

#endif  // HEADSET_HOST_PLUGINLOADER_H_
