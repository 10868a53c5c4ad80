// The recording backend behind renderer type Noop.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>

#include "deps/bgfx/src/frame.h"
#include "deps/bgfx/testing/recorder.h"

namespace bgfx {
namespace testing {
namespace {

// Stands in for a GPU: each call into the backend becomes an Event in one process-wide list, which
// tests read back and can print as text. Commands enter through apply(), which picks an on()
// overload, while frame, view, draw and blit steps have their own overrides; all of them end in
// record(), which stamps the current frame number and appends under the events mutex. Uniform
// creation also stores the name by index, so that later draws can report uniforms by name. The
// list belongs to no backend instance, so events stay until clear_recorded_events() is called. A
// separate mutex guards a hook that can edit the caps during init().
std::mutex& events_mutex() {
  static std::mutex m;
  return m;
}
// Returns a bare reference without locking, so callers must hold events_mutex() for as long as
// they use it.
std::vector<Event>& events() {
  static std::vector<Event> list;
  return list;
}

std::mutex& caps_hook_mutex() {
  static std::mutex m;
  return m;
}
std::function<void(Caps&)>& caps_hook() {
  static std::function<void(Caps&)> hook;
  return hook;
}

std::string hex(uint64_t v) {
  // The longest result is "0x" plus 16 digits and the terminator, 19 bytes, so 32 cannot truncate.
  char buf[32];
  std::snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

const char* kind_name(EventKind kind) {
  switch (kind) {
    case EventKind::Init: return "init";
    case EventKind::Shutdown: return "shutdown";
    case EventKind::FrameBegin: return "frame_begin";
    case EventKind::Reset: return "reset";
    case EventKind::Create: return "create";
    case EventKind::Update: return "update";
    case EventKind::SetName: return "set_name";
    case EventKind::Blit: return "blit";
    case EventKind::ViewBegin: return "view_begin";
    case EventKind::Draw: return "draw";
    case EventKind::ViewEnd: return "view_end";
    case EventKind::Read: return "read";
    case EventKind::Destroy: return "destroy";
    case EventKind::FrameEnd: return "frame_end";
  }
  // Reached only when the value matches none of the enumerators above, for example after a bad
  // cast.
  return "?";
}

}  // namespace

// The copy is made before the lock is released, so the caller gets a snapshot that later recording
// does not change.
std::vector<Event> recorded_events() {
  std::lock_guard lock(events_mutex());
  return events();
}

// Replaces the earlier hook; passing an empty function removes it. It affects only init() calls
// that come afterwards.
void set_noop_caps_hook(std::function<void(Caps&)> hook) {
  std::lock_guard lock(caps_hook_mutex());
  caps_hook() = std::move(hook);
}

namespace {
void apply_caps_hook(Caps& caps) {
  std::lock_guard lock(caps_hook_mutex());
  // Calling an empty std::function throws, hence the test. The hook runs with the mutex held, so
  // it must not call set_noop_caps_hook(), which would lock the same non-recursive mutex again.
  if (caps_hook()) caps_hook()(caps);
}
}  // namespace

void clear_recorded_events() {
  std::lock_guard lock(events_mutex());
  events().clear();
}

// Builds one line from the parts that apply, leaving out empty strings and the invalid handle. A
// read of mip 0 of texture 7 in frame 2 gives "frame 2 read texture 7 mip 0".
std::string describe(const Event& e) {
  std::string s = "frame " + std::to_string(e.frame) + " " + kind_name(e.kind);
  if (!e.resource.empty()) s += " " + e.resource;
  if (e.handle != kInvalidHandle) s += " " + std::to_string(e.handle);
  // Chosen by kind rather than by value, because view 0 is a real view and could not be told apart
  // from an unset one.
  if (e.kind == EventKind::Blit || e.kind == EventKind::ViewBegin || e.kind == EventKind::Draw ||
      e.kind == EventKind::ViewEnd) {
    s += " view " + std::to_string(e.view);
  }
  if (e.kind == EventKind::Draw) {
    s += " program " + std::to_string(e.draw.program) + " depth " + std::to_string(e.draw.depth) + " state " +
         hex(e.draw.state);
  }
  if (!e.detail.empty()) s += " " + e.detail;
  return s;
}

}  // namespace testing

namespace detail {
namespace {

using testing::Event;
using testing::EventKind;

Event ev(EventKind kind) {
  Event e;
  e.kind = kind;
  return e;
}

class NoopBackend final : public Backend {
 public:
  RendererType::Enum type() const override { return RendererType::Noop; }

