/*
 * Keeps each registry key as a folder and its values as one JSON list, and translates between that
 * list and the byte layouts Win32 callers expect. Paths are split into parts and walked folder by
 * folder; a failed walk gives an empty path, which Make turns into a null Key while `status` tells
 * why. Reads of values take no lock and rely on the file being replaced by rename; changes take
 * the lock first, then read, edit and write back. A Key holds just its folder path, so each call
 * works from what is on disk at that moment.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/checked_parse.h"
#include "platform/private_file.h"
#include "platform/unique_fd.h"

namespace platform::registry {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kValuesFile = "values.json";

// Folds A to Z only, whatever the locale. Other bytes pass unchanged, so names that differ in the
// case of a non-ASCII letter are different names.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool EqualNoCase(const std::string& a, const std::string& b) { return a.size() == b.size() && Lower(a) == Lower(b); }

// Splits at '\' and '/'; refuses empty, "." and ".." parts.
bool SplitPath(const std::string& path, std::vector<std::string>& parts) {
  // Appends to `parts`, so a hive the caller put there stays first. The path "\Software\\Foo\"
  // adds Software and Foo; separators alone add nothing and still succeed.
  std::string part;
  auto flush = [&]() -> bool {
    if (part.empty()) return true;  // runs of separators and leading/trailing ones
    if (part == "." || part == "..") return false;
    parts.push_back(part);
    part.clear();
    return true;
  };
  for (char c : path) {
    if (c == '\\' || c == '/') {
      if (!flush()) return false;
    } else if (c == '\0') {
      return false;
    } else {
      part += c;
    }
  }
  return flush();
}

bool IsRealFolder(const fs::path& p) {
  // lstat describes a link itself, so a link to a folder fails the test. This holds for the last
  // part of `p`; links in the parts before it are followed.
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The sub-folder of `folder` whose name equals `name` case-insensitively;
// empty when there is none. Symbolic links are not keys.
fs::path FindChild(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  fs::path exact = folder / name;
  // The exact spelling is tried first: it saves the scan and wins when two folders differ only in
  // case.
  if (IsRealFolder(exact)) return exact;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string child = entry.path().filename().string();
    if (EqualNoCase(child, name) && IsRealFolder(entry.path())) return entry.path();
  }
  return {};
}

const char* HiveFolder(Hive hive) { return hive == Hive::kLocalMachine ? "HKLM" : "HKCU"; }

const char* TypeName(ValueType type) {
  switch (type) {
    case kString: return "REG_SZ";
    case kExpandString: return "REG_EXPAND_SZ";
    case kBinary: return "REG_BINARY";
    case kDword: return "REG_DWORD";
    case kMultiString: return "REG_MULTI_SZ";
    case kQword: return "REG_QWORD";
    case kNone: break;
  }
  return "REG_NONE";
}

// Searches through TypeName, so the two mappings cannot disagree. An unknown name gives kNone,
// which ValueBytes refuses.
ValueType TypeOf(const std::string& name) {
  for (ValueType t : {kString, kExpandString, kBinary, kDword, kMultiString, kQword}) {
    if (name == TypeName(t)) return t;
  }
  return kNone;
}

constexpr const char* kLockFile = "values.lock";

// Reads the values of `folder`: kOk with an empty list when it has no values
// file; kInvalidData when the file is not a values document (or nests deeper
// than any of ours); kAccessDenied when it cannot be read. Callers that write
// refuse on anything but kOk, so a file they cannot read is never replaced by
// one that holds only their own value.
long ReadValues(const fs::path& folder, json& values) {
  values = json::array();
  const fs::path path = folder / kValuesFile;
  int raw;
  do {
    // O_NOFOLLOW makes a link in place of the file an error, and O_NONBLOCK keeps the open from
    // hanging on a FIFO, which the regular-file test below then refuses.
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return errno == ENOENT ? kOk : kAccessDenied;
  platform::UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return kAccessDenied;
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kAccessDenied;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  fd.reset();
  json document = parlune::json::parse(text);
  if (document.is_discarded()) return kInvalidData;
  // Both {"values": [...]} and a bare array are accepted. The inner array is moved out first
  // because assigning to `document` destroys the object that holds it.
  if (document.is_object() && document.contains("values")) {
    json inner = std::move(document["values"]);
    document = std::move(inner);
  }
  if (!document.is_array()) return kInvalidData;
  values = std::move(document);
  return kOk;
}

// Writes `values` to a temporary file of a name no other writer (thread or
// process) uses, then renames it over the values file: readers see the old
// file or the new one, never a part.
bool WriteValues(const fs::path& folder, const json& values) {
  static std::atomic<unsigned long> counter{0};
  const std::string text = json{{"values", values}}.dump(2) + "\n";
  // Placed in the target's own folder, since rename cannot cross file systems. The process id
  // tells processes apart and the counter tells threads apart.
  const fs::path tmp = folder / (std::string(kValuesFile) + "." + std::to_string(::getpid()) + "." +
                                 std::to_string(++counter) + ".tmp");
  int raw;
  do {
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return false;
  platform::UniqueFd fd(raw);
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // The text is only known to be written once close() succeeds.
  ok = fd.close() == 0 && ok;
  std::error_code ec;
  if (ok) fs::rename(tmp, folder / kValuesFile, ec);
  if (!ok || ec) {
    fs::remove(tmp, ec);
    return false;
  }
  return true;
}

// Holds the key's lock file locked: writers of one key, in this process or
// another, take turns for their whole read-modify-write.
class WriteLock {
 public:
  // The lock is on a file of its own because values.json is replaced by rename: a lock on it would
  // stay with the old file while the next writer locked the new one. When opening or locking
  // fails, file_ is null and held() is false, so callers must test that before they read.
  explicit WriteLock(const fs::path& folder) {
    std::error_code ec;
    file_ = platform::PrivateFile::open(folder / kLockFile, ec);
    if (file_ && !file_->lock(ec)) file_.reset();
  }
  ~WriteLock() {
    if (file_) file_->unlock();
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  bool held() const { return file_ != nullptr; }

 private:
  std::unique_ptr<platform::PrivateFile> file_;
};

// The bytes of a stored value as the Win32 call would return them.
bool ValueBytes(const json& entry, ValueType& type, std::vector<std::uint8_t>& bytes) {
  if (!entry.contains("type") || !entry["type"].is_string()) return false;
  type = TypeOf(entry["type"].get<std::string>());
  const json& data = entry.contains("data") ? entry["data"] : json();
  bytes.clear();
  switch (type) {
    case kString:
    case kExpandString: {
      if (!data.is_string()) return false;
      const std::string s = data.get<std::string>();
      bytes.assign(s.begin(), s.end());
      // The stored text has no terminator, so one is added: "ab" gives 3 bytes.
      bytes.push_back(0);
      return true;
    }
    case kMultiString: {
      if (!data.is_array()) return false;
      for (const auto& item : data) {
        if (!item.is_string()) return false;
        const std::string s = item.get<std::string>();
        bytes.insert(bytes.end(), s.begin(), s.end());
        bytes.push_back(0);
      }
      // A further NUL ends the list: ["a","bc"] gives 61 00 62 63 00 00, and an empty list a
      // single 00.
      bytes.push_back(0);
      return true;
    }
    case kDword:
    case kQword: {
      if (!data.is_number_integer()) return false;
      const auto v = data.get<std::uint64_t>();
      const int n = type == kDword ? 4 : 8;
      // Lowest byte first: a DWORD of 258 gives 02 01 00 00. For a DWORD, bits above the low 32
      // are dropped.
      for (int i = 0; i < n; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
      return true;
    }
    case kBinary: {
      if (!data.is_string()) return false;
      const std::string hex = data.get<std::string>();
      if (hex.size() % 2 != 0) return false;
      for (std::size_t i = 0; i < hex.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = hex.substr(i, 2);
        const long b = std::strtol(pair.c_str(), &end, 16);
        if (end != pair.c_str() + 2) return false;
        bytes.push_back(static_cast<std::uint8_t>(b));
      }
      return true;
    }
    case kNone: break;
  }
  return false;
}

// Turns the bytes given to set_value into the JSON form that ValueBytes reads back. Text ends at
// the first NUL or at `size`, so a missing terminator is accepted; null data gives empty text.
json ValueData(ValueType type, const std::uint8_t* data, std::size_t size) {
  switch (type) {
    case kString:
    case kExpandString: {
      const char* text = reinterpret_cast<const char*>(data);
      return std::string(text, data ? strnlen(text, size) : 0);
    }
    case kMultiString: {
      json items = json::array();
      std::size_t i = 0;
      // An empty string ends the list. Stepping by n + 1 passes the NUL too: over 61 00 62 63 00
      // 00, i goes 0, 2, 5 and stops there.
      while (i < size && data[i] != 0) {
        const char* text = reinterpret_cast<const char*>(data + i);
        const std::size_t n = strnlen(text, size - i);
        items.push_back(std::string(text, n));
        i += n + 1;
      }
      return items;
    }
    case kDword:
    case kQword: {
      std::uint64_t v = 0;
      // Assembles little-endian bytes, so 02 01 00 00 gives 258. A shorter buffer leaves the high
      // bits zero, and bytes past the eighth are ignored.
      for (std::size_t i = 0; i < size && i < 8; ++i) v |= static_cast<std::uint64_t>(data[i]) << (8 * i);
      return v;
    }
    case kBinary:
    case kNone: break;
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += hex[data[i] >> 4];
    out += hex[data[i] & 15];
  }
  return out;
}

// Follows `parts` down from `folder`, making missing ones when `create` is set. FindChild is asked
// at each step, so creating "software" where "Software" exists enters the existing folder. No
// parts means `folder` itself with kOk. Folders made before a failure stay.
fs::path Walk(fs::path folder, const std::vector<std::string>& parts, bool create, long& status) {
  for (const std::string& part : parts) {
    fs::path next = FindChild(folder, part);
    if (next.empty()) {
      if (!create) {
        status = kFileNotFound;
        return {};
      }
      next = folder / part;
      std::error_code ec;
      fs::create_directory(next, ec);
      // create_directory reports no error when another writer made the folder first, which is fine
      // here, nor for a link to a folder, which IsRealFolder then rejects.
      if (ec || !IsRealFolder(next)) {
        status = kAccessDenied;
        return {};
      }
    }
    folder = std::move(next);
  }
  status = kOk;
  return folder;
}

}  // namespace

std::unique_ptr<Key> Key::Make(std::filesystem::path folder) {
  if (folder.empty()) return nullptr;
  return std::unique_ptr<Key>(new Key(std::move(folder)));
}

namespace {

// $HOME, else the user's entry in the password database; empty when neither
// names one. Never a shared folder: the tree holds proxy settings and saved
// credentials, which another user must not be able to plant or read.
fs::path HomeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may answer -1, hence the fallback size. getpwuid_r puts its strings in this buffer, so
  // it must live until pw_dir is copied into the returned path.
  std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return {};
  }
  return found->pw_dir;
}

}  // namespace

std::filesystem::path root() {
  if (const char* r = std::getenv("PARLUNE_REGISTRY_ROOT"); r && *r) return r;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return fs::path(x) / "parlune" / "registry";
  const fs::path home = HomeFolder();
  if (home.empty()) return {};
  return home / ".config" / "parlune" / "registry";
}

std::unique_ptr<Key> Key::open(Hive hive, const std::string& path, View /*view*/, long& status) {
  // The hive is walked as the first part, like any other key folder, so an empty path opens the
  // hive itself.
  std::vector<std::string> parts{HiveFolder(hive)};
  if (!SplitPath(path, parts)) {
    status = kInvalidParameter;
    return nullptr;
  }
  const fs::path base = root();
  if (!IsRealFolder(base)) {
    status = kFileNotFound;
    return nullptr;
  }
  return Make(Walk(base, parts, false, status));
}

