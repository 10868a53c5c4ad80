// The API side: handle allocation, per-handle records, the queue of work for
// the next frame and frame() itself. One static context lives for the whole
// process; init() brings a backend up and shutdown() takes it down, so calls
// made from other threads around shutdown find a consistent (uninitialised)
// context instead of a freed one.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/no_destructor.h"
#include "deps/bgfx/bgfx.h"
#include "deps/bgfx/shader_container.h"
#include "deps/bgfx/src/dds.h"
#include "deps/bgfx/src/frame.h"
#include "deps/bgfx/src/memory.h"

namespace bgfx {
namespace detail {
namespace {

// These limits size the record arrays up front and are also what init() reports in Caps, so
// changing one here changes both. kMaxBuffers applies separately to each of the four buffer pools.
constexpr uint16_t kMaxTextures = 4096;
constexpr uint16_t kMaxFrameBuffers = 128;
constexpr uint16_t kMaxShaders = 512;
constexpr uint16_t kMaxPrograms = 512;
constexpr uint16_t kMaxUniforms = 512;
constexpr uint16_t kMaxBuffers = 4096;

// Handles come from a LIFO free list, then from a growing counter.
class HandleAlloc {
 public:
  explicit HandleAlloc(uint16_t max) : max_(max) {}
  // With a limit of 3, the calls give 0, 1, 2 and then kInvalidHandle; after release(1) the next
  // call gives 1 again.
  uint16_t alloc() {
    if (!free_.empty()) {
      const uint16_t h = free_.back();
      free_.pop_back();
      return h;
    }
    return next_ < max_ ? next_++ : kInvalidHandle;
  }
  // Each index must come back once per alloc(). A duplicate entry would hand the same index to two
  // owners; the alive flag in Pool's records is what keeps callers from queueing a second destroy.
  void release(uint16_t h) { free_.push_back(h); }
  // Forgets every index handed out so far, so it must go together with clearing the records those
  // indices refer to, as Pool::clear() does.
  void clear() {
    free_.clear();
    next_ = 0;
  }

 private:
  uint16_t max_;
  // Lowest index that has not been handed out since the last clear().
  uint16_t next_ = 0;
  std::vector<uint16_t> free_;
};

// What the API side remembers of a texture so that later calls can be checked at once, without
// asking the backend.
struct TextureRecord {
  bool alive = false;
  TextureInfo info{};
  // Creation flags, including the sRGB flag a DDS file may add. Frame-buffer creation, blits and
  // reads test them.
  uint64_t flags = 0;
  std::string name;
};
struct FrameBufferRecord {
  bool alive = false;
  // Kept in the order given at creation, which is the order getTexture() indexes.
  std::vector<Attachment> attachments;
  // When set, destroying the frame buffer also destroys the attached textures that are still
  // alive.
  bool destroy_textures = false;
  std::string name;
};
struct ShaderRecord {
  bool alive = false;
  // Lets createProgram() refuse a shader passed in the wrong position.
  ShaderStage stage = ShaderStage::Vertex;
  std::string name;
};
struct ProgramRecord {
  bool alive = false;
};
// One record can stand for several createUniform() calls, because uniforms are shared by name.
struct UniformRecord {
  bool alive = false;
  std::string name;
  UniformType::Enum type = UniformType::Vec4;
  // Array length; it only grows while the uniform lives, to the largest count requested.
  uint16_t num = 1;
  // Number of createUniform() calls not yet matched by destroy(). The uniform goes away when this
  // reaches zero.
  uint32_t refs = 0;
};
// Used by both the static and the dynamic vertex-buffer pool.
struct VertexBufferRecord {
  bool alive = false;
  VertexLayout layout;
  // Size in bytes. Only update() on a dynamic buffer created with BGFX_BUFFER_ALLOW_RESIZE raises
  // it.
  uint32_t size = 0;
  uint16_t flags = 0;
  std::string name;
};
struct IndexBufferRecord {
  bool alive = false;
  uint32_t size = 0;
  uint16_t flags = 0;
  std::string name;
};

// Pairs a handle allocator with a record per index. An index is in one of three states: alive,
// destroyed but still reserved until its frame has run, or free. The alive flag covers the first;
// only the allocator knows the difference between the other two.
template <class Record>
struct Pool {
  explicit Pool(uint16_t max) : handles(max), records(max) {}
  // The record is reset here and not at destroy time, so nothing set by the index's previous
  // holder shows through.
  uint16_t create() {
    const uint16_t h = handles.alloc();
    if (h != kInvalidHandle) {
      records[h] = Record{};
      records[h].alive = true;
    }
    return h;
  }
  // The size test comes first, so an out-of-range index is rejected before it can subscript
  // records.
  bool valid(uint16_t h) const { return h < records.size() && records[h].alive; }
  void clear() {
    handles.clear();
    for (auto& r : records) r = Record{};
  }
  HandleAlloc handles;
  std::vector<Record> records;
};

// Bytes per array element, tightly packed: Mat3 is 9 floats, hence 36. Zero means the type has no
// value to store, which setUniform() uses to leave samplers alone.
uint32_t uniform_element_size(UniformType::Enum type) {
  switch (type) {
    case UniformType::Vec4: return 16;
    case UniformType::Mat3: return 36;
    case UniformType::Mat4: return 64;
    default: return 0;
  }
}

// The member functions take no lock; callers already hold mutex, and as std::mutex is not
// recursive, locking it again would deadlock. Where both mutexes are needed, frame_mutex is taken
// first. Keep that order in new code, or two threads could each wait for the other.
class Context {
 public:
  // Stays held while the backend executes a frame with mutex released. That keeps shutdown() from
  // destroying the backend in mid-frame while other threads go on queueing work.
  std::mutex frame_mutex;  // one frame (or init/shutdown) at a time
  std::mutex mutex;        // guards everything below

  bool initialised = false;
  std::unique_ptr<Backend> backend;
  Caps caps{};
  Resolution resolution;
  uint32_t frame_number = 0;

  // Everything recorded since the last frame() call, which moves it out and puts an empty Frame in
  // its place.
  Frame pending;
  // Persists from frame to frame until a view call changes it; each frame works on its own copy.
  std::array<ViewState, BGFX_CONFIG_MAX_VIEWS> views;

  Pool<TextureRecord> textures{kMaxTextures};
  Pool<FrameBufferRecord> frame_buffers{kMaxFrameBuffers};
  Pool<ShaderRecord> shaders{kMaxShaders};
  Pool<ProgramRecord> programs{kMaxPrograms};
  Pool<UniformRecord> uniforms{kMaxUniforms};
  Pool<VertexBufferRecord> vertex_buffers{kMaxBuffers};
  Pool<IndexBufferRecord> index_buffers{kMaxBuffers};
  Pool<VertexBufferRecord> dynamic_vertex_buffers{kMaxBuffers};
  Pool<IndexBufferRecord> dynamic_index_buffers{kMaxBuffers};
  // Holds live uniforms only. The entry goes at the last destroy(), so creating the same name
  // again before the next frame gives a new handle, not the dying one.
  std::unordered_map<std::string, uint16_t> uniform_by_name;

  // Current value of each uniform that has been set. Queued draws share this object, so change it
  // through writable_uniforms() and not directly.
  std::shared_ptr<UniformValues> uniform_values = std::make_shared<UniformValues>();
  // The setUniform() calls made since the last submit(), in call order; submit() hands them to its
  // draw.
  std::vector<UniformSet> uniform_updates;
  // State being gathered for the next submit(). What survives a submit depends on its discard
  // flags.
  Draw draw;
  // Numbers accepted draws across frames; it restarts only with reset_state().
  uint32_t sequence = 0;

  // Takes ownership of a block handed to a call: it is released after the next frame.
  void consume(const Memory* mem) {
    // Commands hold plain pointers into the block, so it has to outlive execution of the frame.
    // Consume a block once only, as it is released once per entry. Null means the call came
    // without data.
    if (mem != nullptr) pending.consumed.push_back(mem);
  }

  // Drops the consumed list without releasing its blocks, so release_pending_memory() must run
  // first if any are queued, as in shutdown(). init() calls this too, because setters such as
  // setViewRect() and setTransform() do not look at initialised and may have stored values before
  // it.
  void reset_state() {
    pending = Frame{};
    views = {};
    textures.clear();
    frame_buffers.clear();
    shaders.clear();
    programs.clear();
    uniforms.clear();
    vertex_buffers.clear();
    index_buffers.clear();
    dynamic_vertex_buffers.clear();
    dynamic_index_buffers.clear();
    uniform_by_name.clear();
    uniform_values = std::make_shared<UniformValues>();
    uniform_updates.clear();
    draw = Draw{};
    sequence = 0;
  }

