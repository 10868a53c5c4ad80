#version 330 core
// Colour grading through the lookup table, in three programs made from this
// one source: "lut" grades the whole image; the build writes "masked_lut"
// (LUT_WHERE_MASKED: where the mask's red channel marks the person) and
// "unmasked_lut" (LUT_WHERE_UNMASKED: where it does not) with the define
// after the version line.
noperspective in vec2 v_texcoord0;
uniform sampler2D s_input;
uniform sampler2D s_lut;
#if defined(LUT_WHERE_MASKED) || defined(LUT_WHERE_UNMASKED)
uniform sampler2D s_mask;
#endif
layout(location = 0) out vec4 o_color;

// The 32-cube lookup table as a 1024 x 32 strip: texel (b * 32 + r, g).
// Interpolated here between the 8 surrounding entries, so the result does not
// depend on how the table texture is sampled.
vec3 lut_entry(vec3 i) { return texelFetch(s_lut, ivec2(int(i.b) * 32 + int(i.r), int(i.g)), 0).rgb; }

vec3 apply_lut(vec3 colour) {
  vec3 c = clamp(colour, 0.0, 1.0) * 31.0;
  vec3 lo = floor(c);
  vec3 hi = min(lo + 1.0, vec3(31.0));
  vec3 f = c - lo;
  vec3 c00 = mix(lut_entry(vec3(lo.r, lo.g, lo.b)), lut_entry(vec3(hi.r, lo.g, lo.b)), f.r);
  vec3 c10 = mix(lut_entry(vec3(lo.r, hi.g, lo.b)), lut_entry(vec3(hi.r, hi.g, lo.b)), f.r);
  vec3 c01 = mix(lut_entry(vec3(lo.r, lo.g, hi.b)), lut_entry(vec3(hi.r, lo.g, hi.b)), f.r);
  vec3 c11 = mix(lut_entry(vec3(lo.r, hi.g, hi.b)), lut_entry(vec3(hi.r, hi.g, hi.b)), f.r);
  return mix(mix(c00, c10, f.g), mix(c01, c11, f.g), f.b);
}

void main() {
  vec4 colour = texture(s_input, v_texcoord0);
#if defined(LUT_WHERE_MASKED)
  float mask = texture(s_mask, v_texcoord0).r;
  o_color = vec4(mix(colour.rgb, apply_lut(colour.rgb), mask), colour.a);
#elif defined(LUT_WHERE_UNMASKED)
  float mask = texture(s_mask, v_texcoord0).r;
  o_color = vec4(mix(apply_lut(colour.rgb), colour.rgb, mask), colour.a);
#else
  o_color = vec4(apply_lut(colour.rgb), colour.a);
#endif
}
