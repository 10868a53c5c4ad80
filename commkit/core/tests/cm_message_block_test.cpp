/*
 * Checks message blocks, which read and write through positions over a piece of memory and can be
 * linked into a chain that acts as one run of bytes. A block either wraps memory of the caller or
 * refers to a counted data block that several message blocks can share. Ownership runs through the
 * tests: chains of DUPLICATED blocks made with new are freed by DestroyChained, while blocks on
 * the stack and caller memory must be left alone. A call that cuts or reduces a chain changes who
 * has to destroy which part. The common text is "abcde" followed by "0123456789", 15 bytes in two
 * blocks.
 */
#include "commkit/core/cm_message_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hostlibs/dvologger/testing/capture.h"

namespace {

using dvologger::testing::Capture;

// A library-owned (DUPLICATED) block holding `text`.
CCmMessageBlock* Owned(const std::string& text) {
  // The capacity equals the text length, so the block is full after the write. Empty text gives an
  // empty block, which some chains use as a gap.
  auto* mb = new CCmMessageBlock(static_cast<uint32_t>(text.size()), nullptr, CCmMessageBlock::DUPLICATED);
  EXPECT_EQ(mb->Write(text.data(), static_cast<uint32_t>(text.size())), CM_OK);
  return mb;
}

// A chain of library-owned blocks; destroyed at the end of the test.
struct Chain {
  // The first part becomes the head and later ones go to the end of the chain, so the order of the
  // list is the reading order.
  explicit Chain(std::vector<std::string> parts) {
    for (const auto& p : parts) {
      CCmMessageBlock* mb = Owned(p);
      if (head) {
        head->Append(mb);
      } else {
        head = mb;
      }
    }
  }
  ~Chain() {
    // Frees the blocks still linked to the head. A test that cuts off a tail must destroy that
    // tail itself.
    if (head) head->DestroyChained();
  }
  CCmMessageBlock* head = nullptr;
};

TEST(MessageBlockTest, CallerMemoryIsWrappedAndDuplicatedAsACopy) {
  char bytes[10];
  std::memcpy(bytes, "0123456789", 10);
  // The last argument says that ten bytes are already there to read, which is why the length is 10
  // and no space is left. DONT_DELETE is set although the flags passed are 0.
  CCmMessageBlock mb(10, bytes, 0, 10);
  EXPECT_EQ(mb.GetTopLevelLength(), 10u);
  EXPECT_EQ(mb.GetTopLevelSpace(), 0u);
  EXPECT_TRUE(mb.GetFlag() & CCmMessageBlock::DONT_DELETE);
  EXPECT_EQ(mb.GetDataBlock(), nullptr);
  EXPECT_EQ(mb.GetTopLevelReadPtr(), bytes);

  // Caller memory cannot be shared by counting references, so the duplicate takes its own copy.
  // Changing bytes[0] later must not show in it.
  CCmMessageBlock* dup = mb.DuplicateTopLevel();
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(dup->GetFlag(), static_cast<uint32_t>(CCmMessageBlock::DUPLICATED));
  EXPECT_NE(dup->GetTopLevelReadPtr(), bytes);  // its own copy
  EXPECT_EQ(dup->FlattenChained(), "0123456789");
  bytes[0] = 'X';
  EXPECT_EQ(dup->FlattenChained(), "0123456789");
  dup->DestroyChained();
  EXPECT_EQ(std::string(bytes, 10), "X123456789");  // caller memory untouched
}

TEST(MessageBlockTest, ConstructorFlags) {
  char bytes[4] = {'a', 'b', 'c', 'd'};
  // MALLOC_AND_COPY asks for a data block; the bytes are not copied.
  CCmMessageBlock copy(4, bytes, CCmMessageBlock::MALLOC_AND_COPY | CCmMessageBlock::DONT_DELETE | 0x100 | 0x8000);
  EXPECT_NE(copy.GetDataBlock(), nullptr);
  // None of the four flags passed in is kept, including the DONT_DELETE that a block over caller
  // memory would carry.
  EXPECT_EQ(copy.GetFlag(), 0u);
  EXPECT_EQ(copy.GetTopLevelLength(), 0u);
  EXPECT_EQ(copy.GetTopLevelSpace(), 4u);

  CCmMessageBlock empty(0u);
  EXPECT_EQ(empty.GetTopLevelReadPtr(), nullptr);
  EXPECT_EQ(empty.GetTopLevelLength(), 0u);
  EXPECT_EQ(empty.GetTopLevelSpace(), 0u);

  CCmDataBlock* db = nullptr;
  ASSERT_EQ(CCmDataBlock::CreateInstance(db, 8, "abcdefgh"), CM_OK);
  // The creator holds the first reference and the message block adds a second one, which it gives
  // back at the end of the scope. The creator's own reference must then be released by hand.
  EXPECT_EQ(db->GetReference(), 1u);
  {
    CCmMessageBlock over(db, CCmMessageBlock::DONT_DELETE | CCmMessageBlock::DUPLICATED);
    EXPECT_EQ(db->GetReference(), 2u);
    EXPECT_EQ(over.GetFlag(), static_cast<uint32_t>(CCmMessageBlock::DUPLICATED));
    EXPECT_EQ(over.GetTopLevelSpace(), 8u);
    // A block laid over existing data starts with its write position at the beginning. The eight
    // bytes can be read only after that position has been moved over them.
    EXPECT_EQ(over.AdvanceTopLevelWritePtr(8), CM_OK);
    EXPECT_EQ(over.FlattenChained(), "abcdefgh");
    over.LockReading();
    over.LockWriting();
    // The two lock calls show up as two bits in the flags, 0x100 and 0x200 together.
    EXPECT_EQ(over.GetFlag() & 0x300u, 0x300u);
  }
  EXPECT_EQ(db->GetReference(), 1u);
  db->ReleaseReference();
}

TEST(MessageBlockTest, DataBlockRejectsSizeZero) {
  Capture capture;
  CCmDataBlock* db = nullptr;
  // A size of 0 is refused with a logged assertion and an error code. The process goes on and the
  // pointer stays null.
  EXPECT_EQ(CCmDataBlock::CreateInstance(db, 0), CM_ERROR_INVALID_ARG);
  EXPECT_EQ(db, nullptr);
  EXPECT_TRUE(capture.contains("Assert failed: aSize > 0"));
}

TEST(MessageBlockTest, TopLevelAdvanceBeyondTheBlock) {
  Capture capture;
  CCmMessageBlock mb(4);
  EXPECT_EQ(mb.AdvanceTopLevelWritePtr(5), CM_ERROR_NOT_AVAILABLE);
  EXPECT_TRUE(capture.contains("Assert failed: m_pWritePtr + aStep <= m_pEndPtr"));
  // The refused step of 5 moved nothing, so 3 of the 4 bytes can still be taken. In the same way
  // reading may go up to the 3 written bytes but not to 4.
  EXPECT_EQ(mb.AdvanceTopLevelWritePtr(3), CM_OK);
  EXPECT_EQ(mb.AdvanceTopLevelReadPtr(4), CM_ERROR_NOT_AVAILABLE);
  EXPECT_TRUE(capture.contains("Assert failed: m_pWritePtr >= m_pReadPtr + aStep"));
  EXPECT_EQ(mb.AdvanceTopLevelReadPtr(3), CM_OK);
}

// want_left is the length still readable after the call. null_dst passes no buffer, which skips
// the bytes instead of copying them.
struct ReadCase {
  const char* name;
  uint32_t len;
  int advance;
  bool null_dst;
  CmResult want_rv;
  uint32_t want_read;
  std::string want_bytes;
  uint32_t want_left;
};

// GoogleTest finds this by its name and parameter type and prints the case name on failure instead
// of the raw bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class MessageBlockRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(MessageBlockRead, AcrossTwoBlocksOf5And10) {
  const ReadCase& c = GetParam();
  Chain chain({"abcde", "0123456789"});
  std::string out(32, '\0');
  // Starts at a value no case expects, so the zero-length case proves that the count is written
  // even when nothing is read.
  uint32_t read = 999;
  EXPECT_EQ(chain.head->Read(c.null_dst ? nullptr : out.data(), c.len, &read, c.advance), c.want_rv);
  EXPECT_EQ(read, c.want_read);
  if (!c.null_dst) {
    EXPECT_EQ(out.substr(0, read), c.want_bytes);
  }
  EXPECT_EQ(chain.head->GetChainedLength(), c.want_left);
}

