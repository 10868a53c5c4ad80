/*
 * Checks the BSTR calls and the com::Bstr, BstrView and BstrToUtf8 helpers against the string's
 * memory layout, embedded zeros, null arguments and UTF-8 conversion in both directions.
 */
#include "hostlibs/com/bstr.h"

#include <cstring>

#include <gtest/gtest.h>

namespace {

TEST(Bstr, CarriesItsByteLengthBeforeTheTextAndAZeroAfterIt) {
  BSTR text = SysAllocString(u"Sarnet");
  ASSERT_NE(text, nullptr);
  std::uint32_t prefix;
  // Six UTF-16 units of two bytes each make the prefix 12, without the closing zero. memcpy avoids
  // an aliased read.
  std::memcpy(&prefix, reinterpret_cast<unsigned char*>(text) - 4, 4);
  EXPECT_EQ(prefix, 12u);
  EXPECT_EQ(SysStringLen(text), 6u);
  EXPECT_EQ(SysStringByteLen(text), 12u);
  EXPECT_EQ(text[6], u'\0');
  SysFreeString(text);
}

TEST(Bstr, KeepsEmbeddedZerosAndTreatsNullAsEmpty) {
  const char16_t units[] = {u'a', u'\0', u'b'};
  BSTR text = SysAllocStringLen(units, 3);
  EXPECT_EQ(SysStringLen(text), 3u);
  EXPECT_EQ(com::BstrView(text), std::u16string_view(units, 3));
  SysFreeString(text);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(com::BstrToUtf8(nullptr), "");
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  SysFreeString(nullptr);
  EXPECT_EQ(SysAllocStringLen(nullptr, 4), nullptr);
}

TEST(Bstr, ConvertsUtf8BothWaysAndRefusesInvalidInput) {
  com::Bstr text("Move data to Sarnet \xE2\x80\x99");
  // The 20 ASCII characters give 20 units and the last three bytes together give one, so 21.
  EXPECT_EQ(SysStringLen(text.Get()), 21u);
  EXPECT_EQ(com::BstrToUtf8(text.Get()), "Move data to Sarnet \xE2\x80\x99");
  com::Bstr invalid("\xFF\xFE");
  ASSERT_NE(invalid.Get(), nullptr);
  EXPECT_EQ(SysStringLen(invalid.Get()), 0u);
  // Half of a surrogate pair has no UTF-8 form.
  const char16_t lone[] = {0xD800};
  com::Bstr surrogate(std::u16string_view(lone, 1));
  EXPECT_EQ(com::BstrToUtf8(surrogate.Get()), "");
}

}  // namespace
