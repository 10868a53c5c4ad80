// CCmString: the library's byte string. A standard string of bytes whose
// length is a byte count; built from a NUL-terminated pointer, where a null
// pointer gives the empty string. Comparisons are byte-wise and
// case-sensitive.
#ifndef COMMKIT_CORE_CM_STRING_H_
#define COMMKIT_CORE_CM_STRING_H_

#include <string>
#include <string_view>

class CCmString : public std::string {
 public:
  CCmString() = default;
  CCmString(const char* text) : std::string(text ? text : "") {}  // NOLINT: implicit by design
  CCmString(const char* text, size_type length) : std::string(text ? text : "", text ? length : 0) {}
  CCmString(const std::string& text) : std::string(text) {}  // NOLINT
  CCmString(std::string&& text) : std::string(std::move(text)) {}  // NOLINT
  CCmString(size_type count, char c) : std::string(count, c) {}
  explicit CCmString(std::string_view text) : std::string(text) {}

  using std::string::operator=;
};

#endif  // COMMKIT_CORE_CM_STRING_H_
