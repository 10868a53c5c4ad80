/*
 * Reads settings from key=value files, wraps file operations so that failure comes back as a
 * return value, compares strings and encrypts a buffer with AES-256-GCM. A caller that wants the
 * settings takes the path from getBootstrapFilePath and hands it to PropertyFileUtil, which reads
 * the file once and answers from memory. The other functions keep no state between calls.
 */
#include "hostlibs/tbm_core_utils/tbm_core_utils.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/crypto/cipher_context.h"
#include "common/encoding/encoding.h"
#include "common/encoding/secure_string.h"
#include "platform/runtime_dir.h"
#include "platform/text.h"

namespace TBMCoreUtils {
namespace {

std::string trim(const std::string& s) {
  // Stripping '\r' lets files with CR LF line ends read the same as those with LF; getline has
  // already removed the '\n'.
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

}  // namespace

std::string FileUtils::getBootstrapFilePath() {
  // A variable that is set but empty counts as unset, here and below.
  if (const char* file = std::getenv("PARLUNE_BOOTSTRAP_FILE"); file && *file) return file;
  std::string base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::string(home) + "/.config";
  } else {
    // No settings home: no file, rather than one at a fixed name in /tmp
    // that another user could write first.
    return {};
  }
  return base + "/parlune/bootstrap.properties";
}

PropertyFileUtil::PropertyFileUtil(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == '!') continue;
    // The first '=' splits the line, so a value may contain more of them: "a = b=c" stores "b=c"
    // under "a".
    const auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    values_[trim(t.substr(0, eq))] = trim(t.substr(eq + 1));
  }
}

bool PropertyFileUtil::getValue(const std::string& key, std::string& value) const {
  const auto it = values_.find(key);
  if (it == values_.end()) return false;
  // Written only when the key exists, so a caller can put a default in value beforehand.
  value = it->second;
  return true;
}

std::wstring FileUtils::getUserTempDirectory() {
  std::error_code ec;
  const std::filesystem::path dir = platform::runtime_dir(ec);
  if (ec || dir.empty()) return {};
  return platform::text::utf8_to_wide(dir.string()).value_or(std::wstring());
}

std::string FileUtils::getFileName(const std::string& path) {
  const auto cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool FileUtils::removeDirectory(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  // A missing path can report an error too, so the file type decides: not found counts as done,
  // any other error as failure.
  if (ec) return status.type() == std::filesystem::file_type::not_found;
  if (status.type() != std::filesystem::file_type::directory) {
    // A link or a file planted under the folder's name goes, not what it names.
    return std::filesystem::remove(path, ec) || !ec;
  }
  // remove_all unlinks the links it meets instead of following them.
  std::filesystem::remove_all(path, ec);
  return !ec;
}

bool FileUtils::createDirectory(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  return platform::ensure_private_dir(path, ec);
}

bool FileUtils::getAllBytesFromFile(const std::string& path, std::vector<std::uint8_t>& bytes) {
  bytes.clear();
  std::error_code ec;
  // Checked before the open so that a FIFO or a device under the name is never
  // opened (an open of a FIFO waits for a writer).
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return false;
  in.seekg(0, std::ios::beg);
  bytes.resize(static_cast<std::size_t>(size));
  // A file that shrank after its size was taken gives a short read; bytes is then emptied so that
  // the caller gets no partial content.
  if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), size)) {
    bytes.clear();
    return false;
  }
  return true;
}

std::string toString(const std::wstring& text) { return platform::text::wide_to_utf8(text).value_or(std::string()); }

bool endsWith(const std::string& text, const std::string& suffix) {
  // The size test comes first because the unsigned subtraction would wrap for a suffix longer than
  // the text.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

int caseInsensitiveStringCompare(const std::wstring& a, const std::wstring& b) {
  auto lower = [](wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; };
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const wchar_t x = lower(a[i]);
    const wchar_t y = lower(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  // With equal beginnings the shorter text sorts first: "ab" against "ABC" gives -1.
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool toBool(const std::wstring& text) {
  for (const wchar_t* word : {L"1", L"true", L"yes", L"on"}) {
    if (caseInsensitiveStringCompare(text, word) == 0) return true;
  }
  return false;
}

bool EncryptionUtils::encryptAES256(const std::string& context, const dvo::SecureString& key,
                                    const std::vector<std::uint8_t>& binding, const dvo::SecureString& plain,
                                    std::vector<std::uint8_t>& out) {
  out.clear();
  std::vector<std::uint8_t> keyBytes;
  std::string keyText(reinterpret_cast<const char*>(key.data()), key.size());
  const int decoded = dvo::base64Decode(keyText, keyBytes);
  // This copy of the key text is wiped at once, whatever the decoding gave; the decoded bytes are
  // wiped on each way out below.
  dvo::secureWipe(keyText.data(), keyText.size());
  auto wipeKey = [&keyBytes] {
    if (!keyBytes.empty()) dvo::secureWipe(keyBytes.data(), keyBytes.size());
  };
  if (decoded != dvo::kDecodeOk || keyBytes.size() != 32) {
    wipeKey();
    return false;
  }
  if (plain.size() > static_cast<std::size_t>(INT_MAX)) {
    wipeKey();
    return false;
  }
  // Nonce, ciphertext and tag share one buffer. GCM ciphertext is as long as the plaintext, so 100
  // bytes need 12 + 100 + 16 = 128.
  std::vector<std::uint8_t> result(kNonceSize + plain.size() + kTagSize);
  // The nonce must not repeat under one key, or GCM loses both secrecy and authenticity.
  bool ok = RAND_bytes(result.data(), static_cast<int>(kNonceSize)) == 1;
  parlune::crypto::CipherContext cipher;
  if (ok) cipher = parlune::crypto::new_cipher_context();
  EVP_CIPHER_CTX* const ctx = cipher.get();
  ok = ctx != nullptr;
  int n = 0;
  // The cipher is chosen first, then the nonce length, and only then key and nonce, because the
  // length has to be known when the nonce is read.
  ok = ok && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
       EVP_EncryptInit_ex(ctx, nullptr, nullptr, keyBytes.data(), result.data()) == 1;
  // A null output pointer feeds associated data, which has to go in before the first plaintext
  // byte.
  ok = ok && EVP_EncryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(context.data()),
                               static_cast<int>(context.size())) == 1;
  ok = ok && (binding.empty() ||
              EVP_EncryptUpdate(ctx, nullptr, &n, binding.data(), static_cast<int>(binding.size())) == 1);
  std::size_t written = 0;
  // Large inputs go through in slices so that no length overflows an int.
  constexpr std::size_t kSlice = 1 << 30;
  for (std::size_t done = 0; ok && done < plain.size(); done += kSlice) {
    const std::size_t part = plain.size() - done < kSlice ? plain.size() - done : kSlice;
    ok = EVP_EncryptUpdate(ctx, result.data() + kNonceSize + written, &n, plain.data() + done,
                           static_cast<int>(part)) == 1;
    if (ok) written += static_cast<std::size_t>(n);
  }
  // Writes no bytes in GCM mode but finishes the tag, which can be read only afterwards.
  ok = ok && EVP_EncryptFinal_ex(ctx, result.data() + kNonceSize + written, &n) == 1;
  if (ok) written += static_cast<std::size_t>(n);
  ok = ok && written == plain.size() &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                           result.data() + kNonceSize + written) == 1;
  wipeKey();
  if (!ok) return false;
  out = std::move(result);
  return true;
}

}  // namespace TBMCoreUtils
