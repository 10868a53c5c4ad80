/*
 * Builds full-screen materials by pairing one shared vertex shader with a fragment shader and a
 * list of texture inputs. The constructors only choose shaders, sampler names, stage order and
 * ownership; binding and drawing are left to the base class.
 */
#include "velmora_effects/src/materials/view_space_materials.h"

#include <utility>

namespace velmora::effects {
namespace {

constexpr const char* kViewSpaceMaterialVertex = "view_space/view_space.vs";

// The comma fold pushes from left to right, so argument i becomes input i and is bound to stage i.
template <typename... Inputs>
std::vector<MaterialInput> inputs_of(Inputs&&... inputs) {
  std::vector<MaterialInput> list;
  (list.push_back(std::forward<Inputs>(inputs)), ...);
  return list;
}

}  // namespace

PassthroughMaterial::PassthroughMaterial(TextureSource input)
    : Material(kViewSpaceMaterialVertex, "view_space/passthrough.fs", inputs_of(make_input(std::move(input), "s_input")),
               "passthrough_material") {}

// A raw table handle is destroyed with this material, so it must not be given to a second one.
LUTMaterial::LUTMaterial(TextureSource input, TextureSource lut)
    : Material(kViewSpaceMaterialVertex, "view_space/lut/lut.fs",
               inputs_of(make_input(std::move(input), "s_input"), make_input(std::move(lut), "s_lut", true)),
               "lut_material") {}

// Stages follow the list, not the parameters: input 0, table 1, mask 2, which keeps the table on
// the same stage as in LUTMaterial. `unmasked` changes nothing but the fragment shader.
MaskedLUTMaterial::MaskedLUTMaterial(TextureSource input, TextureSource mask, TextureSource lut, bool unmasked)
    : Material(kViewSpaceMaterialVertex, unmasked ? "view_space/lut/unmasked_lut.fs" : "view_space/lut/masked_lut.fs",
               inputs_of(make_input(std::move(input), "s_input"), make_input(std::move(lut), "s_lut", true),
                         make_input(std::move(mask), "s_mask")),
               "masked_lut_material") {}

ReplacementMaterial::ReplacementMaterial(TextureSource input, TextureSource mask, TextureSource background)
    : Material(kViewSpaceMaterialVertex, "view_space/replacement.fs",
               inputs_of(make_input(std::move(input), "s_input"), make_input(std::move(mask), "s_mask"),
                         make_input(std::move(background), "s_background")),
               "replacement_material") {}

ForegroundMaterial::ForegroundMaterial(TextureSource input, TextureSource mask)
    : Material(kViewSpaceMaterialVertex, "view_space/foreground.fs",
               inputs_of(make_input(std::move(input), "s_input"), make_input(std::move(mask), "s_mask")),
               "foreground_material") {}

}  // namespace velmora::effects
