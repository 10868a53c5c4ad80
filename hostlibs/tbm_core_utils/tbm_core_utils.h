// Our layer for the client's core utilities: where the client's bootstrap
// property file is, a reader of such "key=value" files, the file and string
// helpers of the migration components and the cipher of their export files.
#ifndef HOSTLIBS_TBM_CORE_UTILS_TBM_CORE_UTILS_H_
#define HOSTLIBS_TBM_CORE_UTILS_TBM_CORE_UTILS_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace dvo {
class SecureString;
}

namespace TBMCoreUtils {

class FileUtils {
 public:
  // $PARLUNE_BOOTSTRAP_FILE when set, else <config home>/parlune/bootstrap.properties
  // (<config home> is $XDG_CONFIG_HOME or ~/.config); empty (no file) without
  // either variable.
  static std::string getBootstrapFilePath();

  // The user's private temporary folder: the per-user runtime folder (created
  // 0700 and checked to be a real folder of the caller). Empty when it cannot
  // be had, e.g. when it belongs to someone else or is a symbolic link.
  static std::wstring getUserTempDirectory();
  static std::string FileSeparator() { return "/"; }
  // The text after the last '/' or '\\' (paths may come from a Windows-style
  // source); empty when the path ends with a separator.
  static std::string getFileName(const std::string& path);
  // Removes `path` and everything below it without following a symbolic link:
  // a link in its place is removed itself, its target stays. A missing path is
  // no failure.
  static bool removeDirectory(const std::string& path);
  // Creates `path` (0700; its parent must exist) or accepts an existing real
  // folder of the caller, which is tightened to 0700. False otherwise.
  static bool createDirectory(const std::string& path);
  // The whole content of a regular file (never waits on a FIFO or a device).
  static bool getAllBytesFromFile(const std::string& path, std::vector<std::uint8_t>& bytes);
};

// Strict UTF-32 to UTF-8; an invalid text gives the empty string.
std::string toString(const std::wstring& text);
bool endsWith(const std::string& text, const std::string& suffix);
// 0 when equal ignoring the case of ASCII letters, else <0 or >0 like wcscmp.
int caseInsensitiveStringCompare(const std::wstring& a, const std::wstring& b);
// "1", "true", "yes" and "on" in any case are true; anything else false.
bool toBool(const std::wstring& text);

class EncryptionUtils {
 public:
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;

  // AES-256-GCM under the 32 bytes that `key` holds in standard Base64, with a
  // fresh random 12-byte nonce for every call; `context` and `binding` are
  // authenticated with the data (associated data: context, then binding), so a
  // reader must name the same ones. `out` receives nonce, ciphertext and the
  // 16-byte tag. False (and `out` empty) for a key that is not 32 bytes in
  // Base64 or a failing cipher.
  static bool encryptAES256(const std::string& context, const dvo::SecureString& key,
                            const std::vector<std::uint8_t>& binding, const dvo::SecureString& plain,
                            std::vector<std::uint8_t>& out);
};

// Reads a property file once: one "key=value" per line, blanks around key and
// value trimmed, lines starting with '#' or '!' and lines without '=' ignored;
// a later line wins over an earlier one. A missing file reads as empty.
class PropertyFileUtil {
 public:
  explicit PropertyFileUtil(const std::string& path);
  // True and the value when the key is present.
  bool getValue(const std::string& key, std::string& value) const;

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace TBMCoreUtils

#endif  // HOSTLIBS_TBM_CORE_UTILS_TBM_CORE_UTILS_H_
