// The OpenGL backend: an OpenGL 3.3 core context made through EGL on Mesa's
// surfaceless platform (no window, no display server), every GL entry point
// taken from eglGetProcAddress, so only libEGL is linked.
//
// Orientation: the renderer's Direct3D conventions are kept, so that images go
// in and come out the same way on every backend: texture row 0 is the top row
// (v = 0), a render target's row 0 is the top of what was drawn, read-backs
// return rows top first. The vertex stage mirrors clip-space y (added to every
// vertex shader) to get there; culling is mirrored to match.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glcorearb.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "deps/bgfx/src/frame.h"

namespace bgfx::detail {
namespace {

// Lists each entry point once, as pointer type and name without the gl prefix. Gl expands the list
// twice, first into fields and then into the loading code, so a new function needs one new row
// here and nothing else.
#define PARLUNE_GL_FUNCTIONS(X)                                         \
  X(PFNGLGETSTRINGPROC, GetString)                                      \
  X(PFNGLGETINTEGERVPROC, GetIntegerv)                                  \
  X(PFNGLGETERRORPROC, GetError)                                        \
  X(PFNGLENABLEPROC, Enable)                                            \
  X(PFNGLDISABLEPROC, Disable)                                          \
  X(PFNGLVIEWPORTPROC, Viewport)                                        \
  X(PFNGLSCISSORPROC, Scissor)                                          \
  X(PFNGLCLEARCOLORPROC, ClearColor)                                    \
  X(PFNGLCLEARDEPTHPROC, ClearDepth)                                    \
  X(PFNGLCLEARSTENCILPROC, ClearStencil)                                \
  X(PFNGLCLEARPROC, Clear)                                              \
  X(PFNGLCOLORMASKPROC, ColorMask)                                      \
  X(PFNGLDEPTHMASKPROC, DepthMask)                                      \
  X(PFNGLDEPTHFUNCPROC, DepthFunc)                                      \
  X(PFNGLBLENDFUNCSEPARATEPROC, BlendFuncSeparate)                      \
  X(PFNGLBLENDEQUATIONSEPARATEPROC, BlendEquationSeparate)              \
  X(PFNGLBLENDCOLORPROC, BlendColor)                                    \
  X(PFNGLCULLFACEPROC, CullFace)                                        \
  X(PFNGLFRONTFACEPROC, FrontFace)                                      \
  X(PFNGLPIXELSTOREIPROC, PixelStorei)                                  \
  X(PFNGLGENTEXTURESPROC, GenTextures)                                  \
  X(PFNGLDELETETEXTURESPROC, DeleteTextures)                            \
  X(PFNGLBINDTEXTUREPROC, BindTexture)                                  \
  X(PFNGLTEXIMAGE2DPROC, TexImage2D)                                    \
  X(PFNGLTEXSUBIMAGE2DPROC, TexSubImage2D)                              \
  X(PFNGLTEXPARAMETERIPROC, TexParameteri)                              \
  X(PFNGLGETTEXIMAGEPROC, GetTexImage)                                  \
  X(PFNGLGENERATEMIPMAPPROC, GenerateMipmap)                            \
  X(PFNGLACTIVETEXTUREPROC, ActiveTexture)                              \
  X(PFNGLGENFRAMEBUFFERSPROC, GenFramebuffers)                          \
  X(PFNGLDELETEFRAMEBUFFERSPROC, DeleteFramebuffers)                    \
  X(PFNGLBINDFRAMEBUFFERPROC, BindFramebuffer)                          \
  X(PFNGLFRAMEBUFFERTEXTURE2DPROC, FramebufferTexture2D)                \
  X(PFNGLFRAMEBUFFERRENDERBUFFERPROC, FramebufferRenderbuffer)          \
  X(PFNGLCHECKFRAMEBUFFERSTATUSPROC, CheckFramebufferStatus)            \
  X(PFNGLDRAWBUFFERSPROC, DrawBuffers)                                  \
  X(PFNGLDRAWBUFFERPROC, DrawBuffer)                                    \
  X(PFNGLREADBUFFERPROC, ReadBuffer)                                    \
  X(PFNGLBLITFRAMEBUFFERPROC, BlitFramebuffer)                          \
  X(PFNGLGENRENDERBUFFERSPROC, GenRenderbuffers)                        \
  X(PFNGLDELETERENDERBUFFERSPROC, DeleteRenderbuffers)                  \
  X(PFNGLBINDRENDERBUFFERPROC, BindRenderbuffer)                        \
  X(PFNGLRENDERBUFFERSTORAGEMULTISAMPLEPROC, RenderbufferStorageMultisample) \
  X(PFNGLGENSAMPLERSPROC, GenSamplers)                                  \
  X(PFNGLDELETESAMPLERSPROC, DeleteSamplers)                            \
  X(PFNGLBINDSAMPLERPROC, BindSampler)                                  \
  X(PFNGLSAMPLERPARAMETERIPROC, SamplerParameteri)                      \
  X(PFNGLCREATESHADERPROC, CreateShader)                                \
  X(PFNGLSHADERSOURCEPROC, ShaderSource)                                \
  X(PFNGLCOMPILESHADERPROC, CompileShader)                              \
  X(PFNGLGETSHADERIVPROC, GetShaderiv)                                  \
  X(PFNGLGETSHADERINFOLOGPROC, GetShaderInfoLog)                        \
  X(PFNGLDELETESHADERPROC, DeleteShader)                                \
  X(PFNGLCREATEPROGRAMPROC, CreateProgram)                              \
  X(PFNGLATTACHSHADERPROC, AttachShader)                                \
  X(PFNGLBINDATTRIBLOCATIONPROC, BindAttribLocation)                    \
  X(PFNGLLINKPROGRAMPROC, LinkProgram)                                  \
  X(PFNGLGETPROGRAMIVPROC, GetProgramiv)                                \
  X(PFNGLGETPROGRAMINFOLOGPROC, GetProgramInfoLog)                      \
  X(PFNGLDELETEPROGRAMPROC, DeleteProgram)                              \
  X(PFNGLUSEPROGRAMPROC, UseProgram)                                    \
  X(PFNGLGETACTIVEUNIFORMPROC, GetActiveUniform)                        \
  X(PFNGLGETUNIFORMLOCATIONPROC, GetUniformLocation)                    \
  X(PFNGLUNIFORM1IPROC, Uniform1i)                                      \
  X(PFNGLUNIFORM1FVPROC, Uniform1fv)                                    \
  X(PFNGLUNIFORM2FVPROC, Uniform2fv)                                    \
  X(PFNGLUNIFORM3FVPROC, Uniform3fv)                                    \
  X(PFNGLUNIFORM4FVPROC, Uniform4fv)                                    \
  X(PFNGLUNIFORMMATRIX3FVPROC, UniformMatrix3fv)                        \
  X(PFNGLUNIFORMMATRIX4FVPROC, UniformMatrix4fv)                        \
  X(PFNGLGENBUFFERSPROC, GenBuffers)                                    \
  X(PFNGLDELETEBUFFERSPROC, DeleteBuffers)                              \
  X(PFNGLBINDBUFFERPROC, BindBuffer)                                    \
  X(PFNGLBUFFERDATAPROC, BufferData)                                    \
  X(PFNGLBUFFERSUBDATAPROC, BufferSubData)                              \
  X(PFNGLCOPYBUFFERSUBDATAPROC, CopyBufferSubData)                      \
  X(PFNGLGENVERTEXARRAYSPROC, GenVertexArrays)                          \
  X(PFNGLDELETEVERTEXARRAYSPROC, DeleteVertexArrays)                    \
  X(PFNGLBINDVERTEXARRAYPROC, BindVertexArray)                          \
  X(PFNGLVERTEXATTRIBPOINTERPROC, VertexAttribPointer)                  \
  X(PFNGLVERTEXATTRIBIPOINTERPROC, VertexAttribIPointer)                \
  X(PFNGLENABLEVERTEXATTRIBARRAYPROC, EnableVertexAttribArray)          \
  X(PFNGLDISABLEVERTEXATTRIBARRAYPROC, DisableVertexAttribArray)        \
  X(PFNGLDRAWELEMENTSPROC, DrawElements)                                \
  X(PFNGLDRAWARRAYSPROC, DrawArrays)                                    \
  X(PFNGLFLUSHPROC, Flush)

// Function pointers of the current OpenGL library, null until load() has filled them. GlBackend
// calls OpenGL through its gl_ member, and init() gives up when load() fails, so later code
// doesn't test the pointers.
struct Gl {
#define PARLUNE_GL_DECLARE(type, name) type name = nullptr;
  PARLUNE_GL_FUNCTIONS(PARLUNE_GL_DECLARE)
#undef PARLUNE_GL_DECLARE

