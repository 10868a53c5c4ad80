#version 330 core
// Second pass of the background blur: the horizontal result blurred along the
// columns, each tap weighted by its share of background (its alpha), then the
// sharp image where the mask marks the person, blended along the soft edge.
// Built as is and once per kernel with BLUR_TAPS defined, as the horizontal
// pass is; the taps land on texel centres of the horizontal pass's output.
noperspective in vec2 v_texcoord0;
uniform sampler2D s_image;
uniform sampler2D s_mask;
uniform sampler2D s_blur;
uniform vec4 u_kernel[24];
uniform vec4 u_kernel_size;
layout(location = 0) out vec4 o_color;

void main() {
  vec2 texel = 1.0 / vec2(textureSize(s_blur, 0));
  vec3 sum = vec3(0.0);
  float weight = 0.0;
  float total = 0.0;
#ifdef BLUR_TAPS
  ivec2 size = textureSize(s_blur, 0);
  ivec2 p = ivec2(v_texcoord0 * vec2(size));
  for (int i = 0; i < BLUR_TAPS; ++i) {
    vec4 b = texelFetch(s_blur, ivec2(p.x, clamp(p.y + int(u_kernel[i].y), 0, size.y - 1)), 0);
#else
  int taps = min(int(u_kernel_size.x), 24);
  for (int i = 0; i < taps; ++i) {
    vec4 b = texture(s_blur, v_texcoord0 + vec2(0.0, u_kernel[i].y * texel.y));
#endif
    float w = u_kernel[i].x * b.a;
    sum += w * b.rgb;
    weight += w;
    total += u_kernel[i].x;
  }
  vec4 image = texture(s_image, v_texcoord0);
  vec3 blurred = weight > 1e-5 ? sum / weight * total : image.rgb * total * total;
  float mask = texture(s_mask, v_texcoord0).r;
  o_color = vec4(mix(blurred, image.rgb, mask), image.a);
}
