/*
 * Holds a program and its list of inputs, resolves each input to a bgfx texture at draw time, and
 * releases what it owns at the end. Derived classes set their own uniforms and then call
 * Material::submit, since bgfx applies uniforms and textures to the submit that follows them.
 */
#include "velmora_effects/src/materials/material.h"

#include <utility>

#include "velmora_effects/src/loader.h"
#include "velmora_effects/src/texture.h"
#include "velmora_effects/src/view.h"

namespace velmora::effects {

// The new sampler belongs to the material that takes the input. Copies share its handle, so a
// material given copies must be marked as borrowing or the sampler is destroyed twice.
MaterialInput make_input(TextureSource source, const char* sampler_name, bool owns_texture) {
  MaterialInput input;
  input.source = std::move(source);
  input.sampler = bgfx::createUniform(sampler_name, bgfx::UniformType::Sampler, 1);
  input.owns_texture = owns_texture;
  input.owns_sampler = true;
  return input;
}

Material::Material(const std::string& vertex_shader, const std::string& fragment_shader,
                   std::vector<MaterialInput> inputs_in, const std::string& name_in, bool borrowed_inputs_in)
    : program(load_program(vertex_shader, fragment_shader)),
      inputs(std::move(inputs_in)),
      borrowed_inputs(borrowed_inputs_in),
      name(name_in) {}

Material::~Material() {
  if (!borrowed_inputs) {
    for (const MaterialInput& input : inputs) {
      if (input.owns_texture) {
        // Textures and views behind a shared_ptr are skipped; they go when their last reference
        // does.
        if (const auto* raw = std::get_if<bgfx::TextureHandle>(&input.source); raw != nullptr && bgfx::isValid(*raw)) {
          bgfx::destroy(*raw);
        }
      }
      if (input.owns_sampler && bgfx::isValid(input.sampler)) bgfx::destroy(input.sampler);
    }
  }
  if (bgfx::isValid(program)) bgfx::destroy(program);
}

void Material::prepare(bgfx::ViewId, const float*) {}

void Material::bind_inputs() {
  for (size_t stage = 0; stage < inputs.size(); ++stage) {
    const MaterialInput& input = inputs[stage];
    bgfx::TextureHandle handle = BGFX_INVALID_HANDLE;
    if (const auto* raw = std::get_if<bgfx::TextureHandle>(&input.source)) {
      handle = *raw;
    } else if (const auto* texture = std::get_if<std::shared_ptr<Texture>>(&input.source)) {
      // A second reference keeps the texture alive while its handle is fetched.
      const std::shared_ptr<Texture> held = *texture;
      if (held) handle = held->get_render_handle();
    } else if (const auto* view = std::get_if<std::shared_ptr<View>>(&input.source)) {
      const std::shared_ptr<View> held = *view;
      if (held) handle = held->get_texture();
    }
    // An invalid raw handle leaves its stage untouched, but an empty Texture or View pointer still
    // reaches setTexture with an invalid handle. Later inputs keep their stage numbers either way.
    if (std::holds_alternative<bgfx::TextureHandle>(input.source) && !bgfx::isValid(handle)) continue;
    bgfx::setTexture(uint8_t(stage), input.sampler, handle, input.sampler_flags);
  }
}

void Material::submit(bgfx::ViewId view, uint32_t depth, uint8_t flags) {
  bind_inputs();
  bgfx::submit(view, program, depth, flags);
}

}  // namespace velmora::effects
