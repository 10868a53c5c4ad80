/*
 * Reads the channel's handler id and key constant from a small private text file and checks them
 * strictly. load picks the path and passes it to loadFile, which parses into a local object and
 * hands it over after the whole file has been accepted. handlerIdOrDefault goes the same way but
 * hides the reason for a failure. The text read and each settings object wipe the key constant
 * when they go out of scope.
 */
#include "migration/src/channel_settings.h"

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "common/encoding/secure_string.h"
#include "migration/src/ipc/guid.h"
#include "platform/private_file.h"

namespace migration {
namespace {

// Far more than a handler id and a key constant with comments need.
constexpr std::size_t kMaxFileSize = 64 * 1024;

// Callers that do not want the reason pass null, as handlerIdOrDefault does.
void setError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// Wipes the text read from the file (it holds the key constant) on every way
// out of the reader.
struct WipedText {
  // A reference, so that the destructor wipes the reader's own buffer and not a copy. The string
  // must outlive this object.
  std::string& text;
  ~WipedText() { dvo::secureWipe(text.data(), text.size()); }
};

}  // namespace

ChannelSettings::~ChannelSettings() { dvo::secureWipe(keyConstant.data(), keyConstant.size()); }

// A variable that is set but empty counts as unset. With nothing but HOME=/home/ann the result is
// /home/ann/.config/parlune/migration-channel.properties; with none of the three set it is empty,
// which load reports as an error.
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
  std::string content;
  std::error_code ec;
  // Checked on the open file, so the name cannot be swapped for a link or
  // another file between the check and the read.
  if (!platform::read_private_file(path, content, ec, kMaxFileSize)) {
    if (ec == std::errc::no_such_file_or_directory) {
      setError(error, "channel settings file " + path + " is missing");
    } else if (ec == std::errc::too_many_symbolic_link_levels) {
      setError(error, "channel settings file " + path + " is a symbolic link");
    } else if (ec == std::errc::permission_denied) {
      setError(error, "channel settings file " + path +
                          " must be a regular file of the user that nobody else can read or write");
    } else {
      setError(error, "channel settings file " + path + " cannot be read: " + ec.message());
    }
    return false;
  }
  WipedText wiped{content};
  ChannelSettings read;
  bool haveKey = false;
  int number = 0;
  // Views into the one wiped buffer: no line or value is copied elsewhere.
  const std::string_view text(content);
  // A last line without a newline ends at the text's size, so start becomes size + 1 and the loop
  // stops.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    // Splitting at the first '=' lets the key constant contain that character. A line without one
    // is taken as a name with an empty value, which both settings refuse.
    const std::size_t eq = line.find('=');
    const std::string_view name = eq == std::string_view::npos ? line : line.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1);
    if (name == "handler_id") {
      if (!lumo::isGuidText(std::string(value))) {
        setError(error, "channel settings line " + std::to_string(number) +
                            ": handler_id must be a lower-case UUID text of 36 characters");
        return false;
      }
      read.handlerId = value;
    } else if (name == "key_constant") {
      // The message names the line and the rule but not the value, so the key does not reach a
      // log.
      if (value.size() != kKeyConstantSize) {
        setError(error, "channel settings line " + std::to_string(number) + ": key_constant must be 32 bytes");
        return false;
      }
      read.keyConstant = value;
      haveKey = true;
    } else {
      setError(error, "channel settings line " + std::to_string(number) + ": unknown setting " + std::string(name));
      return false;
    }
  }
  if (!haveKey) {
    setError(error, "channel settings file " + path + " has no key_constant");
    return false;
  }
  // Assigned at the very end, so a refused file leaves the caller's object as it was.
  out = read;
  return true;
}

// A malformed file gives the default too, even if its handler_id line was good.
std::string ChannelSettings::handlerIdOrDefault() {
  ChannelSettings settings;
  if (!load(settings, nullptr)) return kDefaultIpcHandlerId;
  return settings.handlerId;
}

}  // namespace migration
