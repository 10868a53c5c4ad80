/*
 * These tests fill request and response heads, either line by line through ParseLine or through
 * the setters, and check what can be read back or flattened. The first line given to ParseLine is
 * the request or status line, header lines follow, and an empty line closes the head until Clear.
 * Feed runs such a list and tells where it was refused. Tables cover the line formats, the joining
 * of repeated headers, persistence and the heads that must be rejected. The single tests cover
 * state that lasts over several calls, such as entry order and the total size limit.
 */
#include "commkit/http/cm_http_head.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "hostlibs/dvologger/testing/capture.h"

namespace {
namespace http_head_test {

using dvologger::testing::Capture;
using L = CCmHttpAtomList;

// Feeds lines (without line ends); returns the first failing index or -1.
template <class Head>
int Feed(Head& head, const std::vector<std::string>& lines) {
  for (size_t i = 0; i < lines.size(); ++i) {
    // Feeding stops at the first refused line, so the lines after it never reach the head.
    if (!head.ParseLine(CCmString(lines[i]))) return static_cast<int>(i);
  }
  return -1;
}

struct StatusCase {
  const char* line;
  int ok;
  // The version is held as one number: 11 for HTTP/1.1 and 10 for HTTP/1.0.
  int version;
  int status;
  const char* text;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << "[" << c.line << "]"; }

class StatusLineTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusLineTest, ParsesTheLine) {
  const StatusCase& c = GetParam();
  CCmHttpResponseHead head;
  EXPECT_EQ(head.ParseLine(c.line), c.ok);
  // A refused line has no expected fields, so the rest of the row is not compared.
  if (!c.ok) return;
  EXPECT_EQ(head.GetVerion(), c.version);
  EXPECT_EQ(head.GetStatus(), c.status);
  EXPECT_EQ(head.GetStatusText(), c.text);
}

// A missing reason text reads as "OK", a missing version as 10 and a missing status as 0. With two
// blanks before the number the status is still 200, but the text starts after the second blank and
// becomes "200 OK". A status too big for an int stops at 2147483647. The scheme may be in either
// case, but version 2.0 and a cut-off "1." are refused.
INSTANTIATE_TEST_SUITE_P(
    Lines, StatusLineTest,
    ::testing::Values(StatusCase{"HTTP/1.1 200 OK", 1, 11, 200, "OK"},
                      StatusCase{"HTTP/1.1 404", 1, 11, 404, "OK"},
                      StatusCase{"HTTP 302 Found", 1, 10, 302, "Found"},
                      StatusCase{"http/1.0 500 Internal Error", 1, 10, 500, "Internal Error"},
                      StatusCase{"HTTP/1.1  200 OK", 1, 11, 200, "200 OK"},
                      StatusCase{"HTTP/1.1", 1, 11, 0, "OK"},
                      StatusCase{"HTTP/1.1 99999999999 Big", 1, 11, 2147483647, "Big"},
                      StatusCase{"HTTP/2.0 200 OK", 0, 0, 0, ""},
                      StatusCase{"HTTP/1.", 0, 0, 0, ""},
                      StatusCase{"ICY 200 OK", 0, 0, 0, ""},
                      StatusCase{"", 0, 0, 0, ""}));

struct RequestCase {
  const char* line;
  int ok;
  const char* method;
  const char* uri;
  int version;
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << "[" << c.line << "]"; }

class RequestLineTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestLineTest, ParsesTheLine) {
  const RequestCase& c = GetParam();
  CCmHttpRequestHead head;
  EXPECT_EQ(head.ParseLine(c.line), c.ok);
  if (!c.ok) return;
  // The characters are compared here, not the pointers. A lower-case "get" has to come back as
  // "GET".
  EXPECT_STREQ(head.GetMethod().get(), c.method);
  EXPECT_EQ(head.GetRequestURI(), c.uri);
  EXPECT_EQ(head.GetVersion(), c.version);
}

// A method such as BREW is kept as it was sent. The line needs a method, a URI and a version with
// nothing around them: a trailing blank, a leading blank or an empty URI between two blanks is
// enough to refuse it.
INSTANTIATE_TEST_SUITE_P(Lines, RequestLineTest,
                         ::testing::Values(RequestCase{"get /index.html http/1.1", 1, "GET", "/index.html", 11},
                                           RequestCase{"POST /a HTTP/1.0", 1, "POST", "/a", 10},
                                           RequestCase{"BREW /pot HTTP/1.1", 1, "BREW", "/pot", 11},
                                           RequestCase{"get /index.html http/1.1 ", 0, "", "", 0},
                                           RequestCase{"GET", 0, "", "", 0},
                                           RequestCase{"GET /x", 0, "", "", 0},
                                           RequestCase{"GET  HTTP/1.1", 0, "", "", 0},
                                           RequestCase{" GET / HTTP/1.1", 0, "", "", 0}));

