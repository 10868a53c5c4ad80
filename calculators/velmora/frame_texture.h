// The payload of the texture streams: one image frame on its way into a
// renderer texture, and the texture it goes into.
//
// The texture upload calculator makes one FrameTexturePair per frame and
// creates the texture when it first sees a frame size (or format); the pixels
// are written into it later, at most once per pair, by the first compositor
// that calls upload(). Pairs made from frames of one size share one
// BgfxTexture; a replaced texture has a larger id.
//
// Threads: textures are created, filled and destroyed on graph threads while
// the renderer renders on its own; deps/bgfx queues every such call for the
// next frame(), so no lock is needed here. upload() may race with itself on
// one pair: exactly one caller writes.
#ifndef CALCULATORS_VELMORA_FRAME_TEXTURE_H_
#define CALCULATORS_VELMORA_FRAME_TEXTURE_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "deps/bgfx/bgfx.h"
#include "deps/mediapipe/framework/packet.h"

namespace velmora {

// One renderer texture, destroyed with the last reference. Held through
// std::shared_ptr by the upload calculator and every pair made while it was
// current.
struct BgfxTexture {
  // Takes the next process-wide id (0 for the first texture ever made).
  BgfxTexture(bgfx::TextureHandle handle, const bgfx::TextureInfo& info);
  // Destroys the texture when bgfx is up; after bgfx shutdown the handle is
  // gone already and nothing is called.
  ~BgfxTexture();
  BgfxTexture(const BgfxTexture&) = delete;
  BgfxTexture& operator=(const BgfxTexture&) = delete;

  const bgfx::TextureHandle handle;
  const bgfx::TextureInfo info;  // format, storage size and size of the texture
  const uint64_t id;             // grows strictly with creation order, process-wide
};

// One image frame and the texture its pixels belong in. Owned by the packet
// that carries it (std::unique_ptr<FrameTexturePair>); never copied.
//
// REQUIRES for upload(): the frame's size equals the texture's and its rows
// are at most 65535 bytes (the upload calculator only makes such pairs).
struct FrameTexturePair {
  FrameTexturePair(mediapipe::Packet frame_packet, std::shared_ptr<BgfxTexture> texture_ref)
      : frame(std::move(frame_packet)), texture(std::move(texture_ref)) {}
  FrameTexturePair(const FrameTexturePair&) = delete;
  FrameTexturePair& operator=(const FrameTexturePair&) = delete;

  // Queues the copy of the frame's pixels into the texture, the first time
  // only; later calls (from any thread) return at once. bgfx references the
  // pixels without copying them, so the caller keeps this pair alive until
  // the next bgfx::frame() has returned.
  void upload();

  // Declared in this order so that the texture is released before the pixels.
  const mediapipe::Packet frame;  // holds a mediapipe::ImageFrame
  std::shared_ptr<BgfxTexture> texture;
  std::atomic<uint32_t> uploaded{0};
};

}  // namespace velmora

#endif  // CALCULATORS_VELMORA_FRAME_TEXTURE_H_
