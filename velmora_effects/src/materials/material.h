// Material: a bgfx program of one vertex and one fragment shader, an ordered
// list of texture inputs (input i is bound to stage i) and whatever uniform
// values a concrete material adds. Primitives call prepare, set their own
// draw state, then submit; materials never set render state.
//
// Ownership: a material destroys its program, the samplers of inputs with
// owns_sampler and the raw-handle textures of inputs with owns_texture, unless
// borrowed_inputs is set (then only its program). Shared Texture and View
// sources are only released. Uniforms are shared by name in bgfx with
// reference counts; each material releases exactly the references it made.
//
// Thread rules: construct and destroy on the thread that builds the chain;
// prepare, submit and bind_inputs run on the compositor's worker.
#ifndef VELMORA_EFFECTS_SRC_MATERIALS_MATERIAL_H_
#define VELMORA_EFFECTS_SRC_MATERIALS_MATERIAL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "deps/bgfx/bgfx.h"

namespace velmora::effects {

class Texture;
class View;

// Where an input's texture comes from: a raw handle, a Texture ring (its
// render slot, read at each bind) or a View (its get_texture(), read at each
// bind).
using TextureSource = std::variant<bgfx::TextureHandle, std::shared_ptr<Texture>, std::shared_ptr<View>>;

struct MaterialInput {
  TextureSource source;
  bgfx::UniformHandle sampler = BGFX_INVALID_HANDLE;
  bool owns_texture = false;
  bool owns_sampler = false;
  // BGFX_SAMPLER_* flags the input is read with; UINT32_MAX: the texture's
  // own.
  uint32_t sampler_flags = UINT32_MAX;
};

// The sampler uniform `name` (type Sampler, count 1) for `source`, owned by
// the material.
MaterialInput make_input(TextureSource source, const char* sampler_name, bool owns_texture = false);

class Material {
 public:
  Material(const std::string& vertex_shader, const std::string& fragment_shader, std::vector<MaterialInput> inputs,
           const std::string& name, bool borrowed_inputs = false);
  virtual ~Material();
  Material(const Material&) = delete;
  Material& operator=(const Material&) = delete;

  // Per-draw hook before the primitive sets its state; empty here.
  virtual void prepare(bgfx::ViewId view, const float* transform);
  // Binds the inputs and submits the program.
  virtual void submit(bgfx::ViewId view, uint32_t depth, uint8_t flags);
  // Input i to stage i; an invalid raw handle leaves its stage unbound.
  void bind_inputs();

  bgfx::ProgramHandle program = BGFX_INVALID_HANDLE;
  std::vector<MaterialInput> inputs;
  bool borrowed_inputs;
  std::string name;
};

}  // namespace velmora::effects

#endif  // VELMORA_EFFECTS_SRC_MATERIALS_MATERIAL_H_
