/*
 * Runs a table of URIs through UrlOrigin and compares the whole origin text, or its absence.
 */
#include "browserhost/wrapper/basic/url_origin.h"

#include <gtest/gtest.h>

namespace {

TEST(UrlOrigin, SchemeHostAndPortOnly) {
  struct Case {
    const wchar_t* uri;
    const wchar_t* origin;  // nullptr: none
  };
  const Case cases[] = {
      {L"https://Example.TEST/path?q=1#f", L"https://example.test"},
      {L"https://example.test:443/", L"https://example.test"},
      {L"http://example.test:80", L"http://example.test"},
      {L"http://127.0.0.1:8080/x", L"http://127.0.0.1:8080"},
      {L"https://user:pw@evil.test/", L"https://evil.test"},
      {L"https://a.test@evil.test/", L"https://evil.test"},
      {L"http://[::1]:9000/", L"http://[::1]:9000"},
      {L"https://evil.test/?q=x.com", L"https://evil.test"},
      {L"about:blank", nullptr},
      {L"https:///nohost", nullptr},
      {L"http://host:port/", nullptr},
      {L"1http://host/", nullptr},
      {L"", nullptr},
  };
  for (const Case& c : cases) {
    auto origin = UrlOrigin(c.uri);
    if (c.origin == nullptr) {
      EXPECT_FALSE(origin.has_value()) << c.uri;
    } else {
      ASSERT_TRUE(origin.has_value()) << c.uri;
      EXPECT_EQ(*origin, c.origin) << c.uri;
    }
  }
}

}  // namespace
