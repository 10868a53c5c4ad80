// BSTR: a UTF-16 string in task memory, preceded by its length in bytes as a
// 32-bit count and followed by a zero code unit. The pointer points at the
// first code unit, so a BSTR reads as a zero-terminated UTF-16 string; a null
// BSTR is the empty string.
#ifndef HOSTLIBS_COM_BSTR_H_
#define HOSTLIBS_COM_BSTR_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "hostlibs/com/com.h"

using BSTR = char16_t*;

// A new BSTR holding `length` code units of `text` (text may be null when
// length is 0). Null when out of memory or the length does not fit the prefix.
BSTR SysAllocStringLen(const char16_t* text, std::uint32_t length);
// A new BSTR of a zero-terminated string; null for a null argument.
BSTR SysAllocString(const char16_t* text);
// Frees a BSTR; null is allowed.
void SysFreeString(BSTR text);
// Code units, read from the prefix (0 for null).
std::uint32_t SysStringLen(BSTR text);
std::uint32_t SysStringByteLen(BSTR text);

namespace com {

// A BSTR made from UTF-8 (invalid input gives the empty BSTR) and the text of a
// BSTR as UTF-8 (invalid UTF-16 gives the empty string).
BSTR AllocBstrUtf8(std::string_view utf8);
std::string BstrToUtf8(BSTR text);
std::u16string_view BstrView(BSTR text);

// Owns one BSTR and frees it when it goes.
class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(std::string_view utf8) : text_(AllocBstrUtf8(utf8)) {}
  explicit Bstr(std::u16string_view utf16)
      : text_(SysAllocStringLen(utf16.data(), static_cast<std::uint32_t>(utf16.size()))) {}
  ~Bstr() { SysFreeString(text_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  Bstr(Bstr&& other) noexcept : text_(other.Detach()) {}
  Bstr& operator=(Bstr&& other) noexcept {
    if (this != &other) {
      SysFreeString(text_);
      text_ = other.Detach();
    }
    return *this;
  }
  BSTR Get() const { return text_; }
  BSTR Detach() {
    BSTR text = text_;
    text_ = nullptr;
    return text;
  }

 private:
  BSTR text_ = nullptr;
};

}  // namespace com

#endif  // HOSTLIBS_COM_BSTR_H_
