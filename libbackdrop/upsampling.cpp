#include "libbackdrop/upsampling.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "libbackdrop/cpu_features.h"
#include "libbackdrop/i420_layout.h"

namespace trv {
namespace {

constexpr int32_t kFilterBilinear = 2;

struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};

// Where output row j reads: upper source row, lower source row and the 8-bit
// blend fraction (0: the upper row alone).
struct RowSource {
  int32_t upper;
  int32_t lower;
  int32_t fraction;
};

class VerticalMap {
 public:
  VerticalMap(int32_t srcHeight, int32_t dstHeight) : src_h_(srcHeight), dst_h_(dstHeight) {
    if (srcHeight == 1 || dstHeight == srcHeight) return;
    if (dstHeight > srcHeight) {
      dy_ = (int64_t{srcHeight} * 65536 - 65537) / (dstHeight - 1);
    } else {
      dy_ = int64_t{srcHeight} * 65536 / dstHeight;
      y0_ = (dy_ >> 1) - 32768;
    }
  }

  RowSource At(int32_t j) const {
    if (src_h_ == 1) return {0, 0, 0};
    if (dst_h_ == src_h_) return {j, j, 0};
    const int64_t y = y0_ + j * dy_;
    const int32_t yi = static_cast<int32_t>(y >> 16);
    const int32_t f = static_cast<int32_t>((y >> 8) & 255);
    return {yi, std::min(yi + 1, src_h_ - 1), f};
  }

 private:
  int32_t src_h_;
  int32_t dst_h_;
  int64_t dy_ = 0;
  int64_t y0_ = 0;
};

}  // namespace

CUpsampling::CUpsampling() : CUpsampling(&DetectCpuFeatures) {}

CUpsampling::CUpsampling(CpuFeatureDetector detector) : filter_mode_(kFilterBilinear), detector_(detector) {
  ChooseKernels();
}

void CUpsampling::SetCpuFlags(uint32_t flags) {
  cpu_flags_ = flags;
  ChooseKernels();
}

void CUpsampling::ChooseKernels() {
  row_blend_ = upsample::RowBlendPlain;
  if (cpu_flags_ & kCpuSSSE3) row_blend_ = upsample::RowBlendSsse3;
  if (cpu_flags_ & kCpuAVX2) row_blend_ = upsample::RowBlendAvx2;
  column_filter_ = upsample::ColumnFilterPlain;
  if (cpu_flags_ & kCpuSSSE3) column_filter_ = upsample::ColumnFilterSsse3;
  if (cpu_flags_ & kCpuAVX2) column_filter_ = upsample::ColumnFilterAvx2;
}

bool CUpsampling::UpsampleI420(const uint8_t* src, int32_t srcWidth, int32_t srcHeight, uint8_t* dst,
                               int32_t dstWidth, int32_t dstHeight) {
  if (!initialized_) {
    SetCpuFlags(detector_ ? detector_() : DetectCpuFeatures());
    initialized_ = true;
  }
  auto in_range = [](int32_t v, int32_t lo) { return v >= lo && v <= kMaxResampleDimension; };
  // A source below 2 x 2 has no chroma sample to enlarge.
  if (src == nullptr || dst == nullptr || !in_range(srcWidth, 2) || !in_range(srcHeight, 2) ||
      !in_range(dstWidth, 1) || !in_range(dstHeight, 1)) {
    return false;
  }
  const I420Layout s = I420Layout::For(srcWidth, srcHeight);
  const I420Layout d = I420Layout::For(dstWidth, dstHeight);
  bool ok = UpscalePlane(src, srcWidth, srcWidth, srcHeight, dst, dstWidth, dstWidth, dstHeight);
  if (d.chroma_width > 0 && d.chroma_height > 0) {
    ok = UpscalePlane(src + s.u_offset, s.chroma_pitch, s.chroma_width, s.chroma_height, dst + d.u_offset,
                      d.chroma_pitch, d.chroma_width, d.chroma_height) && ok;
    ok = UpscalePlane(src + s.v_offset, s.chroma_pitch, s.chroma_width, s.chroma_height, dst + d.v_offset,
                      d.chroma_pitch, d.chroma_width, d.chroma_height) && ok;
  }
  return ok;
}