  bool load() {
    // A missing entry point doesn't end the loop of loads: the rest are still tried, so one run
    // logs the complete list of what is absent.
    bool ok = true;
// The preprocessor turns the name into text and joins it to the prefix, so GetString is looked up
// as "glGetString".
#define PARLUNE_GL_LOAD(type, name)                                              \
  name = reinterpret_cast<type>(eglGetProcAddress("gl" #name));                  \
  if (name == nullptr) {                                                         \
    log_line("OpenGL entry point gl" #name " is missing");                       \
    ok = false;                                                                  \
  }
    PARLUNE_GL_FUNCTIONS(PARLUNE_GL_LOAD)
#undef PARLUNE_GL_LOAD
    return ok;
  }
};

// One row ties a texture format to its OpenGL storage and to the way its pixels lie in client
// memory. The layout and type pair serves uploads and read-backs alike, so data comes back in the
// arrangement it was given in.
struct GlFormat {
  TextureFormat::Enum format;
  GLenum internal;  // renderbuffers' storage, and textures' unless `texture` says otherwise
  GLenum internal_srgb;
  GLenum layout;
  GLenum type;
  // Textures' internal format when it is not `internal`. OpenGL has no sized
  // BGRA format: GL_RGBA8 keeps RGBA storage, so every upload of BGRA data
  // and every read-back into it is swizzled texel by texel, while the unsized
  // GL_RGBA lets the driver pick the storage that matches the data given at
  // creation (Mesa: B8G8R8A8), and both become copies. Sampled, rendered to
  // and blitted, either storage gives the same 8-bit values.
  GLenum texture = 0;
};

// Formats without an sRGB variant repeat their linear storage, so asking for sRGB on them changes
// nothing. A8 is kept in a red channel, which is where a shader finds its value. A format without
// a row makes texture creation fail with a log line.
constexpr GlFormat kGlFormats[] = {
    {TextureFormat::A8, GL_R8, GL_R8, GL_RED, GL_UNSIGNED_BYTE},
    {TextureFormat::R8, GL_R8, GL_R8, GL_RED, GL_UNSIGNED_BYTE},
    {TextureFormat::R16, GL_R16, GL_R16, GL_RED, GL_UNSIGNED_SHORT},
    {TextureFormat::R16F, GL_R16F, GL_R16F, GL_RED, GL_HALF_FLOAT},
    {TextureFormat::R32F, GL_R32F, GL_R32F, GL_RED, GL_FLOAT},
    {TextureFormat::RG8, GL_RG8, GL_RG8, GL_RG, GL_UNSIGNED_BYTE},
    {TextureFormat::RG16, GL_RG16, GL_RG16, GL_RG, GL_UNSIGNED_SHORT},
    {TextureFormat::RG16F, GL_RG16F, GL_RG16F, GL_RG, GL_HALF_FLOAT},
    {TextureFormat::RG32F, GL_RG32F, GL_RG32F, GL_RG, GL_FLOAT},
    {TextureFormat::RGB8, GL_RGB8, GL_SRGB8, GL_RGB, GL_UNSIGNED_BYTE},
    {TextureFormat::BGRA8, GL_RGBA8, GL_SRGB8_ALPHA8, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, GL_RGBA},
    {TextureFormat::RGBA8, GL_RGBA8, GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE},
    {TextureFormat::RGBA16, GL_RGBA16, GL_RGBA16, GL_RGBA, GL_UNSIGNED_SHORT},
    {TextureFormat::RGBA16F, GL_RGBA16F, GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT},
    {TextureFormat::RGBA32F, GL_RGBA32F, GL_RGBA32F, GL_RGBA, GL_FLOAT},
    {TextureFormat::D16, GL_DEPTH_COMPONENT16, GL_DEPTH_COMPONENT16, GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT},
    {TextureFormat::D24, GL_DEPTH_COMPONENT24, GL_DEPTH_COMPONENT24, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT},
    {TextureFormat::D24S8, GL_DEPTH24_STENCIL8, GL_DEPTH24_STENCIL8, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8},
    {TextureFormat::D32, GL_DEPTH_COMPONENT32, GL_DEPTH_COMPONENT32, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT},
    {TextureFormat::D32F, GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, GL_FLOAT},
};

// The returned pointer refers to a row of the static table, so textures may keep it for as long as
// they live. Null means that the format has no row.
const GlFormat* gl_format(TextureFormat::Enum format) {
  for (const auto& f : kGlFormats) {
    if (f.format == format) return &f;
  }
  return nullptr;
}

// D24S8 is tested before the general depth check, because it must fill the stencil attachment as
// well. The colour index matters for colour formats alone: index 2 gives GL_COLOR_ATTACHMENT2.
GLenum attachment_point(TextureFormat::Enum format, int colour_index) {
  if (format == TextureFormat::D24S8) return GL_DEPTH_STENCIL_ATTACHMENT;
  if (is_depth_format(format)) return GL_DEPTH_ATTACHMENT;
  return GLenum(GL_COLOR_ATTACHMENT0 + colour_index);
}

// The position in this list is the attribute's location: program creation binds name a to location
// a, and draw() feeds Attrib value a to the same location. The order must therefore stay that of
// Attrib::Enum.
constexpr const char* kAttribNames[Attrib::Count] = {
    "a_position", "a_normal",    "a_tangent",   "a_bitangent", "a_color0",    "a_color1",
    "a_color2",   "a_color3",    "a_indices",   "a_weight",    "a_texcoord0", "a_texcoord1",
    "a_texcoord2", "a_texcoord3", "a_texcoord4", "a_texcoord5", "a_texcoord6", "a_texcoord7"};

// Uniforms whose values the backend works out itself from the view and the draw. None marks a
// uniform that takes its value from setUniform or from a texture stage.
enum class Builtin {
  None,
  ViewRect,
  ViewTexel,
  View,
  InvView,
  Proj,
  InvProj,
  ViewProj,
  InvViewProj,
  Model,
  ModelView,
  ModelViewProj,
};

// Called once per active uniform when a program is linked, so that drawing switches on an enum
// instead of comparing strings. The match is exact, and the caller has already cut a trailing
// "[0]" from array names.
Builtin builtin_of(const std::string& name) {
  static const std::unordered_map<std::string, Builtin> kNames = {
      {"u_viewRect", Builtin::ViewRect},   {"u_viewTexel", Builtin::ViewTexel},
      {"u_view", Builtin::View},           {"u_invView", Builtin::InvView},
      {"u_proj", Builtin::Proj},           {"u_invProj", Builtin::InvProj},
      {"u_viewProj", Builtin::ViewProj},   {"u_invViewProj", Builtin::InvViewProj},
      {"u_model", Builtin::Model},         {"u_modelView", Builtin::ModelView},
      {"u_modelViewProj", Builtin::ModelViewProj},
  };
  auto it = kNames.find(name);
  return it == kNames.end() ? Builtin::None : it->second;
}

using Mat4 = std::array<float, 16>;

constexpr Mat4 kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Column-major product a * b (b applied first).
Mat4 mul(const Mat4& a, const Mat4& b) {
  // Element (row, c) sits at index c * 4 + row. For row 1, column 3 the loop sums a[1]*b[12] +
  // a[5]*b[13] + a[9]*b[14] + a[13]*b[15] into r[13].
  Mat4 r{};
  for (int c = 0; c < 4; ++c) {
    for (int row = 0; row < 4; ++row) {
      float s = 0;
      for (int k = 0; k < 4; ++k) s += a[k * 4 + row] * b[c * 4 + k];
      r[c * 4 + row] = s;
    }
  }
  return r;
}

// Builds the adjugate from cofactors and divides it by the determinant. For a scale of 2 on x, y
// and z, inv[0] starts as 2*2*1 = 4, the determinant is 2*4 = 8, and the result is 4/8 = 0.5.
Mat4 inverse(const Mat4& m) {
  Mat4 inv{};
  inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] +
           m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
  inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] -
           m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
  inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] +
           m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
  inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] -
            m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
  inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] -
           m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
  inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] +
           m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
  inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] -
           m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
  inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] +
            m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
  inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
           m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
  inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] -
           m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
  inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] +
            m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
  inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] -
            m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
  inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] -
           m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
  inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
           m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
  inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
            m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
  inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] +
            m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
  // The determinant reuses the cofactors just computed, so it must be taken before they are
  // divided.
  const float det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
  // A singular matrix has no inverse; the identity keeps infinities and NaNs from reaching the
  // shader.
  if (det == 0.0f) return kIdentity;
  for (float& v : inv) v /= det;
  return inv;
}

// Puts a #version line in front when there is none and, for vertex shaders,
// wraps main() so that clip-space y is mirrored after the user's code ran.
std::string prepare_source(ShaderStage stage, const std::string& source) {
  // Stays npos when no line starts with #version. Otherwise it marks the end of that line, which
  // divides the source into a head that must come first and a body that may have text put before
  // it.
  size_t version_end = std::string::npos;
  int version_line = 0;
  {
    size_t pos = 0;
    int line = 1;
    while (pos < source.size()) {
      size_t eol = source.find('\n', pos);
      if (eol == std::string::npos) eol = source.size();
      // Leading blanks and tabs are skipped. On an empty line the search stops at the newline, or
      // runs past it to npos, so the test against eol fails and the scan moves on.
      size_t first = source.find_first_not_of(" \t", pos);
      if (first < eol && source.compare(first, 8, "#version") == 0) {
        version_end = eol;
        version_line = line;
        break;
      }
      pos = eol + 1;
      ++line;
    }
  }
  std::string head;
  std::string body;
  int next_line = 1;
  if (version_end == std::string::npos) {
    head = "#version 330 core\n";
    body = source;
  } else {
    head = source.substr(0, std::min(version_end + 1, source.size()));
    // A source that ends with its version line lacks the newline that the next directive needs.
    if (version_end >= source.size()) head += "\n";
    body = version_end + 1 < source.size() ? source.substr(version_end + 1) : std::string();
    next_line = version_line + 1;
  }
  std::string out = head;
  // Renames the user's main while the body is compiled. It has to follow the head, since GLSL
  // demands that #version comes before other directives.
  if (stage == ShaderStage::Vertex) out += "#define main bgfx_user_main\n";
  // Resets the line count after the inserted text, so that compile errors quote the line numbers
  // of the caller's own source.
  out += "#line " + std::to_string(next_line) + "\n";
  out += body;
  if (stage == ShaderStage::Vertex) {
    // The leading newline closes a last line that has none. The #undef must come before the
    // wrapper, or the wrapper would be renamed too and the shader would have no main.
    out += "\n#undef main\nvoid main()\n{\n  bgfx_user_main();\n  gl_Position.y = -gl_Position.y;\n}\n";
  }
  return out;
}

// A texture slot, in one of three shapes: a texture alone, a multisampled renderbuffer with a
// texture to resolve into, or a write-only renderbuffer with id 0. Code that samples, copies or
// reads back must therefore check id as well as alive.
struct GlTexture {
  bool alive = false;
  GLuint id = 0;   // sampled / resolved texture; 0 for write-only targets
  GLuint rbo = 0;  // multisampled or write-only storage of a render target
  uint32_t samples = 1;
  TextureInfo info{};
  // Creation flags. Their low 32 bits also serve as the sampler settings when a draw gives none of
  // its own.
  uint64_t flags = 0;
  // Not null while alive is true, since creation clears alive when the format has no row. Updates
  // and read-backs rely on this.
  const GlFormat* format = nullptr;
};

// A render target with the list of what is attached to it. When an attachment is multisampled, a
// second frame buffer holds the matching single-sample textures, and end_view() copies from the
// first into the second.
struct GlFrameBuffer {
  struct Slot {
    // Index into textures_, checked when the frame buffer was created. That table doesn't shrink
    // while frames run, so the index stays in range even after the texture is destroyed.
    uint16_t texture;
    // The attachment point, the same in both frame buffers, so that a single value selects the
    // source and the target of a resolve.
    GLenum point;
    uint16_t mip;
    uint8_t resolve;
  };
  bool alive = false;
  GLuint fbo = 0;
  GLuint resolve_fbo = 0;  // colour textures of multisampled attachments
  // Size of the first accepted attachment at its mip level; the others don't influence it.
  uint32_t width = 0;
  uint32_t height = 0;
  int colour_count = 0;
  bool multisampled = false;
  std::vector<Slot> slots;
};

// Holds the prepared source until a program first needs the shader. Neither flag set means not
// tried yet; once compiled or failed is set, compile() answers from it without calling OpenGL.
struct GlShader {
  bool alive = false;
  ShaderStage stage = ShaderStage::Vertex;
  std::string name;
  std::string source;
  GLuint id = 0;
  bool compiled = false;
  bool failed = false;
};

// A linked program with the uniforms that survived linking. A program can be alive without being
// ok, when a shader or the link failed; draws with it are then skipped.
struct GlProgram {
  struct Uniform {
    GLint location;
    GLenum type;
    GLint size;
    // Name without a trailing "[0]", so that it compares equal to the name given to createUniform.
    std::string name;
    Builtin builtin;
  };
  bool alive = false;
  GLuint id = 0;
  bool ok = false;
  std::vector<Uniform> uniforms;
};

struct GlUniform {
  bool alive = false;
  std::string name;
  UniformType::Enum type = UniformType::Vec4;
  uint16_t num = 1;
};

// Serves vertex and index buffers of both kinds. The layout is filled for vertex buffers alone,
// and size follows the real allocation, which an update may enlarge.
struct GlBuffer {
  bool alive = false;
  GLuint id = 0;
  uint32_t size = 0;
  uint16_t flags = 0;
  VertexLayout layout;
};

// Returns the entry for a handle index, growing the table when needed. Growing moves the elements,
// so a reference obtained earlier from the same table must not be used after another call.
template <class T>
T& slot(std::vector<T>& list, uint16_t idx) {
  if (idx >= list.size()) list.resize(size_t(idx) + 1);
  return list[idx];
}

// Turns the steps of a frame into OpenGL calls. begin_frame() decides whether the context can be
// used on this thread, and the later steps do nothing when it can't. Resources live in tables
// indexed by handle, filled by the on() overloads and emptied by destroy(). Between begin_view()
// and end_view() the target, the rectangle and the cached render state belong to that one view, so
// draws must fall inside such a pair.
class GlBackend final : public Backend {
 public:
  RendererType::Enum type() const override { return RendererType::OpenGL; }
  void* native_context() override { return context_; }

