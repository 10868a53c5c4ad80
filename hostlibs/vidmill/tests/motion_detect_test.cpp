/*
 * Tests the motion detector behind IVidmill, which compares successive pictures and writes 1
 * (changed) or 0 (unchanged) into a byte registered through SetParam. scene_bgr draws a repeatable
 * scene, Picture lays it out in a pixel format with optional row padding, and Detector feeds it to
 * Process and returns the verdict. The order of calls matters: the first picture after Init is
 * expected to answer 1, and later ones depend on what came before, so independent cases use
 * detectors of their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "hostlibs/vidmill/vidmill.h"

namespace motion_detect_test {
namespace {

// Ties the object's lifetime to unique_ptr; it has to be released by the library's own function.
struct VidmillDeleter {
  void operator()(IVidmill* v) const { DestroyVidmill(v); }
};
using VidmillPtr = std::unique_ptr<IVidmill, VidmillDeleter>;

VidmillPtr make_vidmill() {
  IVidmill* raw = nullptr;
  EXPECT_EQ(CreateVidmill(&raw), VP_RET_SUCCESS);
  return VidmillPtr(raw);
}

// All scenes share this size. With 800 pixels, an area threshold of 0.1 stands for 80 changed
// pixels and 0.01 for 8.
constexpr int kW = 40;
constexpr int kH = 20;

// A B, G, R scene: a noisy backdrop and a square "object" at (x, y).
std::vector<uint8_t> scene_bgr(int object_x, int object_y, int object_size, unsigned seed = 1) {
  std::vector<uint8_t> bgr(kW * kH * 3);
  std::mt19937 rng(seed);
  // Backdrop values run from 60 to 159, at least 50 away from the object's 250 and 10. The same
  // seed gives the same backdrop, so two scenes then differ just where the object moved.
  for (auto& b : bgr) b = static_cast<uint8_t>(60 + rng() % 100);
  // The object is clipped at the right and bottom edges; its position must not be negative. A size
  // of 0 leaves the bare backdrop.
  for (int y = object_y; y < object_y + object_size && y < kH; ++y) {
    for (int x = object_x; x < object_x + object_size && x < kW; ++x) {
      uint8_t* p = &bgr[(y * kW + x) * 3];
      p[0] = 250, p[1] = 10, p[2] = 250;
    }
  }
  return bgr;
}

// The scene laid out as `format`, with `pad` spare bytes after every row.
struct Picture {
  std::vector<uint8_t> bytes;
  // Its plane pointers lead into `bytes`. A copied Picture therefore still points at the
  // original's buffer until they are set again.
  SVPPictureInfo info{};
  Picture(int32_t format, const std::vector<uint8_t>& bgr, int pad = 0) {
    info.iFormat = format;
    info.iWidth = kW;
    info.iHeight = kH;
    if (format == VP_FMT_BGRP) {
      const int stride = kW + pad;
      bytes.assign(static_cast<size_t>(stride) * kH * 3, 0xEE);
      // The three planes lie one after the other, stride * kH bytes apart: with 12 spare bytes
      // that is 52 * 20 = 1040.
      for (int c = 0; c < 3; ++c) info.pPlane[c] = bytes.data() + c * stride * kH;
      info.iStride[0] = stride;
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
          for (int c = 0; c < 3; ++c) info.pPlane[c][y * stride + x] = bgr[(y * kW + x) * 3 + c];
      return;
    }
    const int bpp = format == VP_FMT_BGRA ? 4 : 3;
    // In bytes, not pixels: a BGRA row takes 160 and a BGR or RGB row 120, plus the padding.
    const int stride = kW * bpp + pad;
    bytes.assign(static_cast<size_t>(stride) * kH, 0xEE);
    info.pPlane[0] = bytes.data();
    info.iStride[0] = stride;
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        const uint8_t* s = &bgr[(y * kW + x) * 3];
        uint8_t* d = &bytes[y * stride + x * bpp];
        if (format == VP_FMT_RGB) {
          // Red and blue change places so that the scene stays the same and the verdicts must
          // match those of the BGR layouts.
          d[0] = s[2], d[1] = s[1], d[2] = s[0];
        } else {
          d[0] = s[0], d[1] = s[1], d[2] = s[2];
          // A constant alpha, so it never adds a difference between two pictures.
          if (bpp == 4) d[3] = 0x11;
        }
      }
    }
  }
};

struct Detector {
  VidmillPtr vm = make_vidmill();
  SVPMotionDetectParam param{};
  // Starts as neither 0 nor 1, which exposes a call that succeeds without writing it. The library
  // holds its address, so a Detector must stay where it was built.
  uint8_t verdict = 0xAA;
  SVPPictureInfo unused{};

  explicit Detector(int min_predict_step = 0, double area_thresh = 0.1) {
    param = {kW, kH, min_predict_step, area_thresh};
    EXPECT_EQ(vm->Init(VP_METHOD_MOTION_DETECT, &param, false), VP_RET_SUCCESS);
    EXPECT_EQ(vm->SetParam(VP_METHOD_MOTION_DETECT, VP_PARAM_MOTION_VERDICT, &verdict), VP_RET_SUCCESS);
  }
  // The verdict of one call, or -rc on failure.
  int run(const Picture& p) {
    const int rc = vm->Process(VP_METHOD_MOTION_DETECT, &p.info, &unused, 0);
    // Negated so that an error code cannot pass for the verdict 1.
    return rc == VP_RET_SUCCESS ? verdict : -rc;
  }
};

// 40 x 20 = 800 pixels; a 10 x 10 object is 100 of them: moving it by its own
// width changes 200 pixels (25 %), by two columns 40 (5 %).
TEST(VidmillMotionDetectTest, VerdictsAcrossLayouts) {
  struct Step {
    int x, y, size;
    unsigned seed;
    int expected;
  };
  struct Case {
    const char* what;
    int min_predict_step;
    double area_thresh;
    std::vector<Step> steps;
  };
  // With a step of 3, calls 0, 3 and 6 answer 1 although the picture never changes. A step of 0
  // forces nothing after the first call.
  const Case cases[] = {
      {"first call answers 1, same frame 0", 0, 0.1, {{5, 5, 10, 1, 1}, {5, 5, 10, 1, 0}, {5, 5, 10, 1, 0}}},
      {"a moved object", 0, 0.1, {{5, 5, 10, 1, 1}, {5, 5, 10, 1, 0}, {20, 5, 10, 1, 1}, {20, 5, 10, 1, 0}}},
      {"a small move under the threshold", 0, 0.1, {{5, 5, 10, 1, 1}, {7, 5, 10, 1, 0}}},
      {"the same small move over a low threshold", 0, 0.01, {{5, 5, 10, 1, 1}, {7, 5, 10, 1, 1}}},
      {"every third call is forced", 3, 0.1,
       {{5, 5, 10, 1, 1}, {5, 5, 10, 1, 0}, {5, 5, 10, 1, 0}, {5, 5, 10, 1, 1}, {5, 5, 10, 1, 0}, {5, 5, 10, 1, 0},
        {5, 5, 10, 1, 1}}},
      {"a step of one is every call", 1, 0.1, {{5, 5, 10, 1, 1}, {5, 5, 10, 1, 1}}},
      {"a new backdrop", 0, 0.1, {{5, 5, 10, 1, 1}, {5, 5, 10, 2, 1}}},
  };
  for (int32_t format : {VP_FMT_BGRA, VP_FMT_BGR, VP_FMT_RGB, VP_FMT_BGRP}) {
    for (int pad : {0, 12}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", format " + std::to_string(format) + ", pad " + std::to_string(pad));
        // A fresh detector per case, because the previous picture and the call count would
        // otherwise carry over.
        Detector d(c.min_predict_step, c.area_thresh);
        for (size_t i = 0; i < c.steps.size(); ++i) {
          const Step& s = c.steps[i];
          // The picture is a temporary that is gone after this statement, so the next verdict
          // cannot rely on its buffer.
          EXPECT_EQ(d.run(Picture(format, scene_bgr(s.x, s.y, s.size, s.seed), pad)), s.expected) << "call " << i;
        }
      }
    }
  }
}

// Changes of at most the step are noise; one above it counts in any channel.
TEST(VidmillMotionDetectTest, StepSeparatesNoiseFromMotion) {
  for (int channel = 0; channel < 3; ++channel) {
    SCOPED_TRACE(channel);
    // Every pixel changes in the steps below, 100 % against a threshold of 50 %, so the verdict
    // depends on the size of the change alone.
    Detector d(0, 0.5);
    std::vector<uint8_t> bgr = scene_bgr(0, 0, 0);
    ASSERT_EQ(d.run(Picture(VP_FMT_BGRA, bgr)), 1);
    // Raises one channel of each pixel by exactly the step, which must still count as noise.
    for (size_t i = channel; i < bgr.size(); i += 3) bgr[i] = static_cast<uint8_t>(bgr[i] + kMotionStep);
    EXPECT_EQ(d.run(Picture(VP_FMT_BGRA, bgr)), 0);
    // Comes on top of the first raise: the difference is one above the step against the previous
    // picture and larger still against the first, so it counts either way.
    for (size_t i = channel; i < bgr.size(); i += 3) bgr[i] = static_cast<uint8_t>(bgr[i] + kMotionStep + 1);
    EXPECT_EQ(d.run(Picture(VP_FMT_BGRA, bgr)), 1);
  }
}

TEST(VidmillMotionDetectTest, InitAgainStartsAfresh) {
  Detector d;
  const Picture p(VP_FMT_BGRA, scene_bgr(5, 5, 10));
  ASSERT_EQ(d.run(p), 1);
  ASSERT_EQ(d.run(p), 0);
  // The same picture has just answered 0; a second Init has to forget it even without Uninit in
  // between.
  ASSERT_EQ(d.vm->Init(VP_METHOD_MOTION_DETECT, &d.param, false), VP_RET_SUCCESS);
  EXPECT_EQ(d.run(p), 1);
  d.vm->Uninit(VP_METHOD_MOTION_DETECT);
  EXPECT_EQ(d.run(p), -VP_RET_NOT_INITIALIZED);
  ASSERT_EQ(d.vm->Init(VP_METHOD_MOTION_DETECT, &d.param, false), VP_RET_SUCCESS);
  EXPECT_EQ(d.run(p), 1);
}

TEST(VidmillMotionDetectTest, BadInputIsRefusedAndLeavesTheVerdict) {
  auto vm = make_vidmill();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const SVPMotionDetectParam bad_params[] = {
      {-1, kH, 0, 0.1}, {kW, -1, 0, 0.1}, {kW, kH, -2, 0.1}, {kW, kH, 0, nan}, {1 << 20, kH, 0, 0.1}};
  for (SVPMotionDetectParam p : bad_params) EXPECT_EQ(vm->Init(VP_METHOD_MOTION_DETECT, &p, false), VP_RET_INVALID_ARG);
  EXPECT_EQ(vm->Init(VP_METHOD_MOTION_DETECT, nullptr, false), VP_RET_INVALID_ARG);
  // A size of 0 x 0 is accepted, unlike the negative sizes above.
  SVPMotionDetectParam empty{0, 0, 0, 0.1};
  EXPECT_EQ(vm->Init(VP_METHOD_MOTION_DETECT, &empty, false), VP_RET_SUCCESS);
  EXPECT_EQ(vm->SetParam(VP_METHOD_MOTION_DETECT, 58, nullptr), VP_RET_UNKNOWN_PARAM);

  const Picture good(VP_FMT_BGRA, scene_bgr(5, 5, 10));
  SVPPictureInfo unused{};
  // No verdict byte yet: nothing to answer into.
  SVPMotionDetectParam param{kW, kH, 0, 0.1};
  // No verdict address has been registered on this object so far, which is what the Process call
  // below depends on.
  ASSERT_EQ(vm->Init(VP_METHOD_MOTION_DETECT, &param, false), VP_RET_SUCCESS);
  EXPECT_EQ(vm->Process(VP_METHOD_MOTION_DETECT, &good.info, &unused, 0), VP_RET_INVALID_ARG);

  uint8_t verdict = 0xAA;
  ASSERT_EQ(vm->SetParam(VP_METHOD_MOTION_DETECT, VP_PARAM_MOTION_VERDICT, &verdict), VP_RET_SUCCESS);
  struct Case {
    const char* what;
    void (*spoil)(SVPPictureInfo&);
  };
  // Each entry spoils one field of an otherwise good picture. The short stride is 159 bytes where
  // a BGRA row of 40 pixels needs 160.
  const Case cases[] = {
      {"other width than prepared", [](SVPPictureInfo& p) { p.iWidth = kW - 1; }},
      {"other height than prepared", [](SVPPictureInfo& p) { p.iHeight = kH + 1; }},
      {"short stride", [](SVPPictureInfo& p) { p.iStride[0] = kW * 4 - 1; }},
      {"no pixels", [](SVPPictureInfo& p) { p.pPlane[0] = nullptr; }},
      {"gray", [](SVPPictureInfo& p) { p.iFormat = VP_FMT_GRAY; }},
      {"unknown format", [](SVPPictureInfo& p) { p.iFormat = 77; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Picture p = good;
    // The copy still points into good's buffer, so it is aimed at its own bytes. This comes before
    // spoil, which may set the pointer to null.
    p.info.pPlane[0] = p.bytes.data();
    c.spoil(p.info);
    // Accepts any failure code; what matters is that the call is refused and the verdict byte
    // stays untouched.
    EXPECT_NE(vm->Process(VP_METHOD_MOTION_DETECT, &p.info, &unused, 0), VP_RET_SUCCESS);
    EXPECT_EQ(verdict, 0xAA);
  }
  // Refused calls did not count: the next good one is still the first.
  EXPECT_EQ(vm->Process(VP_METHOD_MOTION_DETECT, &good.info, &unused, 0), VP_RET_SUCCESS);
  EXPECT_EQ(verdict, 1);
}

}  // namespace
}  // namespace motion_detect_test
