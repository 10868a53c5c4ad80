/*
 * Runs the vidmill library through its public interface and compares its output byte for byte with
 * direct libyuv and OpenCV calls, or with arithmetic done in the test. Each test makes its own
 * object through make_vidmill, prepares methods with Init, and passes Picture buffers to Process,
 * whose pixels and info record belong together. Reference and tested output go to separate
 * Pictures of equal layout, so whole byte vectors can be compared. The later tests cover refused
 * input and the recording seam, where the order of calls on one object matters because Init,
 * Uninit and the failure switch change what Process answers.
 */
#include "hostlibs/vidmill/vidmill.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>
#include <libyuv/scale_rgb.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "hostlibs/vidmill/testing/recorder.h"

namespace {

using vidmill::testing::Call;

// The interface's destructor is protected, so the default deleter of unique_ptr would not compile;
// freeing has to go through DestroyVidmill.
struct VidmillDeleter {
  void operator()(IVidmill* v) const { DestroyVidmill(v); }
};
using VidmillPtr = std::unique_ptr<IVidmill, VidmillDeleter>;

// Uses EXPECT and not ASSERT because the fatal macros only work in functions returning void. A
// failed creation therefore still returns a null pointer, which the calling test would then
// dereference.
VidmillPtr make_vidmill() {
  IVidmill* raw = nullptr;
  EXPECT_EQ(CreateVidmill(&raw), VP_RET_SUCCESS);
  EXPECT_NE(raw, nullptr);
  return VidmillPtr(raw);
}

// A packed picture with its own pixels.
struct Picture {
  std::vector<uint8_t> bytes;
  // Holds raw pointers into bytes, set once by the constructor. A copied Picture gets its own
  // bytes, but its info still points at the pixels of the one it was copied from, so a copy must
  // have its planes set again before use.
  SVPPictureInfo info{};