bool CUpsampling::UpscalePlane(const uint8_t* src, int32_t srcPitch, int32_t srcWidth, int32_t srcHeight,
                               uint8_t* dst, int32_t dstPitch, int32_t dstWidth, int32_t dstHeight) const {
  if (src == nullptr || dst == nullptr || srcWidth < 1 || srcWidth > kMaxResampleDimension || srcHeight < 1 ||
      srcHeight > kMaxResampleDimension || dstWidth < 1 || dstHeight < 1 || srcPitch < srcWidth ||
      dstPitch < dstWidth) {
    return false;
  }

  // The bilinear mode reduces per plane (to horizontal-only for a one-row
  // source, to nothing for a one-column source or a plane that is not taller
  // than its source). Planes it would leave out are filled all the same by
  // the maps below, which agree with the reduced mode wherever it writes.
  // Horizontal step, 16.16.
  int64_t dx = 0;
  int64_t x0 = 0;
  if (srcWidth == 1) {
    dx = 0;  // one column, repeated
  } else if (dstWidth <= srcWidth) {
    if (dstWidth == 1 && srcWidth == kMaxResampleDimension) {
      dx = 65536;  // as if the widths were equal
    } else {
      dx = int64_t{srcWidth} * 65536 / dstWidth;
      x0 = (dx >> 1) - 32768;
    }
  } else {
    dx = (int64_t{srcWidth} * 65536 - 65537) / (dstWidth - 1);
  }
  const upsample::ColumnFilterKernel column =
      srcWidth < kMaxResampleDimension ? column_filter_ : upsample::ColumnFilterPlain;

  upsample::ColumnPlan plan;
  plan.x0 = x0;
  plan.dx = dx;
  plan.src_width = srcWidth;
  plan.dst_width = dstWidth;

  // One allocation: two buffer rows of R bytes (R = dstWidth rounded up to
  // 32), the first on a 64-byte boundary, then the column plan.
  const size_t row_bytes = (static_cast<size_t>(dstWidth) + 31) / 32 * 32;
  const bool planned = column != upsample::ColumnFilterPlain;
  const size_t plan_bytes = planned ? upsample::ColumnPlanBytes(dstWidth) : 0;
  std::unique_ptr<uint8_t, FreeDeleter> storage(static_cast<uint8_t*>(std::malloc(2 * row_bytes + 63 + plan_bytes)));
  if (!storage) return false;
  uint8_t* aligned = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(storage.get()) + 63) & ~uintptr_t{63});
  uint8_t* rows[2] = {aligned, aligned + row_bytes};
  if (planned) upsample::PlanColumns(plan, aligned + 2 * row_bytes);
  int32_t held[2] = {-1, -1};

  // The buffer row holding H(r), filtering it into the row not holding `keep`.
  auto filtered = [&](int32_t r, int32_t keep) -> const uint8_t* {
    if (held[0] == r) return rows[0];
    if (held[1] == r) return rows[1];
    const int slot = held[0] == keep ? 1 : 0;
    column(rows[slot], src + static_cast<intptr_t>(r) * srcPitch, plan);
    held[slot] = r;
    return rows[slot];
  };

  const VerticalMap vertical(srcHeight, dstHeight);
  for (int32_t j = 0; j < dstHeight; ++j) {
    const RowSource rs = vertical.At(j);
    const uint8_t* upper = filtered(rs.upper, rs.lower);
    const uint8_t* lower = rs.fraction != 0 ? filtered(rs.lower, rs.upper) : upper;
    row_blend_(dst + static_cast<intptr_t>(j) * dstPitch, upper, lower - upper, dstWidth, rs.fraction);
  }
  return true;
}

}  // namespace trv