TEST(HttpHeadTest, RequestLineWithBadVersionKeepsTheMethod) {
  CCmHttpRequestHead head;
  // The method is stored before the version is checked, so a refused line can still change the
  // head. Callers must not take a 0 to mean that nothing was written.
  EXPECT_EQ(head.ParseLine("GET / HTTP/9.9"), 0);
  EXPECT_TRUE(head.GetMethod() == L::Get);
}

struct HeaderLinesCase {
  std::vector<std::string> lines;  // after "HTTP/1.1 200 OK"
  // This points at a static atom of the list, so the row needs no copy of it.
  const CCmHttpAtom* name;
  int present;
  const char* value;
};

void PrintTo(const HeaderLinesCase& c, std::ostream* os) { *os << "[" << c.lines.front() << "]"; }

class HeaderLinesTest : public ::testing::TestWithParam<HeaderLinesCase> {};

TEST_P(HeaderLinesTest, StoresTheHeader) {
  const HeaderLinesCase& c = GetParam();
  CCmHttpResponseHead head;
  // The status line goes in first because header lines are taken only after it.
  std::vector<std::string> lines{"HTTP/1.1 200 OK"};
  lines.insert(lines.end(), c.lines.begin(), c.lines.end());
  // Lines without a usable name or value are accepted as well. They store nothing, which is a
  // different outcome from being refused.
  ASSERT_EQ(Feed(head, lines), -1);
  CCmString value;
  EXPECT_EQ(head.GetHeader(*c.name, value), c.present);
  if (c.present) {
    EXPECT_EQ(value, c.value);
    // Two lines of the same name end up in one entry, whether their values were joined or the
    // later one replaced the earlier.
    EXPECT_EQ(head.GetEntries().size(), 1u);
  }
}

// The join depends on the header: Accept uses a comma, WWW-Authenticate a line feed, and
// Set-Cookie a line feed followed by "Cookie: ". Host keeps the last value. Repeating
// Content-Length is fine while the numbers agree. A value of blanks alone leaves the header
// absent. Besides the colon, a blank, a tab or an equals sign can separate name and value.
INSTANTIATE_TEST_SUITE_P(
    Lines, HeaderLinesTest,
    ::testing::Values(
        HeaderLinesCase{{"Set-Cookie: a=1", "Set-Cookie: b=2"}, &L::Set_Cookie, 1, "a=1\nCookie: b=2"},
        HeaderLinesCase{{"Accept: text/html", "accept: image/png"}, &L::Accept, 1, "text/html, image/png"},
        HeaderLinesCase{{"Host: a", "Host: b"}, &L::Host, 1, "b"},
        HeaderLinesCase{{"Content-Length: 7", "Content-Length: 7"}, &L::Content_Length, 1, "7"},
        HeaderLinesCase{{"WWW-Authenticate: Basic", "WWW-Authenticate: Digest x"}, &L::WWW_Authenticate, 1,
                        "Basic\nDigest x"},
        HeaderLinesCase{{"Accept:    "}, &L::Accept, 0, ""},
        HeaderLinesCase{{"Server nginxish"}, &L::Server, 1, "nginxish"},
        HeaderLinesCase{{"Server=value"}, &L::Server, 1, "value"},
        HeaderLinesCase{{"Server\tvalue"}, &L::Server, 1, "value"},
        HeaderLinesCase{{"NoSeparatorHere"}, &L::Server, 0, ""},
        HeaderLinesCase{{":value"}, &L::Server, 0, ""}));

TEST(HttpHeadTest, GetCookieJoinsAndRemembers) {
  CCmHttpResponseHead head;
  ASSERT_EQ(Feed(head, {"HTTP/1.1 200 OK", "Set-Cookie: a=1; Path=/", "Set-Cookie: b=2", ""}), -1);
  CCmString cookie;
  // The joined value comes back with its attributes, so "Path=/" is still in it.
  EXPECT_EQ(head.GetCookie(cookie), 1);
  EXPECT_EQ(cookie, "a=1; Path=/\nCookie: b=2");
  EXPECT_EQ(head.IsHaveHeader(L::Set_Cookie), 1);
  CCmHttpResponseHead none;
  CCmString untouched = "keep";
  // With no cookie the call returns 0 and leaves the caller's string as it was.
  EXPECT_EQ(none.GetCookie(untouched), 0);
  EXPECT_EQ(untouched, "keep");
}