  // Rows are packed without padding and the pixels start at zero, since resize value-initialises
  // them. The planes are assigned after resize because growing the vector moves its storage. The
  // 4:2:0 layouts need an even width and height for the plane sizes to add up.
  Picture(int32_t format, int w, int h) {
    info.iFormat = format;
    info.iWidth = w;
    info.iHeight = h;
    switch (format) {
      case VP_FMT_I420:
        bytes.resize(static_cast<size_t>(w) * h * 3 / 2);
        // For 16x16 the buffer has 384 bytes: Y takes 0 to 255, U starts at 256 and V at 320, both
        // with a stride of 8.
        info.pPlane[0] = bytes.data();
        info.pPlane[1] = bytes.data() + w * h;
        info.pPlane[2] = info.pPlane[1] + w * h / 4;
        info.iStride[0] = w;
        info.iStride[1] = info.iStride[2] = w / 2;
        break;
      case VP_FMT_NV12:
        bytes.resize(static_cast<size_t>(w) * h * 3 / 2);
        info.pPlane[0] = bytes.data();
        info.pPlane[1] = bytes.data() + w * h;
        info.iStride[0] = info.iStride[1] = w;
        break;
      case VP_FMT_BGRP:
        bytes.resize(static_cast<size_t>(w) * h * 3);
        // The three full-size planes follow each other. Only the first stride is filled in; the
        // other two stay 0, and the BGRA to BGRP conversion below is expected to succeed with
        // that.
        for (int i = 0; i < 3; ++i) info.pPlane[i] = bytes.data() + i * w * h;
        info.iStride[0] = w;
        break;
      default: {
        // BGRA and gray are named, and whatever else arrives here counts as three bytes a pixel,
        // which suits RGB and BGR. A new format with another pixel size needs its own case.
        const int bpp = format == VP_FMT_BGRA ? 4 : format == VP_FMT_GRAY ? 1 : 3;
        bytes.resize(static_cast<size_t>(w) * h * bpp);
        info.pPlane[0] = bytes.data();
        info.iStride[0] = w * bpp;
      }
    }
  }
  // The output of mt19937 is fixed by the C++ standard, so a seed gives the same pixels on each
  // platform and a failure can be repeated.
  void fill_random(unsigned seed) {
    std::mt19937 rng(seed);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  }
  // For packed formats this is also the start of the whole picture, which is how the tests below
  // pass BGRA, RGB and gray pixels to libyuv.
  uint8_t* y() { return info.pPlane[0]; }
  uint8_t* u() { return info.pPlane[1]; }
  uint8_t* v() { return info.pPlane[2]; }
};

TEST(VidmillTest, PictureRecordKeepsItsLayout) {
  SVPPictureInfo p{};
  auto* base = reinterpret_cast<uint8_t*>(&p);
  EXPECT_EQ(sizeof p, 120u);
  // With 8-byte pointers, three planes take 24 bytes, three strides 12, and width, height and byte
  // count 12 more, which puts the format at 48. Callers built against this layout would read wrong
  // fields if it moved.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&p.iFormat) - base, 48);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&p.pData) - base, 104);
}

TEST(VidmillTest, CreateRefusesNullOut) { EXPECT_NE(CreateVidmill(nullptr), VP_RET_SUCCESS); }

// Each conversion against the libyuv call it stands for.
TEST(VidmillTest, ColorspaceConversionsEqualLibyuv) {
  const int w = 64, h = 48;
  auto vm = make_vidmill();
  ASSERT_EQ(vm->Init(VP_METHOD_COLORSPACE_CONVERT, nullptr, true), VP_RET_SUCCESS);

  Picture i420(VP_FMT_I420, w, h);
  i420.fill_random(1);
  // Pairs a vidmill format with its libyuv function. libyuv names ARGB by its little-endian word,
  // so the bytes in memory run B, G, R, A; RGB24 is B, G, R and RAW is R, G, B. That is why BGRA
  // goes with ARGB, BGR with RGB24 and RGB with RAW.
  struct FromI420 {
    int32_t format;
    int (*direct)(const uint8_t*, int, const uint8_t*, int, const uint8_t*, int, uint8_t*, int, int, int);
  };
  for (const FromI420& c : {FromI420{VP_FMT_BGRA, libyuv::I420ToARGB}, FromI420{VP_FMT_BGR, libyuv::I420ToRGB24},
                            FromI420{VP_FMT_RGB, libyuv::I420ToRAW}}) {
    SCOPED_TRACE(c.format);
    Picture ours(c.format, w, h), theirs(c.format, w, h);
    ASSERT_EQ(vm->Process(VP_METHOD_COLORSPACE_CONVERT, &i420.info, &ours.info, 0), VP_RET_SUCCESS);
    c.direct(i420.y(), w, i420.u(), w / 2, i420.v(), w / 2, theirs.y(), theirs.info.iStride[0], w, h);
    // Exact equality holds only while both sides use the same libyuv conversion and colour matrix;
    // a different matrix in the library would show up here.
    EXPECT_EQ(ours.bytes, theirs.bytes);
  }

  struct ToI420 {
    int32_t format;
    int (*direct)(const uint8_t*, int, uint8_t*, int, uint8_t*, int, uint8_t*, int, int, int);
  };
  for (const ToI420& c : {ToI420{VP_FMT_BGRA, libyuv::ARGBToI420}, ToI420{VP_FMT_BGR, libyuv::RGB24ToI420},
                          ToI420{VP_FMT_RGB, libyuv::RAWToI420}}) {
    SCOPED_TRACE(c.format);
    Picture src(c.format, w, h);
    src.fill_random(2);
    Picture ours(VP_FMT_I420, w, h), theirs(VP_FMT_I420, w, h);
    ASSERT_EQ(vm->Process(VP_METHOD_COLORSPACE_CONVERT, &src.info, &ours.info, 0), VP_RET_SUCCESS);
    c.direct(src.y(), src.info.iStride[0], theirs.y(), w, theirs.u(), w / 2, theirs.v(), w / 2, w, h);
    EXPECT_EQ(ours.bytes, theirs.bytes);
  }

  // NV12, as the media decoder may hand it out, only converts out.
  Picture nv12(VP_FMT_NV12, w, h);
  nv12.fill_random(4);
  struct FromNv12 {
    int32_t format;
    int (*direct)(const uint8_t*, int, const uint8_t*, int, uint8_t*, int, int, int);
  };
  for (const FromNv12& c : {FromNv12{VP_FMT_BGRA, libyuv::NV12ToARGB}, FromNv12{VP_FMT_BGR, libyuv::NV12ToRGB24},
                            FromNv12{VP_FMT_RGB, libyuv::NV12ToRAW}}) {
    SCOPED_TRACE(c.format);
    Picture ours(c.format, w, h), theirs(c.format, w, h);
    ASSERT_EQ(vm->Process(VP_METHOD_COLORSPACE_CONVERT, &nv12.info, &ours.info, 0), VP_RET_SUCCESS);
    // The interleaved U/V plane starts right after Y, at 64 * 48 = 3072, and its stride is the
    // full width, because 32 pairs of two bytes fill a row.
    c.direct(nv12.y(), w, nv12.y() + w * h, w, theirs.y(), theirs.info.iStride[0], w, h);
    EXPECT_EQ(ours.bytes, theirs.bytes);
  }
  {
    Picture to_nv12(VP_FMT_NV12, w, h), from_bgra(VP_FMT_BGRA, w, h);
    // Both pictures are well formed, so the answer has to name the format pair and not the
    // arguments.
    EXPECT_EQ(vm->Process(VP_METHOD_COLORSPACE_CONVERT, &from_bgra.info, &to_nv12.info, 0), VP_RET_UNSUPPORTED);
    // The width of 63 cannot be halved for the chroma plane. NV12 to BGRA is a supported pair, so
    // this must be reported as a bad argument.
    Picture odd(VP_FMT_NV12, w - 1, h), odd_out(VP_FMT_BGRA, w - 1, h);
    EXPECT_EQ(vm->Process(VP_METHOD_COLORSPACE_CONVERT, &odd.info, &odd_out.info, 0), VP_RET_INVALID_ARG);
  }

  Picture bgra(VP_FMT_BGRA, w, h);
  bgra.fill_random(3);
  Picture planar(VP_FMT_BGRP, w, h);
  ASSERT_EQ(vm->Process(VP_METHOD_COLORSPACE_CONVERT, &bgra.info, &planar.info, 0), VP_RET_SUCCESS);
  // The step of 37 shares no factor with the width of 64, so the 84 samples move through all
  // columns instead of staying in a few. The last one is 83 * 37 = 3071, the final pixel.
  for (int i = 0; i < w * h; i += 37) {
    EXPECT_EQ(planar.info.pPlane[0][i], bgra.bytes[4 * i + 0]);  // B
    EXPECT_EQ(planar.info.pPlane[1][i], bgra.bytes[4 * i + 1]);  // G
    EXPECT_EQ(planar.info.pPlane[2][i], bgra.bytes[4 * i + 2]);  // R
  }
}

TEST(VidmillTest, I420ToBgraAndBackKeepsFlatPatches) {
  const int w = 64, h = 32;
  auto vm = make_vidmill();
  ASSERT_EQ(vm->Init(VP_METHOD_COLORSPACE_CONVERT, nullptr, true), VP_RET_SUCCESS);
  Picture src(VP_FMT_I420, w, h), bgra(VP_FMT_BGRA, w, h), back(VP_FMT_I420, w, h);
  // Four flat 16-wide patches of different colours.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) src.y()[y * w + x] = static_cast<uint8_t>(80 + 30 * (x / 16));
  for (int y = 0; y < h / 2; ++y)
    for (int x = 0; x < w / 2; ++x) {
      // Eight chroma columns cover the same 16 luma columns as a patch, so patch borders fall
      // between 2x2 blocks and averaging on the way back does not mix two colours. U runs 116,
      // 124, 132, 140 while V runs 140, 132, 124, 116.
      src.u()[y * w / 2 + x] = static_cast<uint8_t>(116 + 8 * (x / 8));
      src.v()[y * w / 2 + x] = static_cast<uint8_t>(140 - 8 * (x / 8));
    }
  ASSERT_EQ(vm->Process(VP_METHOD_COLORSPACE_CONVERT, &src.info, &bgra.info, 0), VP_RET_SUCCESS);
  ASSERT_EQ(vm->Process(VP_METHOD_COLORSPACE_CONVERT, &bgra.info, &back.info, 0), VP_RET_SUCCESS);
  for (size_t i = 0; i < src.bytes.size(); ++i) {
    // Each direction rounds to 8 bits, so the trip is not exact; a difference of up to 2 is
    // accepted for luma and chroma alike.
    ASSERT_LE(std::abs(src.bytes[i] - back.bytes[i]), 2) << "byte " << i;
  }
}

TEST(VidmillTest, ScalersEqualLibyuv) {
  // One scaler with an optional filter parameter, and the libyuv filter its output must match. The
  // rows with param 0 pin down the defaults: box for downsampling and bilinear for upsampling.
  struct Case {
    int method;
    int32_t param;  // 0: none
    libyuv::FilterMode mode;
  };
  const Case cases[] = {{VP_METHOD_DOWNSAMPLE, 0, libyuv::kFilterBox},
                        {VP_METHOD_DOWNSAMPLE, VP_PARAM_FILTER_BOX, libyuv::kFilterBox},
                        {VP_METHOD_DOWNSAMPLE, VP_PARAM_FILTER_BILINEAR, libyuv::kFilterBilinear},
                        {VP_METHOD_UPSAMPLE, 0, libyuv::kFilterBilinear},
                        {VP_METHOD_UPSAMPLE, VP_PARAM_FILTER_BOX, libyuv::kFilterBox}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.method << "/" << c.param);
    // A new object for each row keeps a filter chosen by one row from reaching the next, which may
    // be testing the default.
    auto vm = make_vidmill();
    if (c.param != 0) {
      // The parameter is set before Init, the order the interface asks for. The filter ids carry
      // no value, hence the null.
      ASSERT_EQ(vm->SetParam(c.method, c.param, nullptr), VP_RET_SUCCESS);
    }
    ASSERT_EQ(vm->Init(c.method, nullptr, true), VP_RET_SUCCESS);
    const bool down = c.method == VP_METHOD_DOWNSAMPLE;
    // The factor is 5 in both directions (320 / 64 and 180 / 36). All sizes are even, so the I420
    // chroma planes halve without a remainder.
    const int sw = down ? 320 : 64, sh = down ? 180 : 36, dw = down ? 64 : 320, dh = down ? 36 : 180;

    Picture bgra(VP_FMT_BGRA, sw, sh), bgra_ours(VP_FMT_BGRA, dw, dh), bgra_theirs(VP_FMT_BGRA, dw, dh);
    bgra.fill_random(4);
    ASSERT_EQ(vm->Process(c.method, &bgra.info, &bgra_ours.info, 0), VP_RET_SUCCESS);
    libyuv::ARGBScale(bgra.y(), sw * 4, sw, sh, bgra_theirs.y(), dw * 4, dw, dh, c.mode);
    EXPECT_EQ(bgra_ours.bytes, bgra_theirs.bytes);

    Picture i420(VP_FMT_I420, sw, sh), i420_ours(VP_FMT_I420, dw, dh), i420_theirs(VP_FMT_I420, dw, dh);
    i420.fill_random(5);
    ASSERT_EQ(vm->Process(c.method, &i420.info, &i420_ours.info, 0), VP_RET_SUCCESS);
    // I420Scale takes the luma size and derives the chroma size itself; only the strides are given
    // per plane.
    libyuv::I420Scale(i420.y(), sw, i420.u(), sw / 2, i420.v(), sw / 2, sw, sh, i420_theirs.y(), dw, i420_theirs.u(),
                      dw / 2, i420_theirs.v(), dw / 2, dw, dh, c.mode);
    EXPECT_EQ(i420_ours.bytes, i420_theirs.bytes);

    Picture gray(VP_FMT_GRAY, sw, sh), gray_ours(VP_FMT_GRAY, dw, dh), gray_theirs(VP_FMT_GRAY, dw, dh);
    gray.fill_random(6);
    ASSERT_EQ(vm->Process(c.method, &gray.info, &gray_ours.info, 0), VP_RET_SUCCESS);
    libyuv::ScalePlane(gray.y(), sw, sw, sh, gray_theirs.y(), dw, dw, dh, c.mode);
    EXPECT_EQ(gray_ours.bytes, gray_theirs.bytes);

    Picture rgb(VP_FMT_RGB, sw, sh), rgb_ours(VP_FMT_RGB, dw, dh), rgb_theirs(VP_FMT_RGB, dw, dh);
    rgb.fill_random(7);
    ASSERT_EQ(vm->Process(c.method, &rgb.info, &rgb_ours.info, 0), VP_RET_SUCCESS);
    libyuv::RGBScale(rgb.y(), sw * 3, sw, sh, rgb_theirs.y(), dw * 3, dw, dh, c.mode);
    EXPECT_EQ(rgb_ours.bytes, rgb_theirs.bytes);
  }
}

