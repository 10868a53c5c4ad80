/*
 * Tests the I420 resampler by comparing its output, byte for byte, with a slow scalar model of the
 * same fixed-point arithmetic. The model picks the exact-half path or the general bilinear path
 * from the frame sizes, then handles the three planes in turn. The general path samples on one of
 * two grids, and the processor flags decide which one luma and chroma use. The parameterised tests
 * run each flag class the machine can execute over many sizes, and the remaining tests pin down
 * single rules with hand-computed values.
 */
#include "libbackdrop/downsampling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "libbackdrop/downsample_kernels.h"
#include "libbackdrop/tests/resample_test_util.h"

namespace trv::downsampling_test {
namespace {

using testing::Describe;
using testing::FrameBytes;
using testing::GuardedBuffer;
using testing::PlaneOf;
using testing::RandomFrame;
using testing::Size;

// ---------------------------------------------------------------------------
// Reference model, written sample by sample from the arithmetic of the
// resampler's definition.

enum class Grid { kCorner, kCentred };

// Averages with halves rounded up, so Avg(0, 1) is 1. Nesting it makes the order of the pairs
// matter.
int Avg(int p, int q) { return (p + q + 1) >> 1; }

// Averages along each row first and then between the two rows. The integer divisions drop an odd
// last column or row.
void RefHalf(const uint8_t* s, int pitch, int sw, int sh, uint8_t* d, int dpitch) {
  for (int i = 0; i < sh / 2; ++i) {
    for (int j = 0; j < sw / 2; ++j) {
      const int a = s[2 * i * pitch + 2 * j], b = s[2 * i * pitch + 2 * j + 1];
      const int c = s[(2 * i + 1) * pitch + 2 * j], e = s[(2 * i + 1) * pitch + 2 * j + 1];
      d[i * dpitch + j] = static_cast<uint8_t>(Avg(Avg(a, b), Avg(c, e)));
    }
  }
}

struct Factors {
  // Horizontal step with 16 fraction bits for luma and 15 for chroma; the vertical step has 15 for
  // both.
  uint32_t sx16, sx15, sy15;
};
// The ratio must be formed in single precision and truncated to agree with the resampler. For 1280
// to 960 it gives 1.3333334 * 65536, cut to 87381.
Factors RefFactors(int sw, int sh, int dw, int dh) {
  const float rx = static_cast<float>(sw) / static_cast<float>(dw);
  const float ry = static_cast<float>(sh) / static_cast<float>(dh);
  return {static_cast<uint32_t>(rx * 65536.0f), static_cast<uint32_t>(rx * 32768.0f),
          static_cast<uint32_t>(ry * 32768.0f)};
}

// Takes a 16-bit horizontal and a 15-bit vertical fraction. Each weight is truncated to 15 bits
// before use, so the weights sum to slightly less than 32768. With both fractions 0, wa is 32766,
// and a sample of 255 gives (32766 * 255 + 16384) >> 15 = 255: the rounding term makes up the
// loss.
int RefLuma(int a, int b, int c, int d, uint32_t fu, uint32_t fv) {
  const uint32_t wa = ((65535 - fu) * (32767 - fv)) >> 16;
  const uint32_t wb = (fu * (32767 - fv)) >> 16;
  const uint32_t wc = ((65535 - fu) * fv) >> 16;
  const uint32_t wd = (fu * fv) >> 16;
  const uint32_t s = wa * a + wb * b + wc * c + wd * d;
  return std::min<uint32_t>((s + 16384) >> 15, 255);
}

// Unlike luma, keeps the full weight products and rounds once at the end. The products reach about
// 2^30 and the samples add 8 bits, so the sum needs 64 bits.
int RefChroma(int a, int b, int c, int d, uint64_t fu, uint64_t fv) {
  const uint64_t s = (32767 - fu) * (32767 - fv) * a + fu * (32767 - fv) * b + (32767 - fu) * fv * c + fu * fv * d;
  return static_cast<int>(std::min<uint64_t>((s + (uint64_t{1} << 29)) >> 30, 255));
}

void RefGeneral(const uint8_t* s, int pitch, int sw, int sh, uint8_t* d, int dpitch, int dw, int dh, bool luma,
                Grid grid) {
  // An empty plane has nothing to write, and RefFactors would divide by zero for it.
  if (dw <= 0 || dh <= 0) return;
  const Factors f = RefFactors(sw, sh, dw, dh);
  const uint64_t sx = luma ? f.sx16 : f.sx15;
  const int shift = luma ? 16 : 15;
  const uint64_t mask = (uint64_t{1} << shift) - 1;
  // Positions past the edge fall back to the last sample. The right and lower neighbours go
  // through the same clamp, so at the edge both samples of a pair are equal and the fraction loses
  // its effect.
  auto col = [&](int64_t x) { return static_cast<int>(std::min<int64_t>(x, sw - 1)); };
  auto row = [&](int64_t y) { return static_cast<int>(std::min<int64_t>(y, sh - 1)); };
  auto at = [&](int y, int x) { return static_cast<int>(s[y * pitch + x]); };
  auto filter = [&](int yi, int xi, uint32_t fu, uint32_t fv) {
    const int yn = row(yi + 1), xn = col(xi + 1);
    return luma ? RefLuma(at(yi, xi), at(yi, xn), at(yn, xi), at(yn, xn), fu, fv)
                : RefChroma(at(yi, xi), at(yi, xn), at(yn, xi), at(yn, xn), fu, fv);
  };
  for (int i = 0; i < dh; ++i) {
    for (int j = 0; j < dw; ++j) {
      int v;
      if (grid == Grid::kCorner) {
        // The corner grid starts at source position 0. For 1280 to 960, luma column 1 lies at
        // 87381, which is source column 1 with fraction 21845.
        const uint64_t y = uint64_t{f.sy15} * i;
        const uint64_t x = sx * j;
        v = filter(row(y >> 15), col(x >> shift), static_cast<uint32_t>(x & mask), static_cast<uint32_t>(y & 32767));
      } else {
        // The centred grid starts half a source sample in: 16384 is one half with 15 fraction
        // bits, and the horizontal offset is one half in the plane's own precision.
        const uint64_t y = 16384 + uint64_t{f.sy15} * i;
        const uint64_t x = (uint64_t{1} << (shift - 1)) + sx * j;
        // On this grid the last output row and column are copied from the sample at their
        // position, without filtering.
        if (i == dh - 1 || j == dw - 1) {
          v = at(row(y >> 15), col(x >> shift));
        } else {
          v = filter(row(y >> 15), col(x >> shift), static_cast<uint32_t>(x & mask),
                     static_cast<uint32_t>(y & 32767));
        }
      }
      d[i * dpitch + j] = static_cast<uint8_t>(v);
    }
  }
}

// The expected destination: `dst` holds the buffer before the call.
std::vector<uint8_t> RefDownsample(const std::vector<uint8_t>& src, int sw, int sh, std::vector<uint8_t> dst, int dw,
                                   int dh, Grid luma_grid, Grid chroma_grid) {
  // Decided once from the whole frame and applied to all three planes. 641 x 361 to 320 x 180
  // counts as half, since the shifts drop the odd sample.
  const bool half = (sw >> 1) == dw && (sh >> 1) == dh;
  for (int p = 0; p < 3; ++p) {
    const testing::Plane sp = PlaneOf(sw, sh, p);
    const testing::Plane dp = PlaneOf(dw, dh, p);
    if (half) {
      RefHalf(src.data() + sp.offset, sp.pitch, sp.width, sp.height, dst.data() + dp.offset, dp.pitch);
    } else {
      RefGeneral(src.data() + sp.offset, sp.pitch, sp.width, sp.height, dst.data() + dp.offset, dp.pitch, dp.width,
                 dp.height, p == 0, p == 0 ? luma_grid : chroma_grid);
    }
  }
  // The copy still holds the earlier contents wherever no plane sample was written, so comparing
  // whole buffers also catches stray writes.
  return dst;
}

// ---------------------------------------------------------------------------

struct FlagClass {
  const char* name;
  uint32_t flags;
  // The grids apply to the general path only; an exact half gives the same result for all classes.
  Grid luma;
  Grid chroma;
};

// SSSE3 moves luma to the centred grid and SSE4.1 moves chroma. The Sse41WithoutSsse3 row
// separates the two, so one flag cannot stand in for the other.
const FlagClass kClasses[] = {
    {"Plain", 0, Grid::kCorner, Grid::kCorner},
    {"MmxOnly", kCpuMMX, Grid::kCorner, Grid::kCorner},
    {"Sse", testing::kClassSse, Grid::kCorner, Grid::kCorner},
    {"Sse2", testing::kClassSse2, Grid::kCorner, Grid::kCorner},
    {"Ssse3", testing::kClassSsse3, Grid::kCentred, Grid::kCorner},
    {"Sse41", testing::kClassSse41, Grid::kCentred, Grid::kCentred},
    {"Sse41WithoutSsse3", testing::kClassSse2 | kCpuSSE41, Grid::kCorner, Grid::kCentred},
    {"Avx2", testing::kClassAvx2, Grid::kCentred, Grid::kCentred},
};

// Test names carry the case name; print it instead of the bytes.
void PrintTo(const FlagClass& c, std::ostream* os) { *os << c.name; }

// Sizes that matter, then random ones (odd widths, widths off the vector
// steps, one-row and one-column targets, enlargements in one direction).
std::vector<Size> SizesToCheck() {
  std::vector<Size> sizes = {
      {1280, 720, 640, 360},  {641, 361, 320, 180}, {1280, 720, 1280, 360}, {1280, 720, 960, 540},
      {1280, 720, 853, 480},  {640, 720, 1280, 360}, {96, 64, 96, 64},      {720, 480, 360, 240},
      {200, 100, 37, 1},      {200, 100, 1, 37},     {200, 100, 1, 1},      {33, 17, 2, 2},
      {2, 2, 1, 1},           {2, 2, 2, 2},          {3, 3, 1, 1},          {130, 66, 65, 33},
      {48, 40, 24, 20},       {24, 20, 12, 10},      {330, 50, 331, 20},    {100, 30, 7, 60},      {96, 64, 48, 32},      {160, 20, 80, 10},
      {1280, 720, 400, 300},  {1280, 720, 1100, 719}, {4400, 8, 4100, 6},     {4400, 8, 2100, 6},
  };
  // The fixed seed repeats the same sizes from run to run, so a failure can be reproduced.
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<int> w(2, 300), h(2, 120);
  for (int n = 0; n < 60; ++n) {
    Size s{w(rng), h(rng), 0, 0};
    // Targets reach up to a third above the source size: a width of 300 allows up to 400. Each
    // direction is drawn separately, so one may grow while the other shrinks.
    std::uniform_int_distribution<int> dw(1, std::max(1, s.sw + s.sw / 3)), dh(1, std::max(1, s.sh + s.sh / 3));
    s.dw = dw(rng);
    s.dh = dh(rng);
    sizes.push_back(s);
  }
  return sizes;
}

class DownsamplingByClass : public ::testing::TestWithParam<FlagClass> {
 protected:
  void SetUp() override {
    // Kernels using instructions the processor lacks would crash the test program. Skipping in
    // SetUp keeps the test body from running.
    if (!testing::Runnable(GetParam().flags)) GTEST_SKIP() << "processor lacks the kernels of this class";
  }
};

TEST_P(DownsamplingByClass, MatchesTheReferenceAndStaysInsideTheFrame) {
  const FlagClass& c = GetParam();
  const CDownsampling down(c.flags);
  std::mt19937 rng(7);
  for (const Size& s : SizesToCheck()) {
    SCOPED_TRACE(Describe(s));
    const std::vector<uint8_t> src = RandomFrame(s.sw, s.sh, rng);
    GuardedBuffer dst(FrameBytes(s.dw, s.dh), rng);
    // Has to be computed before the resampler runs, because it starts from the untouched
    // destination bytes.
    const std::vector<uint8_t> expected = RefDownsample(src, s.sw, s.sh, dst.payload(), s.dw, s.dh, c.luma, c.chroma);
    ASSERT_TRUE(down.DownsampleI420(src.data(), s.sw, s.sh, dst.data(), s.dw, s.dh));
    ASSERT_TRUE(dst.GuardsIntact());
    const std::vector<uint8_t> got = dst.payload();
    // Comparing byte by byte names the first wrong position instead of printing two whole frames.
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i], expected[i]) << "byte " << i << " of " << got.size();
    }
  }
}

