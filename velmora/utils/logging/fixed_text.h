// FixedText: text built in a buffer the caller owns, for the crash path,
// where nothing may allocate, lock or call into the C library's formatting
// (a signal handler may have interrupted any of them). Every operation is
// async-signal-safe; text that does not fit is cut, and the buffer always
// holds a terminating NUL.
#ifndef VELMORA_UTILS_LOGGING_FIXED_TEXT_H_
#define VELMORA_UTILS_LOGGING_FIXED_TEXT_H_

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace velmora::logging {

class FixedText {
 public:
  // REQUIRES: capacity > 0. Holds at most capacity - 1 characters.
  FixedText(char* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) { buffer_[0] = '\0'; }

  FixedText& put(char c) {
    if (size_ + 1 < capacity_) {
      buffer_[size_++] = c;
      buffer_[size_] = '\0';
    }
    return *this;
  }
  FixedText& text(const char* s) {
    if (s != nullptr) {
      while (*s != '\0') put(*s++);
    }
    return *this;
  }
  FixedText& text(const char* s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) put(s[i]);
    return *this;
  }
  // Decimal, at least `width` digits (zeros in front).
  FixedText& dec(long long value, int width = 1) {
    unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                             : static_cast<unsigned long long>(value);
    if (value < 0) put('-');
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude > 0 && n < 24);
    for (int i = n; i < width; ++i) put('0');
    while (n > 0) put(digits[--n]);
    return *this;
  }
  // Upper-case hexadecimal, exactly `width` digits (the low ones).
  FixedText& hex_upper(std::uintptr_t value, int width) {
    for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) put("0123456789ABCDEF"[(value >> shift) & 15]);
    return *this;
  }
  // Drops everything after the first `size` characters.
  void cut(std::size_t size) {
    if (size < size_) {
      size_ = size;
      buffer_[size_] = '\0';
    }
  }

  const char* data() const { return buffer_; }
  std::size_t size() const { return size_; }

 private:
  char* buffer_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

// Writes all of `size` bytes to `fd` unless the descriptor refuses (the
// rest is dropped); async-signal-safe.
inline void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

}  // namespace velmora::logging

#endif  // VELMORA_UTILS_LOGGING_FIXED_TEXT_H_