TEST(VidmillTest, GaussBlurEqualsOpenCv) {
  const int w = 96, h = 54;
  auto vm = make_vidmill();
  float sigma = 5.0f;
  ASSERT_EQ(vm->Init(VP_METHOD_GAUSSBLUR, &sigma, false), VP_RET_SUCCESS);
  Picture src(VP_FMT_BGRA, w, h), ours(VP_FMT_BGRA, w, h);
  src.fill_random(8);
  ASSERT_EQ(vm->Process(VP_METHOD_GAUSSBLUR, &src.info, &ours.info, 0), VP_RET_SUCCESS);
  cv::Mat in(h, w, CV_8UC4, src.bytes.data()), theirs;
  // A kernel size of 0 makes OpenCV derive it from sigma, so the library has to arrive at the same
  // kernel and also mirror at the border without repeating the edge pixel. The memcmp relies on
  // the newly allocated result having no gaps between rows.
  cv::GaussianBlur(in, theirs, cv::Size(0, 0), 5.0, 5.0, cv::BORDER_REFLECT_101);
  EXPECT_EQ(0, std::memcmp(theirs.data, ours.bytes.data(), ours.bytes.size()));

  float bad = -1.0f;
  // Failure is required here without fixing the code: a negative sigma and a missing one must both
  // be refused, even though the method was prepared successfully before.
  EXPECT_NE(vm->Init(VP_METHOD_GAUSSBLUR, &bad, false), VP_RET_SUCCESS);
  EXPECT_NE(vm->Init(VP_METHOD_GAUSSBLUR, nullptr, false), VP_RET_SUCCESS);
}