// Reading 8 takes 5 bytes from the first block and 3 from the second, leaving 7 of 15. Asking for
// 20 gives the 15 there are and CM_ERROR_PARTIAL_DATA. With advance 0 the bytes are copied but all
// 15 stay. The case names become part of the test names, so they must be unique and free of
// blanks.
INSTANTIATE_TEST_SUITE_P(
    Cases, MessageBlockRead,
    ::testing::Values(ReadCase{"eight", 8, 1, false, CM_OK, 8, "abcde012", 7},
                      ReadCase{"twenty", 20, 1, false, CM_ERROR_PARTIAL_DATA, 15, "abcde0123456789", 0},
                      ReadCase{"peekish", 8, 0, false, CM_OK, 8, "abcde012", 15},
                      ReadCase{"one", 1, 1, false, CM_OK, 1, "a", 14},
                      ReadCase{"four", 4, 1, false, CM_OK, 4, "abcd", 11},
                      ReadCase{"skip", 12, 1, true, CM_OK, 12, "", 3},
                      ReadCase{"zero", 0, 1, false, CM_OK, 0, "", 15}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MessageBlockTest, WriteAcrossBlocksAndShortWrite) {
  // Both blocks live on the stack and are not DUPLICATED, so this chain must not be destroyed as a
  // chain.
  CCmMessageBlock a(3), b(4);
  a.Append(&b);
  uint32_t written = 0;
  // Three bytes fill the first block and two go into the second, which leaves room for 2. Of the
  // next three bytes only "xy" fits, and the count reports that 2.
  EXPECT_EQ(a.Write("hello", 5, &written), CM_OK);
  EXPECT_EQ(written, 5u);
  EXPECT_EQ(a.FlattenChained(), "hello");
  EXPECT_EQ(a.Write("xyz", 3, &written), CM_ERROR_PARTIAL_DATA);
  EXPECT_EQ(written, 2u);
  EXPECT_EQ(a.FlattenChained(), "helloxy");
  EXPECT_EQ(a.GetChainedSpace(), 0u);
  // A null source moves the write positions only.
  a.RewindChained();
  EXPECT_EQ(a.Write(nullptr, 6, &written), CM_OK);
  EXPECT_EQ(a.GetChainedLength(), 6u);
}

TEST(MessageBlockTest, ChainedAdvances) {
  {
    Chain chain({"abcde", "0123456789"});
    uint32_t n = 0;
    EXPECT_EQ(chain.head->AdvanceChainedReadPtr(3, &n), CM_OK);
    EXPECT_EQ(n, 3u);
    // Crosses the block boundary: "de" is left in the first block, and "01" comes from the second.
    // Eight bytes remain, so the step of 20 below moves 8 and reports partial data.
    EXPECT_EQ(chain.head->AdvanceChainedReadPtr(4, &n), CM_OK);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(chain.head->FlattenChained(), "23456789");
    EXPECT_EQ(chain.head->AdvanceChainedReadPtr(20, &n), CM_ERROR_PARTIAL_DATA);
    EXPECT_EQ(n, 8u);
  }
  {
    CCmMessageBlock a(4), b(4);
    a.Append(&b);
    uint32_t n = 0;
    // A step of 6 fills the first block with 4 and puts 2 into the second. Only 2 places remain
    // for the following step of 5.
    EXPECT_EQ(a.AdvanceChainedWritePtr(6, &n), CM_OK);
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(a.AdvanceChainedWritePtr(5, &n), CM_ERROR_PARTIAL_DATA);
    EXPECT_EQ(n, 2u);
  }
  {
    Capture capture;
    CCmMessageBlock a(8);
    a.Write("abcd", 4);
    // Moves the read position off the start of the block. After that the chained write advance is
    // refused with a count of 0, although four bytes are still free.
    a.AdvanceTopLevelReadPtr(1);
    uint32_t n = 99;
    EXPECT_EQ(a.AdvanceChainedWritePtr(2, &n), CM_ERROR_PARTIAL_DATA);
    EXPECT_EQ(n, 0u);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 2);
    EXPECT_EQ(records[0].text.rfind("@QIRN: CCmMessageBlock::AdvanceChainedWritePtr, can't advance. m_pBeginPtr=", 0),
              0u);
    EXPECT_NE(records[0].text.find(" m_pReadPtr="), std::string::npos);
    EXPECT_NE(records[0].text.find(" this="), std::string::npos);
  }
}

