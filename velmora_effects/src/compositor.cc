/*
 * Brings up bgfx, sizes its back buffer and hands out view ids, with init, reset and shutdown run
 * as tasks on one runner. The constructor only posts the set-up task, so state() stays kPending
 * until the runner has worked through it. Failures inside that task are caught there and become a
 * stored message and State::kFailed. View ids and the error text have their own locks, and size
 * and state are atomics, so other threads can read them without going through the runner.
 */
#include "velmora_effects/src/compositor.h"

#include <chrono>
#include <cmath>
#include <iostream>
#include <utility>

#include "platform/clock.h"
#include "velmora_effects/src/check.h"

namespace velmora::effects {

std::shared_ptr<Compositor> compositor_singleton;

bgfx::VertexLayout PositionVertex::layout;
bgfx::VertexLayout PositionColorVertex::layout;
bgfx::VertexLayout PositionTexcoordVertex::layout;
bgfx::VertexLayout PositionNormalTexcoordVertex::layout;

namespace {

// The caps pointer serves as the sign that bgfx is up: it decides who owns the renderer, and keeps
// fail() from shutting down one that never started.
bool renderer_initialised() { return bgfx::getInternalData()->caps != nullptr; }

void build_vertex_layouts() {
  PositionVertex::layout.begin().add(bgfx::Attrib::Position, 3, bgfx::AttribType::Float).end();
  PositionColorVertex::layout.begin()
      .add(bgfx::Attrib::Position, 3, bgfx::AttribType::Float)
      .add(bgfx::Attrib::Color0, 4, bgfx::AttribType::Uint8, true)
      .end();
  PositionTexcoordVertex::layout.begin()
      .add(bgfx::Attrib::Position, 3, bgfx::AttribType::Float)
      .add(bgfx::Attrib::TexCoord0, 2, bgfx::AttribType::Float)
      .end();
  PositionNormalTexcoordVertex::layout.begin()
      .add(bgfx::Attrib::Position, 3, bgfx::AttribType::Float)
      .add(bgfx::Attrib::Normal, 3, bgfx::AttribType::Float)
      .add(bgfx::Attrib::TexCoord0, 2, bgfx::AttribType::Float)
      .end();
}

}  // namespace

// Hands out the lowest free id, so a released id is soon reused: with 10 and 11 taken, releasing
// 10 makes the next call return 10 again, not 12.
uint16_t Compositor::ViewIdPool::acquire() {
  std::lock_guard lock(mutex);
  for (size_t id = first_id; id < view_ids.size(); ++id) {
    if (!view_ids[id]) {
      view_ids[id] = true;
      return uint16_t(id);
    }
  }
  throw IntializationError("No more views available");
}

// The range is checked before the array is read; a second release of the same id ends the process
// instead of freeing a view id that may have a new holder.
void Compositor::ViewIdPool::release(uint16_t view_id) {
  std::lock_guard lock(mutex);
  VELMORA_EFFECTS_CHECK(view_id < view_ids.size());
  VELMORA_EFFECTS_CHECK(view_ids[view_id]);
  view_ids[view_id] = false;
}

Compositor::Compositor(uint32_t width, uint32_t height, bgfx::TextureFormat::Enum texture_format_in,
                       bgfx::RendererType::Enum renderer_type, uint32_t reset_flags_in,
                       std::shared_ptr<NWHWrapper> nwh_in, void* ndt, std::shared_ptr<DeviceWrapper> device_in,
                       const platform::Clock& time_source)
    : nwh(std::move(nwh_in)),
      device(std::move(device_in)),
      owns_renderer(!renderer_initialised()),
      texture_format(texture_format_in),
      reset_flags(reset_flags_in) {
  // The time source and start count are set before the task is posted, so work on the runner finds
  // them ready.
  time_source_ = &time_source;
  clock.counter = time_source_->steady_now().time_since_epoch().count();
  if (compositor_singleton) throw IntializationError("Compositor already created");
  // The task captures this and the raw ndt pointer, so both must stay valid until it has run.
  // kReady is set last, once capabilities are checked and the size is applied.
  runner.post([this, renderer_type, width, height, ndt] {
    try {
      initialise(renderer_type, width, height, ndt);
      state_ = State::kReady;
    } catch (const std::exception& e) {
      fail(e.what());
    }
  });
}

// Stopped here, while all members still exist, because queued tasks hold a plain pointer to this
// object.
Compositor::~Compositor() { runner.stop(); }

void Compositor::advance_clock() {
  const auto elapsed = time_source_->steady_now().time_since_epoch() -
                       std::chrono::steady_clock::duration(clock.counter);
  // The wrap is done in double, before narrowing to float: 3725.5 seconds gives slots of 3725.5
  // and 125.5.
  const double seconds = std::chrono::duration<double>(elapsed).count();
  clock.slots[0] = float(seconds);
  clock.slots[1] = float(std::fmod(seconds, 3600.0));
}

void Compositor::initialise(bgfx::RendererType::Enum renderer_type, uint32_t width, uint32_t height, void* ndt) {
  if (owns_renderer) {
    // Calling renderFrame before init makes bgfx render on this thread instead of starting a
    // render thread of its own.
    bgfx::renderFrame();
    bgfx::Init init;
    init.type = renderer_type;
    init.resolution.width = width;
    init.resolution.height = height;
    init.resolution.reset = reset_flags;
    init.platformData.nwh = nwh ? nwh->get() : nullptr;
    init.platformData.context = device ? device->get() : nullptr;
    if (ndt != nullptr) init.platformData.ndt = ndt;
    if (!bgfx::init(init)) throw IntializationError("Failed to initialize bgfx");
    // An automatic choice that fell back to the recording backend draws
    // nothing: the CPU path must serve instead.
    if (renderer_type == bgfx::RendererType::Count && bgfx::getRendererType() == bgfx::RendererType::Noop) {
      // Reached only when the caller left the choice open; one that names Noop itself gets it.
      throw IntializationError("Failed to initialize bgfx");
    }
    build_vertex_layouts();
  }
  // Also run on a renderer brought up elsewhere, which may lack the needed features.
  check_capabilities();
  // The stored size starts at 0 by 0, so the first nonzero size reaches bgfx::reset and applies
  // reset_flags even when init was skipped.
  resize_on_worker(width, height);
}

void Compositor::fail(const std::string& message) {
  std::cerr << "Compositor: initialisation failed: " << message << std::endl;
  // A renderer that this compositor brought up but cannot use is taken down
  // again, so that nothing draws on it.
  if (owns_renderer && renderer_initialised()) bgfx::shutdown();
  {
    std::lock_guard lock(error_mutex_);
    error_ = message;
  }
  // Set after the message is stored, so a thread that sees kFailed also finds the text in error().
  state_ = State::kFailed;
}

std::string Compositor::error() const {
  std::lock_guard lock(error_mutex_);
  return error_;
}

void Compositor::check_capabilities() {
  const bgfx::Caps* caps = bgfx::getCaps();
  if ((caps->supported & BGFX_CAPS_TEXTURE_READ_BACK) == 0) {
    throw IntializationError("Texture read back is not supported");
  }
  if ((caps->supported & BGFX_CAPS_TEXTURE_BLIT) == 0) throw IntializationError("Texture blit is not supported");
  if (caps->limits.maxFBAttachments < 2) {
    throw IntializationError("At least two framebuffer attachments are required");
  }
}

void Compositor::start(bool new_thread) { runner.start(new_thread); }

void Compositor::resize(uint32_t width, uint32_t height) {
  runner.run_sync([this, width, height] { resize_on_worker(width, height); });
}

void Compositor::resize_on_worker(uint32_t width, uint32_t height) {
  if (width == width_.load() && height == height_.load()) return;
  width_ = width;
  height_ = height;
  bgfx::reset(width, height, reset_flags, bgfx::TextureFormat::Count);
}

void Compositor::shutdown() {
  // Posted rather than called directly, because bgfx expects shutdown on the thread that ran init.
  runner.post([this] {
    if (owns_renderer) bgfx::shutdown();
  });
  runner.stop();
}

std::unordered_map<std::string, std::vector<uint16_t>> Compositor::get_gpus_by_vendor() const {
  std::unordered_map<std::string, std::vector<uint16_t>> gpus;
  const bgfx::Caps* caps = bgfx::getCaps();
  // Bounded by the array size as well as the reported count, so a larger count cannot read past
  // the end.
  for (uint8_t i = 0; i < caps->numGPUs && i < std::size(caps->gpu); ++i) {
    const char* vendor = "unknown";
    switch (caps->gpu[i].vendorId) {
      case 0x0000: vendor = "none"; break;
      case 0x0001: vendor = "software"; break;
      case 0x1002: vendor = "amd"; break;
      case 0x106B: vendor = "apple"; break;
      case 0x10DE: vendor = "nvidia"; break;
      case 0x1414: vendor = "microsoft"; break;
      case 0x8086: vendor = "intel"; break;
      default: break;
    }
    gpus[vendor].push_back(caps->gpu[i].deviceId);
  }
  return gpus;
}

}  // namespace velmora::effects
