/*
 * Finds, reads and parses a small text file of key=value lines. Load takes the path from
 * DefaultPath, reads the file through the private-file helper and passes its text to Parse. No
 * step throws for bad content: what cannot be used keeps its default and adds a message to the
 * caller's list, so callers must look at the settings or the list to learn whether a key constant
 * is present.
 */
#include "headset/plugin/CallControlPluginLibrary/secure_ipc/vendor_link_settings.h"

#include <cstdlib>
#include <sstream>
#include <system_error>

#include <openssl/crypto.h>

#include "headset/plugin/CallControlPluginLibrary/secure_ipc/cryptor.h"
#include "platform/private_file.h"

namespace ostrel_sdk::internal::secure_ipc {
namespace {

bool ValidServerId(const std::string& text) {
  if (text.size() != 16) return false;
  for (const char c : text) {
    // The lower bound excludes the space (0x20), so blanks inside an id are refused. Bytes above
    // 0x7f fail too: they are negative where char is signed and too large where it is not.
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

// The carriage return is dropped only at the end, because getline removes just the newline of a
// CRLF file.
void Trim(std::string& s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && (s[start] == ' ' || s[start] == '\t')) ++start;
  s.erase(0, start);
}

}  // namespace

// The first variable that is set and not empty wins, and the file variable is used unchanged. With
// only HOME=/home/u the result is /home/u/.config/parlune/headset-vendor-link.properties. An empty
// path means that none was usable.
std::filesystem::path VendorLinkSettings::DefaultPath() {
  if (const char* file = std::getenv("PARLUNE_HEADSET_VENDOR_LINK_FILE"); file != nullptr && *file != '\0') {
    return file;
  }
  std::filesystem::path home;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
    home = xdg;
  } else if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    home = std::filesystem::path(h) / ".config";
  } else {
    return {};
  }
  return home / "parlune" / "headset-vendor-link.properties";
}

// When a key occurs twice, the last valid value stands; a malformed later one adds a problem and
// keeps the earlier value.
VendorLinkSettings VendorLinkSettings::Parse(const std::string& text, std::vector<std::string>& problems) {
  VendorLinkSettings s;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    Trim(line);
    if (line.empty() || line[0] == '#') continue;
    // Only the first equals sign splits the line; others belong to the value.
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) {
      problems.push_back("line without '='");
      continue;
    }
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    Trim(key);
    Trim(value);
    if (key == "server_id") {
      if (ValidServerId(value)) {
        s.serverId = value;
      } else {
        problems.push_back("server_id is not 16 printable ASCII characters");
      }
    } else if (key == "key_constant_a" || key == "key_constant_b") {
      if (CCryptor::ValidKeyConstant(value)) {
        (key == "key_constant_a" ? s.keyConstantA : s.keyConstantB) = value;
      } else {
        problems.push_back(key + " is not 32 hexadecimal digits");
      }
    } else {
      problems.push_back("unknown key " + key.substr(0, 40));
    }
    // These buffers may have held a key constant. OPENSSL_cleanse is used since a plain memset
    // before destruction could be optimised away.
    OPENSSL_cleanse(line.data(), line.size());
    OPENSSL_cleanse(value.data(), value.size());
  }
  return s;
}

VendorLinkSettings VendorLinkSettings::Load(std::vector<std::string>& problems) {
  const std::filesystem::path path = DefaultPath();
  if (path.empty()) {
    problems.push_back("no settings path (neither PARLUNE_HEADSET_VENDOR_LINK_FILE, XDG_CONFIG_HOME nor HOME)");
    return {};
  }
  std::string content;
  std::error_code ec;
  if (!platform::read_private_file(path, content, ec, 64 * 1024)) {
    problems.push_back("settings file " + path.string() + " not read: " + ec.message());
    return {};
  }
  VendorLinkSettings s = Parse(content, problems);
  OPENSSL_cleanse(content.data(), content.size());
  return s;
}

}  // namespace ostrel_sdk::internal::secure_ipc