TEST(HttpHeadTest, SetHeaderRemoveMergeAndOrder) {
  CCmHttpRequestHead head;
  EXPECT_EQ(head.SetHeader(L::Accept, "a"), 1);
  EXPECT_EQ(head.SetHeader(L::Host, "h"), 1);
  EXPECT_EQ(head.SetHeader(L::Pragma, "p"), 1);
  // The third argument asks for merging: "a" and "b" become "a, b" in the place where Accept
  // already stood.
  EXPECT_EQ(head.SetHeader(L::Accept, "b", 1), 1);
  EXPECT_EQ(head.SetHeader(L::Host, "h2", 1), 1);  // never merged: replaced
  EXPECT_EQ(head.SetHeader(L::Pragma, "", 1), 1);  // empty merge: no change
  CCmString v;
  ASSERT_EQ(head.GetHeader(L::Accept, v), 1);
  EXPECT_EQ(v, "a, b");
  ASSERT_EQ(head.GetHeader(L::Host, v), 1);
  EXPECT_EQ(v, "h2");
  EXPECT_EQ(head.SetHeader(L::Host, ""), 1);  // removes
  EXPECT_EQ(head.PeekHeader(L::Host), 0);
  ASSERT_EQ(head.GetEntries().size(), 2u);
  EXPECT_TRUE(head.GetEntries()[1].m_atom == L::Pragma);
}

TEST(HttpHeadTest, UnsafeTextIsRefusedAndNeverFlattened) {
  CCmHttpRequestHead head;
  head.SetMethod(L::Get);
  head.SetRequestURI("/");
  head.SetVersion(CM_HTTP_VERSION_1_1);
  // A CR or LF inside a value would begin a new line in the flattened head, so any of these must
  // be refused.
  const char* values[] = {"a\r\nX-Injected: 1", "a\nb", "a\rb"};
  for (const char* value : values) EXPECT_EQ(head.SetHeader(L::Accept, value), 0) << value;
  // The explicit length of 3 keeps the NUL in the string. A bare literal would end after the "a".
  EXPECT_EQ(head.SetHeader(L::Accept, CCmString(std::string("a\0b", 3))), 0);
  char method[] = "GET\r\nX: 1";
  EXPECT_EQ(head.SetMethod(CCmHttpAtom(method)), 0);
  // The refused calls leave no trace: the method is still GET and there is no Accept line.
  EXPECT_EQ(head.Flatten(), "GET / HTTP/1.1\r\n");
}

TEST(HttpHeadTest, ClassifiesMergeableHeaders) {
  CCmHttpRequestHead head;
  const CCmHttpAtom* never[] = {&L::Accept_Charset, &L::Content_Type,  &L::Content_Length,   &L::User_Agent,
                                &L::Referer,        &L::Host,          &L::Authorization,    &L::Proxy_Authorization,
                                &L::If_Modified_Since, &L::If_Unmodified_Since, &L::From, &L::Location,
                                &L::Max_Forwards};
  // These headers are replaced when set again, even if the caller asks to merge, as Host is in the
  // test above.
  for (const CCmHttpAtom* atom : never) EXPECT_EQ(head.CanAppendToHeader(*atom), 0) << atom->get();
  EXPECT_EQ(head.CanAppendToHeader(L::Accept), 1);
  EXPECT_EQ(head.CanAppendToHeader(L::Set_Cookie), 1);
}

struct PersistCase {
  bool response;
  int version;
  const char* connection;        // null: none
  const char* proxy_connection;  // null: none
  int persistent;
};

// A row prints as, for example, "response11_-_close", where the dash stands for a header that is
// not set.
void PrintTo(const PersistCase& c, std::ostream* os) {
  *os << (c.response ? "response" : "request") << c.version << "_" << (c.connection ? c.connection : "-") << "_"
      << (c.proxy_connection ? c.proxy_connection : "-");
}

class PersistenceTest : public ::testing::TestWithParam<PersistCase> {};

TEST_P(PersistenceTest, FollowsTheConnectionHeaders) {
  const PersistCase& c = GetParam();
  // The two heads name their version setters differently and follow different persistence rules,
  // so each has its own branch.
  if (c.response) {
    CCmHttpResponseHead head;
    head.SetVerion(static_cast<CCmHttpVersion>(c.version));
    if (c.connection) head.SetHeader(L::Connection, c.connection);
    if (c.proxy_connection) head.SetHeader(L::Proxy_Connection, c.proxy_connection);
    EXPECT_EQ(head.IsPersistent(), c.persistent);
  } else {
    CCmHttpRequestHead head;
    head.SetVersion(static_cast<CCmHttpVersion>(c.version));
    if (c.connection) head.SetHeader(L::Connection, c.connection);
    if (c.proxy_connection) head.SetHeader(L::Proxy_Connection, c.proxy_connection);
    EXPECT_EQ(head.IsPersistent(), c.persistent);
  }
}

