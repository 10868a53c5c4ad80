// One vidmill method behind the object's dispatch. Each method lives in its
// own source file; the object (vidmill.cpp) keeps the shared state: whether
// the method was prepared, and its callback parameter.
#ifndef HOSTLIBS_VIDMILL_METHOD_H_
#define HOSTLIBS_VIDMILL_METHOD_H_

#include <cstdint>
#include <memory>

#include "hostlibs/vidmill/vidmill.h"

namespace vidmill::internal {

class Method {
 public:
  virtual ~Method() = default;
  // Checks and keeps `param`; the dispatcher marks the method prepared on success.
  virtual int init(void* param, bool flag) = 0;
  virtual void uninit() {}
  // Only called after a successful init.
  virtual int process(const SVPPictureInfo& source, SVPPictureInfo& destination) = 0;
  // Ids other than the common callback; unknown ids are refused.
  virtual int set_param(int32_t /*id*/, void* /*value*/) { return VP_RET_UNKNOWN_PARAM; }
};

std::unique_ptr<Method> make_colorspace_convert();
std::unique_ptr<Method> make_downsample();
std::unique_ptr<Method> make_upsample();
std::unique_ptr<Method> make_alphablend();
std::unique_ptr<Method> make_gaussblur();
std::unique_ptr<Method> make_media_decode();
std::unique_ptr<Method> make_motion_detect();

// Largest width or height accepted, so that every byte count fits in an int.
inline constexpr int kMaxDimension = 1 << 14;

// What the media decoder takes from a file, checked against the sizes its
// header claims before anything is allocated: a header costs a few bytes,
// the pixels it announces are the decoder's memory. The effects engine has
// no use for larger pictures.
inline constexpr int kMaxDecodedDimension = 8192;
inline constexpr uint64_t kMaxDecodedBytes = uint64_t{128} << 20;  // as BGRA
// VP_RET_SUCCESS, VP_RET_MEDIA_TOO_LARGE, or VP_RET_BAD_MEDIA for a size of 0
// or less.
inline int check_decoded_size(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) return VP_RET_BAD_MEDIA;
  if (width > kMaxDecodedDimension || height > kMaxDecodedDimension) return VP_RET_MEDIA_TOO_LARGE;
  if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4 > kMaxDecodedBytes) return VP_RET_MEDIA_TOO_LARGE;
  return VP_RET_SUCCESS;
}

// Bytes of one pixel of a packed format; 0 for planar and unknown formats.
int packed_bytes_per_pixel(int32_t format);
// VP_RET_SUCCESS when `picture` has a known format, a size in 1..kMaxDimension,
// every plane its format uses and strides that hold a row of each plane
// (I420 also needs an even width and height).
int check_picture(const SVPPictureInfo& picture);

}  // namespace vidmill::internal

#endif  // HOSTLIBS_VIDMILL_METHOD_H_
