/*
 * These tests feed literal HTTP messages to the parser in message blocks and check the result
 * code, the collected body and the bytes left unread. Feed passes one block per piece until the
 * parser stops asking for more. Two table tests split each message at every offset, one for
 * messages with a known result and one for input that must fail. The parser fills the head object
 * given to its constructor, so each test declares the head first and reads status or method from
 * it afterwards. The remaining tests cover size limits, streaming, reuse after Reset, large bodies
 * and request heads.
 */
#include "commkit/http/cm_http_head_parser.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {
namespace http_head_parser_test {

using Parser = CCmHttpParserT<CCmHttpResponseHead>;

struct ParseRun {
  // An empty list of pieces, or one that runs out early, reports that more data is needed.
  CmResult rv = CM_ERROR_PARTIAL_DATA;
  std::string body;
  std::string left;  // unread bytes of the block that ended the message
};

// Feeds the pieces one block each until a result other than 10013.
ParseRun Feed(Parser& parser, const std::vector<std::string>& pieces) {
  ParseRun run;
  for (const std::string& piece : pieces) {
    // The block works on a writable buffer that it must not delete. The copy is declared before
    // the block and so outlives it.
    std::string copy = piece;
    CCmMessageBlock mb(static_cast<uint32_t>(copy.size()), copy.data(), CCmMessageBlock::DONT_DELETE,
                       static_cast<uint32_t>(copy.size()));
    run.rv = parser.Analyse(mb);
    if (run.rv != CM_ERROR_PARTIAL_DATA) {
      // Only the block that ended the message is read here, so pieces after it never show up in
      // left.
      run.left = mb.FlattenChained();
      break;
    }
  }
  run.body = parser.GetContent();
  return run;
}

struct MessageCase {
  const char* name;
  std::string input;
  CmResult rv;
  const char* body;
  const char* left;
  int status;
  // In surplus_not_persistent the head takes 38 bytes and the two-byte body ends at 40. A cut at
  // 39 leaves "bXYZ" for the second block, and the surplus joins the body. A cut at 40 ends the
  // message with the first block, and the body is just "ab".
  size_t body_cuts = 0;  // when set: the body is checked only for cuts below it
};

void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class ParserMessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ParserMessageTest, WholeAndSplitAtEveryOffset) {
  const MessageCase& c = GetParam();
  // Cut 0 passes the message in one block. Every other cut makes two blocks, neither of them
  // empty.
  for (size_t cut = 0; cut < c.input.size(); ++cut) {
    CCmHttpResponseHead head;
    Parser parser(&head);
    const ParseRun run = cut == 0 ? Feed(parser, {c.input}) : Feed(parser, {c.input.substr(0, cut), c.input.substr(cut)});
    EXPECT_EQ(run.rv, c.rv) << "cut " << cut;
    // Rows that expect another result are compared by their code alone.
    if (c.rv != CM_OK) continue;
    if (c.body_cuts == 0 || cut < c.body_cuts) {
      EXPECT_EQ(run.body, c.body) << "cut " << cut;
    }
    EXPECT_EQ(head.GetStatus(), c.status) << "cut " << cut;
    // What follows the message stays unread for the base to hand on.
    if (cut == 0 || cut < c.input.size() - std::string(c.left).size()) {
      EXPECT_EQ(run.left, c.left) << "cut " << cut;
    }
  }
}

