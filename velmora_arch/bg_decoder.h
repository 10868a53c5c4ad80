// The background decoder: turns the encoded bytes of a still background (PNG,
// JPEG or BMP, as the client sends them) into a BGRA image that the processor
// owns, through vidmill's media-decode method.
//
// Thread safety: one decoder takes no lock; calls of decode_to_bgra on one
// decoder must not overlap. Decoded images are independent of the decoder and
// may outlive it.
#ifndef VELMORA_ARCH_BG_DECODER_H_
#define VELMORA_ARCH_BG_DECODER_H_

#include <memory>
#include <system_error>

#include "velmora_comms/controller/velmora_packet.h"

class IVidmill;

using BGImage = velmora::comms::media::BaseImage<unsigned char>;

struct BGDecodeResult {
  // Empty on failure. On success: format BGRA, width x height pixels of 4
  // bytes, rows packed; the data own the pixels.
  std::shared_ptr<BGImage> image;
  // 0 on success; otherwise invalid_argument of the generic category.
  std::error_code error;
};

class BGDecoder {
 public:
  virtual ~BGDecoder() = default;
  // `image`: the encoded bytes as data, their count as the descriptor's
  // element count (height x width x bytes per pixel). Released before return.
  virtual BGDecodeResult decode_to_bgra(std::shared_ptr<BGImage> image) = 0;
};

// One vidmill object, prepared once for media decoding, for the decoder's
// whole life. The decoder holds a share of the media-decoder environment and
// gives it back after its vidmill object is gone.
class BGDecoderImpl : public BGDecoder {
 public:
  BGDecoderImpl();
  ~BGDecoderImpl() override;
  BGDecoderImpl(const BGDecoderImpl&) = delete;
  BGDecoderImpl& operator=(const BGDecoderImpl&) = delete;

  BGDecodeResult decode_to_bgra(std::shared_ptr<BGImage> image) override;

 private:
  // As CreateVidmill returned it; used only while constructing.
  IVidmill* vp_ = nullptr;
  // Owns the object; DestroyVidmill is its deleter. Null when none was made.
  std::shared_ptr<IVidmill> vidmill_;
};

std::unique_ptr<BGDecoder> create_bg_decoder();

#endif  // VELMORA_ARCH_BG_DECODER_H_
