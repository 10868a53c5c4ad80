// Compositor: the one process-wide owner of the renderer. It brings bgfx up on
// its runner's worker, keeps the pool of view ids, and is the place where all
// renderer work runs (frames, resets, blits, read-backs, shutdown).
//
// Thread rules: construct and destroy on the creator's thread; start, resize,
// shutdown and the accessors from any thread. Views and textures create their
// bgfx objects on their owner's thread, not through the runner.
//
// Initialisation runs as the first task of the runner. Its failures are not
// raised into the loop (nobody waits for that task): they are logged to stderr
// and leave the compositor in State::kFailed with the message, which owners
// test before building views; a view built on a failed compositor raises
// IntializationError.
#ifndef VELMORA_EFFECTS_SRC_COMPOSITOR_H_
#define VELMORA_EFFECTS_SRC_COMPOSITOR_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "deps/bgfx/bgfx.h"
#include "platform/clock.h"
#include "velmora_effects/src/task_runner.h"

namespace velmora::effects {

// The error of every set-up failure of the renderer library; always raised by
// value.
struct IntializationError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Native window handle for bgfx; null means no window.
class NWHWrapper {
 public:
  explicit NWHWrapper(void* nwh = nullptr) : nwh_(nwh) {}
  virtual ~NWHWrapper() = default;
  virtual void* get() const { return nwh_; }

 private:
  void* nwh_;
};

// Native graphics device for bgfx; null lets bgfx create its own.
class DeviceWrapper {
 public:
  explicit DeviceWrapper(void* device = nullptr) : device_(device) {}
  virtual ~DeviceWrapper() = default;
  virtual void* get() const { return device_; }

 private:
  void* device_;
};

// The vertex layouts of the library's geometry, built once by the
// initialisation task of the compositor that brings bgfx up.
struct PositionVertex {
  static bgfx::VertexLayout layout;
};
struct PositionColorVertex {
  static bgfx::VertexLayout layout;
};
struct PositionTexcoordVertex {
  static bgfx::VertexLayout layout;
};
struct PositionNormalTexcoordVertex {
  static bgfx::VertexLayout layout;
};

class Compositor {
 public:
  enum class State { kPending, kReady, kFailed };

  // The bgfx view ids handed to views: 10 to 255.
  struct ViewIdPool {
    // Raises IntializationError "No more views available" when all are taken.
    uint16_t acquire();
    // REQUIRES: id < 256 and taken.
    void release(uint16_t id);

    std::array<bool, 256> view_ids{};  // guarded by mutex
    uint16_t first_id = 10;
    std::recursive_mutex mutex;
  };

  // Written and read only on the worker.
  struct Clock {
    int64_t counter = 0;  // performance counter read at construction
    // Set before every view render (advance_clock): [0] seconds since the
    // compositor was made, [1] the same wrapped at one hour, so that
    // animations reading it keep their precision on long runs.
    float slots[2] = {0.0f, 0.0f};
  };

  // Raises IntializationError "Compositor already created" while
  // compositor_singleton is set. Does not publish itself there.
  Compositor(uint32_t width, uint32_t height, bgfx::TextureFormat::Enum texture_format,
             bgfx::RendererType::Enum renderer_type, uint32_t reset_flags, std::shared_ptr<NWHWrapper> nwh,
             void* ndt, std::shared_ptr<DeviceWrapper> device,
             const platform::Clock& time_source = platform::Clock::real());
  // Stops the runner; queued tasks that never ran are destroyed unrun.
  // REQUIRES: not called on the runner's own thread when it owns one.
  virtual ~Compositor();
  Compositor(const Compositor&) = delete;
  Compositor& operator=(const Compositor&) = delete;

  // See TaskRunner::start.
  void start(bool new_thread);
  // Resets the back buffer on the worker when the size differs; returns when
  // done.
  void resize(uint32_t width, uint32_t height);
  // Posts the renderer shutdown (only when this compositor brought bgfx up),
  // then stops the runner. After the loop has ended nothing is shut down.
  void shutdown();
  // Raises IntializationError when bgfx lacks texture read-back, texture
  // blit or two frame-buffer attachments.
  void check_capabilities();
  // On the worker: writes the time since construction into clock.slots.
  void advance_clock();
  // Device ids of the GPUs bgfx reports, by vendor name, in bgfx's order.
  std::unordered_map<std::string, std::vector<uint16_t>> get_gpus_by_vendor() const;

  State state() const { return state_.load(); }
  // The initialisation failure; empty unless state() is kFailed.
  std::string error() const;

  uint32_t width() const { return width_.load(); }
  uint32_t height() const { return height_.load(); }

  std::shared_ptr<NWHWrapper> nwh;
  std::shared_ptr<DeviceWrapper> device;
  const bool owns_renderer;
  TaskRunner runner;
  Clock clock;
  ViewIdPool view_id_pool;
  const bgfx::TextureFormat::Enum texture_format;
  const uint32_t reset_flags;

 private:
  void initialise(bgfx::RendererType::Enum renderer_type, uint32_t width, uint32_t height, void* ndt);
  void resize_on_worker(uint32_t width, uint32_t height);
  void fail(const std::string& message);

  std::atomic<uint32_t> width_{0};
  std::atomic<uint32_t> height_{0};
  std::atomic<State> state_{State::kPending};
  mutable std::mutex error_mutex_;
  std::string error_;  // guarded by error_mutex_
  // What clock.counter and advance_clock read; set first in the constructor.
  const platform::Clock* time_source_ = nullptr;
};

// The process-wide compositor: set by its creator right after construction,
// cleared after shutdown. Views reach the compositor only through it.
extern std::shared_ptr<Compositor> compositor_singleton;

}  // namespace velmora::effects

#endif  // VELMORA_EFFECTS_SRC_COMPOSITOR_H_