std::unique_ptr<Key> Key::create(Hive hive, const std::string& path, long& status) {
  std::vector<std::string> parts{HiveFolder(hive)};
  if (!SplitPath(path, parts)) {
    status = kInvalidParameter;
    return nullptr;
  }
  const fs::path base = root();
  std::error_code ec;
  fs::create_directories(base, ec);
  // `ec` is not consulted: what counts is that a real folder is there now, made here or earlier.
  // The empty path of a missing home fails this test as well.
  if (!IsRealFolder(base)) {
    status = kAccessDenied;
    return nullptr;
  }
  return Make(Walk(base, parts, true, status));
}

std::unique_ptr<Key> Key::open_subkey(const std::string& name, long& status) const {
  std::vector<std::string> parts;
  if (!SplitPath(name, parts)) {
    status = kInvalidParameter;
    return nullptr;
  }
  return Make(Walk(folder_, parts, false, status));
}

std::unique_ptr<Key> Key::create_subkey(const std::string& name, long& status) const {
  std::vector<std::string> parts;
  if (!SplitPath(name, parts) || parts.empty()) {
    status = kInvalidParameter;
    return nullptr;
  }
  return Make(Walk(folder_, parts, true, status));
}

long Key::enum_key(std::uint32_t index, char* name, std::size_t size) const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder_, ec)) {
    if (IsRealFolder(entry.path())) names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified, so sorting is what makes an index mean the same key in
  // successive calls; the byte comparison settles names equal but for case. Each call lists the
  // folder afresh, so adding or deleting a sub-key in between shifts the indexes after it.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const std::string la = Lower(a), lb = Lower(b);
    return la != lb ? la < lb : a < b;
  });
  if (index >= names.size()) return kNoMoreItems;
  const std::string& n = names[index];
  if (name == nullptr || n.size() + 1 > size) return kMoreData;
  std::memcpy(name, n.c_str(), n.size() + 1);
  return kOk;
}

