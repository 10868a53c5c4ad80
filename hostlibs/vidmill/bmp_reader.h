// BMP stills for the media decoder: uncompressed 24- and 32-bit pictures,
// bottom-up or top-down, the forms picture editors and screen grabbers write.
#ifndef HOSTLIBS_VIDMILL_BMP_READER_H_
#define HOSTLIBS_VIDMILL_BMP_READER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vidmill::internal {

// True when `data` starts like a BMP file.
bool looks_like_bmp(const uint8_t* data, size_t size);

// Decodes `data` into `pixels` as BGRA, rows packed top first; alpha is 255
// (the format's fourth byte is not alpha in uncompressed files). Answers
// VP_RET_SUCCESS; VP_RET_MEDIA_TOO_LARGE for a size beyond the decoder's
// limits (check_decoded_size); VP_RET_BAD_MEDIA for anything else, or pixels
// past the end of `data`. `pixels` is unspecified after a failure.
int decode_bmp(const uint8_t* data, size_t size, std::vector<uint8_t>& pixels, int& width, int& height);

}  // namespace vidmill::internal

#endif  // HOSTLIBS_VIDMILL_BMP_READER_H_