  bool init(const Init& in, Caps& caps) override {
    caps.rendererType = RendererType::Noop;
    caps.supported = BGFX_CAPS_TEXTURE_BLIT | BGFX_CAPS_TEXTURE_READ_BACK | BGFX_CAPS_INDEX32 |
                     BGFX_CAPS_VERTEX_ATTRIB_HALF | BGFX_CAPS_VERTEX_ATTRIB_UINT10 | BGFX_CAPS_INSTANCING;
    caps.vendorId = BGFX_PCI_ID_NONE;
    caps.deviceId = 0;
    caps.homogeneousDepth = false;
    caps.originBottomLeft = false;
    caps.numGPUs = 0;
    fill_format_caps(caps, 16);
    // Runs after every field is filled in, so the hook sees the defaults and its changes win.
    testing::apply_caps_hook(caps);
    Event e = ev(EventKind::Init);
    e.detail = std::to_string(in.resolution.width) + "x" + std::to_string(in.resolution.height) + " reset " +
               testing::hex(in.resolution.reset);
    record(std::move(e));
    return true;
  }

  void shutdown() override { record(ev(EventKind::Shutdown)); }

 protected:
  void begin_frame(const Frame& f) override {
    // Must be set before recording, so that FrameBegin already carries the new number. Events
    // recorded before the first frame carry 0.
    frame_ = f.number;
    record(ev(EventKind::FrameBegin));
  }

  void reset(const Reset& r) override {
    Event e = ev(EventKind::Reset);
    e.detail = std::to_string(r.width) + "x" + std::to_string(r.height) + " reset " + testing::hex(r.flags);
    record(std::move(e));
  }

  void apply(const Command& command) override {
    // Overload resolution needs an on() for each alternative of Command; a new alternative that no
    // overload accepts stops the build here.
    std::visit([this](const auto& c) { on(c); }, command);
  }

  void blit(const Blit& b) override {
    Event e = ev(EventKind::Blit);
    e.handle = b.dst;
    e.blit_src = b.src;
    e.view = b.view;
    e.detail = "dst " + std::to_string(b.dst) + " " + std::to_string(b.dst_x) + "," + std::to_string(b.dst_y) +
               " src " + std::to_string(b.src) + " " + std::to_string(b.src_x) + "," + std::to_string(b.src_y) +
               " size " + std::to_string(b.width) + "x" + std::to_string(b.height);
    record(std::move(e));
  }

  void begin_view(ViewId id, const ViewState& v) override {
    Event e = ev(EventKind::ViewBegin);
    e.view = id;
    // Keeps the raw index even when it is invalid; only the text below turns that case into
    // "backbuffer".
    e.frame_buffer = v.frame_buffer.idx;
    e.detail = "\"" + v.name + "\" fb " +
               (isValid(v.frame_buffer) ? std::to_string(v.frame_buffer.idx) : std::string("backbuffer")) +
               " clear " + testing::hex(v.clear_flags) + " rgba " + testing::hex(v.clear_rgba) + " rect " +
               std::to_string(v.rect[0]) + "," + std::to_string(v.rect[1]) + "," + std::to_string(v.rect[2]) +
               "," + std::to_string(v.rect[3]) + " mode " + std::to_string(int(v.mode));
    record(std::move(e));
  }

