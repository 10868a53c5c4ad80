#version 330 core
// Third pass of the background blur: the horizontal pass's result blurred
// along the columns, as that pass does along the rows.
noperspective in vec2 v_texcoord0;
uniform sampler2D s_image;
uniform vec4 u_blur_taps[8];
layout(location = 0) out vec4 o_color;

void main() {
  float texel = 1.0 / float(textureSize(s_image, 0).y);
  vec4 sum = vec4(0.0);
  for (int i = 0; i < 8; ++i) {
    sum += u_blur_taps[i].x * texture(s_image, v_texcoord0 + vec2(0.0, u_blur_taps[i].y * texel));
  }
  o_color = sum;
}
