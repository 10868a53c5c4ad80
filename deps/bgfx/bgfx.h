// The renderer API used by the effects renderer and the texture upload node.
//
// Names, enumerator values and flag words follow the renderer library the
// effects code was written against; the implementation behind them is ours:
// an OpenGL 3.3 core context made through EGL on Mesa's surfaceless platform
// (renderer type OpenGL), or a recording backend (renderer type Noop, see
// deps/bgfx/testing/recorder.h).
//
// Threading contract:
// - Every call may be made from any thread. Handles are allocated at once under
//   one lock; the work behind them (GL objects, uploads, destruction) is queued
//   and carried out on the thread that calls frame(), in call order, at the
//   next frame(). Memory given by makeRef must stay valid until that frame()
//   has returned; memory from alloc/copy is owned and freed by the renderer.
// - Draw state (setTransform ... submit) is one shared set: only one thread at
//   a time should build draws (the renderer's worker in this system).
// - init, frame, reset and shutdown run on one thread: the render thread. There
//   is no render thread of our own (renderFrame only marks single-threaded use).
//
// Frame order: resources created or updated before frame() exist when its views
// run; views run in ascending id; within a view, blits run first, then the
// clear, then the draws (sorted by the view mode; equal keys keep submission
// order); read-backs run after all views; destroys take effect last, and a
// destroyed handle is reused only after that frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "deps/bgfx/defines.h"

namespace bx {
struct AllocatorI;
}

namespace bgfx {

constexpr uint16_t kInvalidHandle = UINT16_MAX;
using ViewId = uint16_t;

class CallbackI;  // not used by this implementation; Init::callback stays null

struct Fatal {
  enum Enum { DebugCheck, InvalidShader, UnableToInitialize, UnableToCreateTexture, DeviceLost, Count };
};

struct RendererType {
  enum Enum {
    Noop,
    Agc,
    Direct3D9,
    Direct3D11,
    Direct3D12,
    Gnm,
    Metal,
    Nvn,
    OpenGLES,
    OpenGL,
    Vulkan,
    WebGPU,
    Count
  };
};

struct Access {
  enum Enum { Read, Write, ReadWrite, Count };
};

struct Attrib {
  enum Enum {
    Position,
    Normal,
    Tangent,
    Bitangent,
    Color0,
    Color1,
    Color2,
    Color3,
    Indices,
    Weight,
    TexCoord0,
    TexCoord1,
    TexCoord2,
    TexCoord3,
    TexCoord4,
    TexCoord5,
    TexCoord6,
    TexCoord7,
    Count
  };
};

struct AttribType {
  enum Enum { Uint8, Uint10, Int16, Half, Float, Count };
};

struct TextureFormat {
  enum Enum {
    BC1, BC2, BC3, BC4, BC5, BC6H, BC7,
    ETC1, ETC2, ETC2A, ETC2A1,
    PTC12, PTC14, PTC12A, PTC14A, PTC22, PTC24,
    ATC, ATCE, ATCI,
    ASTC4x4, ASTC5x5, ASTC6x6, ASTC8x5, ASTC8x6, ASTC10x5,
    Unknown,
    R1, A8,
    R8, R8I, R8U, R8S,
    R16, R16I, R16U, R16F, R16S,
    R32I, R32U, R32F,
    RG8, RG8I, RG8U, RG8S,
    RG16, RG16I, RG16U, RG16F, RG16S,
    RG32I, RG32U, RG32F,
    RGB8, RGB8I, RGB8U, RGB8S, RGB9E5F,
    BGRA8, RGBA8, RGBA8I, RGBA8U, RGBA8S,
    RGBA16, RGBA16I, RGBA16U, RGBA16F, RGBA16S,
    RGBA32I, RGBA32U, RGBA32F,
    R5G6B5, RGBA4, RGB5A1, RGB10A2, RG11B10F,
    UnknownDepth,
    D16, D24, D24S8, D32, D16F, D24F, D32F, D0S8,
    Count
  };
};
static_assert(TextureFormat::BGRA8 == 58 && TextureFormat::Count == 85);
static_assert(RendererType::OpenGL == 9 && RendererType::Count == 12);

struct UniformType {
  enum Enum { Sampler, End, Vec4, Mat3, Mat4, Count };
};

struct BackbufferRatio {
  enum Enum { Equal, Half, Quarter, Eighth, Sixteenth, Double, Count };
};

struct ViewMode {
  enum Enum { Default, Sequential, DepthAscending, DepthDescending, Count };
};

struct RenderFrame {
  enum Enum { NoContext, Render, Timeout, Exiting, Count };
};

#define BGFX_HANDLE(name)                          \
  struct name {                                    \
    uint16_t idx;                                  \
  };                                               \
  inline bool isValid(name handle) { return kInvalidHandle != handle.idx; }

BGFX_HANDLE(DynamicIndexBufferHandle)
BGFX_HANDLE(DynamicVertexBufferHandle)
BGFX_HANDLE(FrameBufferHandle)
BGFX_HANDLE(IndexBufferHandle)
BGFX_HANDLE(IndirectBufferHandle)
BGFX_HANDLE(OcclusionQueryHandle)
BGFX_HANDLE(ProgramHandle)
BGFX_HANDLE(ShaderHandle)
BGFX_HANDLE(TextureHandle)
BGFX_HANDLE(UniformHandle)
BGFX_HANDLE(VertexBufferHandle)
BGFX_HANDLE(VertexLayoutHandle)

#undef BGFX_HANDLE

#define BGFX_INVALID_HANDLE \
  { bgfx::kInvalidHandle }

using ReleaseFn = void (*)(void* ptr, void* user_data);

// A block of bytes handed to the renderer. Blocks from alloc and copy belong to
// the renderer; a makeRef block points at the caller's memory. Every block given
// to a call is consumed by it (released after the frame that uses it).
struct Memory {
  uint8_t* data;
  uint32_t size;
};

struct Caps {
  RendererType::Enum rendererType;
  uint64_t supported;
  uint16_t vendorId;
  uint16_t deviceId;
  bool homogeneousDepth;
  bool originBottomLeft;
  uint8_t numGPUs;

