// Texture: a ring of up to four bgfx 2D textures of one size and format. The
// upload slot receives new content; the render slot, `buffering mode` advances
// behind it, is what is read or sampled, so reading never waits for the image
// just written.
//
// Thread rules: no lock. The ring is created on the constructing thread and
// destroyed on the releasing one; advances happen on the compositor's worker.
#ifndef VELMORA_EFFECTS_SRC_TEXTURE_H_
#define VELMORA_EFFECTS_SRC_TEXTURE_H_

#include <array>
#include <cstddef>
#include <cstdint>

#include "deps/bgfx/bgfx.h"

namespace velmora::effects {

class Texture {
 public:
  static constexpr size_t kMaxBufferSize = 4;

  // REQUIRES: buffering_mode < kMaxBufferSize. The ring textures start
  // zero-filled, so a slot read before it was ever written reads as zeros.
  Texture(bgfx::TextureFormat::Enum format, uint16_t width, uint16_t height, uint64_t flags,
          uint32_t buffering_mode);
  // Destroys the ring while bgfx is up; after bgfx shut down it makes no call.
  virtual ~Texture();
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;

  bgfx::TextureHandle get_render_handle() const { return handles_[render_index_]; }
  // Advances both slots and returns the new upload slot.
  bgfx::TextureHandle next_upload_handle();
  void advance();
  const bgfx::TextureInfo& get_info() const { return info_; }

 private:
  std::array<bgfx::TextureHandle, kMaxBufferSize> handles_{};
  size_t buffer_size_;
  size_t render_index_ = 0;
  size_t upload_index_;
  size_t upload_offset_;
  bgfx::TextureInfo info_{};
};

}  // namespace velmora::effects

#endif  // VELMORA_EFFECTS_SRC_TEXTURE_H_
