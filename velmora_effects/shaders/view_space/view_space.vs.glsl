#version 330 core
// Full-screen passes: the quad of a ViewportQuadScene reaches far past the
// view, so its own texture coordinates would show a sliver of the input. The
// coordinate handed on is where the vertex lands in the view instead: (0, 0)
// at the top left, (1, 1) at the bottom right, linear on screen.
in vec3 a_position;
noperspective out vec2 v_texcoord0;
uniform mat4 u_modelViewProj;

void main() {
  vec4 clip = u_modelViewProj * vec4(a_position, 1.0);
  vec2 ndc = clip.xy / clip.w;
  v_texcoord0 = vec2(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5);
  gl_Position = clip;
}
