/*
 * These tests run literal chunked bodies through the decoder and compare the decoded text, the
 * finished flag and the number of input bytes taken. DecodeWhole passes the input in one call and
 * DecodeSplit passes it in pieces, each with a fresh decoder, and both reduce the run to an
 * Outcome. The table test expects the same Outcome however the input is cut, in both wholeChunks
 * modes. The tests after it keep one decoder over several calls to reach the limits on chunk size,
 * line length and trailers.
 */
#include "commkit/http/cm_http_chunked_decoder.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct Outcome {
  int ok = 1;           // 0 once a call failed
  std::string body;
  int finished = 0;
  size_t taken = 0;     // sum of the out-counts
};

// wholeChunks 0: pieces of a chunk reach the body as they come.
Outcome DecodeWhole(const std::string& input, int wholeChunks = 1) {
  CCmHttpChunkedDecoder decoder;
  decoder.SetWholeChunks(wholeChunks);
  Outcome out;
  CCmString body;
  // The count starts negative so that a call which leaves it unset ends up as 0 taken bytes in the
  // Outcome.
  int taken = -1;
  out.ok = decoder.HandleChunkedContent(input.data(), static_cast<int>(input.size()), body, taken);
  out.body = body;
  out.finished = decoder.IsFinished();
  out.taken = static_cast<size_t>(taken < 0 ? 0 : taken);
  return out;
}

// Feeds [0, cut) and [cut, end) (or byte by byte with cut 0); stops feeding
// once the body finished, as the parser does.
Outcome DecodeSplit(const std::string& input, size_t cut, int wholeChunks = 1) {
  CCmHttpChunkedDecoder decoder;
  decoder.SetWholeChunks(wholeChunks);
  Outcome out;
  CCmString body;
  auto feed = [&](const char* p, size_t n) {
    // Pieces after a failure or after the end are dropped. A 24-byte body with surplus behind it
    // therefore still sums to 24 for every cut.
    if (!out.ok || out.finished) return;
    int taken = -1;
    out.ok = decoder.HandleChunkedContent(p, static_cast<int>(n), body, taken);
    // The count covers one call, so it has to be summed. Bytes are not fed twice, which means the
    // decoder itself must hold a half-read size line or chunk between calls.
    if (out.ok) out.taken += static_cast<size_t>(taken);
    out.finished = decoder.IsFinished();
  };
  if (cut == 0) {
    for (size_t i = 0; i < input.size(); ++i) feed(input.data() + i, 1);
  } else {
    feed(input.data(), cut);
    feed(input.data() + cut, input.size() - cut);
  }
  out.body = body;
  return out;
}

struct DecodeCase {
  const char* name;
  std::string input;
  int ok;
  const char* body;
  int finished;
  size_t taken;  // for ok cases; kWhole: the whole input
  // In the unfinished case the second chunk announces 5 bytes and only "pe" arrives: whole-chunk
  // mode holds it back and gives "Wiki", piece mode gives "Wikipe".
  const char* pieceBody = nullptr;  // the body when pieces are taken as they come, where it differs
};

constexpr size_t kWhole = static_cast<size_t>(-1);

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class ChunkedDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

const std::string kWiki = "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n";

TEST_P(ChunkedDecodeTest, WholeAndAtEveryCutAndByteByByte) {
  const DecodeCase& c = GetParam();
  // The entry 0 stands for the byte-by-byte run. The loop adds each inner offset, so both pieces
  // of a split hold at least one byte.
  std::vector<size_t> cuts{0};
  for (size_t i = 1; i < c.input.size(); ++i) cuts.push_back(i);
  for (int wholeChunks : {1, 0}) {
    SCOPED_TRACE(wholeChunks ? "whole chunks" : "pieces as they come");
    const std::string body = !wholeChunks && c.pieceBody ? c.pieceBody : c.body;
    const Outcome whole = DecodeWhole(c.input, wholeChunks);
    EXPECT_EQ(whole.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(whole.body, body);
      EXPECT_EQ(whole.finished, c.finished);
      EXPECT_EQ(whole.taken, c.taken == kWhole ? c.input.size() : c.taken);
    }
    for (size_t cut : cuts) {
      const Outcome split = DecodeSplit(c.input, cut, wholeChunks);
      EXPECT_EQ(split.ok, c.ok) << "cut " << cut;
      // A refused input has no expected text or count, so only the ok flag is compared for it.
      if (!c.ok) continue;
      EXPECT_EQ(split.body, body) << "cut " << cut;
      EXPECT_EQ(split.finished, c.finished) << "cut " << cut;
      EXPECT_EQ(split.taken, c.taken == kWhole ? c.input.size() : c.taken) << "cut " << cut;
    }
  }
}

