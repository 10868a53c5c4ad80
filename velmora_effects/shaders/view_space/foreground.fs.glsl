#version 330 core
// The camera image where the mask (red channel) marks the person; elsewhere
// transparent black, premultiplied by the mask along its soft edge.
noperspective in vec2 v_texcoord0;
uniform sampler2D s_input;
uniform sampler2D s_mask;
layout(location = 0) out vec4 o_color;

void main() {
  float mask = texture(s_mask, v_texcoord0).r;
  o_color = texture(s_input, v_texcoord0) * mask;
}
