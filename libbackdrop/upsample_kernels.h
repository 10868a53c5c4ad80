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
// REQUIRES: every position x0 + k*dx (k < dstWidth) lies in [0, srcWidth * 65536).
using ColumnFilterKernel = void (*)(uint8_t* dst, const uint8_t* src, int32_t srcWidth, int32_t dstWidth, int64_t x0,
                                    int64_t dx);

void RowBlendPlain(uint8_t* dst, const uint8_t* upper, ptrdiff_t stride, int32_t width, int32_t fraction);
void RowBlendSsse3(uint8_t* dst, const uint8_t* upper, ptrdiff_t stride, int32_t width, int32_t fraction);
void RowBlendAvx2(uint8_t* dst, const uint8_t* upper, ptrdiff_t stride, int32_t width, int32_t fraction);

void ColumnFilterPlain(uint8_t* dst, const uint8_t* src, int32_t srcWidth, int32_t dstWidth, int64_t x0, int64_t dx);
// REQUIRES: srcWidth < 32768.
void ColumnFilterSsse3(uint8_t* dst, const uint8_t* src, int32_t srcWidth, int32_t dstWidth, int64_t x0, int64_t dx);

}  // namespace trv::upsample