  // For blocks whose frame will not run any more. In normal running, frame() releases the blocks
  // of the frame it took.
  void release_pending_memory() {
    for (const Memory* mem : pending.consumed) release(mem);
    pending.consumed.clear();
  }

  // Handles are given back only after the frame that destroys them has run.
  void recycle(const std::vector<Destroy>& destroys) {
    // Until this point a destroyed index is neither valid nor free, so a create call made while
    // the frame executes cannot receive an index the backend is still using for the old resource.
    // Destroys queued meanwhile sit in the next frame and wait for that one.
    for (const Destroy& d : destroys) {
      switch (d.kind) {
        case ResourceKind::Texture: textures.handles.release(d.idx); break;
        case ResourceKind::FrameBuffer: frame_buffers.handles.release(d.idx); break;
        case ResourceKind::Shader: shaders.handles.release(d.idx); break;
        case ResourceKind::Program: programs.handles.release(d.idx); break;
        case ResourceKind::Uniform: uniforms.handles.release(d.idx); break;
        case ResourceKind::VertexBuffer: vertex_buffers.handles.release(d.idx); break;
        case ResourceKind::IndexBuffer: index_buffers.handles.release(d.idx); break;
        case ResourceKind::DynamicVertexBuffer: dynamic_vertex_buffers.handles.release(d.idx); break;
        case ResourceKind::DynamicIndexBuffer: dynamic_index_buffers.handles.release(d.idx); break;
      }
    }
  }

  TextureHandle create_texture_2d(uint16_t width, uint16_t height, bool has_mips, uint16_t num_layers,
                                  TextureFormat::Enum format, uint64_t flags, const Memory* mem) {
    // Comes before the checks, so the block is released with the next frame even when the texture
    // is refused.
    consume(mem);
    // A bit count of 0 marks a format that cannot be used here. The layer count must be exactly 1;
    // 0 is refused too, although calcTextureSize() would count it as 1.
    if (bits_per_pixel(format) == 0 || width == 0 || height == 0 || num_layers != 1) {
      log_line("createTexture2D: unsupported texture (" + std::to_string(width) + "x" + std::to_string(height) +
               ", format " + std::to_string(int(format)) + ", layers " + std::to_string(num_layers) + ")");
      return BGFX_INVALID_HANDLE;
    }
    CreateTexture cmd{};
    // storageSize now covers the whole mip chain, which is what the supplied data is measured
    // against.
    calcTextureSize(cmd.info, width, height, 1, false, has_mips, 1, format);
    cmd.flags = flags;
    cmd.mem = mem;
    if (mem != nullptr) {
      // Short data still yields a texture, but with an empty mips list, so none of the data is
      // used. Surplus bytes are ignored.
      if (mem->size < cmd.info.storageSize) {
        log_line("createTexture2D: initial data of " + std::to_string(mem->size) + " bytes is smaller than " +
                 std::to_string(cmd.info.storageSize) + "; texture left uninitialised");
      } else {
        uint32_t offset = 0;
        const uint32_t bpp = cmd.info.bitsPerPixel;
        // The data holds the levels back to back, largest first. A 4x2 texture at 32 bits with
        // mips has levels of 4x2, 2x1 and 1x1, which take 32, 8 and 4 bytes at offsets 0, 32 and
        // 40, 44 bytes in all.
        for (uint8_t lod = 0; lod < cmd.info.numMips; ++lod) {
          // The shorter side reaches zero first when shifted, so both sides are held at 1 or more.
          const uint32_t w = std::max(1u, uint32_t(width) >> lod);
          const uint32_t h = std::max(1u, uint32_t(height) >> lod);
          const uint32_t size = w * h * bpp / 8;
          // Points into the caller's block without copying; consume() above keeps the block alive
          // long enough.
          cmd.mips.push_back({mem->data + offset, size});
          offset += size;
        }
      }
    }
    return add_texture(std::move(cmd));
  }

  // Common end of the DDS and the raw 2D path. If no handle is left the command is dropped, while
  // its block stays on the consumed list and is still released with the frame.
  TextureHandle add_texture(CreateTexture cmd) {
    const uint16_t h = textures.create();
    if (h == kInvalidHandle) {
      log_line("createTexture: no texture handle left");
      return BGFX_INVALID_HANDLE;
    }
    // The record takes its copies before cmd is moved into the queue below.
    textures.records[h].info = cmd.info;
    textures.records[h].flags = cmd.flags;
    cmd.idx = h;
    pending.commands.emplace_back(std::move(cmd));
    return {h};
  }

  // Skipping an index that is not alive means a texture destroyed both directly and through its
  // frame buffer queues one Destroy, and its index returns to the free list once.
  void destroy_texture(uint16_t h) {
    if (!textures.valid(h)) return;
    textures.records[h].alive = false;
    pending.destroys.push_back({ResourceKind::Texture, h});
  }

  // All checks run before a handle is taken, so a refusal leaves nothing to undo and the textures
  // remain the caller's.
  FrameBufferHandle create_frame_buffer(std::vector<Attachment> attachments, bool destroy_textures) {
    // The extra one leaves room for a depth attachment beside the limit that init() reports.
    if (attachments.empty() || attachments.size() > BGFX_CONFIG_MAX_FRAME_BUFFER_ATTACHMENTS + 1) {
      log_line("createFrameBuffer: bad number of attachments");
      return BGFX_INVALID_HANDLE;
    }
    int depth_count = 0;
    for (const Attachment& a : attachments) {
      if (!textures.valid(a.handle.idx)) {
        log_line("createFrameBuffer: attachment is not a valid texture");
        return BGFX_INVALID_HANDLE;
      }
      const TextureRecord& t = textures.records[a.handle.idx];
      // Any bit of the render-target mask will do, so multisampled targets pass as well as plain
      // ones.
      if ((t.flags & BGFX_TEXTURE_RT_MASK) == 0) {
        log_line("createFrameBuffer: texture " + std::to_string(a.handle.idx) + " is not a render target");
        return BGFX_INVALID_HANDLE;
      }
      if (is_depth_format(t.info.format)) ++depth_count;
    }
    if (depth_count > 1) {
      log_line("createFrameBuffer: more than one depth attachment");
      return BGFX_INVALID_HANDLE;
    }
    const uint16_t h = frame_buffers.create();
    if (h == kInvalidHandle) {
      log_line("createFrameBuffer: no frame-buffer handle left");
      return BGFX_INVALID_HANDLE;
    }
    // Copied here because the command below takes the vector by move; swapping the two would leave
    // the record empty.
    frame_buffers.records[h].attachments = attachments;
    frame_buffers.records[h].destroy_textures = destroy_textures;
    pending.commands.emplace_back(CreateFrameBuffer{h, std::move(attachments)});
    return {h};
  }

  // The index stays reserved until the frame has run, so a CreateProgram command queued earlier in
  // the same frame still names this shader and not a newer one.
  void destroy_shader(uint16_t h) {
    if (!shaders.valid(h)) return;
    shaders.records[h].alive = false;
    pending.destroys.push_back({ResourceKind::Shader, h});
  }

  // The flags name the parts to reset, not the parts to keep: 0 carries the whole state over to
  // the next submit().
  void set_draw_defaults(uint8_t flags) {
    if (flags & BGFX_DISCARD_BINDINGS) draw.textures = {};
    if (flags & BGFX_DISCARD_INDEX_BUFFER) draw.indices = {};
    if (flags & BGFX_DISCARD_STATE) {
      draw.state = BGFX_STATE_DEFAULT;
      draw.blend_rgba = 0;
    }
    if (flags & BGFX_DISCARD_TRANSFORM) {
      // Only the reference is cleared. The matrices stay in the pending list, where draws already
      // queued may use them.
      draw.matrix_offset = 0;
      draw.num_matrices = 0;
    }
    if (flags & BGFX_DISCARD_VERTEX_STREAMS) draw.streams = {};
  }

