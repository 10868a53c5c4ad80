#version 330 core
// First pass of the background blur. Only background texels (mask red channel
// low) feed the sum, so the person does not bleed into the blurred background;
// the result is renormalised to the kernel's total (the brightness), and
// alpha carries the share of background weight for the vertical pass.
//
// Built twice: as is, for any tap count, and once per kernel of the strength
// table with BLUR_TAPS defined. Mesa's software rasteriser runs a loop over a
// uniform count to its 24-tap bound whatever the count, and reads a uniform
// array at a loop index lane by lane; a constant count unrolls the loop to
// the kernel's own taps with constant indices. The image taps then land on
// texel centres of a grid the same size as this pass's, so a texel fetch
// reads what the sampler would; the mask may come at another size and keeps
// its filtered read.
noperspective in vec2 v_texcoord0;
uniform sampler2D s_image;
uniform sampler2D s_mask;
uniform vec4 u_kernel[24];
uniform vec4 u_kernel_size;
layout(location = 0) out vec4 o_color;

void main() {
  vec2 texel = 1.0 / vec2(textureSize(s_image, 0));
  vec3 sum = vec3(0.0);
  float weight = 0.0;
  float total = 0.0;
#ifdef BLUR_TAPS
  ivec2 size = textureSize(s_image, 0);
  ivec2 p = ivec2(v_texcoord0 * vec2(size));
  for (int i = 0; i < BLUR_TAPS; ++i) {
    vec2 uv = v_texcoord0 + vec2(u_kernel[i].y * texel.x, 0.0);
    float w = u_kernel[i].x * (1.0 - texture(s_mask, uv).r);
    sum += w * texelFetch(s_image, ivec2(clamp(p.x + int(u_kernel[i].y), 0, size.x - 1), p.y), 0).rgb;
    weight += w;
    total += u_kernel[i].x;
  }
  vec3 own = texelFetch(s_image, p, 0).rgb * total;
#else
  int taps = min(int(u_kernel_size.x), 24);
  for (int i = 0; i < taps; ++i) {
    vec2 uv = v_texcoord0 + vec2(u_kernel[i].y * texel.x, 0.0);
    float w = u_kernel[i].x * (1.0 - texture(s_mask, uv).r);
    sum += w * texture(s_image, uv).rgb;
    weight += w;
    total += u_kernel[i].x;
  }
  vec3 own = texture(s_image, v_texcoord0).rgb * total;
#endif
  o_color = weight > 1e-5 ? vec4(sum / weight * total, weight / max(total, 1e-5)) : vec4(own, 0.0);
}