struct PeekCase {
  uint32_t len, offset;
  CmResult want_rv;
  std::string want;
};

TEST(MessageBlockTest, PeekAndUpdate) {
  const PeekCase cases[] = {
      {4, 5, CM_OK, "0123"},  // an offset at a block's end continues in the next block
      {4, 3, CM_OK, "de01"},
      {15, 0, CM_OK, "abcde0123456789"},
      {12, 5, CM_ERROR_FAILURE, ""},
      {0, 99, CM_OK, ""},
  };
  for (const auto& c : cases) {
    Capture capture;
    Chain chain({"abcde", "0123456789"});
    std::string out(c.len, '\0');
    unsigned char* dst = reinterpret_cast<unsigned char*>(out.data());
    unsigned char dummy = 0;
    // The zero-length case gets a real address too, so its result depends on the length and not on
    // a null buffer.
    EXPECT_EQ(chain.head->Peek(c.len ? dst : &dummy, c.len, c.offset), c.want_rv) << c.len << "@" << c.offset;
    if (c.want_rv == CM_OK) {
      EXPECT_EQ(out, c.want);
    } else {
      EXPECT_TRUE(capture.contains("Assert failed: nPeekLen + nOffset <= this->GetChainedLength()"));
    }
    EXPECT_EQ(chain.head->GetChainedLength(), 15u);  // nothing moved
  }
  Capture capture;
  Chain chain({"abcde", "0123456789"});
  EXPECT_EQ(chain.head->Peek(nullptr, 1, 0), CM_ERROR_FAILURE);
  EXPECT_TRUE(capture.contains("Assert failed: pPeekBuffer"));
  EXPECT_EQ(chain.head->Update(nullptr, 1, 0), CM_ERROR_FAILURE);
  EXPECT_TRUE(capture.contains("Assert failed: pSrc"));
  const unsigned char src[] = {'X', 'Y', 'Z'};
  // Overwrites in place across the boundary: offset 4 is the "e", and the next two bytes are "01"
  // in the second block. At offset 13 the end would be 16, beyond 15, so the call below is
  // refused.
  EXPECT_EQ(chain.head->Update(src, 3, 4), CM_OK);
  EXPECT_EQ(chain.head->FlattenChained(), "abcdXYZ23456789");
  EXPECT_EQ(chain.head->Update(src, 3, 13), CM_ERROR_FAILURE);
  EXPECT_TRUE(capture.contains("Assert failed: nSrcLen + nOffset <= this->GetChainedLength()"));
}

