// The byte stream keeps its first failure and moves raw bytes.
#include "commkit/core/cm_byte_stream.h"

#include <gtest/gtest.h>

#include <cstring>

#include "hostlibs/dvologger/testing/capture.h"

namespace {

using dvologger::testing::Capture;

TEST(ByteStreamTest, WritesAndReadsRawBytesInOrder) {
  // Eight bytes of room hold both writes, 3 + 4 = 7.
  CCmMessageBlock mb(8);
  CCmByteStreamNetwork os(mb);
  const unsigned char a[3] = {1, 2, 3};
  const uint32_t word = 0x11223344;
  os.Write(a, 3).Write(&word, 4);
  ASSERT_TRUE(os.IsGood());
  EXPECT_EQ(mb.GetChainedLength(), 7u);

  CCmByteStreamNetwork is(mb);
  unsigned char b[3] = {};
  uint32_t back = 0;
  is.Read(b, 3).Read(&back, 4);
  ASSERT_TRUE(is.IsGood());
  EXPECT_EQ(0, std::memcmp(a, b, 3));
  EXPECT_EQ(back, word);  // no byte-order change
  // Reading consumes the block: the 7 bytes counted above are gone.
  EXPECT_EQ(mb.GetChainedLength(), 0u);
}

TEST(ByteStreamTest, TheFirstFailureIsKeptAndTraced) {
  // Must exist before the streams fail, so that it sees their trace lines.
  Capture capture;
  // Room for 2 bytes against a write of 4 forces the partial result.
  CCmMessageBlock mb(2);
  CCmByteStreamNetwork os(mb);
  const unsigned char a[4] = {1, 2, 3, 4};
  os.Write(a, 4);
  EXPECT_FALSE(os.IsGood());
  EXPECT_EQ(os.GetResultWrite(), CM_ERROR_PARTIAL_DATA);
  EXPECT_TRUE(capture.contains("CCmByteStreamT::Write, can't write. m_ResultWrite=10013 this="));

  CCmMessageBlock in(8);
  in.Write(a, 4);
  CCmByteStreamNetwork is(in);
  unsigned char b[8] = {};
  // Asks for 8 bytes when only 4 are readable.
  is.Read(b, 8);
  EXPECT_EQ(is.GetResultRead(), CM_ERROR_PARTIAL_DATA);
  EXPECT_TRUE(capture.contains("CCmByteStreamT::Read, can't read. m_ResultRead=10013 this="));
  // Nothing more is read once the stream has failed.
  in.Write(a, 4);
  unsigned char c = 0;
  is.Read(&c, 1);
  EXPECT_EQ(c, 0);
  // Only the 4 newly written bytes remain: the failed read had consumed the first 4, and the later
  // one took nothing.
  EXPECT_EQ(in.GetChainedLength(), 4u);
}

}  // namespace