  // Copy on write. A use count above 1 means a queued or executing draw still shares the map, so
  // it is copied before being changed and that draw keeps the values it was submitted with.
  // Several setUniform() calls between two submits therefore cost at most one copy; the later ones
  // write in place.
  UniformValues& writable_uniforms() {
    if (uniform_values.use_count() > 1) uniform_values = std::make_shared<UniformValues>(*uniform_values);
    return *uniform_values;
  }
};

Context& ctx() {
  // The first call constructs the object, and C++ runs that initialisation once even when several
  // threads arrive together.
  static parlune::NoDestructor<Context> context;  // never destroyed: threads may call in late
  return *context;
}

// Orders draws by view id, then by depth where the view asks for it. The sort has to be stable: in
// other modes each key is 0, and stability alone keeps the draws in submission order.
void sort_draws(std::vector<Draw>& draws, const std::array<ViewState, BGFX_CONFIG_MAX_VIEWS>& views) {
  auto key = [&](const Draw& d) -> uint64_t {
    switch (views[d.view].mode) {
      case ViewMode::DepthAscending: return d.depth;
      // Flips the order so that larger depths come first: depth 10 gives 4294967285 and depth 3
      // gives 4294967292, so 10 sorts ahead of 3.
      case ViewMode::DepthDescending: return UINT32_MAX - uint64_t(d.depth);
      default: return 0;
    }
  };
  std::stable_sort(draws.begin(), draws.end(), [&](const Draw& a, const Draw& b) {
    if (a.view != b.view) return a.view < b.view;
    return key(a) < key(b);
  });
}

}  // namespace
}  // namespace detail

using detail::ctx;
using detail::log_line;
using Lock = std::lock_guard<std::mutex>;

PlatformData::PlatformData() : ndt(nullptr), nwh(nullptr), context(nullptr), backBuffer(nullptr), backBufferDS(nullptr) {}

Resolution::Resolution()
    : format(TextureFormat::RGBA8), width(1280), height(720), reset(BGFX_RESET_NONE), numBackBuffers(2),
      maxFrameLatency(0) {}

// The type Count means no particular choice: init() then tries OpenGL and falls back to Noop.
Init::Init()
    : type(RendererType::Count),
      vendorId(BGFX_PCI_ID_NONE),
      deviceId(0),
      capabilities(UINT64_MAX),
      debug(false),
      profile(false),
      limits{8, 64 << 10, 6 << 20, 2 << 20},
      callback(nullptr),
      allocator(nullptr) {}

// Layer and layer count come before the mip level in the parameters, which matters to callers that
// pass them by position.
void Attachment::init(TextureHandle h, Access::Enum a, uint16_t l, uint16_t n, uint16_t m, uint8_t r) {
  access = a;
  handle = h;
  mip = m;
  layer = l;
  numLayers = n;
  resolve = r;
}

// The locks stay held while the backend starts, so calls from other threads wait and then see the
// finished result. Nothing in the context changes until a backend has succeeded, so a failed call
// can simply be repeated.
bool init(const Init& in) {
  auto& c = ctx();
  Lock frame_lock(c.frame_mutex);
  Lock lock(c.mutex);
  // Checked before a backend is made, so a second call leaves the running one untouched.
  if (c.initialised) {
    log_line("init: already initialised");
    return false;
  }
  std::unique_ptr<detail::Backend> backend;
  Caps caps{};
  // Starting values for whichever backend is tried; it receives a copy and may change them.
  caps.limits.maxDrawCalls = 65535;
  caps.limits.maxBlits = 1024;
  caps.limits.maxTextureSize = 16384;
  // Agrees with create_texture_2d() and isTextureValid(), which refuse more than one layer.
  caps.limits.maxTextureLayers = 1;
  caps.limits.maxViews = BGFX_CONFIG_MAX_VIEWS;
  caps.limits.maxFrameBuffers = detail::kMaxFrameBuffers;
  caps.limits.maxFBAttachments = BGFX_CONFIG_MAX_FRAME_BUFFER_ATTACHMENTS;
  caps.limits.maxPrograms = detail::kMaxPrograms;
  caps.limits.maxShaders = detail::kMaxShaders;
  caps.limits.maxTextures = detail::kMaxTextures;
  caps.limits.maxTextureSamplers = BGFX_CONFIG_MAX_TEXTURE_SAMPLERS;
  caps.limits.maxComputeBindings = 0;
  caps.limits.maxVertexLayouts = 64;
  caps.limits.maxVertexStreams = detail::kMaxStreams;
  caps.limits.maxIndexBuffers = detail::kMaxBuffers;
  caps.limits.maxVertexBuffers = detail::kMaxBuffers;
  caps.limits.maxDynamicIndexBuffers = detail::kMaxBuffers;
  caps.limits.maxDynamicVertexBuffers = detail::kMaxBuffers;
  caps.limits.maxUniforms = detail::kMaxUniforms;
  caps.limits.maxOcclusionQueries = 0;
  caps.limits.maxEncoders = 1;
  // These three are taken from the caller's request, unlike the fixed limits above.
  caps.limits.minResourceCbSize = in.limits.minResourceCbSize;
  caps.limits.transientVbSize = in.limits.transientVbSize;
  caps.limits.transientIbSize = in.limits.transientIbSize;

  // Each attempt gets its own copy of the caps, so a backend that fails halfway leaves no traces
  // for the next. A failed backend is destroyed when b goes out of scope.
  auto try_backend = [&](std::unique_ptr<detail::Backend> b) {
    Caps attempt = caps;
    if (b->init(in, attempt)) {
      caps = attempt;
      backend = std::move(b);
      return true;
    }
    return false;
  };
  switch (in.type) {
    case RendererType::Noop:
      try_backend(detail::make_noop_backend());
      break;
    // Asking for OpenGL by name has no fallback: if it cannot start, init() returns false.
    case RendererType::OpenGL:
      try_backend(detail::make_gl_backend());
      break;
    case RendererType::Count:
      if (!try_backend(detail::make_gl_backend())) {
        log_line("init: no OpenGL context, using the Noop renderer");
        try_backend(detail::make_noop_backend());
      }
      break;
    default:
      log_line(std::string("init: renderer ") + getRendererName(in.type) + " is not available here");
      break;
  }
  if (!backend) return false;

  // Clears whatever setters stored before initialisation, so the first frame starts from defaults.
  c.reset_state();
  c.backend = std::move(backend);
  c.caps = caps;
  c.resolution = in.resolution;
  // frame() increments before use, so the first frame is number 1 and 0 is left to mean that
  // nothing ran.
  c.frame_number = 0;
  c.initialised = true;
  return true;
}

// Waits for a running frame through frame_mutex. Work still queued is dropped without being
// executed, but its memory blocks are released.
void shutdown() {
  auto& c = ctx();
  Lock frame_lock(c.frame_mutex);
  Lock lock(c.mutex);
  if (!c.initialised) return;
  c.backend->shutdown();
  c.backend.reset();
  // Must precede reset_state(), which discards the list of blocks without releasing them.
  c.release_pending_memory();
  c.reset_state();
  // getCaps() hands out the address of this object whether or not the context is initialised, so
  // the old values are wiped in place.
  c.caps = Caps{};
  c.initialised = false;
}

// Recorded at once but applied by the backend with the next frame(), since it travels in the
// pending frame.
void reset(uint32_t width, uint32_t height, uint32_t flags, TextureFormat::Enum format) {
  auto& c = ctx();
  Lock lock(c.mutex);
  if (!c.initialised) return;
  c.resolution.width = width;
  c.resolution.height = height;
  c.resolution.reset = flags;
  // Count stands for keeping the present format. The entry below reads the stored format, so it
  // carries the one in force instead of Count.
  if (format != TextureFormat::Count) c.resolution.format = format;
  c.pending.resets.push_back({width, height, flags, c.resolution.format});
}

// Takes the queued work under the lock, executes it with mutex released, then returns handles and
// memory. The order matters: handles and blocks are in use until execute() returns. The argument
// is ignored.
uint32_t frame(bool) {
  auto& c = ctx();
  Lock frame_lock(c.frame_mutex);
  detail::Frame f;
  {
    Lock lock(c.mutex);
    if (!c.initialised) return 0;
    f = std::move(c.pending);
    // A moved-from object has no dependable contents, so recording restarts on a fresh Frame.
    c.pending = detail::Frame{};
    // From here, view calls by other threads affect the next frame and not this one.
    f.views = c.views;
    f.number = ++c.frame_number;
    // Uses the view modes just copied, so a mode set after a draw was submitted still decides that
    // draw's place if it was set before frame().
    detail::sort_draws(f.draws, f.views);
    // Transforms index into this frame's matrix list; they do not carry over.
    c.draw.matrix_offset = 0;
    c.draw.num_matrices = 0;
  }
  // frame_mutex alone protects this call. Other threads can take mutex and fill the next frame
  // meanwhile.
  c.backend->execute(f);
  {
    Lock lock(c.mutex);
    // The free lists are shared with the create calls, so the lock is needed again.
    c.recycle(f.destroys);
  }
  // Runs after execute() because the commands pointed into these blocks, and without mutex, so a
  // makeRef() callback run from here can use ordinary API calls. It must not call frame(), init()
  // or shutdown(), which would wait for the frame_mutex this thread holds.
  for (const Memory* mem : f.consumed) detail::release(mem);
  return f.number;
}

RenderFrame::Enum renderFrame(int32_t) {
  // Rendering always happens inside frame() on the caller's thread.
  return RenderFrame::NoContext;
}

// The address stays the same for the life of the process and is not null even while uninitialised;
// the contents change with init() and shutdown().
const Caps* getCaps() { return &ctx().caps; }

// Noop is also the answer while uninitialised, so it does not prove that init() has succeeded.
RendererType::Enum getRendererType() {
  auto& c = ctx();
  Lock lock(c.mutex);
  return c.initialised ? c.caps.rendererType : RendererType::Noop;
}

const char* getRendererName(RendererType::Enum type) {
  // Indexed by the enum value, so the order must follow RendererType::Enum.
  static const char* const kNames[] = {"Noop",   "AGC", "Direct3D 9", "Direct3D 11", "Direct3D 12", "GNM",
                                       "Metal",  "NVN", "OpenGL ES",  "OpenGL",      "Vulkan",      "WebGPU"};
  return type >= 0 && type < RendererType::Count ? kNames[type] : "Unknown";
}

const InternalData* getInternalData() {
  // A copy per thread, filled under the lock, so readers never race init/shutdown.
  thread_local InternalData data;
  auto& c = ctx();
  Lock lock(c.mutex);
  // Null fields mean the context was not initialised at the time of this call. The copy does not
  // follow later changes, so call again after init() or shutdown(); the next call on the same
  // thread overwrites it.
  data.caps = c.initialised ? &c.caps : nullptr;
  data.context = c.initialised ? c.backend->native_context() : nullptr;
  return &data;
}

void setDebug(uint32_t) {}

// The returned block belongs to the API call it is later passed to. The trailing parentheses zero
// the bytes, and size 0 still allocates one byte so that data is a real pointer.
const Memory* alloc(uint32_t size) {
  auto* block = new detail::MemoryBlock();
  block->data = new uint8_t[size == 0 ? 1 : size]();
  block->size = size;
  block->owned = true;
  return block;
}

const Memory* copy(const void* data, uint32_t size) {
  const Memory* mem = alloc(size);
  // An empty copy skips memcpy, which must not be given a null pointer even for zero bytes.
  if (size != 0) std::memcpy(mem->data, data, size);
  return mem;
}

// Refers to the caller's memory without copying it, so that memory must stay valid and unchanged
// until the frame that uses the block has run. The cast is needed because blocks store a non-const
// pointer.
const Memory* makeRef(const void* data, uint32_t size, ReleaseFn release_fn, void* user_data) {
  auto* block = new detail::MemoryBlock();
  block->data = static_cast<uint8_t*>(const_cast<void*>(data));
  block->size = size;
  block->release_fn = release_fn;
  block->user_data = user_data;
  return block;
}

bool isTextureValid(uint16_t depth, bool cube_map, uint16_t num_layers, TextureFormat::Enum format, uint64_t flags) {
  auto& c = ctx();
  Lock lock(c.mutex);
  // The range test protects the formats lookup below, which uses the enum value as an index.
  if (!c.initialised || format < 0 || format >= TextureFormat::Count) return false;
  if (cube_map || depth > 1 || num_layers > 1) return false;  // 2D textures only
  const uint16_t caps = c.caps.formats[format];
  // sRGB use has its own capability bit, which is asked for in place of the plain 2D one.
  uint16_t need = (flags & BGFX_TEXTURE_SRGB) ? BGFX_CAPS_FORMAT_TEXTURE_2D_SRGB : BGFX_CAPS_FORMAT_TEXTURE_2D;
  if (flags & BGFX_TEXTURE_RT_MASK) need |= BGFX_CAPS_FORMAT_TEXTURE_FRAMEBUFFER;
  if (flags & BGFX_TEXTURE_RT_MSAA_MASK) need |= BGFX_CAPS_FORMAT_TEXTURE_FRAMEBUFFER_MSAA;
  if (flags & BGFX_TEXTURE_MSAA_SAMPLE) need |= BGFX_CAPS_FORMAT_TEXTURE_MSAA;
  if (flags & BGFX_TEXTURE_COMPUTE_WRITE) need |= BGFX_CAPS_FORMAT_TEXTURE_IMAGE_WRITE;
  // Each needed bit must be present. An sRGB render target, for example, needs both the sRGB and
  // the frame-buffer bit, and having one of them is not enough.
  return (caps & need) == need;
}

// Works from its arguments alone and needs no initialised context. Sizes and layer counts of 0 are
// counted as 1.
void calcTextureSize(TextureInfo& info, uint16_t width, uint16_t height, uint16_t depth, bool cube_map,
                     bool has_mips, uint16_t num_layers, TextureFormat::Enum format) {
  const uint32_t bpp = detail::bits_per_pixel(format);
  const uint32_t w = std::max<uint32_t>(1, width);
  const uint32_t h = std::max<uint32_t>(1, height);
  const uint32_t d = std::max<uint32_t>(1, depth);
  const uint32_t sides = cube_map ? 6 : 1;
  uint32_t num_mips = 1;
  if (has_mips) {
    uint32_t largest = std::max({w, h, d});
    // Counts the halvings down to 1, plus the full-size level: 256x64 gives 9 levels, set by the
    // longer side.
    while (largest > 1) {
      largest >>= 1;
      ++num_mips;
    }
  }
  uint64_t size = 0;
  for (uint32_t lod = 0; lod < num_mips; ++lod) {
    const uint64_t mw = std::max(1u, w >> lod);
    const uint64_t mh = std::max(1u, h >> lod);
    const uint64_t md = std::max(1u, d >> lod);
    // Multiplies before dividing, because bpp / 8 would be 0 for a 4-bit format; a 4x4 level at 4
    // bits comes to 8 bytes. The factors are 64-bit to hold large textures.
    size += mw * mh * md * bpp / 8;
  }
  size *= sides * std::max<uint32_t>(1, num_layers);
  info.format = format;
  info.width = uint16_t(w);
  info.height = uint16_t(h);
  info.depth = uint16_t(d);
  info.numMips = uint8_t(num_mips);
  info.numLayers = std::max<uint16_t>(1, num_layers);
  info.cubeMap = cube_map;
  // Capped instead of cut off, since a wrapped size could look small enough for
  // create_texture_2d() to accept too little data.
  info.storageSize = uint32_t(std::min<uint64_t>(size, UINT32_MAX));
  info.bitsPerPixel = uint8_t(bpp);
}

// Creates a texture from a DDS file in memory, leaving out the first skip mip levels. The block is
// taken over whether or not this succeeds.
TextureHandle createTexture(const Memory* mem, uint64_t flags, uint8_t skip, TextureInfo* info) {
  auto& c = ctx();
  Lock lock(c.mutex);
  if (info != nullptr) {
    *info = TextureInfo{};
    // Set before any check, so a caller whose data is rejected reads Unknown and not stale values.
    info->format = TextureFormat::Unknown;
  }
  if (mem == nullptr) return BGFX_INVALID_HANDLE;
  if (!c.initialised) {
    // Released at once, because without an initialised context no frame will come to do it.
    detail::release(mem);
    return BGFX_INVALID_HANDLE;
  }
  c.consume(mem);
  detail::DdsImage image;
  std::string error;
  if (!detail::parse_dds(mem->data, mem->size, image, error)) {
    log_line("createTexture: " + error);
    return BGFX_INVALID_HANDLE;
  }
  // Keeps at least the smallest level: skip 5 on a file with 3 levels becomes 2. This relies on
  // parse_dds() delivering at least one level, as size() - 1 would wrap on an empty list.
  const uint32_t first = std::min<uint32_t>(skip, uint32_t(image.mips.size()) - 1);
  detail::CreateTexture cmd{};
  // The first kept level becomes the texture's full size: a 256-wide image with two levels skipped
  // is created 64 wide.
  const uint16_t width = uint16_t(std::max(1u, image.width >> first));
  const uint16_t height = uint16_t(std::max(1u, image.height >> first));
  const bool has_mips = image.mips.size() - first > 1;
  calcTextureSize(cmd.info, width, height, 1, false, has_mips, 1, image.format);
  // A file may stop its mip chain early; keep the levels it has.
  cmd.info.numMips = uint8_t(image.mips.size() - first);
  cmd.mips.assign(image.mips.begin() + first, image.mips.end());
  uint32_t storage = 0;
  // Summed from the levels present, replacing the figure that also counted levels the file lacks.
  for (const auto& m : cmd.mips) storage += m.size;
  cmd.info.storageSize = storage;
  // The file can add sRGB to the caller's flags; the caller cannot switch it off.
  cmd.flags = flags | (image.srgb ? BGFX_TEXTURE_SRGB : 0);
  cmd.mem = mem;
  if (info != nullptr) *info = cmd.info;
  return c.add_texture(std::move(cmd));
}

TextureHandle createTexture2D(uint16_t width, uint16_t height, bool has_mips, uint16_t num_layers,
                              TextureFormat::Enum format, uint64_t flags, const Memory* mem) {
  auto& c = ctx();
  Lock lock(c.mutex);
  if (!c.initialised) {
    detail::release(mem);
    return BGFX_INVALID_HANDLE;
  }
  return c.create_texture_2d(width, height, has_mips, num_layers, format, flags, mem);
}

// Checks the region and the data size now, when the mistake can still be traced to its caller, and
// queues the copy for the next frame.
void updateTexture2D(TextureHandle handle, uint16_t layer, uint8_t mip, uint16_t x, uint16_t y, uint16_t width,
                     uint16_t height, const Memory* mem, uint16_t pitch) {
  auto& c = ctx();
  Lock lock(c.mutex);
  if (!c.initialised) {
    detail::release(mem);
    return;
  }
  c.consume(mem);
  if (mem == nullptr || !c.textures.valid(handle.idx)) {
    log_line("updateTexture2D: invalid texture or no data");
    return;
  }
  const TextureInfo& info = c.textures.records[handle.idx].info;
  const uint32_t mw = std::max(1u, uint32_t(info.width) >> mip);
  const uint32_t mh = std::max(1u, uint32_t(info.height) >> mip);
  const uint32_t row = uint32_t(width) * info.bitsPerPixel / 8;
  // UINT16_MAX means the rows are tightly packed.
  const uint32_t src_pitch = pitch == UINT16_MAX ? row : pitch;
  // The region is measured against the size of the chosen mip level, not of the whole texture.
  // Empty regions are refused here, so height - 1 below cannot go negative.
  if (mip >= info.numMips || layer != 0 || uint32_t(x) + width > mw || uint32_t(y) + height > mh || width == 0 ||
      height == 0) {
    log_line("updateTexture2D: region outside texture " + std::to_string(handle.idx));
    return;
  }
  // The last row needs only its own bytes, not a full pitch. A 4x3 region at 32 bits with pitch 32
  // needs 32 * 2 + 16 = 80 bytes, not 96.
  if (src_pitch < row || mem->size < uint64_t(src_pitch) * (height - 1) + row) {
    log_line("updateTexture2D: " + std::to_string(mem->size) + " bytes do not cover " + std::to_string(width) +
             "x" + std::to_string(height) + " with pitch " + std::to_string(src_pitch));
    return;
  }
  c.pending.commands.emplace_back(
      detail::UpdateTexture{handle.idx, layer, mip, x, y, width, height, uint16_t(src_pitch), mem});
}

// Returns the number of the frame after which data is filled; the destination must stay valid
// until that frame() call returns.
uint32_t readTexture(TextureHandle handle, void* data, uint8_t mip) {
  auto& c = ctx();
  Lock lock(c.mutex);
  if (!c.initialised) return 0;
  if (!c.textures.valid(handle.idx) || data == nullptr || mip >= c.textures.records[handle.idx].info.numMips) {
    log_line("readTexture: invalid texture");
    // A frame number already reached, so a caller that waits for it does not wait for data that
    // will not come.
    return c.frame_number;
  }
  if (c.textures.records[handle.idx].flags & BGFX_TEXTURE_RT_WRITE_ONLY) {
    log_line("readTexture: texture " + std::to_string(handle.idx) + " is write-only");
    return c.frame_number;
  }
  c.pending.reads.push_back({handle.idx, data, mip});
  // The request joins the pending frame, so after frame 7 has been taken the answer is 8, even
  // while 7 is still executing.
  return c.frame_number + 1;
}

void setName(TextureHandle handle, const char* name, int32_t len) {
  auto& c = ctx();
  Lock lock(c.mutex);
  if (c.textures.valid(handle.idx) && name != nullptr) {
    // A length of INT32_MAX means the name is null-terminated. The name is kept in the record
    // only; no command goes to the backend.
    c.textures.records[handle.idx].name.assign(name, len == INT32_MAX ? std::strlen(name) : size_t(len));
  }
}

void destroy(TextureHandle handle) {
  auto& c = ctx();
  Lock lock(c.mutex);
  if (c.initialised) c.destroy_texture(handle.idx);
}

FrameBufferHandle createFrameBuffer(uint16_t width, uint16_t height, TextureFormat::Enum format,
                                    uint64_t texture_flags) {
  auto& c = ctx();
  Lock lock(c.mutex);
  if (!c.initialised) return BGFX_INVALID_HANDLE;
  // Adds the plain render-target flag only when no target bit is given, so a requested multisample
  // mode is kept.
  if ((texture_flags & BGFX_TEXTURE_RT_MASK) == 0) texture_flags |= BGFX_TEXTURE_RT;
  const TextureHandle tex = c.create_texture_2d(width, height, false, 1, format, texture_flags, nullptr);
  if (!isValid(tex)) return BGFX_INVALID_HANDLE;
  Attachment a;
  a.init(tex);
  // Passing true makes the texture go with the frame buffer, as the caller is not given its handle
  // here and would need getTexture() to reach it.
  const FrameBufferHandle fb = c.create_frame_buffer({a}, true);
  // Without this the texture would stay allocated with nobody holding its handle.
  if (!isValid(fb)) c.destroy_texture(tex.idx);
  return fb;
}

FrameBufferHandle createFrameBuffer(uint8_t num, const TextureHandle* handles, bool destroy_textures) {
  std::vector<Attachment> attachments(num);
  // Done before locking, since it touches only the caller's array. Validity is checked later,
  // under the lock.
  for (uint8_t i = 0; i < num; ++i) attachments[i].init(handles[i]);
  auto& c = ctx();
  Lock lock(c.mutex);
  if (!c.initialised) return BGFX_INVALID_HANDLE;
  return c.create_frame_buffer(std::move(attachments), destroy_textures);
}

FrameBufferHandle createFrameBuffer(uint8_t num, const Attachment* attachment, bool destroy_textures) {
  auto& c = ctx();
  Lock lock(c.mutex);
  if (!c.initialised) return BGFX_INVALID_HANDLE;
  return c.create_frame_buffer(std::vector<Attachment>(attachment, attachment + num), destroy_textures);
}

TextureHandle getTexture(FrameBufferHandle handle, uint8_t attachment) {
  auto& c = ctx();
  Lock lock(c.mutex);
  if (!c.frame_buffers.valid(handle.idx)) return BGFX_INVALID_HANDLE;
  const auto& a = c.frame_buffers.records[handle.idx].attachments;
  return attachment < a.size() ? a[attachment].handle : TextureHandle BGFX_INVALID_HANDLE;
}

void setName(FrameBufferHandle handle, const char* name, int32_t len) {
  auto& c = ctx();
  Lock lock(c.mutex);
  if (c.frame_buffers.valid(handle.idx) && name != nullptr) {
    c.frame_buffers.records[handle.idx].name.assign(name, len == INT32_MAX ? std::strlen(name) : size_t(len));
  }
}

void destroy(FrameBufferHandle handle) {
  auto& c = ctx();
  Lock lock(c.mutex);
  if (!c.initialised || !c.frame_buffers.valid(handle.idx)) return;
  // The record stays readable after alive is cleared, because its contents are reset only when the
  // index is created again. The loop below depends on that.
  auto& record = c.frame_buffers.records[handle.idx];
  record.alive = false;
  c.pending.destroys.push_back({detail::ResourceKind::FrameBuffer, handle.idx});
  if (record.destroy_textures) {
    // Textures the caller has already destroyed are skipped inside destroy_texture().
    for (const Attachment& a : record.attachments) c.destroy_texture(a.handle.idx);
  }
}

namespace {
// Takes no lock, so the caller must hold mutex for as long as it uses the pointer. Null for an
// out-of-range id makes the view setters ignore such calls.
detail::ViewState* view_state(ViewId id) { return id < BGFX_CONFIG_MAX_VIEWS ? &ctx().views[id] : nullptr; }
}  // namespace

void resetView(ViewId id) {
  Lock lock(ctx().mutex);
  if (auto* v = view_state(id)) *v = detail::ViewState{};
}

void setViewName(ViewId id, const char* name) {
  Lock lock(ctx().mutex);
  if (auto* v = view_state(id)) v->name = name != nullptr ? name : "";
}

void setViewMode(ViewId id, ViewMode::Enum mode) {
  Lock lock(ctx().mutex);
  if (auto* v = view_state(id)) v->mode = mode;
}

void setViewClear(ViewId id, uint16_t flags, uint32_t rgba, float depth, uint8_t stencil) {
  Lock lock(ctx().mutex);
  if (auto* v = view_state(id)) {
    v->clear_flags = flags;
    v->clear_rgba = rgba;
    v->clear_depth = depth;
    v->clear_stencil = stencil;
  }
}

void setViewRect(ViewId id, uint16_t x, uint16_t y, uint16_t width, uint16_t height) {
  Lock lock(ctx().mutex);
  if (auto* v = view_state(id)) {
    v->rect[0] = x;
    v->rect[1] = y;
    v->rect[2] = width;
    v->rect[3] = height;
  }
}

void setViewScissor(ViewId id, uint16_t x, uint16_t y, uint16_t width, uint16_t height) {
  Lock lock(ctx().mutex);
  if (auto* v = view_state(id)) {
    v->scissor[0] = x;
    v->scissor[1] = y;
    v->scissor[2] = width;
    v->scissor[3] = height;
  }
}

void setViewFrameBuffer(ViewId id, FrameBufferHandle handle) {
  auto& c = ctx();
  Lock lock(c.mutex);
  if (auto* v = view_state(id)) {
    v->frame_buffer = handle;
    // A view whose target is set for a frame runs (and clears) in it even without draws.
    c.pending.touched.set(id);
  }
}

void setViewTransform(ViewId id, const void* view, const void* proj) {
  Lock lock(ctx().mutex);
  if (auto* v = view_state(id)) {
    // Supplies the matrices a new view starts with, so passing null resets that matrix instead of
    // keeping the previous one.
    const detail::ViewState defaults;
    std::memcpy(v->view, view != nullptr ? view : defaults.view, sizeof(v->view));
    std::memcpy(v->proj, proj != nullptr ? proj : defaults.proj, sizeof(v->proj));
  }
}

void touch(ViewId id) {
  auto& c = ctx();
  Lock lock(c.mutex);
  if (id < BGFX_CONFIG_MAX_VIEWS) c.pending.touched.set(id);
}

// Decodes the container right away, so bad data is reported here. The source goes to the backend
// as a queued command, while the record keeps just the stage for createProgram().
ShaderHandle createShader(const Memory* mem) {
  auto& c = ctx();
  Lock lock(c.mutex);
  if (mem == nullptr) return BGFX_INVALID_HANDLE;
  if (!c.initialised) {
    detail::release(mem);
    return BGFX_INVALID_HANDLE;
  }
  c.consume(mem);
  ShaderContainer shader;
  std::string error;
  if (!decode_shader(mem->data, mem->size, shader, &error)) {
    log_line("createShader: " + error);
    return BGFX_INVALID_HANDLE;
  }
  const uint16_t h = c.shaders.create();
  if (h == kInvalidHandle) {
    log_line("createShader: no shader handle left");
    return BGFX_INVALID_HANDLE;
  }
  // Any stage other than Vertex is treated as Fragment.
  const auto stage = shader.stage == ShaderContainer::Stage::Vertex ? detail::ShaderStage::Vertex
                                                                    : detail::ShaderStage::Fragment;
  c.shaders.records[h].stage = stage;
  c.pending.commands.emplace_back(detail::CreateShader{h, stage, std::move(shader.source)});
  return {h};
}

void setName(ShaderHandle handle, const char* name, int32_t len) {
  auto& c = ctx();
  Lock lock(c.mutex);
  if (!c.shaders.valid(handle.idx) || name == nullptr) return;
  std::string text(name, len == INT32_MAX ? std::strlen(name) : size_t(len));
  c.shaders.records[handle.idx].name = text;
  // Shader names are also passed on to the backend, unlike the names of textures, frame buffers
  // and static buffers.
  c.pending.commands.emplace_back(detail::SetShaderName{handle.idx, std::move(text)});
}

void destroy(ShaderHandle handle) {
  auto& c = ctx();
  Lock lock(c.mutex);
  if (c.initialised) c.destroy_shader(handle.idx);
}

ProgramHandle createProgram(ShaderHandle vsh, ShaderHandle fsh, bool destroy_shaders) {
  auto& c = ctx();
  Lock lock(c.mutex);
  if (!c.initialised) return BGFX_INVALID_HANDLE;
  ProgramHandle result = BGFX_INVALID_HANDLE;
  const bool vs_ok = c.shaders.valid(vsh.idx) && c.shaders.records[vsh.idx].stage == detail::ShaderStage::Vertex;
  // An invalid fsh handle is allowed and means a program without a fragment shader. One that looks
  // valid but names a destroyed or vertex shader is an error.
  const bool fs_ok = !isValid(fsh) ||
                     (c.shaders.valid(fsh.idx) && c.shaders.records[fsh.idx].stage == detail::ShaderStage::Fragment);
  if (!vs_ok || !fs_ok) {
    log_line("createProgram: invalid shaders");
  } else {
    const uint16_t h = c.programs.create();
    if (h == kInvalidHandle) {
      log_line("createProgram: no program handle left");
    } else {
      c.pending.commands.emplace_back(detail::CreateProgram{h, vsh.idx, fsh.idx});
      result = {h};
    }
  }
  // Runs even when the program was refused, so with destroy_shaders set the caller gives up both
  // shaders either way. The CreateProgram command was queued before these destroys.
  if (destroy_shaders) {
    c.destroy_shader(vsh.idx);
    if (isValid(fsh)) c.destroy_shader(fsh.idx);
  }
  return result;
}

void destroy(ProgramHandle handle) {
  auto& c = ctx();
  Lock lock(c.mutex);
  if (!c.initialised || !c.programs.valid(handle.idx)) return;
  c.programs.records[handle.idx].alive = false;
  c.pending.destroys.push_back({detail::ResourceKind::Program, handle.idx});
}

// Uniforms are shared by name: a repeated call with the same type returns the existing handle and
// adds a reference, so each call needs its own destroy().
UniformHandle createUniform(const char* name, UniformType::Enum type, uint16_t num) {
  auto& c = ctx();
  Lock lock(c.mutex);
  if (!c.initialised || name == nullptr || type == UniformType::End || type >= UniformType::Count) {
    return BGFX_INVALID_HANDLE;
  }
  num = std::max<uint16_t>(1, num);
  if (auto it = c.uniform_by_name.find(name); it != c.uniform_by_name.end()) {
    auto& record = c.uniforms.records[it->second];
    if (record.type != type) {
      log_line(std::string("createUniform: \"") + name + "\" exists with another type");
      return BGFX_INVALID_HANDLE;
    }
    ++record.refs;
    // A larger count sends CreateUniform again for the same handle. Asking for 4 and then 8
    // elements leaves 8; asking for 4 afterwards changes nothing.
    if (num > record.num) {
      record.num = num;
      c.pending.commands.emplace_back(detail::CreateUniform{it->second, name, type, num});
    }
    return {it->second};
  }
  const uint16_t h = c.uniforms.create();
  if (h == kInvalidHandle) {
    log_line("createUniform: no uniform handle left");
    return BGFX_INVALID_HANDLE;
  }
  auto& record = c.uniforms.records[h];
  record.name = name;
  record.type = type;
  record.num = num;
  record.refs = 1;
  c.uniform_by_name[name] = h;
  c.pending.commands.emplace_back(detail::CreateUniform{h, name, type, num});
  return {h};
}

void getUniformInfo(UniformHandle handle, UniformInfo& info) {
  auto& c = ctx();
  Lock lock(c.mutex);
  info = UniformInfo{};
  if (!c.uniforms.valid(handle.idx)) return;
  const auto& record = c.uniforms.records[handle.idx];
  // snprintf cuts a long name to the size of the field and still terminates it.
  std::snprintf(info.name, sizeof(info.name), "%s", record.name.c_str());
  info.type = record.type;
  info.num = record.num;
}

void destroy(UniformHandle handle) {
  auto& c = ctx();
  Lock lock(c.mutex);
  if (!c.initialised || !c.uniforms.valid(handle.idx)) return;
  auto& record = c.uniforms.records[handle.idx];
  if (--record.refs > 0) return;
  record.alive = false;
  // Frees the name at once, while the index itself waits for the frame.
  c.uniform_by_name.erase(record.name);
  // Otherwise a later uniform given the same index would start with this one's value. Draws
  // already queued keep their own snapshot.
  c.writable_uniforms().erase(handle.idx);
  c.pending.destroys.push_back({detail::ResourceKind::Uniform, handle.idx});
}

namespace {

// The caller must hold mutex and have checked that the context is initialised. Static and dynamic
// buffers are numbered separately and may share an index, so pool and dynamic have to agree for
// the backend to find the right one.
template <class Handle>
Handle create_vertex_buffer(detail::Pool<detail::VertexBufferRecord>& pool, bool dynamic, const VertexLayout& layout,
                            uint32_t size, uint16_t flags, const Memory* mem) {
  auto& c = ctx();
  c.consume(mem);
  if (layout.getStride() == 0) {
    log_line("createVertexBuffer: empty vertex layout");
    return {kInvalidHandle};
  }
  const uint16_t h = pool.create();
  if (h == kInvalidHandle) {
    log_line("createVertexBuffer: no handle left");
    return {kInvalidHandle};
  }
  pool.records[h].layout = layout;
  pool.records[h].size = size;
  pool.records[h].flags = flags;
  // size is passed separately because mem may be null, for a dynamic buffer that is filled later
  // by update().
  c.pending.commands.emplace_back(detail::CreateVertexBuffer{h, dynamic, layout, size, flags, mem});
  return {h};
}

// Same contract as create_vertex_buffer(), without a layout to check.
template <class Handle>
Handle create_index_buffer(detail::Pool<detail::IndexBufferRecord>& pool, bool dynamic, uint32_t size,
                           uint16_t flags, const Memory* mem) {
  auto& c = ctx();
  c.consume(mem);
  const uint16_t h = pool.create();
  if (h == kInvalidHandle) {
    log_line("createIndexBuffer: no handle left");
    return {kInvalidHandle};
  }
  pool.records[h].size = size;
  pool.records[h].flags = flags;
  c.pending.commands.emplace_back(detail::CreateIndexBuffer{h, dynamic, size, flags, mem});
  return {h};
}

// kind must match pool: recycle() picks the free list by kind, so a mismatch would put the index
// into another pool's list.
template <class Record>
void destroy_buffer(detail::Pool<Record>& pool, detail::ResourceKind kind, uint16_t idx) {
  auto& c = ctx();
  if (!c.initialised || !pool.valid(idx)) return;
  pool.records[idx].alive = false;
  c.pending.destroys.push_back({kind, idx});
}

}  // namespace

VertexBufferHandle createVertexBuffer(const Memory* mem, const VertexLayout& layout, uint16_t flags) {
  auto& c = ctx();
  Lock lock(c.mutex);
  if (!c.initialised || mem == nullptr) {
    detail::release(mem);
    return BGFX_INVALID_HANDLE;
  }
  return create_vertex_buffer<VertexBufferHandle>(c.vertex_buffers, false, layout, mem->size, flags, mem);
}

void setName(VertexBufferHandle handle, const char* name, int32_t len) {
  auto& c = ctx();
  Lock lock(c.mutex);
  if (c.vertex_buffers.valid(handle.idx) && name != nullptr) {
    c.vertex_buffers.records[handle.idx].name.assign(name, len == INT32_MAX ? std::strlen(name) : size_t(len));
  }
}

void destroy(VertexBufferHandle handle) {
  Lock lock(ctx().mutex);
  destroy_buffer(ctx().vertex_buffers, detail::ResourceKind::VertexBuffer, handle.idx);
}

IndexBufferHandle createIndexBuffer(const Memory* mem, uint16_t flags) {
  auto& c = ctx();
  Lock lock(c.mutex);
  if (!c.initialised || mem == nullptr) {
    detail::release(mem);
    return BGFX_INVALID_HANDLE;
  }
  return create_index_buffer<IndexBufferHandle>(c.index_buffers, false, mem->size, flags, mem);
}

void setName(IndexBufferHandle handle, const char* name, int32_t len) {
  auto& c = ctx();
  Lock lock(c.mutex);
  if (c.index_buffers.valid(handle.idx) && name != nullptr) {
    c.index_buffers.records[handle.idx].name.assign(name, len == INT32_MAX ? std::strlen(name) : size_t(len));
  }
}

void destroy(IndexBufferHandle handle) {
  Lock lock(ctx().mutex);
  destroy_buffer(ctx().index_buffers, detail::ResourceKind::IndexBuffer, handle.idx);
}

DynamicVertexBufferHandle createDynamicVertexBuffer(uint32_t num, const VertexLayout& layout, uint16_t flags) {
  auto& c = ctx();
  Lock lock(c.mutex);
  if (!c.initialised) return BGFX_INVALID_HANDLE;
  // The capacity is given in vertices but kept in bytes; contents come later through update().
  return create_vertex_buffer<DynamicVertexBufferHandle>(c.dynamic_vertex_buffers, true, layout,
                                                         num * layout.getStride(), flags, nullptr);
}

DynamicVertexBufferHandle createDynamicVertexBuffer(const Memory* mem, const VertexLayout& layout, uint16_t flags) {
  auto& c = ctx();
  Lock lock(c.mutex);
  if (!c.initialised || mem == nullptr) {
    detail::release(mem);
    return BGFX_INVALID_HANDLE;
  }
  return create_vertex_buffer<DynamicVertexBufferHandle>(c.dynamic_vertex_buffers, true, layout, mem->size, flags,
                                                         mem);
}

// Writes from start_vertex on. The block is taken over in each case, even when the update is
// ignored.
void update(DynamicVertexBufferHandle handle, uint32_t start_vertex, const Memory* mem) {
  auto& c = ctx();
  Lock lock(c.mutex);
  if (!c.initialised) {
    detail::release(mem);
    return;
  }
  c.consume(mem);
  if (mem == nullptr || !c.dynamic_vertex_buffers.valid(handle.idx)) return;
  auto& record = c.dynamic_vertex_buffers.records[handle.idx];
  // Computed in 64 bits so that a large start_vertex cannot wrap round to a small offset.
  const uint64_t offset = uint64_t(start_vertex) * record.layout.getStride();
  if (offset + mem->size > record.size) {
    if (record.flags & BGFX_BUFFER_ALLOW_RESIZE) {
      // With a stride of 16 and a size of 160, writing 64 bytes from vertex 8 starts at 128 and
      // ends at 192, so the size becomes 192.
      record.size = uint32_t(offset + mem->size);
    } else {
      log_line("update: data beyond the end of dynamic vertex buffer " + std::to_string(handle.idx) + " is dropped");
    }
  }
  // A buffer of fixed size that is only partly overrun still gets its command, with the whole
  // block attached. Nothing is queued when the start itself lies at or past the end.
  if (offset >= record.size) return;
  c.pending.commands.emplace_back(detail::UpdateBuffer{true, handle.idx, uint32_t(offset), mem});
}

void destroy(DynamicVertexBufferHandle handle) {
  Lock lock(ctx().mutex);
  destroy_buffer(ctx().dynamic_vertex_buffers, detail::ResourceKind::DynamicVertexBuffer, handle.idx);
}

DynamicIndexBufferHandle createDynamicIndexBuffer(uint32_t num, uint16_t flags) {
  auto& c = ctx();
  Lock lock(c.mutex);
  if (!c.initialised) return BGFX_INVALID_HANDLE;
  // Indices take 2 bytes unless the 32-bit flag is given, so 100 indices need 200 or 400 bytes.
  const uint32_t index_size = (flags & BGFX_BUFFER_INDEX32) ? 4 : 2;
  return create_index_buffer<DynamicIndexBufferHandle>(c.dynamic_index_buffers, true, num * index_size, flags,
                                                       nullptr);
}

DynamicIndexBufferHandle createDynamicIndexBuffer(const Memory* mem, uint16_t flags) {
  auto& c = ctx();
  Lock lock(c.mutex);
  if (!c.initialised || mem == nullptr) {
    detail::release(mem);
    return BGFX_INVALID_HANDLE;
  }
  return create_index_buffer<DynamicIndexBufferHandle>(c.dynamic_index_buffers, true, mem->size, flags, mem);
}

void update(DynamicIndexBufferHandle handle, uint32_t start_index, const Memory* mem) {
  auto& c = ctx();
  Lock lock(c.mutex);
  if (!c.initialised) {
    detail::release(mem);
    return;
  }
  c.consume(mem);
  if (mem == nullptr || !c.dynamic_index_buffers.valid(handle.idx)) return;
  auto& record = c.dynamic_index_buffers.records[handle.idx];
  // The width comes from the flags given at creation, so start_index is counted in the buffer's
  // own index size.
  const uint32_t index_size = (record.flags & BGFX_BUFFER_INDEX32) ? 4 : 2;
  const uint64_t offset = uint64_t(start_index) * index_size;
  if (offset + mem->size > record.size) {
    if (record.flags & BGFX_BUFFER_ALLOW_RESIZE) {
      record.size = uint32_t(offset + mem->size);
    } else {
      log_line("update: data beyond the end of dynamic index buffer " + std::to_string(handle.idx) + " is dropped");
    }
  }
  if (offset >= record.size) return;
  c.pending.commands.emplace_back(detail::UpdateBuffer{false, handle.idx, uint32_t(offset), mem});
}

void destroy(DynamicIndexBufferHandle handle) {
  Lock lock(ctx().mutex);
  destroy_buffer(ctx().dynamic_index_buffers, detail::ResourceKind::DynamicIndexBuffer, handle.idx);
}

// Appends the matrices to the pending frame and points the current draw at them. mtx must supply
// 16 floats per matrix; null or a count of 0 leaves the draw without a transform.
uint32_t setTransform(const void* mtx, uint16_t num) {
  auto& c = ctx();
  Lock lock(c.mutex);
  if (mtx == nullptr || num == 0) {
    c.draw.num_matrices = 0;
    return 0;
  }
  const auto* floats = static_cast<const float*>(mtx);
  const uint32_t offset = uint32_t(c.pending.matrices.size());
  c.pending.matrices.insert(c.pending.matrices.end(), floats, floats + 16 * size_t(num));
  c.draw.matrix_offset = offset;
  c.draw.num_matrices = num;
  // The draw's offset counts floats but the result counts matrices: with two matrices already
  // stored, the offset is 32 and the return value 2. Both hold for the pending frame only.
  return offset / 16;
}

// Stores the value twice: in the running set that draws share as a snapshot, and as a separate
// update for the next submitted draw.
void setUniform(UniformHandle handle, const void* value, uint16_t num) {
  auto& c = ctx();
  Lock lock(c.mutex);
  if (!c.uniforms.valid(handle.idx) || value == nullptr) return;
  const auto& record = c.uniforms.records[handle.idx];
  const uint32_t element = detail::uniform_element_size(record.type);
  if (element == 0) return;  // samplers take their stage from setTexture
  // UINT16_MAX means the whole array, so value must then cover the uniform's full count. Larger
  // counts are cut to that count.
  if (num == UINT16_MAX || num > record.num) num = record.num;
  const auto* bytes = static_cast<const uint8_t*>(value);
  auto& stored = c.writable_uniforms()[handle.idx];
  // Sized for the full array even when fewer elements are given, so the elements past num keep
  // what was stored before.
  stored.resize(size_t(record.num) * element);
  std::memcpy(stored.data(), bytes, size_t(num) * element);
  // Copies the bytes, so the caller may reuse its buffer as soon as the call returns.
  c.uniform_updates.push_back({handle.idx, std::vector<uint8_t>(bytes, bytes + size_t(num) * element)});
}

namespace {
void set_stream(uint8_t stream, detail::BufferKind kind, uint16_t idx, uint32_t start, uint32_t num) {
  auto& c = ctx();
  Lock lock(c.mutex);
  if (stream >= detail::kMaxStreams) return;
  // An invalid handle unbinds the stream: its kind becomes None whatever the caller passed.
  c.draw.streams[stream] = {idx == kInvalidHandle ? detail::BufferKind::None : kind, idx, start, num};
}
void set_indices(detail::BufferKind kind, uint16_t idx, uint32_t first, uint32_t num) {
  auto& c = ctx();
  Lock lock(c.mutex);
  // As with streams, an invalid handle unbinds the index buffer.
  c.draw.indices = {idx == kInvalidHandle ? detail::BufferKind::None : kind, idx, first, num};
}
}  // namespace

void setVertexBuffer(uint8_t stream, VertexBufferHandle handle) {
  set_stream(stream, detail::BufferKind::Static, handle.idx, 0, UINT32_MAX);
}
void setVertexBuffer(uint8_t stream, VertexBufferHandle handle, uint32_t start_vertex, uint32_t num_vertices) {
  set_stream(stream, detail::BufferKind::Static, handle.idx, start_vertex, num_vertices);
}
void setVertexBuffer(uint8_t stream, DynamicVertexBufferHandle handle) {
  set_stream(stream, detail::BufferKind::Dynamic, handle.idx, 0, UINT32_MAX);
}
void setVertexBuffer(uint8_t stream, DynamicVertexBufferHandle handle, uint32_t start_vertex,
                     uint32_t num_vertices) {
  set_stream(stream, detail::BufferKind::Dynamic, handle.idx, start_vertex, num_vertices);
}
void setIndexBuffer(IndexBufferHandle handle) { set_indices(detail::BufferKind::Static, handle.idx, 0, UINT32_MAX); }
void setIndexBuffer(IndexBufferHandle handle, uint32_t first_index, uint32_t num_indices) {
  set_indices(detail::BufferKind::Static, handle.idx, first_index, num_indices);
}
void setIndexBuffer(DynamicIndexBufferHandle handle) {
  set_indices(detail::BufferKind::Dynamic, handle.idx, 0, UINT32_MAX);
}
void setIndexBuffer(DynamicIndexBufferHandle handle, uint32_t first_index, uint32_t num_indices) {
  set_indices(detail::BufferKind::Dynamic, handle.idx, first_index, num_indices);
}

void setState(uint64_t state, uint32_t rgba) {
  auto& c = ctx();
  Lock lock(c.mutex);
  c.draw.state = state;
  c.draw.blend_rgba = rgba;
}

void setTexture(uint8_t stage, UniformHandle sampler, TextureHandle handle, uint32_t flags) {
  auto& c = ctx();
  Lock lock(c.mutex);
  if (stage >= BGFX_CONFIG_MAX_TEXTURE_SAMPLERS) return;
  // The binding stays on this stage for later draws until BGFX_DISCARD_BINDINGS clears it.
  c.draw.textures[stage] = {sampler.idx, handle.idx, flags};
}

// Turns the gathered state into a draw in the pending frame. The draw is complete in itself, so
// later set calls do not alter it.
void submit(ViewId id, ProgramHandle program, uint32_t depth, uint8_t flags) {
  auto& c = ctx();
  Lock lock(c.mutex);
  if (!c.initialised || id >= BGFX_CONFIG_MAX_VIEWS) return;
  if (!c.programs.valid(program.idx)) {
    // Like a touch: the view still runs this frame.
    c.pending.touched.set(id);
  } else {
    // A copy, since the gathered state may carry on into the next draw; set_draw_defaults() below
    // decides which parts do.
    detail::Draw d = c.draw;
    d.view = id;
    d.program = program.idx;
    d.depth = depth;
    // Shares the current value map without copying it; the next setUniform() makes its own copy
    // while this draw still holds the map.
    d.uniforms = c.uniform_values;
    d.uniform_updates = std::move(c.uniform_updates);
    d.sequence = c.sequence++;
    c.pending.draws.push_back(std::move(d));
  }
  // Gives the moved-from list a definite empty state. With an invalid program it drops the
  // updates, though the values themselves remain in uniform_values and reach later draws.
  c.uniform_updates.clear();
  c.set_draw_defaults(flags);
}

// Resets draw state without submitting. Uniform updates already made are not affected and go to
// the next draw.
void discard(uint8_t flags) {
  auto& c = ctx();
  Lock lock(c.mutex);
  c.set_draw_defaults(flags);
}

void blit(ViewId id, TextureHandle dst, uint16_t dst_x, uint16_t dst_y, TextureHandle src, uint16_t src_x,
          uint16_t src_y, uint16_t width, uint16_t height) {
  // Takes no lock here, because the full overload locks the same non-recursive mutex.
  blit(id, dst, 0, dst_x, dst_y, 0, src, 0, src_x, src_y, 0, width, height, 0);
}

void blit(ViewId id, TextureHandle dst, uint8_t dst_mip, uint16_t dst_x, uint16_t dst_y, uint16_t dst_z,
          TextureHandle src, uint8_t src_mip, uint16_t src_x, uint16_t src_y, uint16_t src_z, uint16_t width,
          uint16_t height, uint16_t depth) {
  auto& c = ctx();
  Lock lock(c.mutex);
  // Validity, formats, flags and mip levels are judged at call time, so a texture destroyed
  // earlier in the same frame is already refused.
  if (!c.initialised || id >= BGFX_CONFIG_MAX_VIEWS) return;
  if (!c.textures.valid(dst.idx) || !c.textures.valid(src.idx)) {
    log_line("blit: invalid texture");
    return;
  }
  const auto& d = c.textures.records[dst.idx];
  const auto& s = c.textures.records[src.idx];
  if (d.info.format != s.info.format) {
    log_line("blit: source and destination formats differ");
    return;
  }
  // The destination must have been created for blitting, whereas a source is refused only if it is
  // a write-only target.
  if ((d.flags & BGFX_TEXTURE_BLIT_DST) == 0) {
    log_line("blit: destination texture " + std::to_string(dst.idx) + " lacks BGFX_TEXTURE_BLIT_DST");
    return;
  }
  if (s.flags & BGFX_TEXTURE_RT_WRITE_ONLY) {
    log_line("blit: source texture " + std::to_string(src.idx) + " is write-only");
    return;
  }
  if (dst_mip >= d.info.numMips || src_mip >= s.info.numMips) {
    log_line("blit: mip level out of range");
    return;
  }
  c.pending.blits.push_back(
      {id, dst.idx, dst_mip, dst_x, dst_y, dst_z, src.idx, src_mip, src_x, src_y, src_z, width, height, depth});
}

}  // namespace bgfx
