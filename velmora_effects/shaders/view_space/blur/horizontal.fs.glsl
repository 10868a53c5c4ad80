#version 330 core
// First pass of the separable blur: u_kernel[i] = (weight, offset in texels,
// 0, 0) for i < u_kernel_size.x, applied along the rows. The weights already
// add up to the brightness.
// Built twice: as is, for any tap count, and once per kernel of the strength
// table with BLUR_TAPS defined. Mesa's software rasteriser runs a loop over a
// uniform count to its 24-tap bound whatever the count, and reads a uniform
// array at a loop index lane by lane; a constant count unrolls the loop to
// the kernel's own taps with constant indices. The taps then land on texel
// centres of a grid the same size as this pass's, so a texel fetch reads what
// the sampler would.
noperspective in vec2 v_texcoord0;
uniform sampler2D s_image;
uniform vec4 u_kernel[24];
uniform vec4 u_kernel_size;
layout(location = 0) out vec4 o_color;

void main() {
  vec2 texel = 1.0 / vec2(textureSize(s_image, 0));
  vec3 sum = vec3(0.0);
#ifdef BLUR_TAPS
  ivec2 size = textureSize(s_image, 0);
  ivec2 p = ivec2(v_texcoord0 * vec2(size));
  for (int i = 0; i < BLUR_TAPS; ++i) {
    sum += u_kernel[i].x * texelFetch(s_image, ivec2(clamp(p.x + int(u_kernel[i].y), 0, size.x - 1), p.y), 0).rgb;
  }
  o_color = vec4(sum, texelFetch(s_image, p, 0).a);
#else
  int taps = min(int(u_kernel_size.x), 24);
  for (int i = 0; i < taps; ++i) {
    sum += u_kernel[i].x * texture(s_image, v_texcoord0 + vec2(u_kernel[i].y * texel.x, 0.0)).rgb;
  }
  o_color = vec4(sum, texture(s_image, v_texcoord0).a);
#endif
}
