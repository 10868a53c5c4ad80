/*
 * Moves one frame's pixels into a renderer texture that several pairs may share. Construction only
 * records the handle and takes a number from the process-wide counter. upload() then claims the
 * pair, checks the packet and its row length, and queues a copy that reads the frame's own memory.
 */
#include "calculators/velmora/frame_texture.h"

#include <limits>
#include <typeinfo>

#include "deps/mediapipe/framework/formats/image_frame.h"
#include "deps/mediapipe/framework/port/logging.h"

namespace velmora {
namespace {

std::atomic<uint64_t> g_next_texture_id{0};

bool bgfx_is_up() {
  const bgfx::InternalData* data = bgfx::getInternalData();
  return data != nullptr && data->caps != nullptr;
}

}  // namespace

BgfxTexture::BgfxTexture(bgfx::TextureHandle texture_handle, const bgfx::TextureInfo& texture_info)
    : handle(texture_handle), info(texture_info), id(g_next_texture_id.fetch_add(1)) {}

BgfxTexture::~BgfxTexture() {
  if (bgfx_is_up()) bgfx::destroy(handle);
}

void FrameTexturePair::upload() {
  // The flag is taken before the checks below, so a pair that fails one of them is logged once and
  // never tried again.
  if (uploaded.exchange(1) != 0) return;
  if (texture == nullptr || frame.GetTypeInfo() == nullptr ||
      *frame.GetTypeInfo() != typeid(mediapipe::ImageFrame)) {
    LOG(ERROR) << "FrameTexturePair without a texture or an image frame";
    return;
  }
  const auto& image = frame.Get<mediapipe::ImageFrame>();
  // bgfx takes the pitch in 16 bits and the byte count in 32: a frame beyond
  // either would be read with a wrong row length or cut short.
  const uint64_t size = static_cast<uint64_t>(image.Height()) * static_cast<uint64_t>(image.WidthStep());
  if (image.PixelData() == nullptr || image.WidthStep() <= 0 ||
      image.WidthStep() > std::numeric_limits<uint16_t>::max() || size > std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << "Frame of " << image.Width() << "x" << image.Height() << " with rows of " << image.WidthStep()
               << " bytes cannot be uploaded";
    return;
  }
  // The row stride is passed explicitly because rows may be padded: ten 3-byte pixels fill 30
  // bytes but may span 32.
  bgfx::updateTexture2D(texture->handle, 0, 0, 0, 0, texture->info.width, texture->info.height,
                        bgfx::makeRef(image.PixelData(), static_cast<uint32_t>(size)),
                        static_cast<uint16_t>(image.WidthStep()));
}

}  // namespace velmora
