#version 330 core
// u_vignette_radius: inner radius (x) and outer radius (y) as distances from
// the centre in texture coordinates; unchanged inside the inner radius, black
// from the outer one on.
noperspective in vec2 v_texcoord0;
uniform sampler2D s_input;
uniform vec4 u_vignette_radius;
layout(location = 0) out vec4 o_color;

void main() {
  vec4 colour = texture(s_input, v_texcoord0);
  float d = distance(v_texcoord0, vec2(0.5));
  float keep = 1.0 - smoothstep(u_vignette_radius.x, max(u_vignette_radius.y, u_vignette_radius.x + 1e-5), d);
  o_color = vec4(colour.rgb * keep, colour.a);
}
