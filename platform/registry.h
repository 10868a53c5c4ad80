// The system registry: keys holding named, typed values and sub-keys.
//
// Backed by a folder tree under root(): one folder per key, hive first
// ("HKLM/SOFTWARE/..."), the key's values in a "values.json" beside its
// sub-key folders. Key and value names are compared case-insensitively (ASCII)
// and keep the case they were created with. Both registry views (32- and
// 64-bit) map to the same tree. Symbolic links inside the tree are not
// followed. Results are the Win32 error numbers callers branch on.
//
// Thread rules: a Key may be used by one thread at a time. Writers of one key
// (threads or processes) take turns on an exclusive lock of the key's
// "values.lock" for their whole read-modify-write, so none loses another's
// value, and replace values.json atomically, so readers never see half a
// file. A write is refused, and the file kept, when the values file cannot be
// read (kAccessDenied) or is not a values document (kInvalidData), including
// one that nests arrays and objects deeper than any values document does.
#ifndef PLATFORM_REGISTRY_H_
#define PLATFORM_REGISTRY_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace platform::registry {

enum class Hive { kLocalMachine, kCurrentUser };
enum class View { kDefault, k32, k64 };

enum ValueType : std::uint32_t {
  kNone = 0,
  kString = 1,        // REG_SZ
  kExpandString = 2,  // REG_EXPAND_SZ
  kBinary = 3,        // REG_BINARY
  kDword = 4,         // REG_DWORD
  kMultiString = 7,   // REG_MULTI_SZ
  kQword = 11,        // REG_QWORD
};

constexpr long kOk = 0;
constexpr long kFileNotFound = 2;
constexpr long kAccessDenied = 5;
constexpr long kInvalidData = 13;
constexpr long kInvalidParameter = 87;
constexpr long kMoreData = 234;
constexpr long kNoMoreItems = 259;

// PARLUNE_REGISTRY_ROOT when set, else $XDG_CONFIG_HOME/parlune/registry,
// else <home>/.config/parlune/registry, the home being $HOME or, without it,
// the user's entry in the password database. Empty when there is no home:
// every key is then missing and none can be made. Read on every call.
std::filesystem::path root();

class Key {
 public:
  // Opens an existing key; `path` separates its parts with '\' or '/'.
  // kFileNotFound when any part is missing.
  static std::unique_ptr<Key> open(Hive hive, const std::string& path, View view, long& status);
  // Opens the key, creating the missing parts.
  static std::unique_ptr<Key> create(Hive hive, const std::string& path, long& status);

  std::unique_ptr<Key> open_subkey(const std::string& name, long& status) const;
  std::unique_ptr<Key> create_subkey(const std::string& name, long& status) const;

  // Name of sub-key number `index` (in case-insensitive name order) into
  // `name`, a buffer of `size` bytes that must hold the NUL as well.
  // kNoMoreItems past the last one, kMoreData when the name does not fit.
  long enum_key(std::uint32_t index, char* name, std::size_t size) const;

  // Value `name` ("" is the default value). With `data` null only the size is
  // reported; when `*size` is too small the answer is kMoreData with `*size`
  // set to the size needed. Strings are returned with their NUL, and their
  // size counts it. kFileNotFound when there is no such value.
  long query_value(const std::string& name, ValueType* type, void* data, std::size_t* size) const;
  long set_value(const std::string& name, ValueType type, const void* data, std::size_t size);
  long set_string(const std::string& name, const std::string& text);
  long delete_value(const std::string& name);
  // Deletes the sub-key `name` with its values; kFileNotFound when there is
  // none, kAccessDenied when it has sub-keys of its own (as on Windows).
  long delete_subkey(const std::string& name);

  const std::filesystem::path& folder() const { return folder_; }

 private:
  static std::unique_ptr<Key> Make(std::filesystem::path folder);
  explicit Key(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
};

}  // namespace platform::registry

#endif  // PLATFORM_REGISTRY_H_
