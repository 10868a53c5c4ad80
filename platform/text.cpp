/*
 * Conversions go through an intermediate std::u32string: a decoder checks the whole input and
 * fills it with code points, then an encoder writes the target form. The checks sit in the
 * decoders, so the encoders take Unicode scalars on trust and must be given nothing else.
 * Formatting first rewrites the conversion specifications, then hands the result to vswprintf and
 * retries with a larger buffer while it fails. The code keeps no state of its own between calls.
 */
#include "platform/text.h"

#include <cstdarg>
#include <cwchar>
#include <vector>

namespace platform::text {
namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;

bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
// Surrogates are excluded because they stand for halves of a UTF-16 pair, not for characters.
bool is_scalar(char32_t c) { return c <= kMaxCodePoint && !is_surrogate(c); }

// Decodes the whole of `in` into code points; false on any ill-formed sequence.
bool decode_utf8(std::string_view in, std::u32string& out) {
  out.clear();
  // One code point per byte is the upper bound, reached by pure ASCII, so the loop does not
  // reallocate.
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b0 = static_cast<unsigned char>(in[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    int extra;
    char32_t cp;
    char32_t min;
    // The lead byte's high bits give the number of continuation bytes and its low bits start the
    // value; min is the smallest value that needs this length. For E2 82 AC, extra is 2 and cp
    // goes from 2 to 0x82 to 0x20AC, which passes min 0x800.
    if ((b0 & 0xE0) == 0xC0) {
      extra = 1, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      extra = 2, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      extra = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
      return false;  // continuation byte or 0xF8..0xFF as a lead byte
    }
    // The sequence needs extra + 1 bytes starting at i. With only E2 82 left, 2 <= 2 refuses it
    // before the loop below would read a third byte.
    if (in.size() - i <= static_cast<std::size_t>(extra)) return false;
    for (int k = 1; k <= extra; ++k) {
      const auto b = static_cast<unsigned char>(in[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || !is_scalar(cp)) return false;  // overlong, surrogate or too large
    out.push_back(cp);
    i += extra + 1;
  }
  return true;
}

// Precondition: cp is a scalar, which is not checked here. U+20AC takes the three-byte branch and
// gives E2 82 AC.
void encode_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void encode_utf16(char32_t cp, std::u16string& out) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    // The remaining 20 bits are split into two halves of ten. U+1F600 leaves 0xF600, which gives
    // D83D and DE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

bool decode_utf16(std::u16string_view in, std::u32string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char16_t u = in[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate must have a low one right after it; at the end of the text there is none,
      // so the input is refused.
      if (i + 1 >= in.size()) return false;
      const char16_t low = in[i + 1];
      if (low < 0xDC00 || low > 0xDFFF) return false;
      // Reverses the split in encode_utf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      // The extra step of i then skips the low half.
      out.push_back(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      // A low surrogate that follows its high half was already skipped, so one met here is
      // unpaired.
      return false;
    } else {
      out.push_back(u);
    }
  }
  return true;
}

bool decode_wide(std::wstring_view in, std::u32string& out) {
  out.clear();
  out.reserve(in.size());
  for (wchar_t w : in) {
    // A negative wchar_t becomes a value far above kMaxCodePoint and is refused by the same test.
    const auto cp = static_cast<char32_t>(w);
    if (!is_scalar(cp)) return false;
    out.push_back(cp);
  }
  return true;
}

std::string to_utf8(const std::u32string& cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) encode_utf8(cp, out);
  return out;
}

std::u16string to_utf16(const std::u32string& cps) {
  std::u16string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) encode_utf16(cp, out);
  return out;
}

// Copies element by element, which works because one wchar_t holds a whole code point; the
// static_assert below guards that.
std::wstring to_wide(const std::u32string& cps) { return std::wstring(cps.begin(), cps.end()); }

}  // namespace

static_assert(sizeof(wchar_t) == 4, "wide strings are UTF-32 on this platform");

std::string wide_to_utf8_replacing(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (wchar_t w : wide) {
    const auto cp = static_cast<char32_t>(w);
    // The replacement must happen before encoding, since encode_utf8 would write out a surrogate
    // unchecked.
    encode_utf8(is_scalar(cp) ? cp : U'\uFFFD', out);
  }
  return out;
}

bool is_valid_utf8(std::string_view utf8) {
  std::u32string cps;
  // Runs the full decoder and drops the code points. Empty text counts as valid.
  return decode_utf8(utf8, cps);
}

std::optional<std::u16string> utf8_to_utf16(std::string_view utf8) {
  std::u32string cps;
  if (!decode_utf8(utf8, cps)) return std::nullopt;
  return to_utf16(cps);
}

std::optional<std::string> utf16_to_utf8(std::u16string_view utf16) {
  std::u32string cps;
  if (!decode_utf16(utf16, cps)) return std::nullopt;
  return to_utf8(cps);
}

std::optional<std::wstring> utf8_to_wide(std::string_view utf8) {
  std::u32string cps;
  if (!decode_utf8(utf8, cps)) return std::nullopt;
  return to_wide(cps);
}

std::optional<std::string> wide_to_utf8(std::wstring_view wide) {
  std::u32string cps;
  if (!decode_wide(wide, cps)) return std::nullopt;
  return to_utf8(cps);
}

std::optional<std::u16string> wide_to_utf16(std::wstring_view wide) {
  std::u32string cps;
  if (!decode_wide(wide, cps)) return std::nullopt;
  return to_utf16(cps);
}

std::optional<std::wstring> utf16_to_wide(std::u16string_view utf16) {
  std::u32string cps;
  if (!decode_utf16(utf16, cps)) return std::nullopt;
  return to_wide(cps);
}

std::wstring rewrite_windows_wide_format(std::wstring_view format) {
  std::wstring out;
  // The spare room covers eight inserted 'l' characters; with more, the string simply grows.
  out.reserve(format.size() + 8);
  std::size_t i = 0;
  while (i < format.size()) {
    const wchar_t c = format[i];
    if (c != L'%') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == L'%') {
      out.append(L"%%");
      i += 2;
      continue;
    }
    // Copy '%', flags, width, precision (with '*' forms) and positional "n$".
    std::size_t j = i + 1;
    while (j < format.size() && std::wcschr(L"0123456789$-+ #'.*", format[j]) != nullptr) ++j;
    // Includes the '%' itself: for "%-10s" this is "%-10".
    const std::wstring_view spec_prefix = format.substr(i, j - i);
    // Size prefix: h (narrow), l / w (wide) matter for strings and characters.
    enum class Width { kDefault, kNarrow, kWide } width = Width::kDefault;
    // A size prefix is consumed only directly before s, S, c or C. In "%ld" the 'l' is instead
    // taken as conv and copied, and the 'd' follows as plain text in the next round, so the
    // specification comes out unchanged.
    if (j < format.size() && format[j] == L'h' && j + 1 < format.size() &&
        (format[j + 1] == L's' || format[j + 1] == L'S' || format[j + 1] == L'c' || format[j + 1] == L'C')) {
      width = Width::kNarrow;
      ++j;
    } else if (j < format.size() && (format[j] == L'w' || format[j] == L'l') && j + 1 < format.size() &&
               (format[j + 1] == L's' || format[j + 1] == L'S' || format[j + 1] == L'c' || format[j + 1] == L'C')) {
      width = Width::kWide;
      ++j;
    }
    if (j >= format.size()) break;  // a trailing lone '%' and its prefix are dropped
    out.append(spec_prefix);
    const wchar_t conv = format[j];
    const bool is_string = conv == L's' || conv == L'S';
    const bool is_char = conv == L'c' || conv == L'C';
    if (is_string || is_char) {
      bool wide;
      if (width == Width::kNarrow) {
        wide = false;
      } else if (width == Width::kWide) {
        wide = true;
      } else {
        wide = (conv == L's' || conv == L'c');  // lower case is wide in the Windows wide family
      }
      // "%-10s" becomes "%-10ls", "%S" and "%hs" become "%s", and "%wc" becomes "%lc".
      out.append(wide ? L"l" : L"");
      out.push_back(is_string ? L's' : L'c');
    } else {
      out.push_back(conv);
    }
    i = j + 1;
  }
  return out;
}

std::optional<std::wstring> format_windows_wide(const wchar_t* format, ...) {
  if (format == nullptr) return std::nullopt;
  const std::wstring rewritten = rewrite_windows_wide_format(format);
  std::vector<wchar_t> buffer(256);
  for (int attempt = 0; attempt < 16; ++attempt) {
    // The list is started anew for each attempt, because vswprintf leaves it unusable for a second
    // pass.
    va_list args;
    va_start(args, format);
    const int n = std::vswprintf(buffer.data(), buffer.size(), rewritten.c_str(), args);
    va_end(args);
    if (n >= 0) return std::wstring(buffer.data(), static_cast<std::size_t>(n));
    // vswprintf does not report the needed size: grow until it fits, up to 4 MiB of text.
    if (buffer.size() >= (std::size_t{1} << 20)) break;
    buffer.resize(buffer.size() * 4);
  }
  return std::nullopt;
}

}  // namespace platform::text