// A flat plane must stay flat although the weights sum to just under one. 255 is the hardest
// value, as it has the most to lose from truncation; the three planes differ so that mixing them
// up would show.
TEST_P(DownsamplingByClass, UniformSourceStaysUniform) {
  const CDownsampling down(GetParam().flags);
  std::mt19937 rng(3);
  for (const Size& s : std::vector<Size>{{1280, 720, 960, 540}, {99, 51, 140, 23}, {64, 32, 32, 16}, {7, 5, 3, 2}}) {
    SCOPED_TRACE(Describe(s));
    std::vector<uint8_t> src(FrameBytes(s.sw, s.sh));
    for (int p = 0; p < 3; ++p) {
      const testing::Plane pl = PlaneOf(s.sw, s.sh, p);
      // Fills the full pitch, so any padding carries the plane's value too.
      std::fill_n(src.begin() + static_cast<std::ptrdiff_t>(pl.offset), static_cast<size_t>(pl.pitch) * pl.height,
                  static_cast<uint8_t>(p == 0 ? 201 : p == 1 ? 17 : 255));
    }
    GuardedBuffer dst(FrameBytes(s.dw, s.dh), rng);
    ASSERT_TRUE(down.DownsampleI420(src.data(), s.sw, s.sh, dst.data(), s.dw, s.dh));
    for (int p = 0; p < 3; ++p) {
      const testing::Plane pl = PlaneOf(s.dw, s.dh, p);
      for (int i = 0; i < pl.height; ++i) {
        // Checks only the visible width of the destination, not any padding.
        for (int j = 0; j < pl.width; ++j) {
          ASSERT_EQ(dst.data()[pl.offset + static_cast<size_t>(i) * pl.pitch + j], p == 0 ? 201 : p == 1 ? 17 : 255)
              << "plane " << p << " at " << i << "," << j;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Classes, DownsamplingByClass, ::testing::ValuesIn(kClasses),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Downsampling, ScaleFactorsTruncateTheSinglePrecisionRatio) {
  struct Case {
    int src, dst;
    uint32_t sx16, sx15;
  };
  for (const Case& c : {Case{1280, 960, 87381, 43690}, Case{1280, 853, 98342, 49171}, Case{720, 540, 87381, 43690},
                        Case{640, 640, 65536, 32768}, Case{640, 1280, 32768, 16384}}) {
    // The same size is passed for both directions, so the vertical factor must equal the 15-bit
    // horizontal one.
    const downsample::ScaleFactors f = downsample::ComputeScaleFactors(c.src, c.src, c.dst, c.dst);
    EXPECT_EQ(f.sx16, c.sx16) << c.src << " -> " << c.dst;
    EXPECT_EQ(f.sx15, c.sx15) << c.src << " -> " << c.dst;
    EXPECT_EQ(f.sy15, c.sx15) << c.src << " -> " << c.dst;
  }
  // 720 -> 540 vertically: 43690.
  EXPECT_EQ(downsample::ComputeScaleFactors(1280, 720, 960, 540).sy15, 43690u);
}

TEST(Downsampling, HalfSizeAveragesPairsAlongTheRowFirst) {
  // For 0 1 / 0 3 the pairs along the row give avg(1, 2) = 2, while the
  // columns first, avg(avg(0, 0), avg(1, 3)) = 1, and the box mean
  // (0 + 1 + 0 + 3 + 2) >> 2 = 1 round the other way.
  struct Case {
    uint8_t a, b, c, d, out;
  };
  // In the second case the rows give 2 and 3, hence 3, while columns first would give avg(1, 3) =
  // 2. The last two cases come out the same in either order and check the plain rounding.
  for (const Case& k : {Case{0, 1, 0, 3, 2}, Case{0, 3, 2, 3, 3}, Case{0, 0, 1, 2, 1}, Case{255, 254, 0, 1, 128}}) {
    const CDownsampling down(0);
    // 2 x 2 luma, chroma 1 x 1 (U, V) of a 4 x 4 source -> 2 x 2.
    std::vector<uint8_t> src(FrameBytes(4, 4), 50);
    src[0] = k.a;
    src[1] = k.b;
    // The luma rows are 4 samples long, so indices 4 and 5 lie directly below 0 and 1.
    src[4] = k.c;
    src[5] = k.d;
    std::vector<uint8_t> dst(FrameBytes(2, 2), 0);
    ASSERT_TRUE(down.DownsampleI420(src.data(), 4, 4, dst.data(), 2, 2));
    EXPECT_EQ(dst[0], k.out) << int(k.a) << " " << int(k.b) << " / " << int(k.c) << " " << int(k.d);
  }
}

TEST(Downsampling, OddSourceTakesTheHalfPathIgnoringTheLastColumnAndRow) {
  std::mt19937 rng(11);
  std::vector<uint8_t> src = RandomFrame(641, 361, rng);
  std::vector<uint8_t> dst1(FrameBytes(320, 180)), dst2(FrameBytes(320, 180));
  const CDownsampling down(0);
  ASSERT_TRUE(down.DownsampleI420(src.data(), 641, 361, dst1.data(), 320, 180));
  for (int i = 0; i < 361; ++i) src[static_cast<size_t>(i) * 641 + 640] ^= 0xff;  // last luma column
  for (int j = 0; j < 641; ++j) src[static_cast<size_t>(360) * 641 + j] ^= 0xff;  // last luma row
  ASSERT_TRUE(down.DownsampleI420(src.data(), 641, 361, dst2.data(), 320, 180));
  // Luma comes first in the frame, and only luma was altered, so the first 320 * 180 bytes are the
  // ones to compare.
  EXPECT_EQ(std::vector<uint8_t>(dst1.begin(), dst1.begin() + 320 * 180),
            std::vector<uint8_t>(dst2.begin(), dst2.begin() + 320 * 180));
}

TEST(Downsampling, HalfSizeIsTheSameOnEveryProcessor) {
  std::mt19937 rng(5);
  const std::vector<uint8_t> src = RandomFrame(1280, 720, rng);
  std::vector<uint8_t> plain(FrameBytes(640, 360));
  ASSERT_TRUE(CDownsampling(0).DownsampleI420(src.data(), 1280, 720, plain.data(), 640, 360));
  for (const FlagClass& c : kClasses) {
    // Moves on to the next class rather than skipping the test, so the classes that can run are
    // still compared.
    if (!testing::Runnable(c.flags)) continue;
    std::vector<uint8_t> out(FrameBytes(640, 360));
    ASSERT_TRUE(CDownsampling(c.flags).DownsampleI420(src.data(), 1280, 720, out.data(), 640, 360));
    EXPECT_EQ(out, plain) << c.name;
  }
}

// The step is exactly one sample, so each fraction is 0 and the source sample gets weight 32766.
// The shortfall of 2 * 255 = 510 at most is well under the rounding term 16384, so each value
// comes back unchanged.
TEST(Downsampling, SameSizeOnTheCornerGridReproducesTheSource) {
  std::mt19937 rng(9);
  const std::vector<uint8_t> src = RandomFrame(94, 46, rng);
  std::vector<uint8_t> out(src.size());
  ASSERT_TRUE(CDownsampling(testing::kClassSse2).DownsampleI420(src.data(), 94, 46, out.data(), 94, 46));
  EXPECT_EQ(out, src);
}

// Each position falls half a sample in, with fractions 32768 and 16384. The truncated weights are
// then 8191, 8191, 8191 and 8192, with the extra unit on the lower-right sample. The bright sample
// therefore shows up in four outputs, each 64.
TEST(Downsampling, SameSizeOnTheCentredGridWeighsFourNeighbours) {
  if (!testing::Runnable(testing::kClassAvx2)) GTEST_SKIP();
  // One bright luma sample at (1, 1) of an 8 x 8 black frame.
  std::vector<uint8_t> src(FrameBytes(8, 8), 0);
  src[1 * 8 + 1] = 255;
  // Sits in the corner where the last row and column meet, to tell copying from filtering.
  src[7 * 8 + 7] = 99;
  std::vector<uint8_t> out(src.size());
  ASSERT_TRUE(CDownsampling(testing::kClassAvx2).DownsampleI420(src.data(), 8, 8, out.data(), 8, 8));
  EXPECT_EQ(out[1 * 8 + 1], (8191 * 255 + 16384) >> 15);  // as the upper-left sample (a)
  EXPECT_EQ(out[0 * 8 + 1], (8191 * 255 + 16384) >> 15);  // as the lower sample (c)
  EXPECT_EQ(out[1 * 8 + 0], (8191 * 255 + 16384) >> 15);  // as the right sample (b)
  EXPECT_EQ(out[0 * 8 + 0], (8192 * 255 + 16384) >> 15);  // as the lower-right sample (d)
  EXPECT_EQ(out[2 * 8 + 2], 0);
  EXPECT_EQ(out[7 * 8 + 7], 99);  // last row and column are copied
  // The last row copies its own black sample; filtering would have mixed in the 99 to its right.
  EXPECT_EQ(out[7 * 8 + 6], 0);
}

TEST(Downsampling, WiderButLowerUsesTheLastSourceColumnAtTheRightEdge) {
  // 640 x 720 -> 1280 x 360: output columns 1278 and 1279 depend on source
  // column 639 alone on the corner grid.
  std::mt19937 rng(13);
  std::vector<uint8_t> src = RandomFrame(640, 720, rng);
  std::vector<uint8_t> a(FrameBytes(1280, 360)), b(FrameBytes(1280, 360));
  const CDownsampling down(testing::kClassSse2);
  ASSERT_TRUE(down.DownsampleI420(src.data(), 640, 720, a.data(), 1280, 360));
  // The horizontal step is half a sample: columns 1278 and 1279 lie at 639.0 and 639.5, and the
  // latter's right neighbour clamps to 639. Column 1276 lies at exactly 638.0, so it must change,
  // which proves the alteration was seen.
  for (int i = 0; i < 720; ++i) src[static_cast<size_t>(i) * 640 + 638] ^= 0x55;
  ASSERT_TRUE(down.DownsampleI420(src.data(), 640, 720, b.data(), 1280, 360));
  for (int i = 0; i < 360; ++i) {
    for (int j : {1278, 1279}) EXPECT_EQ(a[static_cast<size_t>(i) * 1280 + j], b[static_cast<size_t>(i) * 1280 + j]);
    EXPECT_NE(a[static_cast<size_t>(i) * 1280 + 1276], b[static_cast<size_t>(i) * 1280 + 1276]) << i;
  }
}

// Covers null pointers, a source one sample wide or high, zero and negative sizes, and a side of
// 32769. The call must return false with the destination untouched.
TEST(Downsampling, RefusesFramesItCannotServeWithoutWriting) {
  std::mt19937 rng(1);
  const std::vector<uint8_t> src = RandomFrame(64, 64, rng);
  const CDownsampling down(DetectCpuFeatures());
  struct Case {
    const uint8_t* src;
    int sw, sh, dw, dh;
    // A flag rather than a pointer, because the destination is created inside the loop for each
    // case.
    bool null_dst;
  };
  // The sizes of 32769 far exceed the 64 x 64 source and the 4096-byte destination, so the refusal
  // has to come before any sample is read or written.
  for (const Case& c : {Case{nullptr, 64, 64, 32, 32, false}, Case{src.data(), 64, 64, 32, 32, true},
                        Case{src.data(), 1, 64, 1, 32, false}, Case{src.data(), 64, 1, 32, 1, false},
                        Case{src.data(), 0, 64, 32, 32, false}, Case{src.data(), 64, 64, 0, 32, false},
                        Case{src.data(), 64, 64, 32, -4, false}, Case{src.data(), 32769, 2, 2, 2, false},
                        Case{src.data(), 64, 64, 32769, 1, false}}) {
    GuardedBuffer dst(4096, rng);
    const std::vector<uint8_t> before = dst.payload();
    EXPECT_FALSE(down.DownsampleI420(c.src, c.sw, c.sh, c.null_dst ? nullptr : dst.data(), c.dw, c.dh))
        << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
    EXPECT_EQ(dst.payload(), before);
    EXPECT_TRUE(dst.GuardsIntact());
  }
}

}  // namespace
}  // namespace trv::downsampling_test
