// What every video-processing calculator shares: the vidmill object it owns,
// the description of an image buffer to vidmill, and the packing of frames
// whose rows are padded.
//
// I420 frames: an I420 image whose luma plane is w x h travels as one
// ImageFrame of format YCBCR420P, width w and height 1.5 h (Y rows, then U,
// then V). Only even w and h have that layout.
#ifndef CALCULATORS_TRV_VP_PICTURE_INFO_H_
#define CALCULATORS_TRV_VP_PICTURE_INFO_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "absl/status/status.h"
#include "calculators/trv_vp/vp_colorspace_convert_calculator.pb.h"
#include "deps/mediapipe/framework/formats/image_frame.h"
#include "hostlibs/vidmill/vidmill.h"

namespace trv::vp {

// An owned, zero-filled picture that converts to the pointer vidmill takes.
struct PicturePtr {
  std::unique_ptr<SVPPictureInfo> p = std::make_unique<SVPPictureInfo>();
  SVPPictureInfo* get() const { return p.get(); }
  SVPPictureInfo& operator*() const { return *p; }
  operator SVPPictureInfo*() const { return p.get(); }
};

struct VidmillDeleter {
  void operator()(IVidmill* vidmill) const { DestroyVidmill(vidmill); }
};
using VidmillPtr = std::unique_ptr<IVidmill, VidmillDeleter>;

// A new vidmill object (null if none could be made) with the do-nothing
// callback set as parameter 43 of `method` and `method` prepared (Init with
// no parameter and true; the result is not examined here).
VidmillPtr make_prepared_vidmill(int method);
// Sets parameter 43 of `method` to the do-nothing callback.
void set_noop_callback(IVidmill* vidmill, int method);

// Fills `picture` for `format` (a NewImageFormat value), taking rows as
// tightly packed. For I420, `height` is the frame's height (1.5 x luma).
// A format outside the enumeration changes only width and height.
void initPictureInfo(SVPPictureInfo* picture, int format, int width, int height, uint8_t* pixels);

// Bytes of the frame's pixels with rows packed: PixelDataSizeStoredContiguously.
std::size_t packed_size(const mediapipe::ImageFrame& frame);

// The frame's pixels with rows packed: the frame's own when they are,
// otherwise a copy in `staging` (grown when too small).
const uint8_t* packed_pixels(const mediapipe::ImageFrame& frame, std::vector<uint8_t>& staging);

// Where vidmill writes a new frame's pixels with packed rows: the frame's own
// buffer when its rows are packed, else `staging` (grown when too small), whose
// rows finish() copies into the frame.
class PackedDestination {
 public:
  PackedDestination(mediapipe::ImageFrame& frame, std::vector<uint8_t>& staging);
  uint8_t* pixels() const { return pixels_; }
  void finish();

 private:
  mediapipe::ImageFrame& frame_;
  uint8_t* pixels_;
  bool staged_;
};

// OK for a YCBCR420P frame (or target) of `width` x `height` that follows the
// I420 frame convention; an invalid-argument status otherwise.
absl::Status check_i420_frame_size(int width, int height);

}  // namespace trv::vp

#endif  // CALCULATORS_TRV_VP_PICTURE_INFO_H_