  struct GPU {
    uint16_t vendorId;
    uint16_t deviceId;
  };
  GPU gpu[4];

  struct Limits {
    uint32_t maxDrawCalls;
    uint32_t maxBlits;
    uint32_t maxTextureSize;
    uint32_t maxTextureLayers;
    uint32_t maxViews;
    uint32_t maxFrameBuffers;
    uint32_t maxFBAttachments;
    uint32_t maxPrograms;
    uint32_t maxShaders;
    uint32_t maxTextures;
    uint32_t maxTextureSamplers;
    uint32_t maxComputeBindings;
    uint32_t maxVertexLayouts;
    uint32_t maxVertexStreams;
    uint32_t maxIndexBuffers;
    uint32_t maxVertexBuffers;
    uint32_t maxDynamicIndexBuffers;
    uint32_t maxDynamicVertexBuffers;
    uint32_t maxUniforms;
    uint32_t maxOcclusionQueries;
    uint32_t maxEncoders;
    uint32_t minResourceCbSize;
    uint32_t transientVbSize;
    uint32_t transientIbSize;
  };
  Limits limits;

  uint16_t formats[TextureFormat::Count];
};

struct InternalData {
  const Caps* caps;  // null while the renderer is not initialised
  void* context;     // the EGL context of the OpenGL backend, else null
};

struct PlatformData {
  PlatformData();
  void* ndt;
  void* nwh;
  void* context;
  void* backBuffer;
  void* backBufferDS;
};

struct Resolution {
  Resolution();
  TextureFormat::Enum format;
  uint32_t width;
  uint32_t height;
  uint32_t reset;
  uint8_t numBackBuffers;
  uint8_t maxFrameLatency;
};

struct Init {
  Init();
  // Noop selects the recording backend; OpenGL and Count (automatic) the GL
  // backend. Count falls back to Noop when no GL context can be made.
  RendererType::Enum type;
  uint16_t vendorId;
  uint16_t deviceId;
  uint64_t capabilities;
  bool debug;
  bool profile;
  PlatformData platformData;
  Resolution resolution;
  struct Limits {
    uint16_t maxEncoders;
    uint32_t minResourceCbSize;
    uint32_t transientVbSize;
    uint32_t transientIbSize;
  };
  Limits limits;
  CallbackI* callback;
  bx::AllocatorI* allocator;
};

struct TextureInfo {
  TextureFormat::Enum format;
  uint32_t storageSize;
  uint16_t width;
  uint16_t height;
  uint16_t depth;
  uint16_t numLayers;
  uint8_t numMips;
  uint8_t bitsPerPixel;
  bool cubeMap;
};

struct UniformInfo {
  char name[256];
  UniformType::Enum type;
  uint16_t num;
};

struct Attachment {
  void init(TextureHandle handle, Access::Enum access = Access::Write, uint16_t layer = 0,
            uint16_t num_layers = 1, uint16_t mip = 0, uint8_t resolve = BGFX_RESOLVE_AUTO_GEN_MIPS);
  Access::Enum access;
  TextureHandle handle;
  uint16_t mip;
  uint16_t layer;
  uint16_t numLayers;
  uint8_t resolve;
};

// Describes one interleaved vertex: attributes in the order they are added.
class VertexLayout {
 public:
  VertexLayout();
  VertexLayout& begin(RendererType::Enum renderer = RendererType::Noop);
  void end();
  VertexLayout& add(Attrib::Enum attrib, uint8_t num, AttribType::Enum type, bool normalized = false,
                    bool as_int = false);
  VertexLayout& skip(uint8_t num);
  void decode(Attrib::Enum attrib, uint8_t& num, AttribType::Enum& type, bool& normalized,
              bool& as_int) const;
  bool has(Attrib::Enum attrib) const { return m_attributes[attrib] != UINT16_MAX; }
  uint16_t getOffset(Attrib::Enum attrib) const { return m_offset[attrib]; }
  uint16_t getStride() const { return m_stride; }
  uint32_t getSize(uint32_t num) const { return num * m_stride; }