// Sizes are hexadecimal: 1a announces 26 letters and 0XA announces 10 digits. An empty size line
// reads as size 0, so the next empty line ends the body. A lone LF may end a size or trailer line,
// but chunk data must be followed by CR LF. In too_many_digits the value is only 1, so its length
// is what gets it refused. 1000001 is 16777217, one more than the largest chunk allowed.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ChunkedDecodeTest,
    ::testing::Values(
        DecodeCase{"wiki", kWiki, 1, "Wikipedia", 1, kWhole},
        DecodeCase{"extension", "1a;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n", 1,
                   "abcdefghijklmnopqrstuvwxyz", 1, kWhole},
        DecodeCase{"upper_hex_0x", "0XA\r\n0123456789\r\n0x0\r\n\r\n", 1, "0123456789", 1, kWhole},
        DecodeCase{"leading_blanks", "  3\r\nabc\r\n0\r\n\r\n", 1, "abc", 1, kWhole},
        DecodeCase{"trailers", "3\r\nabc\r\n0\r\nX-T: 1\r\nY-T: 2\r\n\r\n", 1, "abc", 1, kWhole},
        DecodeCase{"empty_size_line", "\r\n\r\n", 1, "", 1, kWhole},
        DecodeCase{"lf_only_lines", "3\nabc\r\n0\n\n", 1, "abc", 1, kWhole},
        DecodeCase{"surplus_not_taken", kWiki + "HTTP/1.1 200 OK\r\n", 1, "Wikipedia", 1, kWiki.size()},
        DecodeCase{"unfinished", "4\r\nWiki\r\n5\r\npe", 1, "Wiki", 0, kWhole, "Wikipe"},
        DecodeCase{"bare_lf_after_data", "4\r\nWiki\n0\r\n\r\n", 0, "", 0, 0},
        DecodeCase{"no_crlf_after_data", "4\r\nWikiX\r\n0\r\n\r\n", 0, "", 0, 0},
        DecodeCase{"no_hex_digits", "zz\r\n", 0, "", 0, 0},
        DecodeCase{"minus_sign", "-1\r\n", 0, "", 0, 0},
        DecodeCase{"plus_sign", "+4\r\nWiki\r\n0\r\n\r\n", 0, "", 0, 0},
        DecodeCase{"too_many_digits", "00000000000000001\r\nA\r\n0\r\n\r\n", 0, "", 0, 0},
        DecodeCase{"overflow", "FFFFFFFFFFFFFFFFF\r\n", 0, "", 0, 0},
        DecodeCase{"above_bound", "1000001\r\n", 0, "", 0, 0},
        DecodeCase{"bare_cr_in_size", "4\rX\r\nWiki\r\n0\r\n\r\n", 0, "", 0, 0}));

TEST(ChunkedDecoderTest, ChunkAtTheBoundIsWaitedFor) {
  CCmHttpChunkedDecoder decoder;
  CCmString body;
  int taken = 0;
  const std::string head = "1000000\r\n";  // exactly kMaxChunkSize
  ASSERT_EQ(decoder.HandleChunkedContent(head.data(), static_cast<int>(head.size()), body, taken), 1);
  EXPECT_EQ(taken, static_cast<int>(head.size()));
  const std::string data(CCmHttpChunkedDecoder::kMaxChunkSize, 'z');
  ASSERT_EQ(decoder.HandleChunkedContent(data.data(), static_cast<int>(data.size()), body, taken), 1);
  // The chunk reaches the body with its last data byte, before the CR LF behind it has arrived.
  EXPECT_EQ(body.size(), data.size());
  const std::string end = "\r\n0\r\n\r\n";
  ASSERT_EQ(decoder.HandleChunkedContent(end.data(), static_cast<int>(end.size()), body, taken), 1);
  EXPECT_EQ(decoder.IsFinished(), 1);
}

TEST(ChunkedDecoderTest, EndlessSizeLineFailsAtTheLineBound) {
  CCmHttpChunkedDecoder decoder;
  CCmString body;
  int taken = 0;
  const std::string piece(1000, '0');
  int result = 1;
  size_t fed = 0;
  // The cap on fed bytes ends the loop if the decoder keeps accepting, and the test then fails on
  // result instead of hanging.
  while (result && fed < 100000) {
    result = decoder.HandleChunkedContent(piece.data(), static_cast<int>(piece.size()), body, taken);
    fed += piece.size();
  }
  EXPECT_EQ(result, 0);
  // The count includes the piece that failed, so it may pass the line limit by up to one piece.
  EXPECT_LE(fed, CCmHttpChunkedDecoder::kMaxLineLength + piece.size());
}

TEST(ChunkedDecoderTest, EndlessTrailersFailAtTheirBound) {
  CCmHttpChunkedDecoder decoder;
  CCmString body;
  int taken = 0;
  std::string input = "0\r\n";
  ASSERT_EQ(decoder.HandleChunkedContent(input.data(), static_cast<int>(input.size()), body, taken), 1);
  const std::string line = "X-T: " + std::string(1000, 'v') + "\r\n";
  int result = 1;
  int lines = 0;
  while (result && lines < 1000) {
    result = decoder.HandleChunkedContent(line.data(), static_cast<int>(line.size()), body, taken);
    ++lines;
  }
  EXPECT_EQ(result, 0);
  EXPECT_LT(lines, 70);
}

TEST(ChunkedDecoderTest, NullDataFailsAndFinishedDecoderTakesNothing) {
  CCmHttpChunkedDecoder decoder;
  CCmString body;
  int taken = -1;
  // The null pointer is refused without spoiling the decoder, which goes on to decode a full body
  // below.
  EXPECT_EQ(decoder.HandleChunkedContent(nullptr, 3, body, taken), 0);
  ASSERT_EQ(decoder.HandleChunkedContent(kWiki.data(), static_cast<int>(kWiki.size()), body, taken), 1);
  ASSERT_EQ(decoder.IsFinished(), 1);
  // Bytes after the end are no error: the call succeeds and takes 0 of them, which leaves them to
  // the caller as the start of the next message.
  EXPECT_EQ(decoder.HandleChunkedContent("abc", 3, body, taken), 1);
  EXPECT_EQ(taken, 0);
  EXPECT_EQ(body, "Wikipedia");
}

}  // namespace
