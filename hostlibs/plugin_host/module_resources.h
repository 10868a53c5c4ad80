// The resources compiled into a plug-in module, and the instance handle by
// which the window library and Pluginery reach them. A module builds one
// ModuleResources table at compile time; its address is the module's
// instance handle.
#ifndef HOSTLIBS_PLUGIN_HOST_MODULE_RESOURCES_H_
#define HOSTLIBS_PLUGIN_HOST_MODULE_RESOURCES_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

struct ModuleResource {
  const char* type;  // "QELPIC", "HTML", ...
  const char* name;  // upper case, as the resource compiler names entries
  const std::uint8_t* data;
  std::size_t size;
};

struct ModuleString {
  std::int32_t id;
  const char* text;  // UTF-8
};

struct ModuleResources {
  const ModuleResource* resources;
  std::size_t resourceCount;
  const ModuleString* strings;
  std::size_t stringCount;

  // Names compare ignoring ASCII case, as resource names do.
  const ModuleResource* find(std::string_view type, std::string_view name) const {
    for (std::size_t i = 0; i < resourceCount; ++i) {
      if (equalNoCase(resources[i].type, type) && equalNoCase(resources[i].name, name)) return &resources[i];
    }
    return nullptr;
  }
  const char* string(std::int32_t id) const {
    for (std::size_t i = 0; i < stringCount; ++i) {
      if (strings[i].id == id) return strings[i].text;
    }
    return nullptr;
  }

 private:
  static bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
      if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
      if (x != y) return false;
    }
    return true;
  }
};

using HINSTANCE = const ModuleResources*;

#endif  // HOSTLIBS_PLUGIN_HOST_MODULE_RESOURCES_H_
