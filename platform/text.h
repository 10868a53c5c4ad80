// Strict conversions between UTF-8, UTF-16 (std::u16string) and UTF-32
// (std::wstring, whose wchar_t is 32-bit here), and the rewriting of
// Windows-style wide format strings for glibc.
//
// Every conversion refuses invalid input instead of repairing it: overlong or
// truncated UTF-8 sequences, encoded surrogates, values above U+10FFFF and
// unpaired UTF-16 surrogates all make the result std::nullopt.
#ifndef PLATFORM_TEXT_H_
#define PLATFORM_TEXT_H_

#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

std::optional<std::u16string> utf8_to_utf16(std::string_view utf8);
std::optional<std::string> utf16_to_utf8(std::u16string_view utf16);
std::optional<std::wstring> utf8_to_wide(std::string_view utf8);
std::optional<std::string> wide_to_utf8(std::wstring_view wide);
std::optional<std::u16string> wide_to_utf16(std::wstring_view wide);
std::optional<std::wstring> utf16_to_wide(std::u16string_view utf16);

// Like wide_to_utf8, but every value that is not a Unicode scalar becomes
// U+FFFD instead of failing the whole conversion (for diagnostics).
std::string wide_to_utf8_replacing(std::wstring_view wide);

// True when the text is well-formed UTF-8.
bool is_valid_utf8(std::string_view utf8);

// Rewrites a format string written for the Windows wide printf family, where
// %s and %c take wide arguments and %S and %C narrow ones, into glibc's wide
// printf convention (%ls/%lc wide, %s/%c narrow). Flags, width, precision and
// the explicit size prefixes h (narrow), l and w (wide) are honoured; "%%" and
// all other conversions are left as they are.
std::wstring rewrite_windows_wide_format(std::wstring_view format);

// swprintf with a Windows-style format (see above). Narrow arguments are
// converted by glibc under the current locale. Returns the formatted text, or
// std::nullopt when formatting fails.
std::optional<std::wstring> format_windows_wide(const wchar_t* format, ...);

}  // namespace platform::text

#endif  // PLATFORM_TEXT_H_
