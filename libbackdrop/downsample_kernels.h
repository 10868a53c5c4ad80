// Plane kernels of the frame down-sampler (internal to the library).
//
// Half-size kernels average 2x2 blocks: out = avg(avg(a, b), avg(c, d)) with
// avg(p, q) = (p + q + 1) >> 1, writing floor(srcWidth/2) x floor(srcHeight/2)
// samples. The SIMD variants require srcWidth to be a multiple of their step.
//
// General kernels resample bilinearly in fixed point on one of two grids:
// the corner-aligned grid (sample j at j * step) or the centred grid (half a
// source sample in; the last column and row taken unfiltered). Luma uses a
// 16-bit horizontal fraction with truncated 16-bit weights, chroma 15-bit
// fractions with exact 64-bit weights. Within one grid every kernel gives the
// same pixels.
//
// All kernels: REQUIRES widths and heights in [1, 32768] for general kernels
// (a zero destination size writes nothing), pitches at least the widths.
#pragma once

#include <cstdint>

namespace trv::downsample {

using HalfKernel = void (*)(uint8_t* dst, int32_t dstPitch, const uint8_t* src, int32_t srcPitch, int32_t srcWidth,
                            int32_t srcHeight);
using GeneralKernel = void (*)(uint8_t* dst, int32_t dstPitch, int32_t dstWidth, int32_t dstHeight,
                               const uint8_t* src, int32_t srcPitch, int32_t srcWidth, int32_t srcHeight);

// Scale factors of one plane, from single-precision ratios truncated toward
// zero: sx16 (16.16, luma horizontal), sx15 (17.15, chroma horizontal), sy15
// (17.15, vertical of both).
struct ScaleFactors {
  uint32_t sx16;
  uint32_t sx15;
  uint32_t sy15;
};
ScaleFactors ComputeScaleFactors(int32_t srcWidth, int32_t srcHeight, int32_t dstWidth, int32_t dstHeight);

void HalfPlain(uint8_t* dst, int32_t dstPitch, const uint8_t* src, int32_t srcPitch, int32_t srcWidth,
               int32_t srcHeight);
void HalfSse32(uint8_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t);
void HalfSse16(uint8_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t);
void HalfSse8(uint8_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t);
void HalfSsse3_32(uint8_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t);
void HalfSsse3_16(uint8_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t);
void HalfSse41_32(uint8_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t);
void HalfSse41_16(uint8_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t);
// Any width that is a multiple of 16.
void HalfAvx2(uint8_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t);

// Corner-aligned grid.
void LumaCornerPlain(uint8_t*, int32_t, int32_t, int32_t, const uint8_t*, int32_t, int32_t, int32_t);
void ChromaCornerPlain(uint8_t*, int32_t, int32_t, int32_t, const uint8_t*, int32_t, int32_t, int32_t);
void LumaCornerSse2(uint8_t*, int32_t, int32_t, int32_t, const uint8_t*, int32_t, int32_t, int32_t);
void ChromaCornerSse2(uint8_t*, int32_t, int32_t, int32_t, const uint8_t*, int32_t, int32_t, int32_t);

// Centred grid.
void LumaCentredPlain(uint8_t*, int32_t, int32_t, int32_t, const uint8_t*, int32_t, int32_t, int32_t);
void ChromaCentredPlain(uint8_t*, int32_t, int32_t, int32_t, const uint8_t*, int32_t, int32_t, int32_t);
void LumaCentredSsse3(uint8_t*, int32_t, int32_t, int32_t, const uint8_t*, int32_t, int32_t, int32_t);
void ChromaCentredSse41(uint8_t*, int32_t, int32_t, int32_t, const uint8_t*, int32_t, int32_t, int32_t);
void LumaCentredAvx2(uint8_t*, int32_t, int32_t, int32_t, const uint8_t*, int32_t, int32_t, int32_t);
void ChromaCentredAvx2(uint8_t*, int32_t, int32_t, int32_t, const uint8_t*, int32_t, int32_t, int32_t);

}  // namespace trv::downsample
