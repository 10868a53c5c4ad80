// The exports' message buffer: a caller buffer of at least 256 bytes.
#ifndef LIBBACKDROP_ERR_TEXT_H_
#define LIBBACKDROP_ERR_TEXT_H_

#include <cstddef>
#include <cstring>
#include <string_view>

namespace backdrop {

inline constexpr std::size_t kErrSize = 256;

// A bounded copy of exactly 256 bytes (zero-filled after the text), then a
// zero in byte 255: at most 255 characters, always terminated. A null buffer
// is left alone.
inline void write_err(char* err, std::string_view text) {
  if (err == nullptr) return;
  const std::size_t n = text.size() < kErrSize ? text.size() : kErrSize;
  std::memcpy(err, text.data(), n);
  if (n < kErrSize) std::memset(err + n, 0, kErrSize - n);
  err[kErrSize - 1] = '\0';
}

}  // namespace backdrop

#endif  // LIBBACKDROP_ERR_TEXT_H_
