// View: one bgfx view with an id from the compositor's pool, a frame buffer of
// its own, the scene drawn into it and, on request, an output texture that
// later stages sample and a read-back ring through which its image reaches
// main memory.
//
// Thread rules: construct and destroy on the owner's thread (the bgfx objects
// are made and dropped there); render and read-back run on the compositor's
// worker. REQUIRES: the compositor outlives its views.
#ifndef VELMORA_EFFECTS_SRC_VIEW_H_
#define VELMORA_EFFECTS_SRC_VIEW_H_

#include <cstdint>
#include <memory>
#include <string>

#include "deps/bgfx/bgfx.h"

namespace velmora::effects {

class Scene;
class Texture;

class View {
 public:
  static constexpr uint32_t kMultisampled = 1;  // explicit 16x multisampled attachments + output texture
  static constexpr uint32_t kDepth = 2;         // explicit attachments without multisampling + output texture
  static constexpr uint32_t kReadback = 4;      // a read-back ring

  // Width or height 0 takes the compositor's current back-buffer size.
  // Raises IntializationError (by value): "Compositor must be created prior
  // to views", "Compositor failed to initialize: <why>", "Failed to create
  // color texture", "Failed to create depth texture", "Failed to create
  // framebuffer", "No more views available". A failed construction leaves no
  // bgfx object and no view id behind.
  View(std::shared_ptr<Scene> scene, std::string name, uint32_t flags, int32_t buffering_mode,
       uint64_t texture_flags, uint32_t width, uint32_t height,
       bgfx::TextureFormat::Enum format = bgfx::TextureFormat::BGRA8);
  virtual ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  // render(bind) on the compositor's worker; returns when done.
  virtual void render_sync(bool bind);
  // Posts render(bind); the caller keeps the view alive until it ran.
  virtual void render_async(bool bind);
  // On the worker: binds the frame buffer (with bind), draws the scene,
  // submits a frame, then (with bind, while the output is sampled) records
  // the blit into the output texture.
  void render(bool bind);

  // Whether anything samples the output texture (default: yes). A view whose
  // image leaves only through read_back need not refresh it on every render;
  // while unsampled, the output texture keeps the image blitted last.
  // Not synchronised: set it while no render of this view runs.
  void set_output_sampled(bool sampled) { output_sampled_ = sampled; }
  bool output_sampled() const { return output_sampled_; }

  // Reads the image `buffering mode` read-backs old into destination, on the
  // worker, and returns once the data is there: tight rows, top row first, of
  // the view's size. Buffering mode 0 reads the frame buffer's own colour
  // texture; the others copy it into the ring and read an older slot. `wait`
  // is kept for callers; the read-back always waits, since the destination is
  // the caller's.
  // REQUIRES: a read-back ring; destination holds get_output_size() bytes.
  void read_back(void* destination, bool wait = true);
  // REQUIRES: a read-back ring.
  uint32_t get_output_size() const;
  // The texture consumers sample: the output texture when there is one, else
  // the frame buffer's colour texture.
  bgfx::TextureHandle get_texture() const;

  bgfx::ViewId view_id() const { return view_id_; }
  bgfx::FrameBufferHandle frame_buffer() const { return frame_buffer_; }
  bgfx::TextureHandle output_texture() const { return output_texture_; }
  const std::shared_ptr<Texture>& readback() const { return readback_; }
  const std::shared_ptr<Scene>& scene() const { return scene_; }
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }

 private:
  void read_back_on_worker(void* destination);

  bgfx::FrameBufferHandle frame_buffer_ = BGFX_INVALID_HANDLE;
  bgfx::TextureHandle output_texture_ = BGFX_INVALID_HANDLE;
  std::shared_ptr<Texture> readback_;
  int32_t buffering_mode_;  // as given; the readback ring sizes itself from it
  bgfx::ViewId view_id_ = 0;
  std::string name_;
  std::shared_ptr<Scene> scene_;
  int32_t width_;
  int32_t height_;
  bool output_sampled_ = true;
};

}  // namespace velmora::effects

#endif  // VELMORA_EFFECTS_SRC_VIEW_H_
