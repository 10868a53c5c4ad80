#version 330 core
// Second pass of the background blur, on the reduced grid: the premultiplied
// colour and its share (alpha) blurred along the rows. u_blur_taps[i] =
// (weight, offset in texels, 0, 0); a fractional offset reads two texels at
// once through the filter, an unused tap weighs 0. A constant count, so that
// the loop unrolls with constant indices.
noperspective in vec2 v_texcoord0;
uniform sampler2D s_image;
uniform vec4 u_blur_taps[8];
layout(location = 0) out vec4 o_color;

void main() {
  float texel = 1.0 / float(textureSize(s_image, 0).x);
  vec4 sum = vec4(0.0);
  for (int i = 0; i < 8; ++i) {
    sum += u_blur_taps[i].x * texture(s_image, v_texcoord0 + vec2(u_blur_taps[i].y * texel, 0.0));
  }
  o_color = sum;
}
