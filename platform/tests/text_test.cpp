/*
 * Runs the UTF-8, UTF-16 and wide-string conversions, and the rewriting of Windows wide format
 * strings, over tables of inputs. One parameterized test checks that the validity check and both
 * converters agree on a UTF-8 row, then takes valid rows back through the other forms. Separate
 * tests feed the UTF-16 and wide converters units that no valid text contains. The format tests
 * compare rewritten strings first and then format real arguments.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

namespace {

using platform::text::format_windows_wide;
using platform::text::rewrite_windows_wide_format;

struct Utf8Case {
  const char* name;
  std::string utf8;
  bool valid;
  std::u16string utf16;  // expected when valid
  // GoogleTest finds this through the argument type and prints the name instead of the raw bytes,
  // some of which are not valid UTF-8.
  friend void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }
};

class Utf8Conversion : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Conversion, ConvertsOrRefuses) {
  const Utf8Case& c = GetParam();
  EXPECT_EQ(platform::text::is_valid_utf8(c.utf8), c.valid);
  const auto utf16 = platform::text::utf8_to_utf16(c.utf8);
  const auto wide = platform::text::utf8_to_wide(c.utf8);
  // These two must stop the test on failure, because the optionals are dereferenced below.
  ASSERT_EQ(utf16.has_value(), c.valid);
  ASSERT_EQ(wide.has_value(), c.valid);
  if (!c.valid) return;
  EXPECT_EQ(*utf16, c.utf16);
  // Round trips through every other form give the same bytes back.
  EXPECT_EQ(platform::text::utf16_to_utf8(*utf16), c.utf8);
  EXPECT_EQ(platform::text::wide_to_utf8(*wide), c.utf8);
  EXPECT_EQ(platform::text::wide_to_utf16(*wide), c.utf16);
  EXPECT_EQ(platform::text::utf16_to_wide(*utf16), *wide);
}

// Many rows sit on either side of a limit: F4 8F BF BF is U+10FFFF, the last scalar, while F4 90
// 80 80 would be U+110000. ED 9F BF is U+D7FF, and ED A0 80 would be the surrogate U+D800. C0 AF
// spells 0x2F in two bytes where one is enough. The explicit length of 3 keeps what follows the
// NUL. Names end up in the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Conversion,
    ::testing::Values(
        Utf8Case{"empty", "", true, u""}, Utf8Case{"ascii", "abc", true, u"abc"},
        Utf8Case{"nul_inside", std::string("a\0b", 3), true, std::u16string(u"a\0b", 3)},
        Utf8Case{"two_byte", "\xC3\xA9", true, u"\u00E9"}, Utf8Case{"three_byte", "\xE2\x82\xAC", true, u"\u20AC"},
        Utf8Case{"four_byte", "\xF0\x9F\x98\x80", true, u"\U0001F600"},
        Utf8Case{"max_scalar", "\xF4\x8F\xBF\xBF", true, u"\U0010FFFF"},
        Utf8Case{"last_before_surrogates", "\xED\x9F\xBF", true, u"\uD7FF"},
        Utf8Case{"overlong_slash", "\xC0\xAF", false, u""}, Utf8Case{"overlong_three", "\xE0\x80\xAF", false, u""},
        Utf8Case{"overlong_four", "\xF0\x80\x80\xAF", false, u""},
        Utf8Case{"encoded_surrogate", "\xED\xA0\x80", false, u""},
        Utf8Case{"above_max", "\xF4\x90\x80\x80", false, u""}, Utf8Case{"lead_f8", "\xF8\x88\x80\x80\x80", false, u""},
        Utf8Case{"lone_continuation", "\x80", false, u""}, Utf8Case{"truncated_two", "\xC3", false, u""},
        Utf8Case{"truncated_four", "a\xF0\x9F\x98", false, u""},
        Utf8Case{"bad_continuation", "\xE2\x28\xA1", false, u""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Utf16Conversion, RefusesUnpairedSurrogates) {
  EXPECT_FALSE(platform::text::utf16_to_utf8(std::u16string(1, u'\xD800')));
  EXPECT_FALSE(platform::text::utf16_to_utf8(std::u16string(1, u'\xDC00')));
  EXPECT_FALSE(platform::text::utf16_to_utf8(std::u16string{u'\xD83D', u'a'}));
  EXPECT_FALSE(platform::text::utf16_to_wide(std::u16string{u'a', u'\xDE00'}));
  // A proper pair combines to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  EXPECT_EQ(platform::text::utf16_to_utf8(std::u16string{u'\xD83D', u'\xDE00'}), "\xF0\x9F\x98\x80");
}

TEST(WideConversion, RefusesValuesThatAreNotScalars) {
  EXPECT_FALSE(platform::text::wide_to_utf8(std::wstring(1, static_cast<wchar_t>(0xD800))));
  // One past the last scalar; it needs a wchar_t wider than 16 bits, as on Linux, or the cast
  // would cut it to 0.
  EXPECT_FALSE(platform::text::wide_to_utf16(std::wstring(1, static_cast<wchar_t>(0x110000))));
  EXPECT_FALSE(platform::text::wide_to_utf8(std::wstring(1, static_cast<wchar_t>(-1))));
}

TEST(WindowsWideFormat, RewritesStringAndCharacterConversions) {
  // In a Windows wide format %s means a wide string and %S a narrow one, so they become %ls and
  // %s. Flags, width, precision, `*` and positions stay in place, and a lone % at the end is
  // dropped.
  const struct {
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {
      {L"%s", L"%ls"},           {L"%S", L"%s"},           {L"%hs", L"%s"},        {L"%ls", L"%ls"},
      {L"%ws", L"%ls"},          {L"%c%C", L"%lc%c"},      {L"%-10.3s|", L"%-10.3ls|"},
      {L"%*s", L"%*ls"},         {L"100%% %d", L"100%% %d"}, {L"%lu %x %5.2f", L"%lu %x %5.2f"},
      {L"%1$s", L"%1$ls"},       {L"plain", L"plain"},     {L"%", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_windows_wide_format(c.in), c.out) << "format: " << c.in;
}

TEST(WindowsWideFormat, FormatsWideAndNarrowArguments) {
  EXPECT_EQ(format_windows_wide(L"[%s|%S|%d]", L"wide", "narrow", 42), L"[wide|narrow|42]");
  // Long enough to show a result cut off at a small fixed buffer.
  const std::wstring long_text(5000, L'x');
  EXPECT_EQ(format_windows_wide(L"%s!", long_text.c_str()), long_text + L"!");
  EXPECT_FALSE(format_windows_wide(nullptr));
}

}  // namespace
