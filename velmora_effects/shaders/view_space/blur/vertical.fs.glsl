#version 330 core
// Second pass of the separable blur: the horizontal pass's output (s_blur)
// blurred along the columns with the same kernel; alpha from the image.
// Built as is and once per kernel with BLUR_TAPS defined (see
// horizontal.fs.glsl).
noperspective in vec2 v_texcoord0;
uniform sampler2D s_image;
uniform sampler2D s_blur;
uniform vec4 u_kernel[24];
uniform vec4 u_kernel_size;
layout(location = 0) out vec4 o_color;

void main() {
  vec2 texel = 1.0 / vec2(textureSize(s_blur, 0));
  vec3 sum = vec3(0.0);
#ifdef BLUR_TAPS
  ivec2 size = textureSize(s_blur, 0);
  ivec2 p = ivec2(v_texcoord0 * vec2(size));
  for (int i = 0; i < BLUR_TAPS; ++i) {
    sum += u_kernel[i].x * texelFetch(s_blur, ivec2(p.x, clamp(p.y + int(u_kernel[i].y), 0, size.y - 1)), 0).rgb;
  }
#else
  int taps = min(int(u_kernel_size.x), 24);
  for (int i = 0; i < taps; ++i) {
    sum += u_kernel[i].x * texture(s_blur, v_texcoord0 + vec2(0.0, u_kernel[i].y * texel.y)).rgb;
  }
#endif
  o_color = vec4(sum, texture(s_image, v_texcoord0).a);
}
