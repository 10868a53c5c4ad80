#include "velmora_effects/src/view.h"

#include <utility>

#include "velmora_effects/src/check.h"
#include "velmora_effects/src/compositor.h"
#include "velmora_effects/src/scene.h"
#include "velmora_effects/src/texture.h"

namespace velmora::effects {
namespace {

// The bgfx objects made so far; released unless the construction completes.
struct Created {
  ~Created() {
    if (!done) {
      if (bgfx::isValid(frame_buffer)) bgfx::destroy(frame_buffer);
      for (bgfx::TextureHandle t : {colour, depth}) {
        if (bgfx::isValid(t)) bgfx::destroy(t);
      }
      if (bgfx::isValid(output)) bgfx::destroy(output);
    }
  }
  bool done = false;
  bgfx::TextureHandle colour = BGFX_INVALID_HANDLE;  // until the frame buffer owns it
  bgfx::TextureHandle depth = BGFX_INVALID_HANDLE;   // until the frame buffer owns it
  bgfx::FrameBufferHandle frame_buffer = BGFX_INVALID_HANDLE;
  bgfx::TextureHandle output = BGFX_INVALID_HANDLE;
};

bool valid_2d(bgfx::TextureFormat::Enum format, uint64_t flags) {
  return bgfx::isTextureValid(0, false, 1, format, flags);
}

}  // namespace

View::View(std::shared_ptr<Scene> scene, std::string name, uint32_t flags, int32_t buffering_mode,
           uint64_t texture_flags, uint32_t width, uint32_t height, bgfx::TextureFormat::Enum format)
    : buffering_mode_(buffering_mode), name_(std::move(name)), scene_(std::move(scene)) {
  const std::shared_ptr<Compositor> compositor = compositor_singleton;
  if (!compositor) throw IntializationError("Compositor must be created prior to views");
  if (compositor->state() == Compositor::State::kFailed) {
    throw IntializationError("Compositor failed to initialize: " + compositor->error());
  }
  if (width == 0 || height == 0) {
    width = compositor->width();
    height = compositor->height();
  }
  width_ = int32_t(width);
  height_ = int32_t(height);
  const uint16_t w = uint16_t(width);
  const uint16_t h = uint16_t(height);

  Created created;
  if ((flags & (kMultisampled | kDepth)) != 0) {
    const bool msaa = (flags & kMultisampled) != 0;
    const uint64_t depth_flags =
        msaa ? (BGFX_TEXTURE_RT_MSAA_X16 | BGFX_TEXTURE_RT_WRITE_ONLY) : (texture_flags | BGFX_TEXTURE_RT_WRITE_ONLY);
    bgfx::TextureFormat::Enum depth_format = bgfx::TextureFormat::D32;
    if (valid_2d(bgfx::TextureFormat::D16, depth_flags)) {
      depth_format = bgfx::TextureFormat::D16;
    } else if (valid_2d(bgfx::TextureFormat::D24S8, depth_flags)) {
      depth_format = bgfx::TextureFormat::D24S8;
    }
    const uint64_t colour_flags = texture_flags | (msaa ? BGFX_TEXTURE_RT_MSAA_X16 : BGFX_TEXTURE_RT);
    if (!valid_2d(format, colour_flags)) throw IntializationError("Failed to create color texture");
    if (!valid_2d(depth_format, depth_flags)) throw IntializationError("Failed to create depth texture");
    created.colour = bgfx::createTexture2D(w, h, false, 1, format, colour_flags);
    created.depth = bgfx::createTexture2D(w, h, false, 1, depth_format, depth_flags);
    bgfx::Attachment attachments[2];
    attachments[0].init(created.colour);
    attachments[1].init(created.depth);
    created.frame_buffer = bgfx::createFrameBuffer(2, attachments, true);
    if (bgfx::isValid(created.frame_buffer)) {
      created.colour = BGFX_INVALID_HANDLE;
      created.depth = BGFX_INVALID_HANDLE;
    }
    created.output = bgfx::createTexture2D(w, h, false, 1, format, texture_flags | BGFX_TEXTURE_BLIT_DST);
  } else {
    created.frame_buffer = bgfx::createFrameBuffer(w, h, format, texture_flags);
  }
  std::shared_ptr<Texture> readback;
  if ((flags & kReadback) != 0) {
    readback = std::make_shared<Texture>(format, w, h, BGFX_TEXTURE_BLIT_DST | BGFX_TEXTURE_READ_BACK,
                                         uint32_t(buffering_mode));
  }
  if (!bgfx::isValid(created.frame_buffer)) throw IntializationError("Failed to create framebuffer");
  view_id_ = compositor->view_id_pool.acquire();

  frame_buffer_ = created.frame_buffer;
  output_texture_ = created.output;
  readback_ = std::move(readback);
  created.done = true;

  bgfx::resetView(view_id_);
  bgfx::setViewName(view_id_, name_.c_str());
  bgfx::setViewMode(view_id_, bgfx::ViewMode::DepthAscending);
  bgfx::setViewClear(view_id_, BGFX_CLEAR_COLOR | BGFX_CLEAR_DEPTH, 0x703030ff, 1.0f, 0);
  bgfx::setViewRect(view_id_, 0, 0, w, h);
}

View::~View() {
  VELMORA_EFFECTS_CHECK(velmora::effects::compositor_singleton);
  compositor_singleton->view_id_pool.release(view_id_);
  bgfx::destroy(frame_buffer_);
  if (bgfx::isValid(output_texture_)) bgfx::destroy(output_texture_);
}

void View::render_sync(bool bind) {
  compositor_singleton->runner.run_sync([this, bind] { render(bind); });
}

void View::render_async(bool bind) {
  View* view = this;
  compositor_singleton->runner.post([view, bind] { view->render(bind); });
}

void View::render(bool bind) {
  // Animated materials read the compositor's time while this view draws.
  if (const std::shared_ptr<Compositor> compositor = compositor_singleton) compositor->advance_clock();
  // The frame buffer is bound once the scene has drawn, just before this
  // view's frame. A material may render a view of its own while the scene
  // draws (the blur's horizontal pass submits a frame), and a view bound
  // before that would run, cleared at full size, in that frame as well.
  if (scene_) scene_->render(view_id_);
  if (bind) bgfx::setViewFrameBuffer(view_id_, frame_buffer_);
  bgfx::frame();
  if (bind && output_sampled_ && bgfx::isValid(output_texture_)) {
    bgfx::blit(view_id_, output_texture_, 0, 0, bgfx::getTexture(frame_buffer_, 0), 0, 0, UINT16_MAX, UINT16_MAX);
  }
}

void View::read_back(void* destination, bool /*wait*/) {
  compositor_singleton->runner.run_sync([this, destination] { read_back_on_worker(destination); });
}

void View::read_back_on_worker(void* destination) {
  const bool readback_enabled = readback_ != nullptr;
  VELMORA_EFFECTS_CHECK(readback_enabled);
  // Without buffering the ring's render slot is the one blitted into just
  // now: reading the frame buffer's colour texture itself gives the same
  // bytes, without the copy. Nothing draws into it before the read's frame
  // runs, since views render on this worker only.
  bgfx::TextureHandle source = bgfx::getTexture(frame_buffer_, 0);
  if (buffering_mode_ != 0) {
    const bgfx::TextureHandle upload = readback_->next_upload_handle();
    bgfx::blit(view_id_, upload, 0, 0, source, 0, 0, UINT16_MAX, UINT16_MAX);
    source = readback_->get_render_handle();
  }
  const uint32_t ready = bgfx::readTexture(source, destination, 0);
  // A renderer that refuses the read answers 0; anything else completes
  // within a few frames, the data there once frame() answers `ready`.
  for (int i = 0; i < 64 && ready != 0; ++i) {
    if (bgfx::frame() >= ready) break;
  }
}

uint32_t View::get_output_size() const {
  const bool readback_enabled = readback_ != nullptr;
  VELMORA_EFFECTS_CHECK(readback_enabled);
  return readback_->get_info().storageSize;
}

bgfx::TextureHandle View::get_texture() const {
  return bgfx::isValid(output_texture_) ? output_texture_ : bgfx::getTexture(frame_buffer_, 0);
}

}  // namespace velmora::effects
