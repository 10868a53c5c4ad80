#version 330 core
// Second pass of the separable blur: the horizontal pass's output (s_blur)
// blurred along the columns with the same kernel; alpha from the image.
noperspective in vec2 v_texcoord0;
uniform sampler2D s_image;
uniform sampler2D s_blur;
uniform vec4 u_kernel[24];
uniform vec4 u_kernel_size;
layout(location = 0) out vec4 o_color;

void main() {
  vec2 texel = 1.0 / vec2(textureSize(s_blur, 0));
  int taps = min(int(u_kernel_size.x), 24);
  vec3 sum = vec3(0.0);
  for (int i = 0; i < taps; ++i) {
    sum += u_kernel[i].x * texture(s_blur, v_texcoord0 + vec2(0.0, u_kernel[i].y * texel.y)).rgb;
  }
  o_color = vec4(sum, texture(s_image, v_texcoord0).a);
}
