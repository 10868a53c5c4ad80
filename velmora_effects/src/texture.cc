/*
 * Keeps a ring of equal textures in which the upload slot stays buffering_mode slots ahead of the
 * render slot. Advancing moves both by one and wraps, and asking for the next upload handle
 * advances first.
 */
#include "velmora_effects/src/texture.h"

#include "velmora_effects/src/check.h"

namespace velmora::effects {

Texture::Texture(bgfx::TextureFormat::Enum format, uint16_t width, uint16_t height, uint64_t flags,
                 uint32_t buffering_mode)
    : buffer_size_(size_t(buffering_mode) + 1), upload_index_(buffering_mode), upload_offset_(buffering_mode) {
  // Must precede the loop, which indexes handles_ up to this size.
  VELMORA_EFFECTS_CHECK(buffer_size_ <= kMaxBufferSize);
  VELMORA_EFFECTS_CHECK(buffer_size_ > buffering_mode);
  bgfx::calcTextureSize(info_, width, height, 1, false, false, 1, format);
  for (size_t i = 0; i < buffer_size_; ++i) {
    // bgfx::alloc hands out zeroed memory.
    handles_[i] = bgfx::createTexture2D(width, height, false, 1, format, flags, bgfx::alloc(info_.storageSize));
  }
}

Texture::~Texture() {
  // Null caps mean the renderer is down, and its handles with it.
  if (bgfx::getInternalData()->caps == nullptr) return;
  for (size_t i = 0; i < buffer_size_; ++i) {
    if (bgfx::isValid(handles_[i])) bgfx::destroy(handles_[i]);
  }
}

void Texture::advance() {
  // With upload 0, render 1 and size 2 this gives 1, the offset of mode 1.
  VELMORA_EFFECTS_CHECK((upload_index_ - render_index_ + buffer_size_) % buffer_size_ == upload_offset_);
  render_index_ = (render_index_ + 1) % buffer_size_;
  upload_index_ = (upload_index_ + 1) % buffer_size_;
}

bgfx::TextureHandle Texture::next_upload_handle() {
  advance();
  return handles_[upload_index_];
}

}  // namespace velmora::effects