TEST(MessageBlockTest, DisjointAtABlockBoundary) {
  Chain chain({"abcde", "0123456789"});
  CCmMessageBlock* second = chain.head->GetNext();
  CCmMessageBlock* tail = chain.head->Disjoint(5);
  // The cut falls exactly between two blocks, so the existing second block becomes the tail and no
  // new one is made.
  EXPECT_EQ(tail, second);
  EXPECT_EQ(chain.head->GetNext(), nullptr);
  EXPECT_EQ(chain.head->FlattenChained(), "abcde");
  // The head no longer leads to the tail, so the chain's destructor would not free it.
  tail->DestroyChained();
}

TEST(MessageBlockTest, DisjointInsideABlockSharesTheData) {
  Chain chain({"abcde", "0123456789"});
  CCmMessageBlock* second = chain.head->GetNext();
  // Position 7 lies 2 bytes into the second block. That block keeps "01", and a new block over the
  // same data block begins at "2".
  CCmMessageBlock* tail = chain.head->Disjoint(7);
  ASSERT_NE(tail, nullptr);
  EXPECT_NE(tail, second);
  EXPECT_EQ(tail->GetNext(), nullptr);
  EXPECT_EQ(tail->FlattenChained(), "23456789");
  EXPECT_EQ(tail->GetDataBlock(), second->GetDataBlock());  // no copy
  EXPECT_EQ(second->GetTopLevelLength(), 2u);
  EXPECT_EQ(chain.head->FlattenChained(), "abcde01");
  EXPECT_TRUE(tail->GetFlag() & CCmMessageBlock::DUPLICATED);
  tail->DestroyChained();
}

TEST(MessageBlockTest, DisjointAtTheEndHasNoTail) {
  Chain chain({"abcde", "0123456789"});
  // 15 is the exact end and 40 lies beyond it. Both give null and leave the chain whole, so a null
  // result means there is nothing to destroy.
  EXPECT_EQ(chain.head->Disjoint(15), nullptr);
  EXPECT_EQ(chain.head->Disjoint(40), nullptr);
  EXPECT_EQ(chain.head->GetChainedLength(), 15u);
}

