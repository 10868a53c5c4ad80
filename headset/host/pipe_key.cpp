#include "headset/host/pipe_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "headset/foundation/secure_string.h"

namespace {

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
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(key, error, "the key file cannot be opened");
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    return Fail(key, error, "the key file must be a regular file of the user with mode 0600");
  }
  char text[80];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 0;
  while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) --len;
  bool ok = len == 64;
  for (std::size_t i = 0; ok && i < 32; ++i) {
    const int hi = HexValue(text[2 * i]);
    const int lo = HexValue(text[2 * i + 1]);
    ok = hi >= 0 && lo >= 0;
    if (ok) key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  dvo::secureWipe(text, sizeof text);
  if (!ok) return Fail(key, error, "the key file must hold 64 hexadecimal digits");
  return true;
}

void UsePipeKeyFile() {
  dvo::setCipherKeySource([](std::uint8_t key[32]) { return ReadPipeKey(key, nullptr); });
}
