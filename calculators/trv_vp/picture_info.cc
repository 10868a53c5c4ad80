/*
 * Describes image buffers to vidmill as planes and strides, and bridges frames with padded rows to
 * the packed rows that description assumes. Source pixels go through packed_pixels, destinations
 * through PackedDestination, whose finish() has to run after the pixels are written. Both borrow a
 * staging vector from the caller that grows but is not shrunk here, so one vector can serve many
 * frames.
 */
#include "calculators/trv_vp/picture_info.h"

#include <cstring>
#include <string>

namespace trv::vp {
namespace {

void noop_callback(void*, int, void*) {}
// vidmill keeps the address of the variable, so it has to outlive every object.
VPCallback g_noop_callback = noop_callback;

}  // namespace

void set_noop_callback(IVidmill* vidmill, int method) {
  if (vidmill) vidmill->SetParam(method, VP_PARAM_CALLBACK, &g_noop_callback);
}

VidmillPtr make_prepared_vidmill(int method) {
  IVidmill* raw = nullptr;
  CreateVidmill(&raw);
  VidmillPtr vidmill(raw);
  if (vidmill) {
    set_noop_callback(vidmill.get(), method);
    vidmill->Init(method, nullptr, true);
  }
  return vidmill;
}

void initPictureInfo(SVPPictureInfo* p, int format, int width, int height, uint8_t* pixels) {
  p->iWidth = width;
  p->iHeight = height;
  switch (format) {
    case mediapipe::NewImageFormat::I420: {
      // Multiplying before dividing keeps this exact for multiples of 3: a 1080-row frame has 720
      // luma rows.
      const int luma_height = height * 2 / 3;  // height / 1.5, truncated
      p->iHeight = luma_height;
      p->iFormat = VP_FMT_I420;
      p->pPlane[0] = pixels;
      // A null buffer gives null planes instead of offsets computed from null.
      p->pPlane[1] = pixels ? pixels + static_cast<std::ptrdiff_t>(width) * luma_height : nullptr;
      // A chroma plane takes a quarter of the luma bytes: at width 10 and luma height 4, U starts
      // at byte 40 and V at 50.
      p->pPlane[2] = pixels ? p->pPlane[1] + static_cast<std::ptrdiff_t>(width) * luma_height / 4 : nullptr;
      p->iStride[0] = width;
      p->iStride[1] = p->iStride[2] = width / 2;
      break;
    }
    case mediapipe::NewImageFormat::rgb:
    case mediapipe::NewImageFormat::bgr:
    case mediapipe::NewImageFormat::gray:
    case mediapipe::NewImageFormat::bgra: {
      const int bpp = format == mediapipe::NewImageFormat::gray ? 1 : format == mediapipe::NewImageFormat::bgra ? 4 : 3;
      p->iFormat = format == mediapipe::NewImageFormat::rgb    ? VP_FMT_RGB
                   : format == mediapipe::NewImageFormat::bgr  ? VP_FMT_BGR
                   : format == mediapipe::NewImageFormat::gray ? VP_FMT_GRAY
                                                               : VP_FMT_BGRA;
      p->pPlane[0] = pixels;
      p->pPlane[1] = p->pPlane[2] = nullptr;
      p->iStride[0] = width * bpp;
      p->iStride[1] = p->iStride[2] = 0;
      break;
    }
    case mediapipe::NewImageFormat::bgrp: {
      // Widened before the multiplication, so that large plane offsets are not computed in int.
      const std::ptrdiff_t plane = static_cast<std::ptrdiff_t>(width) * height;
      p->iFormat = VP_FMT_BGRP;
      p->pPlane[0] = pixels;
      p->pPlane[1] = pixels ? pixels + plane : nullptr;
      p->pPlane[2] = pixels ? pixels + 2 * plane : nullptr;
      p->iStride[0] = width;
      p->iStride[1] = p->iStride[2] = 0;
      break;
    }
    default:
      break;
  }
}

std::size_t packed_size(const mediapipe::ImageFrame& frame) {
  return static_cast<std::size_t>(frame.Width()) * frame.Height() * frame.NumberOfChannels() * frame.ByteDepth();
}

// The result points into the frame or into `staging`, so it holds only while that owner lives and
// is not resized.
const uint8_t* packed_pixels(const mediapipe::ImageFrame& frame, std::vector<uint8_t>& staging) {
  if (frame.IsContiguous()) return frame.PixelData();
  const std::size_t size = packed_size(frame);
  if (staging.size() < size) staging.resize(size);
  frame.CopyToBuffer(staging.data(), static_cast<int>(size));
  return staging.data();
}

// Keeps a reference to the frame and, when staged, a raw pointer into `staging`: the frame has to
// outlive this object, and `staging` must not be resized before finish().
PackedDestination::PackedDestination(mediapipe::ImageFrame& frame, std::vector<uint8_t>& staging)
    : frame_(frame), pixels_(frame.MutablePixelData()), staged_(!frame.IsContiguous()) {
  if (staged_) {
    const std::size_t size = packed_size(frame);
    if (staging.size() < size) staging.resize(size);
    pixels_ = staging.data();
  }
}

void PackedDestination::finish() {
  // A frame with packed rows was written in place, so there is nothing to copy.
  if (!staged_) return;
  frame_.CopyPixelData(frame_.Format(), frame_.Width(), frame_.Height(), frame_.Width() * frame_.NumberOfChannels(),
                       pixels_, mediapipe::ImageFrame::kDefaultAlignmentBoundary);
}

// Even width and luma height make the half-width chroma strides and quarter-size planes of
// initPictureInfo exact. 1280x1080 passes (720 luma rows); 1280x1000 does not.
absl::Status check_i420_frame_size(int width, int height) {
  // A height that is a multiple of 3 gives an even luma height (2 x height / 3).
  if (width <= 0 || height <= 0 || width % 2 != 0 || height % 3 != 0) {
    return absl::InvalidArgumentError("I420 frame size " + std::to_string(width) + "x" + std::to_string(height) +
                                      " does not hold an I420 picture of even width and height");
  }
  return absl::OkStatus();
}

}  // namespace trv::vp
