/*
 * Answers each configuration read with a fresh scan of an INI file below the current directory.
 * The C functions and the class's getters all go through get_string_param, which has LookUp find
 * the entry and then cuts it to the caller's buffer; the typed readers parse that text. The home
 * variable and file names sit behind g_names_mutex and take no part in building the path. The
 * change hook is a separate atomic, called after the file name is stored.
 */
#include "commkit/core/cm_config_init_file.h"

#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>

#include "commkit/core/kvotrace.h"

namespace {

constexpr size_t kPathBuffer = 512;
// 2047 characters, the newline and the terminator make 2049.
constexpr size_t kLineBuffer = 2049;  // lines of up to 2047 characters and their line end
constexpr const char* kConfigRelativePath = "conf/sarnet.cfg";

std::mutex g_names_mutex;
std::string g_home_env_name = "SARNET_QVR_HOME";  // guarded by g_names_mutex
std::string g_config_file_name = "sarnet.cfg";    // guarded by g_names_mutex
std::atomic<CmConfigChangedHook> g_config_changed_hook{nullptr};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may hold no pointer at all, which strncasecmp must not get.
  return a.empty() || strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The path of the configuration file, or false when it does not fit the
// path buffer (the file then counts as missing: a cut path could name
// another file).
bool ConfigPath(std::string& path) {
  char cwd[kPathBuffer];
  // Also fails when the directory itself does not fit the buffer.
  if (!getcwd(cwd, sizeof(cwd))) return false;
  path = cwd;
  // The root directory already ends in a slash; other directories need one added.
  if (path.empty() || path.back() != '/') path += '/';
  path += kConfigRelativePath;
  // One place is left for the terminator: a directory of 495 characters plus the slash and the 15
  // of the relative path gives 511, the longest accepted.
  return path.size() < kPathBuffer;
}

// Finds the value of `key` in the first section named `section`.
bool LookUp(std::string_view section, std::string_view key, std::string& value) {
  std::string path;
  if (!ConfigPath(path)) return false;
  FILE* file = std::fopen(path.c_str(), "r");
  if (!file) return false;

  bool inSection = false;
  bool found = false;
  char line[kLineBuffer];
  while (std::fgets(line, sizeof(line), file)) {
    size_t len = std::strlen(line);
    // A full buffer without a newline means the rest of the line is still unread. Left there, it
    // would come back from the next fgets as a line of its own.
    if (len == sizeof(line) - 1 && line[len - 1] != '\n') {
      // Longer than a line may be: skip it whole.
      int c;
      while ((c = std::fgetc(file)) != EOF && c != '\n') {
      }
      continue;
    }
    std::string_view text(line, len);
    const std::string_view trimmed = Trim(text);
    if (!trimmed.empty() && trimmed.front() == '#') continue;

    const size_t open = text.find('[');
    const size_t close = text.find(']');
    // A "]" before the first "[" names no section: such a line is read like
    // any other (an entry when it holds "=").
    if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
      // Any further header ends the search, even one that repeats the wanted name.
      if (inSection) break;  // the wanted section ended without the key
      inSection = EqualNoCase(Trim(text.substr(open + 1, close - open - 1)), section);
      continue;
    }
    if (!inSection) continue;
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    if (!EqualNoCase(Trim(text.substr(0, eq)), key)) continue;

    std::string_view v = Trim(text.substr(eq + 1));
    // Two characters are needed for a pair, so a lone quote stays part of the value. Blanks just
    // inside the quotes are trimmed too.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = Trim(v.substr(1, v.size() - 2));
    }
    value.assign(v);
    found = true;
    break;
  }
  std::fclose(file);
  // Done after the quotes are removed, so a semicolon that was last inside them goes as well.
  if (found && !value.empty() && value.back() == ';') value.pop_back();
  // An entry with an empty value counts as not found. Since the scan stopped there, a later entry
  // of the same key does not step in, and the caller gets its default.
  return found && !value.empty();
}

// Parses a leading decimal number the way "%d"-style scanning does: leading
// blanks, an optional sign, digits. False when there is no number.
bool ParseLeadingNumber(const std::string& text, long long& out) {
  const char* p = text.c_str();
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise be taken for this call's.
  errno = 0;
  const long long v = std::strtoll(p, &end, 10);
  // No digits were consumed. "12abc" passes and gives 12; "abc" stops here.
  if (end == p) return false;
  if (errno == ERANGE) {
    out = v;  // clamped to the extreme
    return true;
  }
  out = v;
  return true;
}

bool StringParam(const CCmString& section, const CCmString& key, std::string& value) {
  // Values read through the class are therefore cut to 255 characters.
  char buffer[256];
  if (!get_string_param(section.c_str(), key.c_str(), buffer, sizeof(buffer))) return false;
  value = buffer;
  return true;
}

template <class T>
T Truncate(long long v) {
  // Keeps the low bits by way of the unsigned type: for int, 4294967297 becomes 1 and 4294967295
  // becomes -1. A number clamped to the largest long long also ends as -1.
  return static_cast<T>(static_cast<std::make_unsigned_t<T>>(static_cast<unsigned long long>(v)));
}

}  // namespace

int get_string_param(const char* section, const char* key, char* out, uint32_t outSize) {
  if (!out) return 0;
  if (outSize == 0) return 0;
  out[0] = '\0';
  if (!section || !key) return 0;
  std::string value;
  if (!LookUp(section, key, value)) return 0;
  // The zero size was turned away above, so the subtraction cannot wrap.
  const size_t n = std::min<size_t>(value.size(), outSize - 1);
  std::memcpy(out, value.data(), n);
  out[n] = '\0';
  // With outSize 1 there is room for the terminator alone, so even a value that exists reports 0.
  return out[0] != '\0' ? 1 : 0;
}

