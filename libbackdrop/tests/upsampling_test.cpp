/*
 * Checks the up-sampler against a scalar model that computes each output sample directly from the
 * 16.16 position formulas. The model and the library start from the same random destination bytes,
 * so a missed sample shows up as well as a wrong one, and guard zones catch writes outside the
 * buffer. The parameterised tests repeat this for each processor class by feeding the object a
 * chosen flag word, through a fake detector or by hand. The remaining tests pin worked numbers,
 * degenerate sizes, refused arguments and what state carries over between calls.
 */
#include "libbackdrop/upsampling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "libbackdrop/tests/resample_test_util.h"

namespace trv::upsampling_test {
namespace {

using testing::Describe;
using testing::FrameBytes;
using testing::GuardedBuffer;
using testing::PlaneOf;
using testing::RandomFrame;
using testing::Size;

// ---------------------------------------------------------------------------
// Reference model, sample by sample.

struct Step {
  // Position of output 0 and the distance between outputs, both in 16.16 source columns.
  int64_t x0, dx;
};

// Horizontal step in 16.16.
Step RefHorizontal(int sw, int dw) {
  if (sw == 1) return {0, 0};  // one column, repeated
  if (dw <= sw) {
    // The usual step would be 32768 * 65536 = 2^31, one more than a signed 32-bit value holds.
    // This single case samples column 0 instead.
    if (dw == 1 && sw == 32768) return {0, 65536};
    // Not widening: outputs sit at the centres of the source spans they cover. From 4 to 2 columns
    // dx is 131072 and x0 is 32768, so output 0 lies halfway between columns 0 and 1. At equal
    // widths dx is 65536 and x0 is 0, which is a copy.
    const int64_t dx = int64_t{sw} * 65536 / dw;
    return {(dx >> 1) - 32768, dx};
  }
  // Widening: the last output lands at or just below (sw - 1) * 65536 - 1, so its right neighbour
  // still exists. From 2 to 4 columns dx is 65535 / 3 = 21845 and the last position is 65535,
  // column 0 with fraction 127.
  return {0, (int64_t{sw} * 65536 - 65537) / (dw - 1)};
}

// H(r)[k]: the horizontally interpolated source row, 7-bit fractions.
std::vector<int> RefRow(const uint8_t* s, int sw, int dw) {
  const Step st = RefHorizontal(sw, dw);
  std::vector<int> h(static_cast<size_t>(dw));
  for (int k = 0; k < dw; ++k) {
    const int64_t x = st.x0 + k * st.dx;
    const int64_t xi = x >> 16;
    const int f = static_cast<int>((x >> 9) & 127);
    const int a = s[xi];
    // The last column has no right neighbour and stands in for it.
    const int b = xi == sw - 1 ? a : s[xi + 1];
    // The weights add up to 128 and 64 rounds to nearest, so the result stays within 0 to 255.
    h[static_cast<size_t>(k)] = ((128 - f) * a + f * b + 64) >> 7;
  }
  return h;
}

// Finds the two source rows and the 8-bit fraction for each output row, interpolates both rows
// horizontally, then blends them. Bytes between dw and dpitch are left alone, which lets callers
// compare the padding too.
void RefPlane(const uint8_t* s, int pitch, int sw, int sh, uint8_t* d, int dpitch, int dw, int dh) {
  for (int j = 0; j < dh; ++j) {
    int yi = 0, yn = 0, f = 0;
    if (sh == 1) {
      // every row from the one source row
    } else if (dh == sh) {
      // Equal heights map row to row; f stays 0, so the blend returns the row unchanged.
      yi = yn = j;
    } else if (dh > sh) {
      // The last position is at most (sh - 1) * 65536 - 1, so yi + 1 is a valid row without
      // clamping.
      const int64_t dy = (int64_t{sh} * 65536 - 65537) / (dh - 1);
      const int64_t y = j * dy;
      yi = static_cast<int>(y >> 16);
      yn = yi + 1;
      f = static_cast<int>((y >> 8) & 255);
    } else {
      // Rows are centred as the columns are: from 4 to 2 rows dy is 131072 and y starts at 32768,
      // an even blend of rows 0 and 1 with f = 128.
      const int64_t dy = int64_t{sh} * 65536 / dh;
      const int64_t y = (dy >> 1) - 32768 + j * dy;
      yi = static_cast<int>(y >> 16);
      yn = std::min(yi + 1, sh - 1);
      f = static_cast<int>((y >> 8) & 255);
    }
    const std::vector<int> upper = RefRow(s + yi * pitch, sw, dw);
    const std::vector<int> lower = RefRow(s + yn * pitch, sw, dw);
    for (int k = 0; k < dw; ++k) {
      d[j * dpitch + k] = static_cast<uint8_t>((upper[k] * (256 - f) + lower[k] * f + 128) >> 8);
    }
  }
}

// Takes dst by value and returns it, so bytes that belong to no plane keep the caller's fill. In a
// 33 x 18 frame a chroma plane covers 16 * 9 = 144 bytes but the next one starts 148 bytes on,
// leaving 4 such bytes.
std::vector<uint8_t> RefUpsample(const std::vector<uint8_t>& src, int sw, int sh, std::vector<uint8_t> dst, int dw,
                                 int dh) {
  for (int p = 0; p < 3; ++p) {
    const testing::Plane sp = PlaneOf(sw, sh, p);
    const testing::Plane dp = PlaneOf(dw, dh, p);
    // A destination one sample wide or high has empty chroma planes, because w / 2 and h / 2 round
    // down to 0.
    if (dp.width == 0 || dp.height == 0) continue;
    RefPlane(src.data() + sp.offset, sp.pitch, sp.width, sp.height, dst.data() + dp.offset, dp.pitch, dp.width,
             dp.height);
  }
  return dst;
}

// ---------------------------------------------------------------------------
// Processor classes: the detector that the first frame calls.

uint32_t g_detected = 0;
// The detector is a plain function, so the word it returns and the number of its runs are kept in
// globals.
int g_detections = 0;
uint32_t PinnedDetector() {
  ++g_detections;
  return g_detected;
}

// One test parameter: the flag word, and the name that appears in test names and failure messages.
struct FlagClass {
  const char* name;
  uint32_t flags;
};
// Runs from no features at all up to AVX2; each word after Sse2 adds flags to the one before.
const FlagClass kClasses[] = {
    {"Plain", 0},
    {"Sse2", testing::kClassSse2},
    {"Ssse3", testing::kClassSsse3},
    {"Sse41", testing::kClassSse41},
    {"Avx2", testing::kClassAvx2},
};

// Test names carry the case name; print it instead of the bytes.
void PrintTo(const FlagClass& c, std::ostream* os) { *os << c.name; }

// The flags live in a shared global that is read when the detector runs, not here. Calling Pinned
// again before the first object has processed a frame would change the class of that object too.
CUpsampling Pinned(uint32_t flags) {
  g_detected = flags;
  return CUpsampling(&PinnedDetector);
}

std::vector<Size> SizesToCheck() {
  // Fixed sizes cover copies, one-directional scaling, odd dimensions, shrinking, and widths just
  // past a vector block such as 33 and 65. Going from 2 x 2 to 1 x 1 leaves no chroma at all.
  std::vector<Size> sizes = {
      {640, 360, 1280, 720}, {320, 180, 1280, 720}, {1280, 360, 1280, 720}, {640, 360, 1280, 360},
      {640, 360, 640, 360},  {360, 240, 720, 480},  {639, 359, 1280, 720},  {2, 2, 4, 4},
      {2, 2, 2, 2},          {2, 2, 1, 1},          {4, 4, 3, 100},         {100, 4, 1, 9},
      {5, 3, 37, 2},         {33, 17, 33, 18},      {48, 2, 96, 5},         {200, 100, 100, 50},
      {30, 30, 10, 10},      {31, 7, 1, 1},         {64, 64, 65, 65},       {66, 34, 130, 66},
  };
  // The fixed seed repeats the same sizes on each run. Sources start at 2 x 2, since narrower
  // frames are refused.
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<int> w(2, 200), h(2, 80);
  for (int n = 0; n < 60; ++n) {
    Size s{w(rng), h(rng), 0, 0};
    // From slightly smaller to three times larger, but at least 1: a source width of 2 allows
    // destination widths 1 to 6.
    std::uniform_int_distribution<int> dw(std::max(1, s.sw - 5), s.sw * 3), dh(std::max(1, s.sh - 3), s.sh * 3);
    s.dw = dw(rng);
    s.dh = dh(rng);
    sizes.push_back(s);
  }
  return sizes;
}

class UpsamplingByClass : public ::testing::TestWithParam<FlagClass> {
 protected:
  // Running kernels the processor lacks would stop the test program with an illegal instruction,
  // so such classes are skipped.
  void SetUp() override {
    if (!testing::Runnable(GetParam().flags)) GTEST_SKIP() << "processor lacks the kernels of this class";
  }
};

TEST_P(UpsamplingByClass, MatchesTheReferenceAndStaysInsideTheFrame) {
  // One object handles all sizes in turn, so anything wrongly kept from an earlier size would show
  // as a mismatch.
  CUpsampling up = Pinned(GetParam().flags);
  std::mt19937 rng(17);
  for (const Size& s : SizesToCheck()) {
    SCOPED_TRACE(Describe(s));
    const std::vector<uint8_t> src = RandomFrame(s.sw, s.sh, rng);
    GuardedBuffer dst(FrameBytes(s.dw, s.dh), rng);
    // The payload must be copied before the call: the model then starts from the same random
    // bytes, and bytes outside the planes have to match as well.
    const std::vector<uint8_t> expected = RefUpsample(src, s.sw, s.sh, dst.payload(), s.dw, s.dh);
    ASSERT_TRUE(up.UpsampleI420(src.data(), s.sw, s.sh, dst.data(), s.dw, s.dh));
    // Confirms that the frame call took its flags from the detector, and so that the intended
    // class was tested.
    ASSERT_EQ(up.cpu_flags(), GetParam().flags);
    ASSERT_TRUE(dst.GuardsIntact());
    const std::vector<uint8_t> got = dst.payload();
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "byte " << i << " of " << got.size();
  }
}

// Single planes, including one-row and one-column sources and rows whose
// width is off the vector steps, each between guard bytes.
TEST_P(UpsamplingByClass, PlanesMatchTheReference) {
  CUpsampling up = Pinned(GetParam().flags);
  // No frame goes through this object, so the flag word is set by hand instead of being left to
  // the first frame's detection.
  up.SetCpuFlags(GetParam().flags);
  std::mt19937 rng(23);
  for (const Size& s : std::vector<Size>{{8, 1, 16, 4},
                                         {1, 8, 5, 16},
                                         {1, 1, 7, 3},
                                         {8, 1, 8, 4},
                                         {360, 180, 720, 360},
                                         {17, 9, 47, 31},
                                         {33, 5, 95, 6},
                                         {200, 3, 64, 7},
                                         {3, 40, 3, 41}}) {
    SCOPED_TRACE(Describe(s));
    // Different padding for source and destination makes a mix-up of pitch and width, or of the
    // two pitches, visible.
    const int spitch = s.sw + 3, dpitch = s.dw + 5;
    std::vector<uint8_t> src(static_cast<size_t>(spitch) * s.sh);
    for (auto& b : src) b = static_cast<uint8_t>(rng());
    GuardedBuffer dst(static_cast<size_t>(dpitch) * s.dh, rng);
    std::vector<uint8_t> expected = dst.payload();
    RefPlane(src.data(), spitch, s.sw, s.sh, expected.data(), dpitch, s.dw, s.dh);
    ASSERT_TRUE(up.UpscalePlane(src.data(), spitch, s.sw, s.sh, dst.data(), dpitch, s.dw, s.dh));
    ASSERT_TRUE(dst.GuardsIntact());
    ASSERT_EQ(dst.payload(), expected);  // row padding untouched as well
  }
}

INSTANTIATE_TEST_SUITE_P(Classes, UpsamplingByClass, ::testing::ValuesIn(kClasses),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Upsampling, StepsOfTheHdExample) {
  // 640 x 360 -> 1280 x 720: luma dx 32742, dy 32722; chroma dx 32716, dy 32676.
  EXPECT_EQ(RefHorizontal(640, 1280).dx, 32742);
  EXPECT_EQ(RefHorizontal(640, 1280).x0, 0);
  EXPECT_EQ((int64_t{360} * 65536 - 65537) / (720 - 1), 32722);
  EXPECT_EQ(RefHorizontal(320, 640).dx, 32716);
  EXPECT_EQ((int64_t{180} * 65536 - 65537) / (360 - 1), 32676);
  // The last output sits at 1279 * 32742 = 41877018, which is column 638 with fraction 127. Its
  // right neighbour, column 639, is the last one in the row.
  const int64_t x = 1279 * RefHorizontal(640, 1280).dx;
  EXPECT_EQ(x >> 16, 638);
  EXPECT_EQ((x >> 9) & 127, 127);
  EXPECT_EQ(RefHorizontal(1280, 1280).dx, 65536);
  EXPECT_EQ(RefHorizontal(1280, 1280).x0, 0);
}

TEST(Upsampling, TwoByTwoToFourByFour) {
  // dx = dy = 21845: columns at fractions 0, 42, 85, 127 of source column 0,
  // rows at fractions 0, 85, 170, 255 between H(0) and H(1).
  EXPECT_EQ(RefHorizontal(2, 4).dx, 21845);
  const uint8_t src[4] = {10, 200, 90, 30};
  // Same value as the model's weighted sum, written as a plus a rounded difference. Row 0 at
  // fraction 42 gives 10 + ((42 * 190 + 64) >> 7) = 72. At fraction 127 it gives 199, not the full
  // 200 of column 1.
  auto h = [&](int r, int f) { return src[2 * r] + ((f * (src[2 * r + 1] - src[2 * r]) + 64) >> 7); };
  const int fx[4] = {0, 42, 85, 127};
  const int fy[4] = {0, 85, 170, 255};
  for (const FlagClass& c : kClasses) {
    if (!testing::Runnable(c.flags)) continue;
    CUpsampling up;
    up.SetCpuFlags(c.flags);
    uint8_t dst[16] = {};
    ASSERT_TRUE(up.UpscalePlane(src, 2, 2, 2, dst, 4, 4, 4));
    for (int j = 0; j < 4; ++j) {
      for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(dst[j * 4 + k], (h(0, fx[k]) * (256 - fy[j]) + h(1, fx[k]) * fy[j] + 128) >> 8)
            << c.name << " at " << j << "," << k;
      }
    }
  }
}

TEST(Upsampling, PlanesThatAreNotTallerAreFilledToo) {
  std::mt19937 rng(29);
  CUpsampling up;
  // Same size: a copy.
  {
    const std::vector<uint8_t> src = RandomFrame(64, 36, rng);
    std::vector<uint8_t> dst(src.size(), 0);
    ASSERT_TRUE(up.UpsampleI420(src.data(), 64, 36, dst.data(), 64, 36));
    // The whole frame is compared, so this covers the chroma planes too.
    EXPECT_EQ(dst, src);
  }
  // Wider at the same height: every row is its own source row, interpolated.
  {
    const std::vector<uint8_t> src = RandomFrame(64, 36, rng);
    std::vector<uint8_t> dst(FrameBytes(128, 36), 0);
    ASSERT_TRUE(up.UpsampleI420(src.data(), 64, 36, dst.data(), 128, 36));
    for (int j = 0; j < 36; ++j) {
      // With equal heights there is no vertical blend, so luma must equal the horizontally
      // filtered row exactly.
      const std::vector<int> h = RefRow(src.data() + j * 64, 64, 128);
      for (int k = 0; k < 128; ++k) ASSERT_EQ(dst[static_cast<size_t>(j) * 128 + k], h[k]) << j << "," << k;
    }
  }
  // Same width, taller: columns copied, rows interpolated.
  {
    const std::vector<uint8_t> src = RandomFrame(64, 18, rng);
    std::vector<uint8_t> dst(FrameBytes(64, 36), 0);
    ASSERT_TRUE(up.UpsampleI420(src.data(), 64, 18, dst.data(), 64, 36));
    // Row 0 has position 0 and fraction 0, so it must be an unblended copy.
    EXPECT_TRUE(std::equal(src.begin(), src.begin() + 64, dst.begin()));  // row 0 sits on source row 0
  }
}

TEST(Upsampling, OneRowAndOneColumnSourcesAreRepeated) {
  CUpsampling up;
  const uint8_t row[8] = {0, 10, 20, 30, 40, 50, 60, 250};
  uint8_t out[16 * 4];
  ASSERT_TRUE(up.UpscalePlane(row, 8, 8, 1, out, 16, 16, 4));
  const std::vector<int> h = RefRow(row, 8, 16);
  for (int j = 0; j < 4; ++j) {
    for (int k = 0; k < 16; ++k) EXPECT_EQ(out[j * 16 + k], h[k]);
  }
  // One row at unchanged width needs no filtering in either direction: each output row is the
  // source row.
  uint8_t same[8 * 4];
  ASSERT_TRUE(up.UpscalePlane(row, 8, 8, 1, same, 8, 8, 4));
  for (int j = 0; j < 4; ++j) EXPECT_TRUE(std::equal(row, row + 8, same + j * 8));

  const uint8_t column[3] = {5, 100, 200};
  uint8_t wide[6 * 5];
  ASSERT_TRUE(up.UpscalePlane(column, 1, 1, 3, wide, 6, 6, 5));
  for (int j = 0; j < 5; ++j) {
    // With a single source column, all samples of an output row are equal; values differ only from
    // row to row.
    for (int k = 1; k < 6; ++k) EXPECT_EQ(wide[j * 6 + k], wide[j * 6]);
  }
  EXPECT_EQ(wide[0], 5);
  // From 3 to 5 rows dy is 131071 / 4 = 32767, so the last row is at 131068: row 1 with fraction
  // 255. The blend (100 * 1 + 200 * 255 + 128) >> 8 rounds to 200.
  EXPECT_EQ(wide[4 * 6], 200);
}

TEST(Upsampling, RefusesInvalidArgumentsWithoutWriting) {
  std::mt19937 rng(31);
  const std::vector<uint8_t> src = RandomFrame(64, 64, rng);
  CUpsampling up;
  struct Case {
    const uint8_t* src;
    int sw, sh, dw, dh;
    bool null_dst;
  };
  // Each case breaks a requirement: null pointers, zero or negative sizes, a source one column
  // wide, or a dimension of 32769, one above the 32768 the model still handles.
  for (const Case& c : {Case{nullptr, 64, 64, 128, 128, false}, Case{src.data(), 64, 64, 128, 128, true},
                        Case{src.data(), 0, 64, 128, 128, false}, Case{src.data(), 64, 0, 128, 128, false},
                        Case{src.data(), 1, 64, 2, 128, false}, Case{src.data(), 64, 64, 0, 128, false},
                        Case{src.data(), 64, 64, 128, -1, false}, Case{src.data(), 32769, 1, 40000, 2, false},
                        Case{src.data(), 2, 32769, 2, 40000, false}, Case{src.data(), 64, 64, 32769, 2, false}}) {
    GuardedBuffer dst(4096, rng);
    // The random payload is saved so that even a single write by a refused call is noticed.
    const std::vector<uint8_t> before = dst.payload();
    EXPECT_FALSE(up.UpsampleI420(c.src, c.sw, c.sh, c.null_dst ? nullptr : dst.data(), c.dw, c.dh))
        << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
    EXPECT_EQ(dst.payload(), before);
    EXPECT_TRUE(dst.GuardsIntact());
  }
  uint8_t plane[4] = {};
  EXPECT_FALSE(up.UpscalePlane(plane, 2, 32769, 1, plane, 2, 2, 2));
  EXPECT_FALSE(up.UpscalePlane(plane, 1, 2, 1, plane, 2, 2, 2));  // pitch below width
}

TEST(Upsampling, FirstCallFixesTheFlagWordEvenWhenInvalid) {
  // Other tests run the same detector, so the counter has to start from zero here.
  g_detections = 0;
  CUpsampling up = Pinned(testing::kClassSse2);
  up.SetCpuFlags(0x12345);
  EXPECT_EQ(up.cpu_flags(), 0x12345u);
  // Even a refused call runs the detector, and its result replaces the word set by hand above.
  EXPECT_FALSE(up.UpsampleI420(nullptr, 2, 2, nullptr, 4, 4));
  EXPECT_EQ(g_detections, 1);
  EXPECT_EQ(up.cpu_flags(), testing::kClassSse2);
  std::mt19937 rng(37);
  const std::vector<uint8_t> src = RandomFrame(20, 10, rng);
  std::vector<uint8_t> dst(FrameBytes(40, 20), 0);
  EXPECT_TRUE(up.UpsampleI420(src.data(), 20, 10, dst.data(), 40, 20));
  // The count is still 1: a later valid frame reuses the stored word.
  EXPECT_EQ(g_detections, 1);
  EXPECT_EQ(dst, RefUpsample(src, 20, 10, std::vector<uint8_t>(dst.size(), 0), 40, 20));
}

TEST(Upsampling, CallsDoNotAffectEachOther) {
  std::mt19937 rng(41);
  const std::vector<uint8_t> src = RandomFrame(90, 50, rng);
  CUpsampling up;
  std::vector<uint8_t> first(FrameBytes(250, 120), 1), second(FrameBytes(250, 120), 1), same(src.size());
  ASSERT_TRUE(up.UpsampleI420(src.data(), 90, 50, first.data(), 250, 120));
  // An equal-size frame between two identical scaled ones would expose step or table state leaking
  // from one call to the next.
  ASSERT_TRUE(up.UpsampleI420(src.data(), 90, 50, same.data(), 90, 50));
  ASSERT_TRUE(up.UpsampleI420(src.data(), 90, 50, second.data(), 250, 120));
  EXPECT_EQ(first, second);
  EXPECT_EQ(same, src);
}

}  // namespace
}  // namespace trv::upsampling_test
