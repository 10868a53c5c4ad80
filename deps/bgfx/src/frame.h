// What one frame() hands to a backend: the queued resource work, the views'
// state, the blits, draws and read-backs, in the order the backend runs them.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "deps/bgfx/bgfx.h"

namespace bgfx::detail {

// Frees or hands back a block once the work that consumed it has run.
void release(const Memory* mem);

enum class ShaderStage : uint8_t { Vertex, Fragment, Compute };

// One mip level of a texture's initial data (pointer into a consumed block).
struct MipData {
  const uint8_t* data;
  uint32_t size;
};

struct CreateTexture {
  uint16_t idx;
  TextureInfo info;
  uint64_t flags;
  std::vector<MipData> mips;  // empty: no initial data
  const Memory* mem;          // released after the frame; may be null
};
struct UpdateTexture {
  uint16_t idx;
  uint16_t layer;
  uint8_t mip;
  uint16_t x, y, width, height;
  uint16_t pitch;  // bytes per source row
  const Memory* mem;
};
struct CreateFrameBuffer {
  uint16_t idx;
  std::vector<Attachment> attachments;
};
struct CreateShader {
  uint16_t idx;
  ShaderStage stage;
  std::string source;
};
struct SetShaderName {
  uint16_t idx;
  std::string name;
};
struct CreateProgram {
  uint16_t idx;
  uint16_t vsh;
  uint16_t fsh;  // kInvalidHandle: vertex shader alone
};
struct CreateUniform {
  uint16_t idx;
  std::string name;
  UniformType::Enum type;
  uint16_t num;
};
struct CreateVertexBuffer {
  uint16_t idx;
  bool dynamic;
  VertexLayout layout;
  uint32_t size;  // bytes
  uint16_t flags;
  const Memory* mem;  // initial data, may be null for dynamic buffers
};
struct CreateIndexBuffer {
  uint16_t idx;
  bool dynamic;
  uint32_t size;  // bytes
  uint16_t flags;
  const Memory* mem;
};
struct UpdateBuffer {
  bool vertex;  // else index
  uint16_t idx;
  uint32_t offset;  // bytes
  const Memory* mem;
};

enum class ResourceKind : uint8_t {
  Texture,
  FrameBuffer,
  Shader,
  Program,
  Uniform,
  VertexBuffer,
  IndexBuffer,
  DynamicVertexBuffer,
  DynamicIndexBuffer,
};
const char* resource_kind_name(ResourceKind kind);

struct Destroy {
  ResourceKind kind;
  uint16_t idx;
};

using Command = std::variant<CreateTexture, UpdateTexture, CreateFrameBuffer, CreateShader, SetShaderName,
                             CreateProgram, CreateUniform, CreateVertexBuffer, CreateIndexBuffer, UpdateBuffer>;

struct ViewState {
  std::string name;
  ViewMode::Enum mode = ViewMode::Default;
  uint16_t clear_flags = BGFX_CLEAR_NONE;
  uint32_t clear_rgba = 0x000000ff;
  float clear_depth = 1.0f;
  uint8_t clear_stencil = 0;
  uint16_t rect[4] = {0, 0, 1, 1};
  uint16_t scissor[4] = {0, 0, 0, 0};
  FrameBufferHandle frame_buffer = BGFX_INVALID_HANDLE;
  float view[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  float proj[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
};

// Uniform values in force: uniform handle index -> raw bytes. Shared between
// draws until the next setUniform (copy on write).
using UniformValues = std::unordered_map<uint16_t, std::vector<uint8_t>>;

struct UniformSet {
  uint16_t idx;
  std::vector<uint8_t> bytes;
};

enum class BufferKind : uint8_t { None, Static, Dynamic };

struct StreamBinding {
  BufferKind kind = BufferKind::None;
  uint16_t idx = kInvalidHandle;
  uint32_t start = 0;
  uint32_t num = UINT32_MAX;
};

struct TextureBinding {
  uint16_t sampler = kInvalidHandle;  // kInvalidHandle: stage unused
  uint16_t texture = kInvalidHandle;
  uint32_t flags = UINT32_MAX;
};

constexpr int kMaxStreams = 4;

struct Draw {
  ViewId view = 0;
  uint16_t program = kInvalidHandle;
  uint32_t depth = 0;
  uint64_t state = BGFX_STATE_DEFAULT;
  uint32_t blend_rgba = 0;
  uint32_t matrix_offset = 0;  // index into Frame::matrices (floats)
  uint16_t num_matrices = 0;
  std::array<StreamBinding, kMaxStreams> streams{};
  StreamBinding indices{};
  std::array<TextureBinding, BGFX_CONFIG_MAX_TEXTURE_SAMPLERS> textures{};
  std::shared_ptr<const UniformValues> uniforms;
  std::vector<UniformSet> uniform_updates;  // setUniform calls since the previous submit, in order
  uint32_t sequence = 0;
};

struct Blit {
  ViewId view;
  uint16_t dst;
  uint8_t dst_mip;
  uint16_t dst_x, dst_y, dst_z;
  uint16_t src;
  uint8_t src_mip;
  uint16_t src_x, src_y, src_z;
  uint16_t width, height, depth;
};

struct Read {
  uint16_t texture;
  void* data;
  uint8_t mip;
};

struct Reset {
  uint32_t width;
  uint32_t height;
  uint32_t flags;
  TextureFormat::Enum format;
};

struct Frame {
  uint32_t number = 0;
  std::vector<Command> commands;  // creations and updates, in call order
  std::vector<Destroy> destroys;  // in call order, carried out after the views
  std::vector<Draw> draws;        // sorted by view, then by the view's mode
  std::vector<Blit> blits;        // in call order
  std::vector<Read> reads;
  std::vector<float> matrices;
  std::array<ViewState, BGFX_CONFIG_MAX_VIEWS> views;
  std::bitset<BGFX_CONFIG_MAX_VIEWS> touched;  // views that run although they have no draw
  std::vector<Reset> resets;
  std::vector<const Memory*> consumed;  // released after the frame
};

// A backend carries out frames on the render thread. execute() drives the
// order; subclasses do the work of each step.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual RendererType::Enum type() const = 0;
  // Fills caps; false when the backend cannot run here.
  virtual bool init(const Init& init, Caps& caps) = 0;
  virtual void shutdown() = 0;
  virtual void* native_context() { return nullptr; }

  void execute(Frame& frame);

 protected:
  // The steps of one frame, called in the order execute() gives them.
  virtual void begin_frame(const Frame& frame) = 0;
  virtual void apply(const Command& command) = 0;
  virtual void blit(const Blit& blit) = 0;
  virtual void begin_view(ViewId id, const ViewState& view) = 0;
  virtual void draw(const Frame& frame, const Draw& draw, const ViewState& view) = 0;
  virtual void end_view(ViewId id, const ViewState& view) = 0;
  virtual void read(const Read& read) = 0;
  virtual void destroy(const Destroy& destroy) = 0;
  virtual void reset(const Reset& reset) = 0;
  virtual void end_frame(const Frame& frame) = 0;
};

std::unique_ptr<Backend> make_gl_backend();
std::unique_ptr<Backend> make_noop_backend();

// Writes one diagnostic line through the log sink (stderr unless replaced).
void log_line(const std::string& text);

// Fills the format table of caps the same way for every backend.
void fill_format_caps(Caps& caps, uint32_t max_samples);

// Bits per pixel of an uncompressed format; 0 for formats this layer does not know.
uint8_t bits_per_pixel(TextureFormat::Enum format);
bool is_depth_format(TextureFormat::Enum format);
const char* format_name(TextureFormat::Enum format);

// Sample count asked for by render-target flags (1 when not multisampled).
inline uint32_t msaa_samples(uint64_t flags) {
  const uint32_t level = uint32_t((flags & BGFX_TEXTURE_RT_MSAA_MASK) >> BGFX_TEXTURE_RT_MSAA_SHIFT);
  return level <= 1 ? 1u : 1u << (level - 1);
}

}  // namespace bgfx::detail