unsigned char get_bool_param(const char* section, const char* key, unsigned char defaultValue) {
  char buffer[256];
  if (!get_string_param(section, key, buffer, sizeof(buffer))) return defaultValue;
  // The default covers a missing value, not an unknown word: "yes" and "1" both give 0.
  return strcasecmp(buffer, "TRUE") == 0 ? 1 : 0;
}

int get_int_param(const char* section, const char* key) {
  char buffer[256];
  long long v = 0;
  if (!get_string_param(section, key, buffer, sizeof(buffer)) || !ParseLeadingNumber(buffer, v)) return 0;
  return Truncate<int>(v);
}

uint16_t get_uint16_param(const char* section, const char* key) {
  // Keeps the low 16 bits of the int: 65537 gives 1 and -1 gives 65535.
  return static_cast<uint16_t>(static_cast<unsigned>(get_int_param(section, key)));
}

uint32_t get_uint32_param(const char* section, const char* key) {
  char buffer[256];
  long long v = 0;
  if (!get_string_param(section, key, buffer, sizeof(buffer)) || !ParseLeadingNumber(buffer, v)) return 0;
  // Parsing in 64 bits lets the whole unsigned range through, so 4294967295 survives; "-1" wraps
  // to the same number.
  return static_cast<uint32_t>(static_cast<unsigned long long>(v));
}

const char* get_sarnet_home_dir() {
  thread_local char dir[kPathBuffer];
  // A directory too long for the buffer gives an empty string, not a cut path.
  if (!getcwd(dir, sizeof(dir))) dir[0] = '\0';
  return dir;
}

void set_sarnet_home_env(const char* name) {
  if (!name) return;
  std::lock_guard<std::mutex> lock(g_names_mutex);
  // A longer name is cut to 511 characters.
  g_home_env_name.assign(name, strnlen(name, kPathBuffer - 1));
}

void init_config(const char* name) {
  // Unlike the setter above, this one ignores a name that is too long (over 510 characters) and
  // keeps the old one.
  if (!name || std::strlen(name) > kPathBuffer - 2) return;
  std::lock_guard<std::mutex> lock(g_names_mutex);
  g_config_file_name = name;
}

CCmString CmGetSarnetHomeEnvName() {
  std::lock_guard<std::mutex> lock(g_names_mutex);
  // The result is built before the guard lets go, so a setter on another thread cannot change the
  // name halfway.
  return CCmString(g_home_env_name);
}

CCmString CmGetSarnetConfigFileName() {
  std::lock_guard<std::mutex> lock(g_names_mutex);
  return CCmString(g_config_file_name);
}

void CmSetConfigChangedHook(CmConfigChangedHook aHook) { g_config_changed_hook.store(aHook); }

int CCmConfigInitFile::GetBoolParam(const CCmString& aSection, const CCmString& aKey, int aDefault) {
  std::string value;
  if (!StringParam(aSection, aKey, value)) return aDefault;
  return strcasecmp(value.c_str(), "TRUE") == 0 ? 1 : 0;
}

int CCmConfigInitFile::GetIntParam(const CCmString& aSection, const CCmString& aKey, int aDefault) {
  std::string value;
  long long v = 0;
  // Text that does not start with a number gives the default here, where get_int_param gives 0. A
  // written 0 is returned as 0.
  if (!StringParam(aSection, aKey, value) || !ParseLeadingNumber(value, v)) return aDefault;
  return Truncate<int>(v);
}

uint32_t CCmConfigInitFile::GetDwordParam(const CCmString& aSection, const CCmString& aKey, uint32_t aDefault) {
  std::string value;
  long long v = 0;
  if (!StringParam(aSection, aKey, value) || !ParseLeadingNumber(value, v)) return aDefault;
  return static_cast<uint32_t>(static_cast<unsigned long long>(v));
}

uint16_t CCmConfigInitFile::GetWordParam(const CCmString& aSection, const CCmString& aKey, uint16_t aDefault) {
  std::string value;
  long long v = 0;
  if (!StringParam(aSection, aKey, value) || !ParseLeadingNumber(value, v)) return aDefault;
  return static_cast<uint16_t>(static_cast<unsigned long long>(v));
}

CCmString CCmConfigInitFile::GetStringParam(const CCmString& aSection, const CCmString& aKey, CCmString aDefault) {
  std::string value;
  if (!StringParam(aSection, aKey, value)) return aDefault;
  return CCmString(value);
}

CCmString CCmConfigInitFile::GetSarnetHomeDir() { return CCmString(get_sarnet_home_dir()); }

// The name is ignored and success reported; reads go on using the fixed path.
CmResult CCmConfigInitFile::InitWithFileName(const CCmString& /*aName*/) { return CM_OK; }

void CCmConfigInitFile::SetSarnetConfigFileName(const CCmString& aName) {
  {
    std::lock_guard<std::mutex> lock(g_names_mutex);
    g_config_file_name = aName;
  }
  // Called after the lock is released: a hook that asks for CmGetSarnetConfigFileName takes the
  // same mutex, which is not recursive, and would otherwise deadlock.
  if (CmConfigChangedHook hook = g_config_changed_hook.load()) hook();
  CM_INFO_TRACE("CCmConfigInitFile::SetSarnetConfigFileName, file name " << aName);
}

void CCmConfigInitFile::SetSarnetHomeEnv(const CCmString& aName) { set_sarnet_home_env(aName.c_str()); }
