#version 330 core
in vec3 v_world;
in vec3 v_normal;
in vec2 v_texcoord0;
uniform sampler2D s_texture;
uniform vec4 u_base_color;
uniform vec4 u_has_texture;  // x 0: no texture, the base colour alone
layout(location = 0) out vec4 o_color;

void main() {
  vec4 colour = u_base_color;
  if (u_has_texture.x != 0.0) colour *= texture(s_texture, v_texcoord0);
  o_color = colour;
}