TEST(MessageBlockTest, DisjointReplacesCallerBlocksInTheTailAndWarns) {
  Capture capture;
  CCmMessageBlock* first = Owned("abcde");
  char callerBytes[] = {'1', '2', '3'};
  CCmMessageBlock caller(3, callerBytes, 0, 3);  // caller-made, not DUPLICATED
  first->Append(&caller);
  // The tail has to be something DestroyChained can free, and a stack block is not. So a
  // DUPLICATED copy takes its place, and the caller's block is unlinked and keeps its bytes.
  CCmMessageBlock* tail = first->Disjoint(5);
  ASSERT_NE(tail, nullptr);
  EXPECT_NE(tail, &caller);
  EXPECT_EQ(tail->FlattenChained(), "123");
  EXPECT_TRUE(tail->GetFlag() & CCmMessageBlock::DUPLICATED);
  EXPECT_EQ(caller.GetNext(), nullptr);

  const auto records = capture.records();
  // Exactly one warning is expected for the replaced block, and its text ends with an address that
  // varies, so only the beginning is compared.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, 3);
  const std::string expected =
      "@QIRN: CCmMessageBlock::Disjoint, there are not DUPLICATED blocks behind the disjointed block. this=";
  EXPECT_EQ(records[0].text.rfind(expected, 0), 0u) << records[0].text;
  EXPECT_GT(records[0].text.size(), expected.size());
  tail->DestroyChained();
  first->DestroyChained();
  EXPECT_EQ(std::string(callerBytes, 3), "123");
}

TEST(MessageBlockTest, DuplicateChainedAndCombine) {
  Chain chain({"abc", "", "defg"});
  CCmMessageBlock* dup = chain.head->DuplicateChained();
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(dup->FlattenChained(), "abcdefg");
  // Duplicating a chain makes new message blocks over the same data blocks. It copies no bytes,
  // and the empty block in the middle does no harm.
  EXPECT_EQ(dup->GetDataBlock(), chain.head->GetDataBlock());
  dup->DestroyChained();

  // Joining several blocks needs a new buffer of exactly 3 + 0 + 4 = 7 bytes, so it has no space
  // left. The old chain stays as it was, and both must be destroyed.
  CCmMessageBlock* one = chain.head->CombineSingleBuffer();
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->GetNext(), nullptr);
  EXPECT_EQ(one->GetTopLevelLength(), 7u);
  EXPECT_EQ(one->GetTopLevelSpace(), 0u);
  EXPECT_EQ(one->FlattenChained(), "abcdefg");
  EXPECT_EQ(one->GetFlag(), static_cast<uint32_t>(CCmMessageBlock::DUPLICATED));
  one->DestroyChained();
  EXPECT_EQ(chain.head->FlattenChained(), "abcdefg");  // unchanged

  Chain single({"xyz"});
  CCmMessageBlock* same = single.head->CombineSingleBuffer();
  EXPECT_EQ(same->GetDataBlock(), single.head->GetDataBlock());  // a duplicate, no copy
  same->DestroyChained();
}

TEST(MessageBlockTest, RewindAndReclaim) {
  Chain chain({"ab", "cd", "ef"});
  // Skips "ab" and "c", so the blocks stand at different read positions before the rewind brings
  // them all back to empty with full space.
  chain.head->Read(nullptr, 3);
  chain.head->RewindChained();
  for (CCmMessageBlock* mb = chain.head; mb; mb = mb->GetNext()) {
    EXPECT_EQ(mb->GetTopLevelLength(), 0u);
    EXPECT_EQ(mb->GetTopLevelSpace(), 2u);
  }

  CCmMessageBlock* head = Owned("ab");
  head->Append(Owned("cd"));
  CCmMessageBlock* third = Owned("ef");
  head->Append(third);
  head->Read(nullptr, 4);
  chain.head->Write("abcdef", 6);
  // The returned block is the new head. The old head pointer is dead after this call because its
  // block has been freed.
  CCmMessageBlock* rest = head->ReclaimGarbage();  // frees the first two
  EXPECT_EQ(rest, third);
  EXPECT_EQ(rest->FlattenChained(), "ef");
  rest->Read(nullptr, 2);
  // With everything read the last block is freed as well, so null comes back and nothing is left
  // to destroy.
  EXPECT_EQ(rest->ReclaimGarbage(), nullptr);

  // Fully read blocks of the caller's are skipped, not freed.
  CCmMessageBlock caller(2);
  caller.Write("zz", 2);
  caller.Read(nullptr, 2);
  caller.Append(Owned("q"));
  CCmMessageBlock* left = caller.ReclaimGarbage();
  EXPECT_EQ(left->FlattenChained(), "q");
  left->DestroyChained();
}