// The 304 row announces 42 bytes and sends none, so the status has to win over the header or the
// parser would wait. Heads with status 100 and 102 are passed over and the status comes from the
// head after them, while 101 is kept as the message's own head. Surplus stays unread after a
// chunked body or on a persistent response. A response with neither length nor chunks keeps asking
// for data.
INSTANTIATE_TEST_SUITE_P(
    Messages, ParserMessageTest,
    ::testing::Values(
        MessageCase{"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", CM_OK, "hello", "", 200},
        MessageCase{"length_lf_only", "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi", CM_OK, "hi", "", 200},
        MessageCase{"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n",
                    CM_OK, "Wikipedia", "", 200},
        MessageCase{"chunked_then_next",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nab\r\n0\r\n\r\nHTTP/1.1 200", CM_OK, "ab",
                    "HTTP/1.1 200", 200},
        MessageCase{"surplus_persistent",
                    "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nabXYZ", CM_OK, "ab", "XYZ",
                    200},
        // An HTTP/1.1 response without Connection is not persistent: surplus
        // that comes in the block completing the body joins the body.
        MessageCase{"surplus_not_persistent", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabXYZ", CM_OK, "abXYZ", "",
                    200, 40},
        MessageCase{"no_content_204", "HTTP/1.1 204 No Content\r\n\r\n", CM_OK, "", "", 204},
        MessageCase{"not_modified_304", "HTTP/1.1 304 Not Modified\r\nContent-Length: 42\r\n\r\n", CM_OK, "", "", 304},
        MessageCase{"interim_skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
                    CM_OK, "x", "", 200},
        MessageCase{"two_interims",
                    "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 201 Created\r\nContent-"
                    "Length: 0\r\n\r\n",
                    CM_OK, "", "", 201},
        MessageCase{"switching_101_is_final", "HTTP/1.1 101 Switching\r\n\r\n", CM_ERROR_PARTIAL_DATA, "", "", 101},
        MessageCase{"until_close", "HTTP/1.0 200 OK\r\n\r\nstream", CM_ERROR_PARTIAL_DATA, "", "", 200}));