long Key::query_value(const std::string& name, ValueType* type, void* data, std::size_t* size) const {
  json values;
  if (const long status = ReadValues(folder_, values); status != kOk) return status;
  for (const auto& entry : values) {
    if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) continue;
    if (!EqualNoCase(entry["name"].get<std::string>(), name)) continue;
    ValueType t = kNone;
    std::vector<std::uint8_t> bytes;
    if (!ValueBytes(entry, t, bytes)) return kInvalidData;
    if (type) *type = t;
    if (size == nullptr) return data ? kInvalidParameter : kOk;
    if (data == nullptr) {
      *size = bytes.size();
      return kOk;
    }
    // For the string "abc" a capacity of 3 gives kMoreData and sets `*size` to 4; `type` is
    // already filled in by then.
    if (*size < bytes.size()) {
      *size = bytes.size();
      return kMoreData;
    }
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    *size = bytes.size();
    return kOk;
  }
  return kFileNotFound;
}

long Key::set_value(const std::string& name, ValueType type, const void* data, std::size_t size) {
  WriteLock lock(folder_);
  if (!lock.held()) return kAccessDenied;
  json values;
  if (const long status = ReadValues(folder_, values); status != kOk) return status;
  json entry{{"name", name},
             {"type", TypeName(type)},
             {"data", ValueData(type, static_cast<const std::uint8_t*>(data), data ? size : 0)}};
  bool replaced = false;
  for (auto& e : values) {
    if (e.is_object() && e.contains("name") && e["name"].is_string() && EqualNoCase(e["name"].get<std::string>(), name)) {
      e = entry;
      replaced = true;
      break;
    }
  }
  if (!replaced) values.push_back(entry);
  return WriteValues(folder_, values) ? kOk : kAccessDenied;
}