// Without either header nothing is persistent, not even at version 11. Connection is looked at
// first, and Proxy-Connection counts only when it is absent. A request needs version 11 and
// keep-alive. A response at version 11 accepts any Connection value except close, while at version
// 10 the whole value must be keep-alive, so "keep-alive, foo" does not count. Case is ignored.
INSTANTIATE_TEST_SUITE_P(Cases, PersistenceTest,
                         ::testing::Values(PersistCase{false, 11, nullptr, nullptr, 0},
                                           PersistCase{false, 11, "Keep-Alive", nullptr, 1},
                                           PersistCase{false, 10, "keep-alive", nullptr, 0},
                                           PersistCase{false, 11, nullptr, "keep-alive", 1},
                                           PersistCase{false, 11, "close", "keep-alive", 0},
                                           PersistCase{true, 11, nullptr, nullptr, 0},
                                           PersistCase{true, 11, "upgrade", nullptr, 1},
                                           PersistCase{true, 11, "CLOSE", nullptr, 0},
                                           PersistCase{true, 10, "keep-alive", nullptr, 1},
                                           PersistCase{true, 10, "keep-alive, foo", nullptr, 0},
                                           PersistCase{true, 10, nullptr, "Keep-Alive", 1},
                                           PersistCase{true, 11, nullptr, "close", 0}));

TEST(HttpHeadTest, ContentLengthAndBodyRules) {
  CCmHttpResponseHead head;
  EXPECT_EQ(head.GetContentLength(), -1);
  head.SetHeader(L::Content_Length, "42");
  head.SetStatus(200);
  EXPECT_EQ(head.GetContentLength(), 42);
  // These statuses carry no body, so they give 0 although the header still says 42.
  for (int status : {204, 205, 304}) {
    head.SetStatus(status);
    EXPECT_EQ(head.GetContentLength(), 0) << status;
  }
  // A response without a length may run until the connection closes, which the largest 32-bit
  // value expresses. A request without one has no body and gives 0.
  EXPECT_EQ(head.GetLengthWithoutContentLength(), 0xFFFFFFFFu);
  CCmHttpRequestHead request;
  EXPECT_EQ(request.GetLengthWithoutContentLength(), 0u);
  EXPECT_EQ(request.GetStatus(), 0);
  // SetHeader stores the digits as plain text, and the limit applies when they are read as a
  // number. A received line with such a length is refused instead, as the length_overflow row
  // below shows.
  request.SetHeader(L::Content_Length, "99999999999");
  EXPECT_EQ(request.GetContentLength(), 2147483647);
}

TEST(HttpHeadTest, FlattensInOrder) {
  CCmHttpRequestHead request;
  request.SetMethod(L::Get);
  request.SetRequestURI("/a?b");
  request.SetVersion(CM_HTTP_VERSION_1_1);
  // The result ends after the last line of the head. The empty line that separates head and body
  // is not part of it, so whoever sends the text has to add it.
  EXPECT_EQ(request.Flatten(), "GET /a?b HTTP/1.1\r\n");
  request.SetHeader(L::Host, "h:80");
  request.SetHeader(L::Accept, "*/*");
  EXPECT_EQ(request.Flatten(), "GET /a?b HTTP/1.1\r\nHost: h:80\r\nAccept: */*\r\n");

  CCmHttpResponseHead response;
  ASSERT_EQ(Feed(response, {"HTTP/1.0 404 Not Found", "Set-Cookie: a=1", "Set-Cookie: b=2", ""}), -1);
  // Joined cookies are written as stored, with a single LF between them and CR LF only at the end.
  EXPECT_EQ(response.Flatten(), "HTTP/1.0 404 Not Found\r\nSet-Cookie: a=1\nCookie: b=2\r\n");
  EXPECT_EQ(response.Clear(), 1);
  // Clear puts status and version back to -1 and drops the headers and the text, which gives the
  // bare line expected next.
  EXPECT_EQ(response.GetStatus(), -1);
  EXPECT_EQ(response.Flatten(), "HTTP/-1 \r\n");
}

