/*
 * Checks how CCmHttpUrl takes a text apart, changes its parts and builds the spec again, and how
 * replaceCaseMatch substitutes text. Two tables drive the parameterised tests: one row holds a URL
 * text with the parts it must give, the other a replacement with the output buffer before and
 * after. The remaining tests follow one URL object through a series of setters, where each
 * expectation depends on the calls before it. Trace capture confirms that refused input is also
 * reported.
 */
#include "commkit/http/cm_http_url.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "hostlibs/dvologger/testing/capture.h"

namespace {
namespace http_url_test {

using dvologger::testing::Capture;

struct UrlCase {
  // A std::string rather than a char pointer, because one case holds a NUL inside the text.
  std::string text;
  // The expected result of Init. When it is 0 the fields below are placeholders and are not
  // compared.
  int ok;
  const char* scheme;
  const char* host;
  uint16_t port;
  const char* path;
  const char* spec;
};

// GoogleTest finds this overload by the argument's type and prints the URL text in place of the
// raw bytes of the struct.
void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.text; }

class UrlInitTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlInitTest, SplitsTheText) {
  const UrlCase& c = GetParam();
  CCmHttpUrl url;
  ASSERT_EQ(url.Init(CCmString(c.text)), c.ok);
  if (!c.ok) return;
  EXPECT_EQ(url.GetScheme(), c.scheme);
  EXPECT_EQ(url.GetHostName(), c.host);
  EXPECT_EQ(url.GetPort(), c.port);
  EXPECT_EQ(url.GetPath(), c.path);
  EXPECT_EQ(url.GetAsciiSpec(), c.spec);
}

// A port of 0 or one that is not a number falls back to the scheme's default, and a larger number
// keeps its low 16 bits: 65617 - 65536 = 81. The spec leaves out a default port. Blanks become %20
// in an http path but stay in a file path. A drive or server path gets backslashes, and the server
// name itself is dropped. The length 15 in the NUL case keeps the text from ending at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Texts, UrlInitTest,
    ::testing::Values(
        UrlCase{"http://example.test", 1, "http", "example.test", 80, "/", "http://example.test/"},
        UrlCase{"HTTPS://host:8443/a b?x=1", 1, "https", "host", 8443, "/a%20b?x=1", "https://host:8443/a%20b?x=1"},
        UrlCase{"http://host:0/x", 1, "http", "host", 80, "/x", "http://host/x"},
        UrlCase{"http://host:abc/x", 1, "http", "host", 80, "/x", "http://host/x"},
        UrlCase{"http://host:65616/x", 1, "http", "host", 80, "/x", "http://host/x"},  // 65616 & 0xFFFF = 80
        UrlCase{"http://host:65617/x", 1, "http", "host", 81, "/x", "http://host:81/x"},
        UrlCase{"https://host:443", 1, "https", "host", 443, "/", "https://host/"},
        UrlCase{"  http://  spaced.test/p  ", 0, "", "", 0, "", ""},  // leading blanks: no scheme
        UrlCase{"http://  spaced.test/p  ", 1, "http", "spaced.test", 80, "/p", "http://spaced.test/p"},
        UrlCase{"http://h/a#frag", 1, "http", "h", 80, "/a#frag", "http://h/a#frag"},
        UrlCase{"http://:8080/x", 0, "", "", 0, "", ""},
        UrlCase{"http://", 0, "", "", 0, "", ""},
        UrlCase{"", 0, "", "", 0, "", ""},
        UrlCase{"ftp://host/x", 0, "", "", 0, "", ""},
        UrlCase{"http://host/a\r\nX-Injected: 1", 0, "", "", 0, "", ""},
        UrlCase{"http://host/a\nb", 0, "", "", 0, "", ""},
        UrlCase{std::string("http://host/a\0b", 15), 0, "", "", 0, "", ""},
        UrlCase{"file:///D:/proxy/wpad.pac", 1, "file", "", 0, "D:\\proxy\\wpad.pac", "file:///D:\\proxy\\wpad.pac"},
        UrlCase{"file://D:/proxy/wpad.pac", 1, "file", "", 0, "D:\\proxy\\wpad.pac", "file:///D:\\proxy\\wpad.pac"},
        UrlCase{"file://server/share/p.pac", 1, "file", "", 0, "\\share\\p.pac", "file:///\\share\\p.pac"},
        UrlCase{"file:///etc/p.pac", 1, "file", "", 0, "/etc/p.pac", "file:///etc/p.pac"},
        UrlCase{"FILE:///tmp/a b.pac", 1, "file", "", 0, "/tmp/a b.pac", "file:///tmp/a b.pac"},
        UrlCase{"file://p.pac", 1, "file", "", 0, "p.pac", "file:///p.pac"}));