TEST(MessageBlockTest, FillIovGathersNonEmptyBlocks) {
  Chain chain({"abc", "", "defg", "h"});
  iovec iov[8];
  // The empty block gets no entry, so four blocks give three entries and "defg" is at index 1. A
  // limit of 2 simply stops the filling there.
  EXPECT_EQ(chain.head->FillIov(iov, 8), 3u);
  EXPECT_EQ(iov[0].iov_len, 3u);
  EXPECT_EQ(std::string(static_cast<char*>(iov[1].iov_base), iov[1].iov_len), "defg");
  EXPECT_EQ(iov[2].iov_len, 1u);
  EXPECT_EQ(chain.head->FillIov(iov, 2), 2u);
}

// Wiping touches only the library's copies.
std::vector<std::string> g_freed;
// Copies the bytes while the hook runs, because the memory is freed after it.
void RecordFreed(const char* bytes, uint32_t length) { g_freed.emplace_back(bytes, length); }

TEST(MessageBlockTest, DataBlocksAreWipedBeforeFreeCallerMemoryNever) {
  g_freed.clear();
  CCmDataBlock::SetFreeHookForTesting(&RecordFreed);
  char callerBytes[] = "secret!";
  {
    CCmMessageBlock caller(7, callerBytes, 0, 7);
    CCmMessageBlock* copy = caller.DuplicateTopLevel();
    // Shares the data block of copy instead of copying again. Destroying copy only drops one
    // reference, and the wipe comes with the last one.
    CCmMessageBlock* shared = copy->DuplicateTopLevel();
    copy->DestroyChained();
    EXPECT_TRUE(g_freed.empty());  // still referenced by `shared`
    shared->DestroyChained();
  }
  // Removes the hook before the checks so that data blocks freed later are not recorded here.
  CCmDataBlock::SetFreeHookForTesting(nullptr);
  ASSERT_EQ(g_freed.size(), 1u);
  // One record of seven zero bytes shows that the content is wiped before the hook sees it. The
  // caller's array was not part of this and keeps its text.
  EXPECT_EQ(g_freed[0], std::string(7, '\0'));
  EXPECT_STREQ(callerBytes, "secret!");
}

TEST(DataBlockNoMallocTest, CursorsStopAtTheEnd) {
  Capture capture;
  char memory[6] = {};
  CCmDataBlockNoMalloc block(memory, 6);
  uint32_t n = 0;
  EXPECT_EQ(block.Write("abcd", 4, &n), CM_OK);
  EXPECT_EQ(n, 4u);
  // Four of the six bytes are used, so only "ef" fits and the count is 2.
  EXPECT_EQ(block.Write("efgh", 4, &n), CM_ERROR_PARTIAL_DATA);
  EXPECT_EQ(n, 2u);
  char out[8] = {};
  EXPECT_EQ(block.Read(out, 3, &n), CM_OK);
  EXPECT_EQ(std::string(out, 3), "abc");
  EXPECT_EQ(block.Read(out, 5, &n), CM_ERROR_PARTIAL_DATA);  // bounded by the end, not the write cursor
  // Three bytes were read before, so 6 - 3 = 3 are left although 5 were asked for.
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(block.Read(nullptr, 1, &n), CM_ERROR_INVALID_ARG);
  EXPECT_TRUE(capture.contains("Assert failed: aDst"));
  EXPECT_EQ(block.Write(nullptr, 1, &n), CM_ERROR_INVALID_ARG);
  EXPECT_TRUE(capture.contains("Assert failed: aSrc"));
  CCmDataBlockNoMalloc none(nullptr, 0);
  // A block without memory reports CM_ERROR_NOT_INITIALIZED even though the destination is valid,
  // while a null buffer on a block with memory gives CM_ERROR_INVALID_ARG.
  EXPECT_EQ(none.Read(out, 1, &n), CM_ERROR_NOT_INITIALIZED);
  EXPECT_TRUE(capture.contains("Assert failed: m_pCurrentRead"));
}

}  // namespace
