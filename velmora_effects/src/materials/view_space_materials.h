// The full-screen materials without uniforms of their own, drawn with
// "view_space/view_space.vs" over a ViewportQuadScene. Stage order is input
// order; samplers are owned; only a lookup table given as a raw handle is
// owned (destroyed with the material).
//
// Lookup tables are 32 x 32 x 32 colour cubes stored as a 1024 x 32 strip:
// blue selects one of 32 tiles of 32 x 32 from left to right, red is x inside
// the tile and green is y (row 0 at the top). Texel (b * 32 + r, g) holds the
// graded colour of (r, g, b) * 255 / 31; the programs interpolate between the
// 8 neighbouring entries themselves, whatever the sampler flags.
//
// Masks are read from the red channel: 1 marks the person.
#ifndef VELMORA_EFFECTS_SRC_MATERIALS_VIEW_SPACE_MATERIALS_H_
#define VELMORA_EFFECTS_SRC_MATERIALS_VIEW_SPACE_MATERIALS_H_

#include "velmora_effects/src/materials/material.h"

namespace velmora::effects {

// Copies the input unchanged.
class PassthroughMaterial : public Material {
 public:
  explicit PassthroughMaterial(TextureSource input);
};

// Grades the whole input through the lookup table.
class LUTMaterial : public Material {
 public:
  LUTMaterial(TextureSource input, TextureSource lut);
};

// Grades where the mask marks the person (unmasked false) or where it does
// not (unmasked true); the other side keeps the input.
class MaskedLUTMaterial : public Material {
 public:
  MaskedLUTMaterial(TextureSource input, TextureSource mask, TextureSource lut, bool unmasked);
};

// The input where the mask is set, the background elsewhere, blended along
// the mask's soft edge.
class ReplacementMaterial : public Material {
 public:
  ReplacementMaterial(TextureSource input, TextureSource mask, TextureSource background);
};

// The camera image where the mask marks the person, transparent black
// elsewhere (premultiplied by the mask).
class ForegroundMaterial : public Material {
 public:
  ForegroundMaterial(TextureSource input, TextureSource mask);
};

}  // namespace velmora::effects

#endif  // VELMORA_EFFECTS_SRC_MATERIALS_VIEW_SPACE_MATERIALS_H_