TEST(HttpUrlTest, ErrorFormatIsTraced) {
  Capture capture;
  CCmHttpUrl url;
  EXPECT_EQ(url.Init("ftp://host/x"), 0);
  EXPECT_TRUE(capture.contains("CCmHttpUrl::Init error format, scheme = ftp://host/x"));
}

TEST(HttpUrlTest, NameAndPortFlag) {
  CCmHttpUrl url;
  ASSERT_EQ(url.Init("http://example.test"), 1);
  // Flag 0 hides only a port that is the scheme's default, so 80 disappears here while 8080 below
  // is shown with the same flag.
  EXPECT_EQ(url.GetNameAndPort(0), "example.test");
  EXPECT_EQ(url.GetNameAndPort(1), "example.test:80");
  ASSERT_EQ(url.SetNameAndPort("other:8080"), 1);
  EXPECT_EQ(url.GetNameAndPort(0), "other:8080");
  EXPECT_EQ(url.GetAsciiSpec(), "http://other:8080/");
  EXPECT_EQ(url.SetNameAndPort(""), 0);
  EXPECT_EQ(url.SetNameAndPort(":1"), 0);
  // The host ends at the first colon. The rest, "b:c", is not a number, so the port becomes the
  // default 80 and the call still succeeds.
  ASSERT_EQ(url.SetNameAndPort("a:b:c"), 1);
  EXPECT_EQ(url.GetHostName(), "a");
  EXPECT_EQ(url.GetPort(), 80);
}

TEST(HttpUrlTest, SettersRebuildTheSpec) {
  CCmHttpUrl url;
  ASSERT_EQ(url.Init("https://h:8443/x"), 1);
  EXPECT_EQ(url.GetAsciiSpec(), "https://h:8443/x");
  // Port 0 stands for the scheme's default, here 443, which then also leaves the spec.
  url.SetPortA(0);
  EXPECT_EQ(url.GetPort(), 443);
  EXPECT_EQ(url.GetAsciiSpec(), "https://h/x");
  // The path in the spec starts with a slash whatever is set: an empty path gives "/" and "rel"
  // gives "/rel".
  url.SetPath("");
  EXPECT_EQ(url.GetAsciiSpec(), "https://h/");
  url.SetPath("rel");
  EXPECT_EQ(url.GetAsciiSpec(), "https://h/rel");
  CCmHttpUrl copy(url);
  EXPECT_EQ(copy.GetAsciiSpec(), "https://h/rel");
  EXPECT_EQ(copy.GetReference(), 0u);
}

// A new object starts at count 0, so the first holder has to add its own reference. The release
// that reaches 0 deletes the object, which is why this one is on the heap and is not touched
// afterwards.
TEST(HttpUrlTest, ReferenceCountDeletes) {
  auto* url = new CCmHttpUrl;
  EXPECT_EQ(url->AddReference(), 1u);
  EXPECT_EQ(url->AddReference(), 2u);
  EXPECT_EQ(url->ReleaseReference(), 1u);
  EXPECT_EQ(url->ReleaseReference(), 0u);  // deleted (ASan watches)
}

struct ReplaceCase {
  const char* text;
  const char* find;
  const char* replace;
  const char* prefix;  // what aOut held before
  const char* expected;
};

void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << "[" << c.text << "|" << c.find << "|" << c.replace << "]"; }

class ReplaceTest : public ::testing::TestWithParam<ReplaceCase> {};

// A normal replacement appends to the output: "aaaa" gives two matches that do not overlap, so ">"
// becomes ">bb". When the search text is empty or equals the replacement, the output is
// overwritten with the text, and "old" is lost. An empty text leaves the output as it was.
TEST_P(ReplaceTest, Replaces) {
  const ReplaceCase& c = GetParam();
  CCmString out = c.prefix;
  replaceCaseMatch(c.text, c.find, c.replace, out);
  EXPECT_EQ(out, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplaceTest,
                         ::testing::Values(ReplaceCase{"a b c", " ", "%20", "", "a%20b%20c"},
                                           ReplaceCase{"aaaa", "aa", "b", ">", ">bb"},
                                           ReplaceCase{"AbAb", "ab", "x", "", "AbAb"},
                                           ReplaceCase{"xyz", "", "q", "old", "xyz"},
                                           ReplaceCase{"xyz", "y", "y", "old", "xyz"},
                                           ReplaceCase{"", "a", "b", "p", "p"}));

TEST(HttpUrlTest, ReplaceNullTextLeavesOutputAlone) {
  Capture capture;
  CCmString out = "keep";
  replaceCaseMatch(nullptr, "a", "b", out);
  EXPECT_EQ(out, "keep");
  EXPECT_TRUE(capture.contains("Assert failed: pScriptString"));
}

}  // namespace http_url_test
}  // namespace