// Bad input from the server: each fails the message.
struct BadCase {
  const char* name;
  std::string input;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class ParserBadInputTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(ParserBadInputTest, FailsWith10001AtEveryOffset) {
  const BadCase& c = GetParam();
  for (size_t cut = 0; cut < c.input.size(); ++cut) {
    CCmHttpResponseHead head;
    Parser parser(&head);
    const ParseRun run = cut == 0 ? Feed(parser, {c.input}) : Feed(parser, {c.input.substr(0, cut), c.input.substr(cut)});
    // The failure must show by the last block even when the cut runs through the bad part. A
    // parser that merely kept waiting would return CM_ERROR_PARTIAL_DATA here.
    EXPECT_EQ(run.rv, CM_ERROR_FAILURE) << "cut " << cut;
  }
}

const std::string kOk = "HTTP/1.1 200 OK\r\n";
// This is built from kOk and must stay below it, because namespace-scope objects in one source are
// initialized in the order of their definitions.
const std::string kChunked = kOk + "Transfer-Encoding: chunked\r\n\r\n";

// The NUL row gives its length of 12 explicitly, since a string built from the bare literal would
// end at the NUL. The folded row starts a line with a blank, which would otherwise continue the
// header above it. In chunk_no_crlf an X stands where the CR after two data bytes belongs.
INSTANTIATE_TEST_SUITE_P(
    Inputs, ParserBadInputTest,
    ::testing::Values(BadCase{"no_http", "ICY 200 OK\r\n\r\n"}, BadCase{"http2", "HTTP/2.0 200 OK\r\n\r\n"},
                      BadCase{"empty_first_line", "\r\nHTTP/1.1 200 OK\r\n\r\n"},
                      BadCase{"nul_in_head", kOk + std::string("X-A: a\0b\r\n\r\n", 12)},
                      BadCase{"bare_cr_in_head", kOk + "X-A: a\rb\r\n\r\n"},
                      BadCase{"folded", kOk + "X-A: a\r\n Transfer-Encoding: chunked\r\n\r\n"},
                      BadCase{"length_negative", kOk + "Content-Length: -5\r\n\r\n"},
                      BadCase{"length_text", kOk + "Content-Length: five\r\n\r\n"},
                      BadCase{"length_overflow", kOk + "Content-Length: 99999999999999999999\r\n\r\n"},
                      BadCase{"length_twice", kOk + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n"},
                      BadCase{"chunk_no_hex", kChunked + "xyz\r\n"}, BadCase{"chunk_sign", kChunked + "-4\r\n"},
                      BadCase{"chunk_digits", kChunked + "00000000000000000004\r\n"},
                      BadCase{"chunk_above_bound", kChunked + "7FFFFFFF\r\n"},
                      BadCase{"chunk_no_crlf", kChunked + "2\r\nabX\r\n"}));

TEST(ParserTest, EndlessHeadLineAndEndlessSizeLineFail) {
  {
    CCmHttpResponseHead head;
    Parser parser(&head);
    // The line never ends, so the parser has to give up somewhere in these 100000 bytes. Without a
    // limit Feed would run out of pieces and report partial data.
    std::vector<std::string> pieces(100, std::string(1000, 'h'));
    pieces.insert(pieces.begin(), "HTTP/1.1 200 OK\r\nX-Long: ");
    EXPECT_EQ(Feed(parser, pieces).rv, CM_ERROR_FAILURE);
  }
  {
    CCmHttpResponseHead head;
    Parser parser(&head);
    // The same amount of zeros makes a size line that never ends, behind a valid chunked head.
    std::vector<std::string> pieces(100, std::string(1000, '0'));
    pieces.insert(pieces.begin(), kChunked);
    EXPECT_EQ(Feed(parser, pieces).rv, CM_ERROR_FAILURE);
  }
  {
    CCmHttpResponseHead head;
    Parser parser(&head);
    std::vector<std::string> pieces{kOk};
    // Each line here is short and complete, so no single line is at fault. Together they come to
    // about 99900 bytes, which only a limit on the whole head can refuse.
    for (int i = 0; i < 100; ++i) pieces.push_back("X-H" + std::to_string(i) + ": " + std::string(990, 'v') + "\r\n");
    EXPECT_EQ(Feed(parser, pieces).rv, CM_ERROR_FAILURE);
  }
}

TEST(ParserTest, StreamingDeliversChunksAsTheyCompleteThenEnds) {
  CCmHttpResponseHead head;
  Parser parser(&head);
  parser.SetStreaming(1);
  struct Sink : ICmTransportSink {
    void OnReceive(CCmMessageBlock& d, ICmTransport*, CCmTransportParameter*) override {
      // The text is copied out during the callback, because the block belongs to the caller.
      got.push_back(d.FlattenChained());
    }
    void OnSend(ICmTransport*, CCmTransportParameter*) override {}
    void OnDisconnect(CmResult, ICmTransport*) override {}
    std::vector<std::string> got;
  } sink;
  // The first piece ends inside a three-byte chunk and gives nothing to deliver. The second
  // completes "abc", the third brings "de", and the last holds only the closing chunk, which is
  // reported by a code of its own.
  std::vector<std::string> pieces{kChunked + "3\r\nab", "c\r\n", "2\r\nde\r\n", "0\r\n\r\n"};
  std::vector<CmResult> results;
  for (std::string piece : pieces) {
    CCmMessageBlock mb(static_cast<uint32_t>(piece.size()), piece.data(), CCmMessageBlock::DONT_DELETE,
                       static_cast<uint32_t>(piece.size()));
    const CmResult rv = parser.Analyse(mb);
    results.push_back(rv);
    // Delivery comes after each completed chunk and before the next Analyse, and "abc" is not
    // handed over a second time with "de".
    if (rv == CM_OK) parser.DeliverContent(&sink, nullptr);
  }
  EXPECT_EQ(results, (std::vector<CmResult>{CM_ERROR_PARTIAL_DATA, CM_OK, CM_OK, CM_ERROR_HTTP_STREAM_END}));
  EXPECT_EQ(sink.got, (std::vector<std::string>{"abc", "de"}));
}

TEST(ParserTest, StreamingWithoutChunksTakesNoBody) {
  CCmHttpResponseHead head;
  Parser parser(&head);
  parser.SetStreaming(1);
  // With neither length nor chunks, a streaming parser is done at the end of the head, and what
  // follows stays in the block untouched.
  const ParseRun run = Feed(parser, {"HTTP/1.1 200 Connection established\r\n\r\nraw tunnel bytes"});
  EXPECT_EQ(run.rv, CM_OK);
  EXPECT_EQ(run.body, "");
  EXPECT_EQ(run.left, "raw tunnel bytes");
}

TEST(ParserTest, ResetKeepsModesAndAFinishedParserTakesNothing) {
  CCmHttpResponseHead head;
  Parser parser(&head);
  parser.SetUseContentHandler(0);
  ASSERT_EQ(Feed(parser, {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz"}).rv, CM_OK);
  std::string more = "again";
  CCmMessageBlock mb(5, more.data(), CCmMessageBlock::DONT_DELETE, 5);
  // A finished parser answers CM_OK again without reading. Reset must come before the next
  // message.
  EXPECT_EQ(parser.Analyse(mb), CM_OK);
  EXPECT_EQ(mb.GetChainedLength(), 5u);
  parser.Reset();
  EXPECT_EQ(head.GetStatus(), -1);
  EXPECT_EQ(parser.GetContent(), "");
  // Without the content handler a head with no length collects everything.
  const ParseRun first = Feed(parser, {"HTTP/1.0 200 OK\r\n\r\nab"});
  EXPECT_EQ(first.rv, CM_ERROR_PARTIAL_DATA);
  EXPECT_EQ(parser.IsNoLength(), 1);
  // In the default mode the until_close row still reports partial data on its second block. The
  // CM_OK here shows that the setting made before Reset is still in force.
  const ParseRun second = Feed(parser, {"cd"});
  EXPECT_EQ(second.rv, CM_OK);
  EXPECT_EQ(second.left, "cd");  // collected without moving the read position
  EXPECT_EQ(parser.GetContent(), "abcd");
}

// A body of several megabytes, announced by its length, arriving in the
// transport's 16384-byte pieces (the last one short) and carrying the next
// response's first bytes: collected whole and in order, into a reservation
// of its length; a second body on the same parser collects the same way.
TEST(ParserTest, ALargeAnnouncedBodyIsCollectedWholeInOrder) {
  CCmHttpResponseHead head;
  Parser parser(&head);
  for (const size_t length : {size_t{6u << 20} + 12345, size_t{5u << 20}}) {
    std::string body(length, '\0');
    // The letter at the same place one 16384-byte piece later is 6 further on: 16384 * 7 leaves 2
    // modulo 26, and i / 4096 adds 4. Swapped or repeated neighbours therefore change the text.
    for (size_t i = 0; i < length; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    const std::string next = "HTTP/1.1 200";
    const std::string input =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: keep-alive\r\n\r\n" + body;
    std::vector<std::string> pieces;
    for (size_t at = 0; at < input.size(); at += 16384) pieces.push_back(input.substr(at, 16384));
    // The next response's bytes share the block that completes the body. Keep-alive is what keeps
    // them out of it.
    pieces.back() += next;
    // The second round needs this, since the parser is finished after the first.
    parser.Reset();
    const ParseRun run = Feed(parser, pieces);
    ASSERT_EQ(run.rv, CM_OK) << length;
    EXPECT_EQ(run.body.size(), length);
    // A plain truth check keeps megabytes of text out of the failure message.
    EXPECT_TRUE(run.body == body) << length;
    EXPECT_EQ(run.left, next);
    EXPECT_GE(parser.GetContent().capacity(), length);
  }
}

TEST(ParserTest, RequestHeadsParseToo) {
  CCmHttpRequestHead head;
  // The same template takes a request head, whose three-byte body is also found through
  // Content-Length.
  CCmHttpParserT<CCmHttpRequestHead> parser(&head);
  std::string text = "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
  CCmMessageBlock mb(static_cast<uint32_t>(text.size()), text.data(), CCmMessageBlock::DONT_DELETE,
                     static_cast<uint32_t>(text.size()));
  EXPECT_EQ(parser.Analyse(mb), CM_OK);
  EXPECT_EQ(parser.GetContent(), "abc");
  EXPECT_TRUE(head.GetMethod() == CCmHttpAtomList::Post);
}

}  // namespace http_head_parser_test
}  // namespace