TEST(HttpHeadTest, LinesAfterTheEndAreIgnoredUntilClear) {
  // The capture has to exist before the lines are parsed, since the checks below look for messages
  // logged during those calls.
  Capture capture;
  CCmHttpResponseHead head;
  ASSERT_EQ(Feed(head, {"HTTP/1.1 200 OK", ""}), -1);
  EXPECT_EQ(head.HaveAllHeaders(), 1);
  // A late line is reported as accepted but is not stored. The only sign of it is the logged
  // assertion.
  EXPECT_EQ(head.ParseLine("Server: late"), 1);
  EXPECT_EQ(head.PeekHeader(L::Server), 0);
  EXPECT_TRUE(capture.contains("Assert failed: !m_bHaveAllHeaders"));
  head.Clear();
  // After Clear the head expects a first line again, so the empty line that closed it before is
  // now an error.
  EXPECT_EQ(head.ParseLine(""), 0);
  EXPECT_TRUE(capture.contains("CCmHttpHeaderArray::ParseLine, no first line!"));
}

// Received heads that must fail the message.
struct BadHeadCase {
  const char* name;
  std::vector<std::string> lines;
};

void PrintTo(const BadHeadCase& c, std::ostream* os) { *os << c.name; }

class BadHeadTest : public ::testing::TestWithParam<BadHeadCase> {};

TEST_P(BadHeadTest, IsRefused) {
  CCmHttpResponseHead head;
  // Any refused line satisfies the row, whichever index it has.
  EXPECT_NE(Feed(head, GetParam().lines), -1);
}

// The NUL row passes its length of 11 so that the text after the NUL is kept. A line that starts
// with a blank or a tab is refused, not joined to the header above. 4294967296 is 2 to the power
// of 32, and 5 against 6 is the conflict that two equal lengths would not be. The last row breaks
// the size limit with a single line of 70007 characters.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadHeadTest,
    ::testing::Values(
        BadHeadCase{"no_http", {"FTP/1.1 200 OK"}}, BadHeadCase{"http2", {"HTTP/2.0 200 OK"}},
        BadHeadCase{"empty_first", {""}},
        BadHeadCase{"nul_in_line", {"HTTP/1.1 200 OK", std::string("Server: a\0b", 11)}},
        BadHeadCase{"bare_cr", {"HTTP/1.1 200 OK", "Server: a\rb"}},
        BadHeadCase{"folded_space", {"HTTP/1.1 200 OK", "X-A: a", " Transfer-Encoding: chunked"}},
        BadHeadCase{"folded_tab", {"HTTP/1.1 200 OK", "X-A: a", "\tchunked"}},
        BadHeadCase{"length_negative", {"HTTP/1.1 200 OK", "Content-Length: -1"}},
        BadHeadCase{"length_text", {"HTTP/1.1 200 OK", "Content-Length: 12abc"}},
        BadHeadCase{"length_empty_digits", {"HTTP/1.1 200 OK", "Content-Length: x"}},
        BadHeadCase{"length_overflow", {"HTTP/1.1 200 OK", "Content-Length: 4294967296"}},
        BadHeadCase{"length_conflict", {"HTTP/1.1 200 OK", "Content-Length: 5", "Content-Length: 6"}},
        BadHeadCase{"too_long", {"HTTP/1.1 200 OK", "X-Big: " + std::string(70000, 'a')}}));

TEST(HttpHeadTest, HeadBoundCountsEveryLine) {
  CCmHttpResponseHead head;
  ASSERT_EQ(head.ParseLine("HTTP/1.1 200 OK"), 1);
  const std::string line = "X-Fill: " + std::string(990, 'v');  // 998 + 2 per line
  // This holds the zero-based index of the refused line and stays -1 if all of them pass, so 65
  // means the 66th line. Every line has the same name, yet each one counts with its full size.
  int failed_at = -1;
  for (int i = 0; i < 100; ++i) {
    if (!head.ParseLine(CCmString(line))) {
      failed_at = i;
      break;
    }
  }
  // 17 (first line) + 65 * 1000 fits, the 66th line does not.
  EXPECT_EQ(failed_at, 65);
}

TEST(HttpHeadTest, ChunkedTransferEncodingIsReadable) {
  CCmHttpResponseHead head;
  // The name matches in any case and the blanks around the value are cut off, but the value keeps
  // its capital letter. Code that looks for "chunked" must ignore case.
  ASSERT_EQ(Feed(head, {"HTTP/1.1 200 OK", "transfer-encoding:   Chunked  ", ""}), -1);
  CCmString v;
  ASSERT_EQ(head.GetHeader(L::Transfer_Encoding, v), 1);
  EXPECT_EQ(v, "Chunked");
}

}  // namespace http_head_test
}  // namespace
