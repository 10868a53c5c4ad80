#version 330 core
// The foreground where the mask (red channel) is set, the background
// elsewhere, blended linearly along the mask's soft edge.
noperspective in vec2 v_texcoord0;
uniform sampler2D s_input;
uniform sampler2D s_mask;
uniform sampler2D s_background;
layout(location = 0) out vec4 o_color;

void main() {
  float mask = texture(s_mask, v_texcoord0).r;
  o_color = mix(texture(s_background, v_texcoord0), texture(s_input, v_texcoord0), mask);
}
