// Row kernels of the frame up-sampler (internal to the library).
//
// Column filter: out[k] = a + ((f * (b - a) + 64) >> 7) with x = x0 + k*dx
// (16.16), a = src[x >> 16], b its right neighbour (a itself at the last
// column) and f = (x >> 9) & 127.
//
// Row blend: out = (upper * (256 - f) + lower * f + 128) >> 8, with lower at
// upper + stride. Vector kernels run whole blocks in place and the remainder
// through zero-filled scratch rows, so nothing past `width` is read or
// written.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trv::upsample {

using RowBlendKernel = void (*)(uint8_t* dst, const uint8_t* upper, ptrdiff_t stride, int32_t width,
                                int32_t fraction);

// The horizontal geometry of one plane. The vector column filters serve the
// leading `vector_outputs` outputs from a table built once per plane (the
// positions are the same in every row): per 16 outputs, two 16-byte shuffle
// controls, two 16-byte weight vectors (bytes 128 - f, f) and, in `bases`,
// the two source columns their 16-byte windows start at. The rest goes
// through the plain code.
struct ColumnPlan {
  int64_t x0 = 0;
  int64_t dx = 0;
  int32_t src_width = 0;
  int32_t dst_width = 0;
  int32_t vector_outputs = 0;
  // Every block's two groups share the first group's window (a step of at
  // most half a sample), so one 16-byte load serves 16 outputs.
  bool shared_window = false;
  const uint8_t* table = nullptr;  // 32-byte aligned, 64 bytes per 16 outputs
  const int32_t* bases = nullptr;  // two per 16 outputs
};

// Bytes PlanColumns needs for a destination width (table and bases).
size_t ColumnPlanBytes(int32_t dstWidth);
// Fills plan.table and plan.bases inside `storage` (32-byte aligned,
// ColumnPlanBytes long) and sets plan.vector_outputs. REQUIRES: plan's
// positions, widths (src_width < 32768) set.
void PlanColumns(ColumnPlan& plan, uint8_t* storage);

// REQUIRES: every position x0 + k*dx (k < dst_width) lies in [0, src_width * 65536);
// dst has room for max(dst_width, vector_outputs) bytes (vector_outputs is
// dst_width rounded up to 16, or 0).
using ColumnFilterKernel = void (*)(uint8_t* dst, const uint8_t* src, const ColumnPlan& plan);

void RowBlendPlain(uint8_t* dst, const uint8_t* upper, ptrdiff_t stride, int32_t width, int32_t fraction);
void RowBlendSsse3(uint8_t* dst, const uint8_t* upper, ptrdiff_t stride, int32_t width, int32_t fraction);
void RowBlendAvx2(uint8_t* dst, const uint8_t* upper, ptrdiff_t stride, int32_t width, int32_t fraction);

// Outputs [first, dst_width) the plain way.
void ColumnFilterPlainFrom(uint8_t* dst, const uint8_t* src, const ColumnPlan& plan, int32_t first);
void ColumnFilterPlain(uint8_t* dst, const uint8_t* src, const ColumnPlan& plan);
void ColumnFilterSsse3(uint8_t* dst, const uint8_t* src, const ColumnPlan& plan);
void ColumnFilterAvx2(uint8_t* dst, const uint8_t* src, const ColumnPlan& plan);

}  // namespace trv::upsample
