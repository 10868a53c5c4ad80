#include "headset/host/pipe_key.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include "common/encoding/secure_string.h"
#include "platform/private_file.h"

namespace {

// 64 digits and room for line ends.
constexpr std::size_t kMaxKeyFileSize = 80;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Fail(std::uint8_t key[32], std::string* error, const char* why) {
  dvo::secureWipe(key, 32);
  if (error) *error = why;
  return false;
}

}  // namespace

bool ReadPipeKey(std::uint8_t key[32], std::string* error) {
  const char* path = std::getenv("PARLUNE_HEADSET_KEY_FILE");
  if (path == nullptr || *path == '\0') return Fail(key, error, "PARLUNE_HEADSET_KEY_FILE is not set");
  // Checked on the open file (owner: the effective user; mode: nothing for
  // group or others), so the name cannot be swapped for a link or another
  // file between the check and the read.
  std::string text;
  std::error_code ec;
  if (!platform::read_private_file(path, text, ec, kMaxKeyFileSize)) {
    if (ec == std::errc::file_too_large) return Fail(key, error, "the key file must hold 64 hexadecimal digits");
    if (ec == std::errc::permission_denied || ec == std::errc::too_many_symbolic_link_levels) {
      return Fail(key, error, "the key file must be a regular file of the user with mode 0600");
    }
    return Fail(key, error, "the key file cannot be opened");
  }
  std::size_t len = text.size();
  while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) --len;
  bool ok = len == 64;
  for (std::size_t i = 0; ok && i < 32; ++i) {
    const int hi = HexValue(text[2 * i]);
    const int lo = HexValue(text[2 * i + 1]);
    ok = hi >= 0 && lo >= 0;
    if (ok) key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  dvo::secureWipe(text.data(), text.size());
  if (!ok) return Fail(key, error, "the key file must hold 64 hexadecimal digits");
  return true;
}

void UsePipeKeyFile() {
  dvo::setCipherKeySource([](std::uint8_t key[32]) { return ReadPipeKey(key, nullptr); });
}