long Key::set_string(const std::string& name, const std::string& text) {
  return set_value(name, kString, text.c_str(), text.size() + 1);
}

long Key::delete_value(const std::string& name) {
  WriteLock lock(folder_);
  if (!lock.held()) return kAccessDenied;
  json values;
  if (const long status = ReadValues(folder_, values); status != kOk) return status;
  const auto before = values.size();
  // Copies everything but the matches, so duplicates of the name go too and malformed entries are
  // kept. An unchanged count means no match, and the file is then not rewritten.
  json kept = json::array();
  for (const auto& e : values) {
    if (e.is_object() && e.contains("name") && e["name"].is_string() && EqualNoCase(e["name"].get<std::string>(), name))
      continue;
    kept.push_back(e);
  }
  if (kept.size() == before) return kFileNotFound;
  return WriteValues(folder_, kept) ? kOk : kAccessDenied;
}

long Key::delete_subkey(const std::string& name) {
  std::vector<std::string> parts;
  // Without a part the walk would end at this key itself and delete it, so an empty name is
  // refused.
  if (!SplitPath(name, parts) || parts.empty()) return kInvalidParameter;
  long status = kOk;
  const fs::path folder = Walk(folder_, parts, false, status);
  if (folder.empty()) return status;
  std::error_code ec;
  // The whole folder is checked for sub-keys before the first file is removed, so this refusal
  // leaves the values intact.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (IsRealFolder(entry.path())) return kAccessDenied;
  }
  if (ec) return kAccessDenied;
  // Its files only (values and lock), never through a link, then the folder.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::error_code rm;
    // A failure is ignored here because removing the folder fails while anything is left in it,
    // and that decides the result.
    fs::remove(entry.path(), rm);
  }
  fs::remove(folder, ec);
  return ec ? kAccessDenied : kOk;
}

}  // namespace platform::registry