  void draw(const Frame& f, const Draw& d, const ViewState&) override {
    Event e = ev(EventKind::Draw);
    e.view = d.view;
    auto& r = e.draw;
    r.program = d.program;
    r.depth = d.depth;
    r.state = d.state;
    r.blend_rgba = d.blend_rgba;
    if (d.num_matrices > 0) {
      // matrix_offset counts floats, not matrices, while num_matrices counts whole 4x4 matrices.
      // Offset 32 with 2 matrices copies elements 32 to 63. Copying keeps the event valid after
      // the frame's storage is reused.
      r.transform.assign(f.matrices.begin() + d.matrix_offset,
                         f.matrices.begin() + d.matrix_offset + 16 * size_t(d.num_matrices));
    }
    for (uint8_t stage = 0; stage < d.textures.size(); ++stage) {
      const TextureBinding& t = d.textures[stage];
      // Skips a stage only when both halves are unset, so a half-filled binding still shows up in
      // the recording. The stage number is stored because skipped stages leave gaps.
      if (t.sampler == kInvalidHandle && t.texture == kInvalidHandle) continue;
      r.textures.push_back({stage, uniform_name(t.sampler), t.texture, t.flags});
    }
    // Updates keep their submission order, unlike the full uniform set below, which is sorted.
    for (const UniformSet& u : d.uniform_updates) r.uniform_updates.push_back(to_recorded(u.idx, u.bytes));
    if (d.uniforms) {
      for (const auto& [idx, bytes] : *d.uniforms) r.uniforms.push_back(to_recorded(idx, bytes));
      // Sorting by name gives an order that does not depend on how handles were assigned or on the
      // container's iteration order.
      std::sort(r.uniforms.begin(), r.uniforms.end(),
                [](const auto& a, const auto& b) { return a.name < b.name; });
    }
    // Only stream 0 is recorded; further vertex streams leave no trace in the event.
    r.vertex_buffer = d.streams[0].idx;
    r.vertex_dynamic = d.streams[0].kind == BufferKind::Dynamic;
    r.index_buffer = d.indices.idx;
    r.index_dynamic = d.indices.kind == BufferKind::Dynamic;
    record(std::move(e));
  }

  void end_view(ViewId id, const ViewState&) override {
    Event e = ev(EventKind::ViewEnd);
    e.view = id;
    record(std::move(e));
  }

  void read(const Read& r) override {
    Event e = ev(EventKind::Read);
    e.resource = "texture";
    e.handle = r.texture;
    e.detail = "mip " + std::to_string(r.mip);
    record(std::move(e));
  }

  void destroy(const Destroy& d) override {
    Event e = ev(EventKind::Destroy);
    e.resource = resource_kind_name(d.kind);
    e.handle = d.idx;
    // Forgets the name so that a later lookup of this index yields an empty string until a uniform
    // is created there again. Events already recorded hold their own copy of the name.
    if (d.kind == ResourceKind::Uniform) uniform_names_.erase(d.idx);
    record(std::move(e));
  }

  void end_frame(const Frame&) override { record(ev(EventKind::FrameEnd)); }

 private:
  // Takes the event by value so callers can move it in. The mutex covers only the shared list;
  // frame_ and the uniform maps are unguarded, so calls into one backend must not overlap.
  void record(Event e) {
    e.frame = frame_;
    std::lock_guard lock(testing::events_mutex());
    testing::events().push_back(std::move(e));
  }

  void created(const char* resource, uint16_t idx, std::string detail) {
    Event e = ev(EventKind::Create);
    e.resource = resource;
    e.handle = idx;
    e.detail = std::move(detail);
    record(std::move(e));
  }