TEST(VidmillTest, AlphaBlendWeighsByTheMask) {
  // Widths that end on a whole vector step and ones with a scalar tail, in
  // every format the method blends; the mask runs through all 256 values.
  struct Case {
    int32_t format;
    int channels;
    int w, h;
  };
  for (const Case& c : {Case{VP_FMT_BGRA, 4, 4, 2}, Case{VP_FMT_BGRA, 4, 37, 9}, Case{VP_FMT_BGRA, 4, 64, 5},
                        Case{VP_FMT_BGR, 3, 37, 9}, Case{VP_FMT_GRAY, 1, 37, 9}}) {
    SCOPED_TRACE(::testing::Message() << "format " << c.format << ", " << c.w << "x" << c.h);
    auto vm = make_vidmill();
    std::vector<uint8_t> mask(static_cast<size_t>(c.w) * c.h);
    // 113 is odd, so i * 113 + 7 modulo 256 visits each value once in 256 steps. The pictures of
    // 333 and 320 pixels therefore cover all of them, even after the first two entries are
    // replaced; the 4x2 one has just 8.
    for (size_t i = 0; i < mask.size(); ++i) mask[i] = static_cast<uint8_t>(i * 113 + 7);
    mask[0] = 255;
    mask[1] = 0;
    ASSERT_EQ(vm->Init(VP_METHOD_ALPHABLEND, mask.data(), false), VP_RET_SUCCESS);
    Picture camera(c.format, c.w, c.h), background(c.format, c.w, c.h);
    camera.fill_random(9);
    background.fill_random(10);
    // The second picture is both the camera input and the output, so its pixels have to be saved
    // before Process overwrites them.
    const std::vector<uint8_t> before = camera.bytes;
    ASSERT_EQ(vm->Process(VP_METHOD_ALPHABLEND, &background.info, &camera.info, 0), VP_RET_SUCCESS);
    int wrong = 0;
    for (size_t i = 0; i < mask.size(); ++i) {
      for (int k = 0; k < c.channels; ++k) {
        const size_t at = i * c.channels + k;
        const int m = mask[i];
        // Rounded to nearest; x / 255 is never half-way.
        const long expected = std::lround((before[at] * m + background.bytes[at] * (255 - m)) / 255.0);
        // The count goes up for each mismatch, but only the first five are printed, so a broken
        // blend does not flood the log; the total is checked after the loop.
        if (camera.bytes[at] != expected && ++wrong <= 5) {
          ADD_FAILURE() << "pixel " << i << " channel " << k << ": " << int(camera.bytes[at]) << " not " << expected;
        }
      }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(camera.bytes[0], before[0]);                      // 255 keeps the camera
    EXPECT_EQ(camera.bytes[c.channels], background.bytes[c.channels]);  // 0 takes the background
  }
}

TEST(VidmillTest, BadInputFailsCleanly) {
  auto vm = make_vidmill();
  Picture i420(VP_FMT_I420, 16, 16), bgra(VP_FMT_BGRA, 16, 16), gray(VP_FMT_GRAY, 16, 16);

  // Process before Init, and after Uninit.
  EXPECT_EQ(vm->Process(VP_METHOD_COLORSPACE_CONVERT, &i420.info, &bgra.info, 0), VP_RET_NOT_INITIALIZED);
  ASSERT_EQ(vm->Init(VP_METHOD_COLORSPACE_CONVERT, nullptr, true), VP_RET_SUCCESS);
  ASSERT_EQ(vm->Init(VP_METHOD_DOWNSAMPLE, nullptr, true), VP_RET_SUCCESS);

  // Starts from a 16x16 I420 source and a BGRA or gray destination, and spoil changes the records
  // just before the call. The last two rows change nothing, because the gray destination is itself
  // the reason for refusal.
  struct Case {
    const char* what;
    int method;
    void (*spoil)(SVPPictureInfo& src, SVPPictureInfo& dst);
    bool use_gray_dst;
  };
  const Case cases[] = {
      {"null source plane", VP_METHOD_COLORSPACE_CONVERT, [](SVPPictureInfo& s, SVPPictureInfo&) { s.pPlane[1] = nullptr; }, false},
      {"null destination", VP_METHOD_COLORSPACE_CONVERT, [](SVPPictureInfo&, SVPPictureInfo& d) { d.pPlane[0] = nullptr; }, false},
      {"zero width", VP_METHOD_COLORSPACE_CONVERT, [](SVPPictureInfo& s, SVPPictureInfo& d) { s.iWidth = d.iWidth = 0; }, false},
      {"zero height", VP_METHOD_DOWNSAMPLE, [](SVPPictureInfo&, SVPPictureInfo& d) { d.iHeight = 0; }, false},
      {"odd I420", VP_METHOD_COLORSPACE_CONVERT, [](SVPPictureInfo& s, SVPPictureInfo& d) { s.iWidth = d.iWidth = 15; }, false},
      {"short stride", VP_METHOD_COLORSPACE_CONVERT, [](SVPPictureInfo&, SVPPictureInfo& d) { d.iStride[0] = 16; }, false},
      {"unknown format", VP_METHOD_COLORSPACE_CONVERT, [](SVPPictureInfo&, SVPPictureInfo& d) { d.iFormat = 77; }, false},
      {"size mismatch", VP_METHOD_COLORSPACE_CONVERT, [](SVPPictureInfo&, SVPPictureInfo& d) { d.iWidth = 8; }, false},
      {"unsupported pair", VP_METHOD_COLORSPACE_CONVERT, [](SVPPictureInfo&, SVPPictureInfo&) {}, true},
      {"scale across formats", VP_METHOD_DOWNSAMPLE, [](SVPPictureInfo&, SVPPictureInfo&) {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Picture s = i420, d = c.use_gray_dst ? gray : bgra;
    // The copies still point into i420, bgra or gray, so the planes are moved to the copies' own
    // bytes: 16 * 16 = 256 for U and 64 more for V. This has to come before spoil, which may set a
    // plane to null.
    s.info.pPlane[0] = s.bytes.data();
    s.info.pPlane[1] = s.bytes.data() + 256;
    s.info.pPlane[2] = s.bytes.data() + 320;
    d.info.pPlane[0] = d.bytes.data();
    c.spoil(s.info, d.info);
    EXPECT_NE(vm->Process(c.method, &s.info, &d.info, 0), VP_RET_SUCCESS);
  }
  EXPECT_NE(vm->Process(VP_METHOD_COLORSPACE_CONVERT, nullptr, &bgra.info, 0), VP_RET_SUCCESS);
  // Everything but the reserved argument is valid here, so its value of 1 is what must be refused.
  EXPECT_NE(vm->Process(VP_METHOD_COLORSPACE_CONVERT, &i420.info, &bgra.info, 1), VP_RET_SUCCESS);

  for (int method : {0, 2, 99}) {
    EXPECT_EQ(vm->Init(method, nullptr, true), VP_RET_UNKNOWN_METHOD);
    EXPECT_EQ(vm->Process(method, &i420.info, &bgra.info, 0), VP_RET_UNKNOWN_METHOD);
    // The callback id is accepted for known methods, so this shows that the method is looked up
    // before the parameter id is considered.
    EXPECT_EQ(vm->SetParam(method, VP_PARAM_CALLBACK, nullptr), VP_RET_UNKNOWN_METHOD);
  }
  // The box filter id belongs to the scalers; colour conversion has to refuse it and not ignore
  // it.
  EXPECT_EQ(vm->SetParam(VP_METHOD_COLORSPACE_CONVERT, VP_PARAM_FILTER_BOX, nullptr), VP_RET_UNKNOWN_PARAM);
  EXPECT_EQ(vm->Init(VP_METHOD_ALPHABLEND, nullptr, false), VP_RET_INVALID_ARG);

  vm->Uninit(VP_METHOD_COLORSPACE_CONVERT);
  EXPECT_EQ(vm->Process(VP_METHOD_COLORSPACE_CONVERT, &i420.info, &bgra.info, 0), VP_RET_NOT_INITIALIZED);
}

TEST(VidmillTest, RecorderSeesCallsAndSwitchFailsOneMethod) {
  vidmill::testing::ScopedVidmillTesting seam;
  auto vm = make_vidmill();
  // The library is given the address of this variable and not the function itself, so the variable
  // is static to outlive the object that keeps the address.
  static VPCallback callback = [](void*, int, void*) {};
  EXPECT_EQ(vm->SetParam(VP_METHOD_DOWNSAMPLE, VP_PARAM_CALLBACK, &callback), VP_RET_SUCCESS);
  EXPECT_EQ(vm->Init(VP_METHOD_DOWNSAMPLE, nullptr, true), VP_RET_SUCCESS);
  ASSERT_EQ(vm->Init(VP_METHOD_COLORSPACE_CONVERT, nullptr, true), VP_RET_SUCCESS);
  float alpha = 5.0f;
  EXPECT_EQ(vm->Init(VP_METHOD_GAUSSBLUR, &alpha, false), VP_RET_SUCCESS);

  // Set after Init on purpose: a forced failure also applies to Init, which would then leave the
  // method unprepared.
  vidmill::testing::fail_method(VP_METHOD_DOWNSAMPLE, 7);
  Picture a(VP_FMT_BGRA, 8, 8), b(VP_FMT_BGRA, 4, 4), i420(VP_FMT_I420, 8, 8);
  EXPECT_EQ(vm->Process(VP_METHOD_DOWNSAMPLE, &a.info, &b.info, 0), 7);
  // Succeeds while downsampling is forced to fail, which shows that the switch is kept per method.
  EXPECT_EQ(vm->Process(VP_METHOD_COLORSPACE_CONVERT, &i420.info, &a.info, 0), VP_RET_SUCCESS);
  vidmill::testing::fail_method(VP_METHOD_DOWNSAMPLE, 0);
  EXPECT_EQ(vm->Process(VP_METHOD_DOWNSAMPLE, &a.info, &b.info, 0), VP_RET_SUCCESS);

  // Setting the failure switch is not a call on the object, so seven entries remain: 0 is
  // SetParam, 1 to 3 are the Inits and 4 to 6 the Process calls, in the order made.
  const std::vector<Call> calls = vidmill::testing::take_calls();
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[0].op, Call::Op::kSetParam);
  EXPECT_EQ(calls[0].param_id, VP_PARAM_CALLBACK);
  EXPECT_EQ(calls[3].op, Call::Op::kInit);
  EXPECT_EQ(calls[3].float_param, 5.0f);
  // The forced result is logged like a real one, along with the shapes of the pictures that were
  // never processed.
  EXPECT_EQ(calls[4].result, 7);
  EXPECT_EQ(calls[4].source, (vidmill::testing::PictureShape{VP_FMT_BGRA, 8, 8}));
  EXPECT_EQ(calls[4].destination, (vidmill::testing::PictureShape{VP_FMT_BGRA, 4, 4}));
  EXPECT_EQ(calls[6].result, VP_RET_SUCCESS);
}

}  // namespace