  // Creates the context, loads the functions, fills caps and makes the few objects that live as
  // long as the backend. The limits must be queried while the context is current, which
  // create_context() has ensured.
  bool init(const Init& in, Caps& caps) override {
    if (!create_context()) return false;
    if (!gl_.load()) {
      destroy_context();
      return false;
    }
    GLint value = 0;
    gl_.GetIntegerv(GL_MAX_SAMPLES, &value);
    // Kept at 1 or more, because requested sample counts are later cut down to this value.
    max_samples_ = uint32_t(std::max(1, value));
    GLint colour_attachments = 0, draw_buffers = 0, texture_size = 0, units = 0;
    gl_.GetIntegerv(GL_MAX_COLOR_ATTACHMENTS, &colour_attachments);
    gl_.GetIntegerv(GL_MAX_DRAW_BUFFERS, &draw_buffers);
    gl_.GetIntegerv(GL_MAX_TEXTURE_SIZE, &texture_size);
    gl_.GetIntegerv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &units);

    caps.rendererType = RendererType::OpenGL;
    caps.supported = BGFX_CAPS_TEXTURE_BLIT | BGFX_CAPS_TEXTURE_READ_BACK | BGFX_CAPS_INDEX32 |
                     BGFX_CAPS_VERTEX_ATTRIB_HALF | BGFX_CAPS_VERTEX_ATTRIB_UINT10 | BGFX_CAPS_FRAGMENT_DEPTH |
                     BGFX_CAPS_TEXTURE_COMPARE_LEQUAL | BGFX_CAPS_VERTEX_ID;
    const std::string vendor = reinterpret_cast<const char*>(gl_.GetString(GL_VENDOR));
    const std::string renderer = reinterpret_cast<const char*>(gl_.GetString(GL_RENDERER));
    caps.vendorId = vendor_id(vendor, renderer);
    caps.deviceId = 0;
    // OpenGL clip space runs from -w to w in depth, and this backend leaves that range as it is.
    caps.homogeneousDepth = true;
    // The mirrored vertex stage puts the top row first, so callers needn't flip anything although
    // the API underneath is OpenGL.
    caps.originBottomLeft = false;
    caps.numGPUs = 1;
    caps.gpu[0] = {caps.vendorId, caps.deviceId};
    // A colour output needs both an attachment point and a draw buffer, so the smaller of the two
    // limits counts: with 8 attachments and 4 draw buffers, no more than 4 are reported.
    caps.limits.maxFBAttachments =
        uint32_t(std::clamp(std::min(colour_attachments, draw_buffers), 1, BGFX_CONFIG_MAX_FRAME_BUFFER_ATTACHMENTS));
    caps.limits.maxTextureSize = uint32_t(std::min(texture_size, 16384));
    caps.limits.maxTextureSamplers = uint32_t(std::clamp(units, 1, BGFX_CONFIG_MAX_TEXTURE_SAMPLERS));
    fill_format_caps(caps, max_samples_);

