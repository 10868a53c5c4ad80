/*
 * Checks the format code, size, planes and strides that initPictureInfo writes for one 10 x 6
 * buffer in six formats, and that an unknown format changes only width and height.
 */
#include "calculators/trv_vp/picture_info.h"

#include <gtest/gtest.h>

namespace trv::vp {
namespace {

using mediapipe::NewImageFormat;

TEST(PictureInfoTest, SetUpTable) {
  // The contents are neither read nor written: initPictureInfo only derives plane addresses from
  // the pointer.
  uint8_t buffer[180];
  uint8_t* p = buffer;
  struct Case {
    int format;
    int32_t code, height;
    uint8_t* planes[3];
    int32_t strides[3];
  };
  // width 10, height 6
  const Case cases[] = {
      {NewImageFormat::I420, VP_FMT_I420, 4, {p, p + 40, p + 50}, {10, 5, 5}},
      {NewImageFormat::rgb, VP_FMT_RGB, 6, {p, nullptr, nullptr}, {30, 0, 0}},
      {NewImageFormat::bgr, VP_FMT_BGR, 6, {p, nullptr, nullptr}, {30, 0, 0}},
      {NewImageFormat::gray, VP_FMT_GRAY, 6, {p, nullptr, nullptr}, {10, 0, 0}},
      {NewImageFormat::bgra, VP_FMT_BGRA, 6, {p, nullptr, nullptr}, {40, 0, 0}},
      {NewImageFormat::bgrp, VP_FMT_BGRP, 6, {p, p + 60, p + 120}, {10, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    SVPPictureInfo info{};
    initPictureInfo(&info, c.format, 10, 6, p);
    EXPECT_EQ(info.iFormat, c.code);
    EXPECT_EQ(info.iWidth, 10);
    EXPECT_EQ(info.iHeight, c.height);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(info.pPlane[i], c.planes[i]);
      EXPECT_EQ(info.iStride[i], c.strides[i]);
    }
  }
  // Starts zeroed with 99 as a marker, so a format or plane written by the default case would
  // show.
  SVPPictureInfo untouched{};
  untouched.iFormat = 99;
  initPictureInfo(&untouched, NewImageFormat::unknown, 10, 6, p);
  EXPECT_EQ(untouched.iFormat, 99);
  EXPECT_EQ(untouched.pPlane[0], nullptr);
  EXPECT_EQ(untouched.iWidth, 10);
  EXPECT_EQ(untouched.iHeight, 6);
}

}  // namespace
}  // namespace trv::vp
