// Pixel formats of ImageFrame.
#ifndef DEPS_MEDIAPIPE_FRAMEWORK_FORMATS_IMAGE_FORMAT_H_
#define DEPS_MEDIAPIPE_FRAMEWORK_FORMATS_IMAGE_FORMAT_H_

namespace mediapipe {

struct ImageFormat {
  enum Format {
    UNKNOWN = 0,
    SRGB = 1,        // 8-bit red, green, blue
    SRGBA = 2,       // 8-bit red, green, blue, alpha
    GRAY8 = 3,
    GRAY16 = 4,      // 16-bit gray, native byte order
    YCBCR420P = 5,   // I420 planes stored as one 8-bit plane of width x (1.5 height)
    YCBCR420P10 = 6,
    SRGB48 = 7,      // 16-bit channels
    SRGBA64 = 8,
    VEC32F1 = 9,     // one 32-bit float channel
    LAB8 = 10,
    SBGRA = 11,      // 8-bit blue, green, red, alpha
    VEC32F2 = 12,
    VEC32F4 = 13,
  };
};

}  // namespace mediapipe

#endif  // DEPS_MEDIAPIPE_FRAMEWORK_FORMATS_IMAGE_FORMAT_H_
