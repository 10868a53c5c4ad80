#version 330 core
// u_params: 0 ambient (rgb); 1 specular (rgb), shininess (w); 2 and 4 the
// directions towards lights 0 and 1 (world space); 3 and 5 their colours
// (rgb) and intensities (w). The w of 0 is not used.
in vec3 v_world;
in vec3 v_normal;
in vec2 v_texcoord0;
uniform sampler2D s_texture;
uniform vec4 u_base_color;
uniform vec4 u_has_texture;
uniform vec4 u_params[6];
uniform mat4 u_invView;
layout(location = 0) out vec4 o_color;

void main() {
  vec4 albedo = u_base_color;
  if (u_has_texture.x != 0.0) albedo *= texture(s_texture, v_texcoord0);
  vec3 n = normalize(v_normal);
  vec3 to_eye = normalize(u_invView[3].xyz - v_world);
  vec3 colour = u_params[0].rgb * albedo.rgb;
  for (int i = 0; i < 2; ++i) {
    vec3 direction = u_params[2 + 2 * i].xyz;
    if (dot(direction, direction) < 1e-12) continue;
    vec3 l = normalize(direction);
    vec3 light = u_params[3 + 2 * i].rgb * u_params[3 + 2 * i].w;
    float diffuse = max(dot(n, l), 0.0);
    float specular = 0.0;
    if (diffuse > 0.0) specular = pow(max(dot(n, normalize(l + to_eye)), 0.0), max(u_params[1].w, 1.0));
    colour += light * (albedo.rgb * diffuse + u_params[1].rgb * specular);
  }
  o_color = vec4(colour, albedo.a);
}
