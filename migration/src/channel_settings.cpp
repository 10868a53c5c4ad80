#include "migration/src/channel_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "headset/foundation/secure_string.h"
#include "migration/src/ipc/guid.h"

namespace migration {
namespace {

void setError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

}  // namespace

ChannelSettings::~ChannelSettings() { dvo::secureWipe(keyConstant.data(), keyConstant.size()); }

std::string ChannelSettings::defaultPath() {
  if (const char* path = std::getenv("PARLUNE_MIGRATION_CHANNEL_FILE"); path && *path) return path;
  std::string home;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config) {
    home = config;
  } else if (const char* user = std::getenv("HOME"); user && *user) {
    home = std::string(user) + "/.config";
  } else {
    return {};
  }
  return home + "/parlune/migration-channel.properties";
}

bool ChannelSettings::load(ChannelSettings& out, std::string* error) {
  const std::string path = defaultPath();
  if (path.empty()) {
    setError(error, "no place for the channel settings (HOME is not set)");
    return false;
  }
  return loadFile(path, out, error);
}

bool ChannelSettings::loadFile(const std::string& path, ChannelSettings& out, std::string* error) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    setError(error, "channel settings file " + path + " is missing or not a regular file");
    return false;
  }
  if (info.st_uid != ::geteuid() || (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    setError(error, "channel settings file " + path + " must belong to the user and be private to them");
    return false;
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    setError(error, "channel settings file " + path + " cannot be read");
    return false;
  }
  ChannelSettings read;
  bool haveKey = false;
  std::string line;
  int number = 0;
  while (std::getline(file, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const std::size_t eq = line.find('=');
    const std::string name = eq == std::string::npos ? line : line.substr(0, eq);
    std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
    if (name == "handler_id") {
      if (!lumo::isGuidText(value)) {
        setError(error, "channel settings line " + std::to_string(number) +
                            ": handler_id must be a lower-case UUID text of 36 characters");
        return false;
      }
      read.handlerId = value;
    } else if (name == "key_constant") {
      if (value.size() != kKeyConstantSize) {
        dvo::secureWipe(value.data(), value.size());
        dvo::secureWipe(line.data(), line.size());
        setError(error, "channel settings line " + std::to_string(number) + ": key_constant must be 32 bytes");
        return false;
      }
      read.keyConstant = value;
      haveKey = true;
    } else {
      setError(error, "channel settings line " + std::to_string(number) + ": unknown setting " + name);
      return false;
    }
    dvo::secureWipe(value.data(), value.size());
    dvo::secureWipe(line.data(), line.size());
  }
  if (!haveKey) {
    setError(error, "channel settings file " + path + " has no key_constant");
    return false;
  }
  out = read;
  return true;
}

std::string ChannelSettings::handlerIdOrDefault() {
  ChannelSettings settings;
  if (!load(settings, nullptr)) return kDefaultIpcHandlerId;
  return settings.handlerId;
}

}  // namespace migration