  uint32_t m_hash;
  uint16_t m_stride;
  uint16_t m_offset[Attrib::Count];
  uint16_t m_attributes[Attrib::Count];
};

void vertexPack(const float input[4], bool input_normalized, Attrib::Enum attrib, const VertexLayout& layout,
                void* data, uint32_t index = 0);
void vertexUnpack(float output[4], Attrib::Enum attrib, const VertexLayout& layout, const void* data,
                  uint32_t index = 0);

// Global.
bool init(const Init& init = {});
void shutdown();
void reset(uint32_t width, uint32_t height, uint32_t flags = BGFX_RESET_NONE,
           TextureFormat::Enum format = TextureFormat::Count);
// Renders everything queued since the previous frame on the calling thread and
// returns this frame's number (1 for the first frame after init).
uint32_t frame(bool capture = false);
RenderFrame::Enum renderFrame(int32_t msecs = -1);
const Caps* getCaps();
RendererType::Enum getRendererType();
const char* getRendererName(RendererType::Enum type);
const InternalData* getInternalData();
void setDebug(uint32_t debug);

// Memory.
const Memory* alloc(uint32_t size);
const Memory* copy(const void* data, uint32_t size);
const Memory* makeRef(const void* data, uint32_t size, ReleaseFn release_fn = nullptr, void* user_data = nullptr);

// Textures.
bool isTextureValid(uint16_t depth, bool cube_map, uint16_t num_layers, TextureFormat::Enum format,
                    uint64_t flags);
void calcTextureSize(TextureInfo& info, uint16_t width, uint16_t height, uint16_t depth, bool cube_map,
                     bool has_mips, uint16_t num_layers, TextureFormat::Enum format);
// From a file image in memory (DDS: uncompressed BGRA8/RGBA8 and a few single
// channel formats, with or without the DX10 header). Invalid handle when the
// image cannot be read; info (when given) is filled at once.
TextureHandle createTexture(const Memory* mem, uint64_t flags = BGFX_TEXTURE_NONE | BGFX_SAMPLER_NONE,
                            uint8_t skip = 0, TextureInfo* info = nullptr);
TextureHandle createTexture2D(uint16_t width, uint16_t height, bool has_mips, uint16_t num_layers,
                              TextureFormat::Enum format,
                              uint64_t flags = BGFX_TEXTURE_NONE | BGFX_SAMPLER_NONE,
                              const Memory* mem = nullptr);
void updateTexture2D(TextureHandle handle, uint16_t layer, uint8_t mip, uint16_t x, uint16_t y, uint16_t width,
                     uint16_t height, const Memory* mem, uint16_t pitch = UINT16_MAX);
// Queues a copy of the texture's mip into data, done at the end of the next
// frame; returns the number of that frame (frame() returns it once data holds
// the pixels). data must stay valid until then.
uint32_t readTexture(TextureHandle handle, void* data, uint8_t mip = 0);
void setName(TextureHandle handle, const char* name, int32_t len = INT32_MAX);
void destroy(TextureHandle handle);

// Frame buffers.
FrameBufferHandle createFrameBuffer(uint16_t width, uint16_t height, TextureFormat::Enum format,
                                    uint64_t texture_flags = BGFX_SAMPLER_U_CLAMP | BGFX_SAMPLER_V_CLAMP);
FrameBufferHandle createFrameBuffer(uint8_t num, const TextureHandle* handles, bool destroy_textures = false);
FrameBufferHandle createFrameBuffer(uint8_t num, const Attachment* attachment, bool destroy_textures = false);
TextureHandle getTexture(FrameBufferHandle handle, uint8_t attachment = 0);
void setName(FrameBufferHandle handle, const char* name, int32_t len = INT32_MAX);
void destroy(FrameBufferHandle handle);

// Views.
void resetView(ViewId id);
void setViewName(ViewId id, const char* name);
void setViewMode(ViewId id, ViewMode::Enum mode = ViewMode::Default);
void setViewClear(ViewId id, uint16_t flags, uint32_t rgba = 0x000000ff, float depth = 1.0f, uint8_t stencil = 0);
void setViewRect(ViewId id, uint16_t x, uint16_t y, uint16_t width, uint16_t height);
void setViewScissor(ViewId id, uint16_t x = 0, uint16_t y = 0, uint16_t width = 0, uint16_t height = 0);
void setViewFrameBuffer(ViewId id, FrameBufferHandle handle);
void setViewTransform(ViewId id, const void* view, const void* proj);
void touch(ViewId id);

// Shaders and uniforms. A shader is our own container (shader_container.h).
ShaderHandle createShader(const Memory* mem);
void setName(ShaderHandle handle, const char* name, int32_t len = INT32_MAX);
void destroy(ShaderHandle handle);
ProgramHandle createProgram(ShaderHandle vsh, ShaderHandle fsh = BGFX_INVALID_HANDLE, bool destroy_shaders = false);
void destroy(ProgramHandle handle);
// A uniform is shared by name: creating an existing name returns the same
// handle with one more reference; destroy drops one reference.
UniformHandle createUniform(const char* name, UniformType::Enum type, uint16_t num = 1);
void getUniformInfo(UniformHandle handle, UniformInfo& info);
void destroy(UniformHandle handle);

// Buffers.
VertexBufferHandle createVertexBuffer(const Memory* mem, const VertexLayout& layout, uint16_t flags = BGFX_BUFFER_NONE);
void setName(VertexBufferHandle handle, const char* name, int32_t len = INT32_MAX);
void destroy(VertexBufferHandle handle);
IndexBufferHandle createIndexBuffer(const Memory* mem, uint16_t flags = BGFX_BUFFER_NONE);
void setName(IndexBufferHandle handle, const char* name, int32_t len = INT32_MAX);
void destroy(IndexBufferHandle handle);
DynamicVertexBufferHandle createDynamicVertexBuffer(uint32_t num, const VertexLayout& layout,
                                                    uint16_t flags = BGFX_BUFFER_NONE);
DynamicVertexBufferHandle createDynamicVertexBuffer(const Memory* mem, const VertexLayout& layout,
                                                    uint16_t flags = BGFX_BUFFER_NONE);
void update(DynamicVertexBufferHandle handle, uint32_t start_vertex, const Memory* mem);
void destroy(DynamicVertexBufferHandle handle);
DynamicIndexBufferHandle createDynamicIndexBuffer(uint32_t num, uint16_t flags = BGFX_BUFFER_NONE);
DynamicIndexBufferHandle createDynamicIndexBuffer(const Memory* mem, uint16_t flags = BGFX_BUFFER_NONE);
void update(DynamicIndexBufferHandle handle, uint32_t start_index, const Memory* mem);
void destroy(DynamicIndexBufferHandle handle);

// Draw state, then submit.
uint32_t setTransform(const void* mtx, uint16_t num = 1);
void setUniform(UniformHandle handle, const void* value, uint16_t num = 1);
void setVertexBuffer(uint8_t stream, VertexBufferHandle handle);
void setVertexBuffer(uint8_t stream, VertexBufferHandle handle, uint32_t start_vertex, uint32_t num_vertices);
void setVertexBuffer(uint8_t stream, DynamicVertexBufferHandle handle);
void setVertexBuffer(uint8_t stream, DynamicVertexBufferHandle handle, uint32_t start_vertex,
                     uint32_t num_vertices);
void setIndexBuffer(IndexBufferHandle handle);
void setIndexBuffer(IndexBufferHandle handle, uint32_t first_index, uint32_t num_indices);
void setIndexBuffer(DynamicIndexBufferHandle handle);
void setIndexBuffer(DynamicIndexBufferHandle handle, uint32_t first_index, uint32_t num_indices);
void setState(uint64_t state, uint32_t rgba = 0);
// flags UINT32_MAX keeps the sampler flags the texture was created with.
void setTexture(uint8_t stage, UniformHandle sampler, TextureHandle handle, uint32_t flags = UINT32_MAX);
void submit(ViewId id, ProgramHandle program, uint32_t depth = 0, uint8_t flags = BGFX_DISCARD_ALL);
void discard(uint8_t flags = BGFX_DISCARD_ALL);

// Blits a region of src into dst, recorded on the view: it runs when that view
// runs in the frame, before the view's clear and draws. UINT16_MAX sizes mean
// "as much as fits".
void blit(ViewId id, TextureHandle dst, uint16_t dst_x, uint16_t dst_y, TextureHandle src, uint16_t src_x = 0,
          uint16_t src_y = 0, uint16_t width = UINT16_MAX, uint16_t height = UINT16_MAX);
void blit(ViewId id, TextureHandle dst, uint8_t dst_mip, uint16_t dst_x, uint16_t dst_y, uint16_t dst_z,
          TextureHandle src, uint8_t src_mip = 0, uint16_t src_x = 0, uint16_t src_y = 0, uint16_t src_z = 0,
          uint16_t width = UINT16_MAX, uint16_t height = UINT16_MAX, uint16_t depth = UINT16_MAX);

}  // namespace bgfx