    // A core context refuses to draw without a vertex array object. A single one stays bound for
    // good, and draw() rewrites its attributes as needed.
    gl_.GenVertexArrays(1, &vao_);
    gl_.BindVertexArray(vao_);
    gl_.GenFramebuffers(1, &blit_read_fbo_);
    gl_.GenFramebuffers(1, &blit_draw_fbo_);
    // Rows are taken as tightly packed. With OpenGL's default alignment of 4, a row of three RGB8
    // pixels would be read as 12 bytes instead of 9 and the image would come out slanted.
    gl_.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl_.PixelStorei(GL_PACK_ALIGNMENT, 1);
    gl_.FrontFace(GL_CCW);
    // Recorded here without making storage; the back buffer is allocated by the first view that
    // draws to it.
    resolution_ = in.resolution;
    // Let go of the context: the thread that calls frame() takes it, even when
    // init ran on a thread that has ended since.
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    return true;
  }

  // Deletes the objects while the context is current, then drops the context. If the context can't
  // be made current, the deletions are skipped and the context is released regardless. A second
  // call returns at once, since the context is gone by then.
  void shutdown() override {
    if (context_ == EGL_NO_CONTEXT) return;
    if (make_current()) {
      for (uint16_t i = 0; i < textures_.size(); ++i) destroy_texture(i);
      for (uint16_t i = 0; i < frame_buffers_.size(); ++i) destroy_frame_buffer(i);
      for (auto& s : shaders_) {
        if (s.id) gl_.DeleteShader(s.id);
      }
      for (auto& p : programs_) {
        if (p.id) gl_.DeleteProgram(p.id);
      }
      for (auto* list : {&vertex_buffers_, &index_buffers_}) {
        for (auto& b : *list) {
          if (b.id) gl_.DeleteBuffers(1, &b.id);
        }
      }
      for (auto& [key, sampler] : samplers_) gl_.DeleteSamplers(1, &sampler);
      drop_backbuffer();
      gl_.DeleteFramebuffers(1, &blit_read_fbo_);
      gl_.DeleteFramebuffers(1, &blit_draw_fbo_);
      gl_.DeleteVertexArrays(1, &vao_);
    }
    destroy_context();
  }

 protected:
  // Checked anew for each frame, because the calling thread may differ from the one that ran
  // init() or the previous frame.
  void begin_frame(const Frame&) override {
    usable_ = make_current();
    if (!usable_) log_line("frame: the OpenGL context cannot be made current on this thread");
  }

  // Stores the new size and flags and throws the old back buffer away. The next view that targets
  // it makes one with the new settings, so several resets in a row cost a single allocation.
  void reset(const Reset& r) override {
    resolution_.width = r.width;
    resolution_.height = r.height;
    resolution_.reset = r.flags;
    resolution_.format = r.format;
    if (usable_) drop_backbuffer();
  }

  // The visitor picks the on() overload by the command's type. A new alternative in Command
  // without an overload here fails to compile.
  void apply(const Command& command) override {
    if (!usable_) return;
    std::visit([this](const auto& c) { on(c); }, command);
  }

  // Copies a rectangle between two textures by attaching them to two scratch frame buffers.
  // Offsets and sizes are cut to what both mip levels hold; the z and depth members of the blit
  // are not used, as textures here are two-dimensional.
  void blit(const Blit& b) override {
    if (!usable_) return;
    if (b.src >= textures_.size() || b.dst >= textures_.size()) return;
    const GlTexture& src = textures_[b.src];
    const GlTexture& dst = textures_[b.dst];
    // Write-only targets have id 0 and cannot take part. For a multisampled target the copy uses
    // its resolved texture.
    if (!src.alive || !dst.alive || src.id == 0 || dst.id == 0) return;
    const uint32_t sw = std::max(1u, uint32_t(src.info.width) >> b.src_mip);
    const uint32_t sh = std::max(1u, uint32_t(src.info.height) >> b.src_mip);
    const uint32_t dw = std::max(1u, uint32_t(dst.info.width) >> b.dst_mip);
    const uint32_t dh = std::max(1u, uint32_t(dst.info.height) >> b.dst_mip);
    // Must come before the subtractions below: with unsigned numbers, an offset beyond the edge
    // would wrap to a huge remaining width.
    if (b.src_x >= sw || b.src_y >= sh || b.dst_x >= dw || b.dst_y >= dh) return;
    // For a width of 64 at src_x 200 in a level 256 wide, and dst_x 100 in a level 128 wide, the
    // remainders are 56 and 28, so 28 columns are copied.
    const uint32_t w = std::min({uint32_t(b.width), sw - b.src_x, dw - b.dst_x});
    const uint32_t h = std::min({uint32_t(b.height), sh - b.src_y, dh - b.dst_y});
    const bool depth = is_depth_format(src.info.format);
    const GLenum point = attachment_point(src.info.format, 0);
    // The scissor test also cuts blits, so one left on by the previous view would crop the copy.
    gl_.Disable(GL_SCISSOR_TEST);
    gl_.BindFramebuffer(GL_READ_FRAMEBUFFER, blit_read_fbo_);
    gl_.FramebufferTexture2D(GL_READ_FRAMEBUFFER, point, GL_TEXTURE_2D, src.id, b.src_mip);
    // For depth formats nothing is attached as colour, so the colour read buffer is switched off;
    // the draw side below does the same.
    gl_.ReadBuffer(depth ? GL_NONE : GL_COLOR_ATTACHMENT0);
    gl_.BindFramebuffer(GL_DRAW_FRAMEBUFFER, blit_draw_fbo_);
    gl_.FramebufferTexture2D(GL_DRAW_FRAMEBUFFER, point, GL_TEXTURE_2D, dst.id, b.dst_mip);
    gl_.DrawBuffer(depth ? GL_NONE : GL_COLOR_ATTACHMENT0);
    GLbitfield mask = GL_COLOR_BUFFER_BIT;
    if (depth) mask = src.info.format == TextureFormat::D24S8 ? GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT
                                                              : GL_DEPTH_BUFFER_BIT;
    // Both rectangles have the same size, so no scaling takes place. OpenGL accepts nothing but
    // GL_NEAREST when depth or stencil is copied.
    gl_.BlitFramebuffer(b.src_x, b.src_y, GLint(b.src_x + w), GLint(b.src_y + h), b.dst_x, b.dst_y,
                        GLint(b.dst_x + w), GLint(b.dst_y + h), mask, GL_NEAREST);
    // Detaches both textures. Otherwise a colour copy after a depth copy would find the old depth
    // texture still attached beside the new one, possibly with a mismatching size.
    gl_.FramebufferTexture2D(GL_READ_FRAMEBUFFER, point, GL_TEXTURE_2D, 0, 0);
    gl_.FramebufferTexture2D(GL_DRAW_FRAMEBUFFER, point, GL_TEXTURE_2D, 0, 0);
    gl_.BindFramebuffer(GL_FRAMEBUFFER, 0);
  }

  // Chooses the target, sets the viewport and clears. The order matters: the frame buffer must be
  // bound before the clear, and the view's scissor comes after it, so the clear covers the whole
  // view rectangle.
  void begin_view(ViewId, const ViewState& v) override {
    if (!usable_) return;
    GLuint fbo = 0;
    uint32_t width = 0, height = 0;
    // An invalid or destroyed frame buffer falls back to the back buffer. The pointer then stays
    // null, which tells end_view() that there is nothing to resolve.
    current_fb_ = nullptr;
    if (isValid(v.frame_buffer) && v.frame_buffer.idx < frame_buffers_.size() &&
        frame_buffers_[v.frame_buffer.idx].alive) {
      current_fb_ = &frame_buffers_[v.frame_buffer.idx];
      fbo = current_fb_->fbo;
      width = current_fb_->width;
      height = current_fb_->height;
    } else {
      ensure_backbuffer();
      fbo = backbuffer_fbo_;
      width = resolution_.width;
      height = resolution_.height;
    }
    gl_.BindFramebuffer(GL_FRAMEBUFFER, fbo);
    // The clear below may change the write masks behind the cache's back, so the first draw of the
    // view must set its state in full.
    state_valid_ = false;
    rect_[0] = v.rect[0];
    rect_[1] = v.rect[1];
    rect_[2] = v.rect[2];
    rect_[3] = v.rect[3];
    // A rectangle without area stands for the whole target.
    if (rect_[2] == 0 || rect_[3] == 0) {
      rect_[0] = rect_[1] = 0;
      rect_[2] = width;
      rect_[3] = height;
    }
    // The y offset needs no flipping: with the mirrored vertex stage, row 0 of the target is its
    // top row.
    gl_.Viewport(GLint(rect_[0]), GLint(rect_[1]), GLsizei(rect_[2]), GLsizei(rect_[3]));
    if (v.clear_flags != BGFX_CLEAR_NONE) {
      // glClear pays no heed to the viewport but obeys the scissor, which therefore confines it to
      // the view's rectangle.
      gl_.Enable(GL_SCISSOR_TEST);
      gl_.Scissor(GLint(rect_[0]), GLint(rect_[1]), GLsizei(rect_[2]), GLsizei(rect_[3]));
      GLbitfield bits = 0;
      if (v.clear_flags & BGFX_CLEAR_COLOR) {
        const uint32_t c = v.clear_rgba;
        // Clearing obeys the write masks, and the last draw may have left channels switched off.
        gl_.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        // Red is in the top byte and alpha in the lowest: 0x336699ff clears to 0.2, 0.4, 0.6 and
        // 1.0.
        gl_.ClearColor(float((c >> 24) & 0xff) / 255.0f, float((c >> 16) & 0xff) / 255.0f,
                       float((c >> 8) & 0xff) / 255.0f, float(c & 0xff) / 255.0f);
        bits |= GL_COLOR_BUFFER_BIT;
      }
      if (v.clear_flags & BGFX_CLEAR_DEPTH) {
        // As with colour, a depth clear has no effect while depth writes are off.
        gl_.DepthMask(GL_TRUE);
        gl_.ClearDepth(v.clear_depth);
        bits |= GL_DEPTH_BUFFER_BIT;
      }
      if (v.clear_flags & BGFX_CLEAR_STENCIL) {
        gl_.ClearStencil(v.clear_stencil);
        bits |= GL_STENCIL_BUFFER_BIT;
      }
      gl_.Clear(bits);
    }
    // A scissor without area means that the view has none. Switching the test off also removes the
    // one used for the clear.
    if (v.scissor[2] != 0 && v.scissor[3] != 0) {
      gl_.Enable(GL_SCISSOR_TEST);
      gl_.Scissor(v.scissor[0], v.scissor[1], v.scissor[2], v.scissor[3]);
    } else {
      gl_.Disable(GL_SCISSOR_TEST);
    }
  }

  // Issues one draw call. Missing or unusable resources don't raise an error: a dead program or
  // index buffer skips the draw, and an unusable vertex stream is left out.
  void draw(const Frame& f, const Draw& d, const ViewState& v) override {
    if (!usable_ || d.program >= programs_.size()) return;
    const GlProgram& program = programs_[d.program];
    if (!program.alive || !program.ok) return;
    // glUniform calls write to the program in use, so this has to come before the uniforms are
    // uploaded.
    gl_.UseProgram(program.id);
    apply_state(d.state, d.blend_rgba);
    // Textures go first, because the mask returned here tells upload_uniforms() which stages a
    // sampler may be pointed at.
    const uint32_t bound_stages = bind_textures(d);
    upload_uniforms(f, d, v, program, bound_stages);

    // Keeps UINT32_MAX until a stream is accepted, and so doubles as the sign that there is
    // nothing to draw without indices.
    uint32_t num_vertices = UINT32_MAX;
    uint32_t enabled = 0;
    for (const StreamBinding& s : d.streams) {
      if (s.kind == BufferKind::None) continue;
      const auto& list = s.kind == BufferKind::Dynamic ? dynamic_vertex_buffers_ : vertex_buffers_;
      if (s.idx >= list.size()) continue;
      const GlBuffer& vb = list[s.idx];
      // A zero stride would divide by zero a few lines below.
      if (!vb.alive || vb.layout.getStride() == 0) continue;
      const uint32_t stride = vb.layout.getStride();
      // Incomplete trailing vertices are dropped: 1000 bytes with a stride of 24 give 41 vertices.
      const uint32_t total = vb.size / stride;
      if (s.start >= total) continue;
      // The shortest stream sets the count. With 41 vertices, start 10 and num left at UINT32_MAX,
      // this stream offers 31.
      num_vertices = std::min(num_vertices, std::min(s.num, total - s.start));
      // The attribute pointer calls below remember the buffer bound at that moment, so the binding
      // must come first for each stream.
      gl_.BindBuffer(GL_ARRAY_BUFFER, vb.id);
      for (int a = 0; a < Attrib::Count; ++a) {
        if (!vb.layout.has(Attrib::Enum(a))) continue;
        uint8_t num;
        AttribType::Enum type;
        bool normalized, as_int;
        vb.layout.decode(Attrib::Enum(a), num, type, normalized, as_int);
        // The start vertex is folded into the byte offset, which is why the draw call itself
        // begins at 0. With start 10, stride 24 and an attribute at offset 12, the pointer is 252.
        const auto* offset = reinterpret_cast<const void*>(uintptr_t(s.start) * stride + vb.layout.getOffset(Attrib::Enum(a)));
        const GLenum gl_type = type == AttribType::Uint8    ? GL_UNSIGNED_BYTE
                               : type == AttribType::Uint10 ? GL_UNSIGNED_INT_2_10_10_10_REV
                               : type == AttribType::Int16  ? GL_SHORT
                               : type == AttribType::Half   ? GL_HALF_FLOAT
                                                            : GL_FLOAT;
        // OpenGL accepts the packed 2_10_10_10 type with four components (or GL_BGRA), whatever
        // number the layout declares.
        const GLint count = type == AttribType::Uint10 ? 4 : num;
        // Integer attributes use the separate call, so the shader receives them as integers
        // instead of converted floats.
        if (as_int) {
          gl_.VertexAttribIPointer(GLuint(a), count, gl_type, GLsizei(stride), offset);
        } else {
          gl_.VertexAttribPointer(GLuint(a), count, gl_type, normalized ? GL_TRUE : GL_FALSE, GLsizei(stride), offset);
        }
        // If two streams carry the same attribute, the later one replaces the pointer set by the
        // earlier one.
        enabled |= 1u << a;
      }
    }
    // The enabled arrays persist in the shared vertex array object, so only differences from the
    // last draw are applied. Arrays this draw doesn't feed must be switched off, or they would go
    // on reading from an earlier draw's buffer.
    for (int a = 0; a < Attrib::Count; ++a) {
      const uint32_t bit = 1u << a;
      if ((enabled & bit) && !(enabled_attribs_ & bit)) gl_.EnableVertexAttribArray(GLuint(a));
      if (!(enabled & bit) && (enabled_attribs_ & bit)) gl_.DisableVertexAttribArray(GLuint(a));
    }
    enabled_attribs_ = enabled;

    const uint32_t pt = uint32_t((d.state & BGFX_STATE_PT_MASK) >> BGFX_STATE_PT_SHIFT);
    // The value 0, and those above 4, select a triangle list.
    const GLenum mode = pt == 1 ? GL_TRIANGLE_STRIP : pt == 2 ? GL_LINES : pt == 3 ? GL_LINE_STRIP : pt == 4 ? GL_POINTS : GL_TRIANGLES;
    if (d.indices.kind != BufferKind::None) {
      const GlBuffer* ib = nullptr;
      if (d.indices.kind == BufferKind::Dynamic) {
        if (d.indices.idx < dynamic_index_buffers_.size()) ib = &dynamic_index_buffers_[d.indices.idx];
      } else if (d.indices.idx < index_buffers_.size()) {
        ib = &index_buffers_[d.indices.idx];
      }
      if (ib == nullptr || !ib->alive) return;
      // The flag chosen at creation decides the width, and with it how many indices the byte size
      // stands for.
      const uint32_t index_size = (ib->flags & BGFX_BUFFER_INDEX32) ? 4 : 2;
      const uint32_t total = ib->size / index_size;
      // A start at or past the end would make the subtraction below wrap, so the draw is dropped.
      if (d.indices.start >= total) return;
      const uint32_t count = std::min(d.indices.num, total - d.indices.start);
      gl_.BindBuffer(GL_ELEMENT_ARRAY_BUFFER, ib->id);
      // With a bound index buffer the last argument is a byte offset, not an address: start 6 with
      // 16-bit indices gives 12. Index values count from each stream's start vertex.
      gl_.DrawElements(mode, GLsizei(count), index_size == 4 ? GL_UNSIGNED_INT : GL_UNSIGNED_SHORT,
                       reinterpret_cast<const void*>(uintptr_t(d.indices.start) * index_size));
    } else if (num_vertices != UINT32_MAX) {
      // Reached with at least one accepted stream; without one, an unindexed draw does nothing.
      gl_.DrawArrays(mode, 0, GLsizei(num_vertices));
    }
  }

  // Finishes a frame buffer after its last draw: multisampled colour is resolved into the textures
  // first, and mipmaps are built from those afterwards. Views on the back buffer need neither
  // step.
  void end_view(ViewId, const ViewState&) override {
    if (!usable_ || current_fb_ == nullptr) return;
    GlFrameBuffer& fb = *current_fb_;
    if (fb.multisampled && fb.resolve_fbo != 0) {
      // Otherwise the view's own scissor would limit the resolve to part of the image.
      gl_.Disable(GL_SCISSOR_TEST);
      gl_.BindFramebuffer(GL_READ_FRAMEBUFFER, fb.fbo);
      gl_.BindFramebuffer(GL_DRAW_FRAMEBUFFER, fb.resolve_fbo);
      for (const auto& s : fb.slots) {
        // Depth attachments are not resolved; the range test lets the 16 colour points through.
        if (s.point < GL_COLOR_ATTACHMENT0 || s.point >= GL_COLOR_ATTACHMENT0 + 16) continue;
        if (textures_[s.texture].id == 0) continue;
        // A blit reads a single colour attachment, so the loop selects one pair at a time. The
        // draw buffer selection lands on resolve_fbo, bound for drawing here, and leaves the
        // target's own list of draw buffers as it was.
        gl_.ReadBuffer(s.point);
        gl_.DrawBuffer(s.point);
        gl_.BlitFramebuffer(0, 0, GLint(fb.width), GLint(fb.height), 0, 0, GLint(fb.width), GLint(fb.height),
                            GL_COLOR_BUFFER_BIT, GL_NEAREST);
      }
      gl_.BindFramebuffer(GL_FRAMEBUFFER, 0);
    }
    for (const auto& s : fb.slots) {
      const GlTexture& t = textures_[s.texture];
      // Requires the auto-mipmap flag, a texture and more than one level. It must follow the
      // resolve, which is what puts the new image into level 0.
      if ((s.resolve & BGFX_RESOLVE_AUTO_GEN_MIPS) && t.id != 0 && t.info.numMips > 1) {
        gl_.BindTexture(GL_TEXTURE_2D, t.id);
        gl_.GenerateMipmap(GL_TEXTURE_2D);
      }
    }
    current_fb_ = nullptr;
  }

  // Copies one whole mip level into the caller's memory and returns when the bytes are there. The
  // destination must hold the full level with tightly packed rows: 64 x 64 RGBA8 takes 16384
  // bytes. Write-only targets have no texture to read and leave the memory untouched.
  void read(const Read& r) override {
    if (!usable_ || r.texture >= textures_.size()) return;
    const GlTexture& t = textures_[r.texture];
    if (!t.alive || t.id == 0) return;
    gl_.BindTexture(GL_TEXTURE_2D, t.id);
    gl_.GetTexImage(GL_TEXTURE_2D, r.mip, t.format->layout, t.format->type, r.data);
  }

  // Releases the OpenGL object and puts the slot back to its default, so that later uses of the
  // index see alive as false. An index beyond its table is ignored.
  void destroy(const Destroy& d) override {
    if (!usable_) return;
    switch (d.kind) {
      case ResourceKind::Texture: destroy_texture(d.idx); break;
      case ResourceKind::FrameBuffer: destroy_frame_buffer(d.idx); break;
      case ResourceKind::Shader:
        if (d.idx < shaders_.size()) {
          // OpenGL keeps a deleted shader for as long as a program has it attached, so programs
          // already linked go on working.
          if (shaders_[d.idx].id) gl_.DeleteShader(shaders_[d.idx].id);
          shaders_[d.idx] = GlShader{};
        }
        break;
      case ResourceKind::Program:
        if (d.idx < programs_.size()) {
          if (programs_[d.idx].id) gl_.DeleteProgram(programs_[d.idx].id);
          programs_[d.idx] = GlProgram{};
        }
        break;
      case ResourceKind::Uniform:
        if (d.idx < uniforms_.size()) {
          // The name may already belong to a uniform made anew in this frame.
          auto it = uniform_by_name_.find(uniforms_[d.idx].name);
          if (it != uniform_by_name_.end() && it->second == d.idx) uniform_by_name_.erase(it);
          uniforms_[d.idx] = GlUniform{};
        }
        break;
      case ResourceKind::VertexBuffer: destroy_buffer(vertex_buffers_, d.idx); break;
      case ResourceKind::IndexBuffer: destroy_buffer(index_buffers_, d.idx); break;
      case ResourceKind::DynamicVertexBuffer: destroy_buffer(dynamic_vertex_buffers_, d.idx); break;
      case ResourceKind::DynamicIndexBuffer: destroy_buffer(dynamic_index_buffers_, d.idx); break;
    }
  }

  // There is no window surface to swap, so flushing is what sends the queued work to the driver.
  void end_frame(const Frame&) override {
    if (usable_) gl_.Flush();
  }

 private:
  // Failure before the context exists sets the display back to EGL_NO_DISPLAY, which turns a later
  // destroy_context() into a no-op. On success the new context is current on the calling thread.
  bool create_context() {
    // Asked without a display, EGL returns its client extensions, or null when it doesn't support
    // that query.
    const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (client == nullptr || std::strstr(client, "EGL_MESA_platform_surfaceless") == nullptr) {
      log_line("EGL has no surfaceless platform");
      return false;
    }
    // An extension function isn't exported by the library as a rule, so its address is looked up
    // at run time.
    auto get_display =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (get_display == nullptr) return false;
    display_ = get_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    EGLint major = 0, minor = 0;
    if (display_ == EGL_NO_DISPLAY || !eglInitialize(display_, &major, &minor)) {
      log_line("EGL display could not be initialised");
      display_ = EGL_NO_DISPLAY;
      return false;
    }
    if (!eglBindAPI(EGL_OPENGL_API)) {
      log_line("EGL cannot bind the OpenGL API");
      display_ = EGL_NO_DISPLAY;
      return false;
    }
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 3,
                                 EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    // No config is given, since rendering goes to frame buffer objects and not to an EGL surface
    // whose format would have to match.
    context_ = eglCreateContext(display_, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
    if (context_ == EGL_NO_CONTEXT) {
      log_line("EGL could not create an OpenGL 3.3 core context (error " + std::to_string(eglGetError()) + ")");
      display_ = EGL_NO_DISPLAY;
      return false;
    }
    // From here on a context exists, so the failure path has to destroy it instead of merely
    // forgetting the display.
    if (!make_current()) {
      destroy_context();
      return false;
    }
    return true;
  }

  // Skips the EGL call when this thread already holds the context. A context that is current on
  // another thread can't be taken, so this then returns false.
  bool make_current() {
    if (eglGetCurrentContext() == context_) return true;
    return eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_) == EGL_TRUE;
  }

  void destroy_context() {
    if (display_ == EGL_NO_DISPLAY) return;
    // Releasing comes first: EGL puts off destroying a context for as long as it is current
    // somewhere.
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (context_ != EGL_NO_CONTEXT) eglDestroyContext(display_, context_);
    // The display stays initialised: the surfaceless display is one per process
    // and a later init takes it again; terminating would unload the driver
    // while its allocations are still reachable only from the driver itself.
    context_ = EGL_NO_CONTEXT;
    display_ = EGL_NO_DISPLAY;
  }

  // Picks an id by searching for parts of the driver's strings, with upper and lower case told
  // apart. Software rasterisers are tested first, so that they are reported as such whatever
  // vendor string goes with them.
  static uint16_t vendor_id(const std::string& vendor, const std::string& renderer) {
    auto has = [](const std::string& s, const char* part) { return s.find(part) != std::string::npos; };
    if (has(renderer, "llvmpipe") || has(renderer, "softpipe") || has(renderer, "swrast")) {
      return BGFX_PCI_ID_SOFTWARE_RASTERIZER;
    }
    if (has(vendor, "NVIDIA")) return BGFX_PCI_ID_NVIDIA;
    if (has(vendor, "AMD") || has(vendor, "ATI") || has(renderer, "Radeon")) return BGFX_PCI_ID_AMD;
    if (has(vendor, "Intel") || has(renderer, "Intel")) return BGFX_PCI_ID_INTEL;
    return BGFX_PCI_ID_NONE;
  }

  // --- Resource commands ---

  void on(const CreateTexture& c) {
    // Fetches the slot before freeing its old contents, so a handle index that is used again
    // doesn't leak the previous texture.
    GlTexture& t = slot(textures_, c.idx);
    destroy_texture(c.idx);
    t = GlTexture{};
    t.alive = true;
    t.info = c.info;
    t.flags = c.flags;
    t.format = gl_format(c.info.format);
    if (t.format == nullptr) {
      log_line(std::string("texture format ") + format_name(c.info.format) + " has no OpenGL equivalent");
      t.alive = false;
      return;
    }
    const bool srgb = (c.flags & BGFX_TEXTURE_SRGB) != 0;
    const GLenum internal = srgb ? t.format->internal_srgb : t.format->internal;
    const bool render_target = (c.flags & BGFX_TEXTURE_RT_MASK) != 0;
    const bool write_only = (c.flags & BGFX_TEXTURE_RT_WRITE_ONLY) != 0;
    // A request beyond the limit is lowered rather than refused: flags asking for 16 samples on a
    // device with 8 give 8.
    if (render_target) t.samples = std::min(msaa_samples(c.flags), max_samples_);
    // Multisampled and write-only targets are drawn into a renderbuffer. Frame buffer creation
    // prefers it over the texture whenever it exists.
    if (render_target && (t.samples > 1 || write_only)) {
      gl_.GenRenderbuffers(1, &t.rbo);
      gl_.BindRenderbuffer(GL_RENDERBUFFER, t.rbo);
      // A sample count of 0 requests ordinary single-sample storage from the same call.
      gl_.RenderbufferStorageMultisample(GL_RENDERBUFFER, t.samples > 1 ? GLsizei(t.samples) : 0, internal,
                                         c.info.width, c.info.height);
      gl_.BindRenderbuffer(GL_RENDERBUFFER, 0);
    }
    // A write-only target ends here with id 0, which the other methods take as the sign that it
    // can't be sampled or copied.
    if (write_only) return;
    // The special texture format applies to linear data only, because the unsized GL_RGBA carries
    // no sRGB meaning.
    const GLenum texture_internal = srgb || t.format->texture == 0 ? internal : t.format->texture;
    gl_.GenTextures(1, &t.id);
    gl_.BindTexture(GL_TEXTURE_2D, t.id);
    gl_.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
    // By default OpenGL expects a full chain down to 1 x 1 and treats a shorter one as incomplete
    // when it samples with mipmaps. This names the last level that exists.
    gl_.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, c.info.numMips - 1);
    for (uint8_t lod = 0; lod < c.info.numMips; ++lod) {
      const GLsizei w = GLsizei(std::max(1u, uint32_t(c.info.width) >> lod));
      const GLsizei h = GLsizei(std::max(1u, uint32_t(c.info.height) >> lod));
      // Levels without initial data are still allocated, with undefined contents. The upload reads
      // the bytes during the call, so the source block may be released once the frame is done.
      const void* data = lod < c.mips.size() ? c.mips[lod].data : nullptr;
      gl_.TexImage2D(GL_TEXTURE_2D, lod, GLint(texture_internal), w, h, 0, t.format->layout, t.format->type, data);
    }
  }

  // Uploads a rectangle whose source rows lie c.pitch bytes apart. OpenGL counts that distance in
  // pixels, so a pitch that isn't a whole number of pixels takes the slower way through a packed
  // copy.
  void on(const UpdateTexture& c) {
    if (c.idx >= textures_.size() || !textures_[c.idx].alive || textures_[c.idx].id == 0) return;
    const GlTexture& t = textures_[c.idx];
    const uint32_t bytes_per_pixel = t.info.bitsPerPixel / 8;
    const uint32_t row = uint32_t(c.width) * bytes_per_pixel;
    gl_.BindTexture(GL_TEXTURE_2D, t.id);
    if (bytes_per_pixel != 0 && c.pitch % bytes_per_pixel == 0) {
      // A pitch of 1024 bytes at 4 bytes per pixel becomes a row length of 256. A pitch of 0
      // becomes 0, which OpenGL reads as tightly packed rows.
      gl_.PixelStorei(GL_UNPACK_ROW_LENGTH, GLint(c.pitch / bytes_per_pixel));
      gl_.TexSubImage2D(GL_TEXTURE_2D, c.mip, c.x, c.y, c.width, c.height, t.format->layout, t.format->type,
                        c.mem->data);
      // The row length is global state, and texture creation counts on it being 0.
      gl_.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    } else {
      // Example: with 4 bytes per pixel, width 3 and a pitch of 14, each row's 12 bytes are copied
      // and the 2 bytes of padding are left behind.
      std::vector<uint8_t> packed(size_t(row) * c.height);
      for (uint32_t y = 0; y < c.height; ++y) {
        std::memcpy(packed.data() + size_t(y) * row, c.mem->data + size_t(y) * c.pitch, row);
      }
      gl_.TexSubImage2D(GL_TEXTURE_2D, c.mip, c.x, c.y, c.width, c.height, t.format->layout, t.format->type,
                        packed.data());
    }
  }

  // Attaches the textures, notes their points for end_view() and, if one of them is multisampled,
  // builds the second frame buffer to resolve into. The textures must have been created earlier,
  // since dead ones are passed over.
  void on(const CreateFrameBuffer& c) {
    GlFrameBuffer& fb = slot(frame_buffers_, c.idx);
    destroy_frame_buffer(c.idx);
    fb = GlFrameBuffer{};
    fb.alive = true;
    gl_.GenFramebuffers(1, &fb.fbo);
    gl_.BindFramebuffer(GL_FRAMEBUFFER, fb.fbo);
    std::vector<GLenum> draw_buffers;
    for (const Attachment& a : c.attachments) {
      if (a.handle.idx >= textures_.size() || !textures_[a.handle.idx].alive) continue;
      const GlTexture& t = textures_[a.handle.idx];
      // colour_count is the next free colour index, so colour attachments are numbered among
      // themselves: colour, depth, colour gives points 0, depth and 1. A skipped texture moves the
      // later ones down by one.
      const GLenum point = attachment_point(t.info.format, fb.colour_count);
      if (point >= GL_COLOR_ATTACHMENT0 && point < GL_COLOR_ATTACHMENT0 + 16) {
        ++fb.colour_count;
        draw_buffers.push_back(point);
      }
      // The renderbuffer, when there is one, is what gets drawn to; the texture of a multisampled
      // target receives its image in end_view().
      if (t.rbo != 0) {
        gl_.FramebufferRenderbuffer(GL_FRAMEBUFFER, point, GL_RENDERBUFFER, t.rbo);
        if (t.samples > 1) fb.multisampled = true;
      } else {
        gl_.FramebufferTexture2D(GL_FRAMEBUFFER, point, GL_TEXTURE_2D, t.id, a.mip);
      }
      // No slot has been stored yet, so this is the first attachment accepted, and it sets the
      // size.
      if (fb.slots.empty()) {
        fb.width = std::max(1u, uint32_t(t.info.width) >> a.mip);
        fb.height = std::max(1u, uint32_t(t.info.height) >> a.mip);
      }
      fb.slots.push_back({a.handle.idx, point, a.mip, a.resolve});
    }
    if (draw_buffers.empty()) {
      // A depth-only target has no colour output, and naming none keeps the frame buffer valid
      // without one.
      gl_.DrawBuffer(GL_NONE);
    } else {
      gl_.DrawBuffers(GLsizei(draw_buffers.size()), draw_buffers.data());
    }
    const GLenum status = gl_.CheckFramebufferStatus(GL_FRAMEBUFFER);
    // An incomplete frame buffer is reported but stays alive, and views may still bind it.
    if (status != GL_FRAMEBUFFER_COMPLETE) {
      log_line("frame buffer " + std::to_string(c.idx) + " is incomplete (status " + std::to_string(status) + ")");
    }
    if (fb.multisampled) {
      // The textures go to the same points as in the multisampled buffer. Depth and write-only
      // attachments are left out, having no texture to receive a resolve.
      gl_.GenFramebuffers(1, &fb.resolve_fbo);
      gl_.BindFramebuffer(GL_FRAMEBUFFER, fb.resolve_fbo);
      for (const auto& s : fb.slots) {
        const GlTexture& t = textures_[s.texture];
        if (s.point >= GL_COLOR_ATTACHMENT0 && s.point < GL_COLOR_ATTACHMENT0 + 16 && t.id != 0) {
          gl_.FramebufferTexture2D(GL_FRAMEBUFFER, s.point, GL_TEXTURE_2D, t.id, s.mip);
        }
      }
    }
    gl_.BindFramebuffer(GL_FRAMEBUFFER, 0);
  }

  // Stores the prepared source without compiling it. Compile errors therefore appear when a
  // program first uses the shader, and not at this command.
  void on(const CreateShader& c) {
    GlShader& s = slot(shaders_, c.idx);
    if (s.id) gl_.DeleteShader(s.id);
    s = GlShader{};
    s.alive = true;
    s.stage = c.stage;
    s.source = prepare_source(c.stage, c.source);
    // A stand-by label for log messages until a name is set: index 7 is reported as "#7".
    s.name = "#" + std::to_string(c.idx);
  }

  void on(const SetShaderName& c) {
    if (c.idx < shaders_.size() && shaders_[c.idx].alive) shaders_[c.idx].name = c.name;
  }

  // Compiles on first use by a program, so that the shader's name is known
  // when a failure is reported.
  bool compile(GlShader& s) {
    // Later programs that share the shader get the stored result, and a failure is logged just
    // once.
    if (s.compiled) return true;
    if (s.failed) return false;
    s.id = gl_.CreateShader(s.stage == ShaderStage::Vertex ? GL_VERTEX_SHADER : GL_FRAGMENT_SHADER);
    const char* text = s.source.c_str();
    gl_.ShaderSource(s.id, 1, &text, nullptr);
    gl_.CompileShader(s.id);
    GLint ok = GL_FALSE;
    gl_.GetShaderiv(s.id, GL_COMPILE_STATUS, &ok);
    if (ok != GL_TRUE) {
      GLint length = 0;
      gl_.GetShaderiv(s.id, GL_INFO_LOG_LENGTH, &length);
      // At least one character is allocated, even if the driver reports a log length of 0.
      std::string info(size_t(std::max(length, 1)), '\0');
      gl_.GetShaderInfoLog(s.id, GLsizei(info.size()), nullptr, info.data());
      // The reported length includes the terminating zero, which would otherwise end up inside the
      // log line.
      info.resize(std::strlen(info.c_str()));
      log_line("shader \"" + s.name + "\" (" + (s.stage == ShaderStage::Vertex ? "vertex" : "fragment") +
               ") failed to compile: " + info);
      gl_.DeleteShader(s.id);
      s.id = 0;
      s.failed = true;
      return false;
    }
    s.compiled = true;
    return true;
  }

  // Compiles the shaders if needed, links them and records the active uniforms. Each failure
  // leaves the program alive with ok still false, so its draws are skipped without further
  // messages.
  void on(const CreateProgram& c) {
    GlProgram& p = slot(programs_, c.idx);
    if (p.id) gl_.DeleteProgram(p.id);
    p = GlProgram{};
    p.alive = true;
    GlShader* vs = c.vsh < shaders_.size() && shaders_[c.vsh].alive ? &shaders_[c.vsh] : nullptr;
    GlShader* fs = c.fsh < shaders_.size() && shaders_[c.fsh].alive ? &shaders_[c.fsh] : nullptr;
    const bool vs_ok = vs != nullptr && compile(*vs);
    // Both shaders are compiled before either result is tested, so errors in both appear in one
    // run. An invalid fragment handle is allowed and means that there is no fragment stage.
    const bool fs_ok = c.fsh == kInvalidHandle || (fs != nullptr && compile(*fs));
    if (!vs_ok || !fs_ok) {
      log_line("program " + std::to_string(c.idx) + " not linked: a shader failed to compile");
      return;
    }
    p.id = gl_.CreateProgram();
    gl_.AttachShader(p.id, vs->id);
    if (fs != nullptr) gl_.AttachShader(p.id, fs->id);
    // Locations take effect at link time, so they must be set before it. Names the shader doesn't
    // use are ignored by OpenGL.
    for (int a = 0; a < Attrib::Count; ++a) gl_.BindAttribLocation(p.id, GLuint(a), kAttribNames[a]);
    gl_.LinkProgram(p.id);
    GLint ok = GL_FALSE;
    gl_.GetProgramiv(p.id, GL_LINK_STATUS, &ok);
    if (ok != GL_TRUE) {
      GLint length = 0;
      gl_.GetProgramiv(p.id, GL_INFO_LOG_LENGTH, &length);
      std::string info(size_t(std::max(length, 1)), '\0');
      gl_.GetProgramInfoLog(p.id, GLsizei(info.size()), nullptr, info.data());
      info.resize(std::strlen(info.c_str()));
      log_line("program " + std::to_string(c.idx) + " (\"" + vs->name + "\", \"" + (fs ? fs->name : "") +
               "\") failed to link: " + info);
      gl_.DeleteProgram(p.id);
      p.id = 0;
      return;
    }
    GLint count = 0;
    // Counts only uniforms that the linker kept; one that doesn't affect the output is missing
    // here and isn't uploaded.
    gl_.GetProgramiv(p.id, GL_ACTIVE_UNIFORMS, &count);
    for (GLint i = 0; i < count; ++i) {
      char name[256];
      GLsizei length = 0;
      GLint size = 0;
      GLenum type = 0;
      gl_.GetActiveUniform(p.id, GLuint(i), sizeof(name), &length, &size, &type, name);
      std::string text(name, size_t(length));
      // Arrays are reported as "u_model[0]". Cutting the suffix lets "u_model" match the built-in
      // and user names.
      if (text.size() > 3 && text.compare(text.size() - 3, 3, "[0]") == 0) text.resize(text.size() - 3);
      const GLint location = gl_.GetUniformLocation(p.id, name);
      // Members of uniform blocks have no location and can't be set by the glUniform calls.
      if (location < 0) continue;
      p.uniforms.push_back({location, type, size, text, builtin_of(text)});
    }
    p.ok = true;
  }

  // Makes no OpenGL object: a uniform here is a name that links the values of a draw to the
  // programs that use it.
  void on(const CreateUniform& c) {
    GlUniform& u = slot(uniforms_, c.idx);
    u.alive = true;
    u.name = c.name;
    u.type = c.type;
    u.num = c.num;
    // A name made again points to the newest index. destroy() compares the index before it erases
    // the entry, for the same reason.
    uniform_by_name_[c.name] = c.idx;
  }

  // Static and dynamic buffers live in separate tables, so the same index can occur in both. The
  // size comes from the command, and the old buffer in the slot is deleted first.
  void on(const CreateVertexBuffer& c) {
    auto& list = c.dynamic ? dynamic_vertex_buffers_ : vertex_buffers_;
    GlBuffer& b = slot(list, c.idx);
    destroy_buffer(list, c.idx);
    b.alive = true;
    b.size = c.size;
    b.flags = c.flags;
    b.layout = c.layout;
    create_buffer(b, GL_ARRAY_BUFFER, c.dynamic, c.mem);
  }

  // Works like the vertex version but has no layout. The flags matter later, as draw() reads the
  // index width from them.
  void on(const CreateIndexBuffer& c) {
    auto& list = c.dynamic ? dynamic_index_buffers_ : index_buffers_;
    GlBuffer& b = slot(list, c.idx);
    destroy_buffer(list, c.idx);
    b.alive = true;
    b.size = c.size;
    b.flags = c.flags;
    create_buffer(b, GL_ELEMENT_ARRAY_BUFFER, c.dynamic, c.mem);
  }

  // Writes into a dynamic buffer; static ones can't be reached from here. Data beyond the end
  // either enlarges the buffer or is cut off, depending on the resize flag.
  void on(const UpdateBuffer& c) {
    auto& list = c.vertex ? dynamic_vertex_buffers_ : dynamic_index_buffers_;
    if (c.idx >= list.size() || !list[c.idx].alive || c.mem == nullptr) return;
    GlBuffer& b = list[c.idx];
    const GLenum target = c.vertex ? GL_ARRAY_BUFFER : GL_ELEMENT_ARRAY_BUFFER;
    // Added in 64 bits, so a large offset can't wrap round and look as if it were in range.
    uint64_t end = uint64_t(c.offset) + c.mem->size;
    // Example: 40 bytes at offset 80 in a buffer of 100 end at 120. With the flag, a new buffer of
    // 120 bytes is made and the first 100 are copied over; without it, 20 bytes are written.
    if (end > b.size && (b.flags & BGFX_BUFFER_ALLOW_RESIZE)) {
      GLuint bigger = 0;
      gl_.GenBuffers(1, &bigger);
      // The copy targets leave the vertex and index bindings alone while two buffers are handled
      // at once.
      gl_.BindBuffer(GL_COPY_WRITE_BUFFER, bigger);
      gl_.BufferData(GL_COPY_WRITE_BUFFER, GLsizeiptr(end), nullptr, GL_DYNAMIC_DRAW);
      gl_.BindBuffer(GL_COPY_READ_BUFFER, b.id);
      gl_.CopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, 0, 0, GLsizeiptr(b.size));
      // The old buffer may go only after its contents were copied. Nothing else needs updating,
      // because draw() takes the id from the table anew.
      gl_.DeleteBuffers(1, &b.id);
      b.id = bigger;
      b.size = uint32_t(end);
    }
    // Reached with such an offset when the buffer may not grow, or when an empty update lies at
    // its end; it also keeps the length below from wrapping.
    if (c.offset >= b.size) return;
    end = std::min<uint64_t>(end, b.size);
    gl_.BindBuffer(target, b.id);
    gl_.BufferSubData(target, GLintptr(c.offset), GLsizeiptr(end - c.offset), c.mem->data);
  }

  // Expects size to be set already. A dynamic buffer is allocated first and then filled with as
  // much data as there is, cut to its size.
  void create_buffer(GlBuffer& b, GLenum target, bool dynamic, const Memory* mem) {
    gl_.GenBuffers(1, &b.id);
    gl_.BindBuffer(target, b.id);
    if (dynamic) {
      gl_.BufferData(target, GLsizeiptr(b.size), nullptr, GL_DYNAMIC_DRAW);
      if (mem != nullptr) gl_.BufferSubData(target, 0, GLsizeiptr(std::min(mem->size, b.size)), mem->data);
    } else {
      // Reads b.size bytes from the block, so initial data for a static buffer must be at least
      // that long.
      gl_.BufferData(target, GLsizeiptr(b.size), mem != nullptr ? mem->data : nullptr, GL_STATIC_DRAW);
    }
  }

  // The slot is reset as well as the object deleted, so a second call for the same index finds id
  // 0 and does nothing more.
  void destroy_buffer(std::vector<GlBuffer>& list, uint16_t idx) {
    if (idx >= list.size()) return;
    if (list[idx].id) gl_.DeleteBuffers(1, &list[idx].id);
    list[idx] = GlBuffer{};
  }

  // Frees both kinds of storage a texture may own; which of the two exists depends on how it was
  // created.
  void destroy_texture(uint16_t idx) {
    if (idx >= textures_.size()) return;
    GlTexture& t = textures_[idx];
    if (t.id) gl_.DeleteTextures(1, &t.id);
    if (t.rbo) gl_.DeleteRenderbuffers(1, &t.rbo);
    t = GlTexture{};
  }

  // Deletes the frame buffer and its resolve partner but not the attached textures, which have
  // handles and lifetimes of their own.
  void destroy_frame_buffer(uint16_t idx) {
    if (idx >= frame_buffers_.size()) return;
    GlFrameBuffer& fb = frame_buffers_[idx];
    if (fb.fbo) gl_.DeleteFramebuffers(1, &fb.fbo);
    if (fb.resolve_fbo) gl_.DeleteFramebuffers(1, &fb.resolve_fbo);
    fb = GlFrameBuffer{};
  }

  // --- Draw helpers ---

  void apply_state(uint64_t state, uint32_t rgba) {
    // Draws of one view mostly share their state; the clear invalidates it.
    if (state_valid_ && state == last_state_ && rgba == last_rgba_) return;
    // The cache is updated before the calls below, which set everything these two values control,
    // so the next draw may rely on it.
    state_valid_ = true;
    last_state_ = state;
    last_rgba_ = rgba;
    gl_.ColorMask((state & BGFX_STATE_WRITE_R) ? GL_TRUE : GL_FALSE, (state & BGFX_STATE_WRITE_G) ? GL_TRUE : GL_FALSE,
                  (state & BGFX_STATE_WRITE_B) ? GL_TRUE : GL_FALSE, (state & BGFX_STATE_WRITE_A) ? GL_TRUE : GL_FALSE);
    const bool write_z = (state & BGFX_STATE_WRITE_Z) != 0;
    gl_.DepthMask(write_z ? GL_TRUE : GL_FALSE);
    // The number indexes the table below. Its first entry is used when depth is written without a
    // test, and entries 1 to 8 are the comparisons.
    const uint32_t test = uint32_t((state & BGFX_STATE_DEPTH_TEST_MASK) >> BGFX_STATE_DEPTH_TEST_SHIFT);
    static constexpr GLenum kDepthFunc[] = {GL_ALWAYS, GL_LESS,     GL_LEQUAL, GL_EQUAL, GL_GEQUAL,
                                            GL_GREATER, GL_NOTEQUAL, GL_NEVER,  GL_ALWAYS};
    // OpenGL writes no depth while the depth test is off. A draw that writes depth without
    // comparing therefore enables the test with GL_ALWAYS.
    if (test != 0 || write_z) {
      gl_.Enable(GL_DEPTH_TEST);
      gl_.DepthFunc(test < 9 ? kDepthFunc[test] : GL_ALWAYS);
    } else {
      gl_.Disable(GL_DEPTH_TEST);
    }

    if (state & BGFX_STATE_BLEND_MASK) {
      // Has 16 entries because the index is masked to 4 bits; the values without a factor of their
      // own fall on GL_ZERO, which keeps the lookup in range.
      static constexpr GLenum kFactor[] = {GL_ZERO,
                                           GL_ZERO,
                                           GL_ONE,
                                           GL_SRC_COLOR,
                                           GL_ONE_MINUS_SRC_COLOR,
                                           GL_SRC_ALPHA,
                                           GL_ONE_MINUS_SRC_ALPHA,
                                           GL_DST_ALPHA,
                                           GL_ONE_MINUS_DST_ALPHA,
                                           GL_DST_COLOR,
                                           GL_ONE_MINUS_DST_COLOR,
                                           GL_SRC_ALPHA_SATURATE,
                                           GL_CONSTANT_COLOR,
                                           GL_ONE_MINUS_CONSTANT_COLOR,
                                           GL_ZERO,
                                           GL_ZERO};
      // Eight entries for a 3-bit index, with the spare values falling back to plain addition.
      static constexpr GLenum kEquation[] = {GL_FUNC_ADD, GL_FUNC_SUBTRACT, GL_FUNC_REVERSE_SUBTRACT, GL_MIN, GL_MAX,
                                             GL_FUNC_ADD, GL_FUNC_ADD,      GL_FUNC_ADD};
      const uint32_t blend = uint32_t((state & BGFX_STATE_BLEND_MASK) >> BGFX_STATE_BLEND_SHIFT);
      const uint32_t equation = uint32_t((state & BGFX_STATE_BLEND_EQUATION_MASK) >> BGFX_STATE_BLEND_EQUATION_SHIFT);
      gl_.Enable(GL_BLEND);
      // Four factors of 4 bits each: source and destination colour, then source and destination
      // alpha. A value of 0x6565 gives GL_SRC_ALPHA and GL_ONE_MINUS_SRC_ALPHA for both pairs,
      // which is ordinary transparency.
      gl_.BlendFuncSeparate(kFactor[blend & 0xf], kFactor[(blend >> 4) & 0xf], kFactor[(blend >> 8) & 0xf],
                            kFactor[(blend >> 12) & 0xf]);
      // The low three bits hold the equation for colour, the next three the one for alpha.
      gl_.BlendEquationSeparate(kEquation[equation & 7], kEquation[(equation >> 3) & 7]);
      // The constant is unpacked like the clear colour, with red in the top byte. It has an effect
      // only when a factor refers to GL_CONSTANT_COLOR or its complement.
      gl_.BlendColor(float((rgba >> 24) & 0xff) / 255.0f, float((rgba >> 16) & 0xff) / 255.0f,
                     float((rgba >> 8) & 0xff) / 255.0f, float(rgba & 0xff) / 255.0f);
    } else {
      gl_.Disable(GL_BLEND);
    }

    // Clip-space y is mirrored (see the top of this file), so screen-clockwise
    // triangles reach OpenGL counter-clockwise: they are its front faces.
    const uint64_t cull = state & BGFX_STATE_CULL_MASK;
    if (cull == BGFX_STATE_CULL_CW) {
      gl_.Enable(GL_CULL_FACE);
      gl_.CullFace(GL_FRONT);
    } else if (cull == BGFX_STATE_CULL_CCW) {
      gl_.Enable(GL_CULL_FACE);
      gl_.CullFace(GL_BACK);
    } else {
      gl_.Disable(GL_CULL_FACE);
    }
    // Lets a draw go without multisample coverage even on a multisampled target.
    if (state & BGFX_STATE_MSAA) {
      gl_.Enable(GL_MULTISAMPLE);
    } else {
      gl_.Disable(GL_MULTISAMPLE);
    }
  }

  // Returns a sampler object for the given flags, making it on first use. Samplers are shared by
  // the textures that use the same settings and stay in the cache until shutdown().
  GLuint sampler_for(uint32_t flags, bool has_mips) {
    // Bits that don't concern sampling are masked off, so they don't create duplicates. The top
    // bit separates textures with mipmaps from those without, since the two need different
    // filters.
    const uint32_t key = (flags & BGFX_SAMPLER_BITS_MASK) | (has_mips ? 0x80000000u : 0);
    auto it = samplers_.find(key);
    if (it != samplers_.end()) return it->second;
    GLuint s = 0;
    gl_.GenSamplers(1, &s);
    auto wrap = [](uint32_t mode) -> GLint {
      switch (mode) {
        case 1: return GL_MIRRORED_REPEAT;
        case 2: return GL_CLAMP_TO_EDGE;
        case 3: return GL_CLAMP_TO_BORDER;
        // Mode 0 and unknown values repeat the texture.
        default: return GL_REPEAT;
      }
    };
    gl_.SamplerParameteri(s, GL_TEXTURE_WRAP_S, wrap((flags & BGFX_SAMPLER_U_MASK) >> BGFX_SAMPLER_U_SHIFT));
    gl_.SamplerParameteri(s, GL_TEXTURE_WRAP_T, wrap((flags & BGFX_SAMPLER_V_MASK) >> BGFX_SAMPLER_V_SHIFT));
    gl_.SamplerParameteri(s, GL_TEXTURE_WRAP_R, wrap((flags & BGFX_SAMPLER_W_MASK) >> BGFX_SAMPLER_W_SHIFT));
    const bool min_point = (flags & BGFX_SAMPLER_MIN_MASK) == BGFX_SAMPLER_MIN_POINT;
    const bool mag_point = (flags & BGFX_SAMPLER_MAG_MASK) == BGFX_SAMPLER_MAG_POINT;
    const bool mip_point = (flags & BGFX_SAMPLER_MIP_MASK) == BGFX_SAMPLER_MIP_POINT;
    // Linear filtering is the default, and the point bits switch it off separately for minifying,
    // magnifying and the choice between levels. Without mipmaps the level choice plays no part.
    GLint min_filter = min_point ? GL_NEAREST : GL_LINEAR;
    if (has_mips) {
      min_filter = min_point ? (mip_point ? GL_NEAREST_MIPMAP_NEAREST : GL_NEAREST_MIPMAP_LINEAR)
                             : (mip_point ? GL_LINEAR_MIPMAP_NEAREST : GL_LINEAR_MIPMAP_LINEAR);
    }
    gl_.SamplerParameteri(s, GL_TEXTURE_MIN_FILTER, min_filter);
    gl_.SamplerParameteri(s, GL_TEXTURE_MAG_FILTER, mag_point ? GL_NEAREST : GL_LINEAR);
    const uint32_t compare = (flags & BGFX_SAMPLER_COMPARE_MASK) >> BGFX_SAMPLER_COMPARE_SHIFT;
    // With a comparison set, a lookup returns the result of testing the reference against the
    // stored depth, as shadow samplers expect. Zero leaves the sampler returning plain values.
    if (compare != 0) {
      static constexpr GLint kCompare[] = {GL_ALWAYS, GL_LESS,     GL_LEQUAL, GL_EQUAL, GL_GEQUAL,
                                           GL_GREATER, GL_NOTEQUAL, GL_NEVER,  GL_ALWAYS};
      gl_.SamplerParameteri(s, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
      // Values beyond the table are held at its last entry, GL_ALWAYS.
      gl_.SamplerParameteri(s, GL_TEXTURE_COMPARE_FUNC, kCompare[std::min<uint32_t>(compare, 8)]);
    }
    samplers_[key] = s;
    return s;
  }

  // Binds the draw's textures; returns the mask of stages bound.
  uint32_t bind_textures(const Draw& d) {
    uint32_t bound = 0;
    for (uint32_t stage = 0; stage < d.textures.size(); ++stage) {
      const TextureBinding& b = d.textures[stage];
      // An index beyond the table yields null and is treated like an unused stage, as are dead and
      // write-only textures.
      const GlTexture* t = b.texture < textures_.size() ? &textures_[b.texture] : nullptr;
      if (t != nullptr && t->alive && t->id != 0) {
        gl_.ActiveTexture(GL_TEXTURE0 + stage);
        gl_.BindTexture(GL_TEXTURE_2D, t->id);
        // UINT32_MAX stands for "no flags given", in which case the texture's own creation flags
        // decide.
        const uint32_t flags = b.flags == UINT32_MAX ? uint32_t(t->flags) : b.flags;
        gl_.BindSampler(stage, sampler_for(flags, t->info.numMips > 1));
        bound |= 1u << stage;
      } else if (bound_stages_ & (1u << stage)) {
        // Only stages that the previous draw filled need emptying. Otherwise an old texture would
        // stay bound, possibly one that is now being rendered to.
        gl_.ActiveTexture(GL_TEXTURE0 + stage);
        gl_.BindTexture(GL_TEXTURE_2D, 0);
      }
    }
    bound_stages_ = bound;
    // Uploads, read-backs and mipmap generation bind their texture without choosing a unit, so
    // unit 0 is made active again for them.
    gl_.ActiveTexture(GL_TEXTURE0);
    return bound;
  }

  // Walks the uniforms the program really has and finds a value for each: built-ins from the view
  // and the draw, samplers from the bound stages, the rest from the draw's uniform values. A
  // uniform without a value keeps what the program last held.
  void upload_uniforms(const Frame& f, const Draw& d, const ViewState& v, const GlProgram& program,
                       uint32_t bound_stages) {
    Mat4 view, proj, model = kIdentity;
    std::copy(std::begin(v.view), std::end(v.view), view.begin());
    std::copy(std::begin(v.proj), std::end(v.proj), proj.begin());
    const float* models = nullptr;
    // A range that runs past the frame's matrices is ignored as a whole, and the model matrix
    // stays the identity. The offset counts floats, so the third matrix of a frame starts at 32.
    if (d.num_matrices > 0 && d.matrix_offset + 16 * size_t(d.num_matrices) <= f.matrices.size()) {
      models = f.matrices.data() + d.matrix_offset;
      std::copy(models, models + 16, model.begin());
    }
    // In the switch below, continue goes on to the next uniform, while break on Builtin::None
    // drops through to the sampler and user-value code.
    for (const auto& u : program.uniforms) {
      switch (u.builtin) {
        case Builtin::ViewRect: {
          const float r[4] = {float(rect_[0]), float(rect_[1]), float(rect_[2]), float(rect_[3])};
          gl_.Uniform4fv(u.location, 1, r);
          continue;
        }
        case Builtin::ViewTexel: {
          // Size of one pixel relative to the view: 1280 x 720 gives 1/1280 and 1/720. The lower
          // bound of 1 rules out a division by zero.
          const float t[4] = {1.0f / float(std::max(1u, rect_[2])), 1.0f / float(std::max(1u, rect_[3])), 0, 0};
          gl_.Uniform4fv(u.location, 1, t);
          continue;
        }
        case Builtin::View: upload_matrix(u, view); continue;
        // Inverses and products are worked out on the spot, so a program pays only for the
        // built-ins that it uses.
        case Builtin::InvView: upload_matrix(u, inverse(view)); continue;
        case Builtin::Proj: upload_matrix(u, proj); continue;
        case Builtin::InvProj: upload_matrix(u, inverse(proj)); continue;
        // View is applied first and projection second, matching the order of arguments that mul()
        // expects.
        case Builtin::ViewProj: upload_matrix(u, mul(proj, view)); continue;
        case Builtin::InvViewProj: upload_matrix(u, inverse(mul(proj, view))); continue;
        case Builtin::Model:
          if (models != nullptr) {
            // The model uniform may be an array. A shader with u_model[4] and a draw with 2
            // matrices gets 2 uploaded, and elements 2 and 3 keep their old contents.
            gl_.UniformMatrix4fv(u.location, std::min<GLint>(u.size, d.num_matrices), GL_FALSE, models);
          } else {
            upload_matrix(u, kIdentity);
          }
          continue;
        case Builtin::ModelView: upload_matrix(u, mul(view, model)); continue;
        // This and ModelView use the draw's first matrix only; shaders that work with several take
        // them from u_model.
        case Builtin::ModelViewProj: upload_matrix(u, mul(proj, mul(view, model))); continue;
        case Builtin::None: break;
      }
      if (u.type == GL_SAMPLER_2D || u.type == GL_SAMPLER_2D_SHADOW || u.type == GL_INT_SAMPLER_2D ||
          u.type == GL_UNSIGNED_INT_SAMPLER_2D) {
        // A sampler uniform holds a texture unit. The stage is found by name, by looking for a
        // bound texture whose sampler handle belongs to a uniform called the same as the one in
        // the shader.
        for (uint32_t stage = 0; stage < d.textures.size(); ++stage) {
          const uint16_t sampler = d.textures[stage].sampler;
          if ((bound_stages & (1u << stage)) && sampler < uniforms_.size() && uniforms_[sampler].alive &&
              uniforms_[sampler].name == u.name) {
            gl_.Uniform1i(u.location, GLint(stage));
            break;
          }
        }
        continue;
      }
      // Two steps lead to the value: the name gives the handle index, and the index gives the
      // bytes in force for this draw.
      auto by_name = uniform_by_name_.find(u.name);
      if (by_name == uniform_by_name_.end() || !d.uniforms) continue;
      auto value = d.uniforms->find(by_name->second);
      if (value == d.uniforms->end() || value->second.empty()) continue;
      const auto* data = reinterpret_cast<const float*>(value->second.data());
      // Counts whole floats. For example, 64 bytes are 16 floats, enough for 4 vec4 elements or
      // one mat4.
      const size_t floats = value->second.size() / 4;
      switch (u.type) {
        case GL_FLOAT_VEC4:
          // Uploads no more elements than both the shader's array and the stored value have, so a
          // short value is not read past its end.
          gl_.Uniform4fv(u.location, GLsizei(std::min<size_t>(size_t(u.size), floats / 4)), data);
          break;
        case GL_FLOAT_MAT4:
          gl_.UniformMatrix4fv(u.location, GLsizei(std::min<size_t>(size_t(u.size), floats / 16)), GL_FALSE, data);
          break;
        case GL_FLOAT_MAT3:
          gl_.UniformMatrix3fv(u.location, GLsizei(std::min<size_t>(size_t(u.size), floats / 9)), GL_FALSE, data);
          break;
        case GL_FLOAT:
          // Scalars and the two smaller vectors get their first element alone, and only if the
          // stored value is long enough.
          if (floats >= 1) gl_.Uniform1fv(u.location, 1, data);
          break;
        case GL_FLOAT_VEC2:
          if (floats >= 2) gl_.Uniform2fv(u.location, 1, data);
          break;
        case GL_FLOAT_VEC3:
          if (floats >= 3) gl_.Uniform3fv(u.location, 1, data);
          break;
        default:
          break;
      }
    }
  }

  // A built-in is recognised by name, so the shader may have declared it with another type. OpenGL
  // rejects a mismatched call, hence the check. The matrices are column-major already and need no
  // transposing.
  void upload_matrix(const GlProgram::Uniform& u, const Mat4& m) {
    if (u.type == GL_FLOAT_MAT4) gl_.UniformMatrix4fv(u.location, 1, GL_FALSE, m.data());
  }

  // With no window there is no default frame buffer to draw to, so a colour and a depth-stencil
  // renderbuffer take its place. They are made when a view first needs them and again after a
  // reset.
  void ensure_backbuffer() {
    if (backbuffer_fbo_ != 0) return;
    const uint32_t level = (resolution_.reset & BGFX_RESET_MSAA_MASK) >> BGFX_RESET_MSAA_SHIFT;
    // The level is a power of two here: level 2 asks for 4 samples. This differs from
    // msaa_samples(), where level 2 means 2.
    const uint32_t samples = std::min(level == 0 ? 1u : 1u << level, max_samples_);
    gl_.GenRenderbuffers(2, backbuffer_rbo_);
    gl_.BindRenderbuffer(GL_RENDERBUFFER, backbuffer_rbo_[0]);
    // A width or height of 0 becomes 1, so that the storage is still valid. The depth buffer below
    // uses the same size and sample count, which a complete frame buffer needs.
    gl_.RenderbufferStorageMultisample(GL_RENDERBUFFER, samples > 1 ? GLsizei(samples) : 0, GL_RGBA8,
                                       GLsizei(std::max(1u, resolution_.width)),
                                       GLsizei(std::max(1u, resolution_.height)));
    gl_.BindRenderbuffer(GL_RENDERBUFFER, backbuffer_rbo_[1]);
    gl_.RenderbufferStorageMultisample(GL_RENDERBUFFER, samples > 1 ? GLsizei(samples) : 0, GL_DEPTH24_STENCIL8,
                                       GLsizei(std::max(1u, resolution_.width)),
                                       GLsizei(std::max(1u, resolution_.height)));
    gl_.BindRenderbuffer(GL_RENDERBUFFER, 0);
    gl_.GenFramebuffers(1, &backbuffer_fbo_);
    gl_.BindFramebuffer(GL_FRAMEBUFFER, backbuffer_fbo_);
    gl_.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, backbuffer_rbo_[0]);
    gl_.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, backbuffer_rbo_[1]);
  }

  // The frame buffer id doubles as the sign that the back buffer exists. Setting it to 0 is what
  // makes ensure_backbuffer() build a new one.
  void drop_backbuffer() {
    if (backbuffer_fbo_ == 0) return;
    gl_.DeleteFramebuffers(1, &backbuffer_fbo_);
    gl_.DeleteRenderbuffers(2, backbuffer_rbo_);
    backbuffer_fbo_ = 0;
    backbuffer_rbo_[0] = backbuffer_rbo_[1] = 0;
  }

  Gl gl_;
  EGLDisplay display_ = EGL_NO_DISPLAY;
  EGLContext context_ = EGL_NO_CONTEXT;
  // Result of begin_frame() for the frame in progress; the steps that call OpenGL test it first.
  bool usable_ = false;
  uint32_t max_samples_ = 1;
  // Settings for the back buffer, taken from init() and replaced by reset().
  Resolution resolution_;
  GLuint vao_ = 0;
  // Scratch frame buffers for blit(), which attaches its textures for the length of one copy.
  GLuint blit_read_fbo_ = 0;
  GLuint blit_draw_fbo_ = 0;
  GLuint backbuffer_fbo_ = 0;
  GLuint backbuffer_rbo_[2] = {0, 0};
  // Points into frame_buffers_ and is set from begin_view() to end_view(). That table must not
  // grow in between, or the pointer would dangle.
  GlFrameBuffer* current_fb_ = nullptr;
  // The current view's rectangle after a zero size was replaced by the target's; also the source
  // of the view rectangle and texel uniforms.
  uint32_t rect_[4] = {0, 0, 0, 0};
  // Bit a is set while attribute array a is enabled in the shared vertex array object.
  uint32_t enabled_attribs_ = 0;
  // Guards the two remembered values below, which count only while this is true.
  bool state_valid_ = false;
  uint64_t last_state_ = 0;
  uint32_t last_rgba_ = 0;
  // Stages that the last draw filled, needed to empty those that the next one leaves unused.
  uint32_t bound_stages_ = 0;

  std::vector<GlTexture> textures_;
  std::vector<GlFrameBuffer> frame_buffers_;
  std::vector<GlShader> shaders_;
  std::vector<GlProgram> programs_;
  std::vector<GlUniform> uniforms_;
  // Leads from the name in a shader to the index of the newest uniform with that name.
  std::unordered_map<std::string, uint16_t> uniform_by_name_;
  std::vector<GlBuffer> vertex_buffers_;
  std::vector<GlBuffer> index_buffers_;
  std::vector<GlBuffer> dynamic_vertex_buffers_;
  std::vector<GlBuffer> dynamic_index_buffers_;
  // Keyed by the sampling flags plus the mipmap bit, as put together in sampler_for().
  std::unordered_map<uint32_t, GLuint> samplers_;
};

}  // namespace

// Building the object touches neither EGL nor OpenGL; that begins with init(), which may still
// fail.
std::unique_ptr<Backend> make_gl_backend() { return std::make_unique<GlBackend>(); }

}  // namespace bgfx::detail

#if defined(PARLUNE_SANITIZER_TSAN)
// Mesa's rasteriser threads are not instrumented; the thread sanitizer sees
// only their mutex calls and reports races inside the driver. Programs that
// link this backend get these suppressions (a program that defines its own
// must add them).
extern "C" const char* __tsan_default_suppressions() {
  // One suppression per line, as a kind and a pattern. The sanitizer's runtime finds this function
  // by its name, so the name and the C linkage must stay as they are.
  return "race:swrast_dri.so\n"
         "race:libgallium\n"
         "race:libLLVM\n"
         "mutex:swrast_dri.so\n"
         "deadlock:swrast_dri.so\n"
         "thread:swrast_dri.so\n";
}
#endif
