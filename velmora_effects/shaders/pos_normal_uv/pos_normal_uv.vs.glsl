#version 330 core
in vec3 a_position;
in vec3 a_normal;
in vec2 a_texcoord0;
out vec3 v_world;
out vec3 v_normal;
out vec2 v_texcoord0;
uniform mat4 u_model[1];
uniform mat4 u_modelViewProj;

void main() {
  vec4 world = u_model[0] * vec4(a_position, 1.0);
  v_world = world.xyz;
  v_normal = transpose(inverse(mat3(u_model[0]))) * a_normal;
  v_texcoord0 = a_texcoord0;
  gl_Position = u_modelViewProj * vec4(a_position, 1.0);
}