  void on(const CreateTexture& c) {
    created("texture", c.idx,
            std::to_string(c.info.width) + "x" + std::to_string(c.info.height) + " " + format_name(c.info.format) +
                " mips " + std::to_string(c.info.numMips) + " flags " + testing::hex(c.flags) +
                (c.mips.empty() ? "" : " with data"));
  }
  void on(const UpdateTexture& c) {
    Event e = ev(EventKind::Update);
    e.resource = "texture";
    e.handle = c.idx;
    e.detail = "mip " + std::to_string(c.mip) + " at " + std::to_string(c.x) + "," + std::to_string(c.y) + " " +
               std::to_string(c.width) + "x" + std::to_string(c.height) + " pitch " + std::to_string(c.pitch);
    record(std::move(e));
  }
  void on(const CreateFrameBuffer& c) {
    std::string detail = "attachments";
    // Lists texture indices in attachment order, so attachments 3 and 4 give "attachments 3 4".
    for (const Attachment& a : c.attachments) detail += " " + std::to_string(a.handle.idx);
    created("frame_buffer", c.idx, detail);
  }
  void on(const CreateShader& c) {
    created("shader", c.idx, c.stage == ShaderStage::Vertex ? "vertex" : "fragment");
  }
  void on(const SetShaderName& c) {
    Event e = ev(EventKind::SetName);
    e.resource = "shader";
    e.handle = c.idx;
    e.detail = c.name;
    record(std::move(e));
  }
  void on(const CreateProgram& c) {
    created("program", c.idx,
            "vsh " + std::to_string(c.vsh) + " fsh " +
                (c.fsh == kInvalidHandle ? std::string("none") : std::to_string(c.fsh)));
  }
  void on(const CreateUniform& c) {
    // Assignment overwrites any earlier entry, so a reused index takes the new name. This must run
    // before a draw that uses the uniform, or the draw records an empty name.
    uniform_names_[c.idx] = c.name;
    uniform_types_[c.idx] = c.type;
    created("uniform", c.idx, c.name + " type " + std::to_string(int(c.type)) + " num " + std::to_string(c.num));
  }
  void on(const CreateVertexBuffer& c) {
    created(c.dynamic ? "dynamic_vertex_buffer" : "vertex_buffer", c.idx,
            std::to_string(c.size) + " bytes stride " + std::to_string(c.layout.getStride()));
  }
  void on(const CreateIndexBuffer& c) {
    created(c.dynamic ? "dynamic_index_buffer" : "index_buffer", c.idx,
            std::to_string(c.size) + " bytes" + ((c.flags & BGFX_BUFFER_INDEX32) ? " index32" : ""));
  }
  void on(const UpdateBuffer& c) {
    Event e = ev(EventKind::Update);
    e.resource = c.vertex ? "dynamic_vertex_buffer" : "dynamic_index_buffer";
    e.handle = c.idx;
    // An update without memory is still recorded, with size 0.
    e.detail = "offset " + std::to_string(c.offset) + " size " + std::to_string(c.mem ? c.mem->size : 0);
    record(std::move(e));
  }

  std::string uniform_name(uint16_t idx) const {
    auto it = uniform_names_.find(idx);
    return it == uniform_names_.end() ? std::string() : it->second;
  }

  // Resolves the name at recording time, so the result does not depend on the uniform living on.
  testing::RecordedUniform to_recorded(uint16_t idx, const std::vector<uint8_t>& bytes) const {
    testing::RecordedUniform u;
    u.name = uniform_name(idx);
    // Integer division drops an incomplete trailing value: 18 bytes give 4 values, and the copy
    // below then takes 16 bytes, staying inside both buffers.
    u.values.resize(bytes.size() / 4);
    std::memcpy(u.values.data(), bytes.data(), u.values.size() * 4);
    return u;
  }

  uint32_t frame_ = 0;
  std::map<uint16_t, std::string> uniform_names_;
  std::map<uint16_t, UniformType::Enum> uniform_types_;
};

}  // namespace

std::unique_ptr<Backend> make_noop_backend() { return std::make_unique<NoopBackend>(); }

}  // namespace detail
}  // namespace bgfx
