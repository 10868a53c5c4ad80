#version 330 core
// The face texture drawn over the image by its own alpha.
noperspective in vec2 v_texcoord0;
uniform sampler2D s_input;
uniform sampler2D s_texture;
layout(location = 0) out vec4 o_color;

void main() {
  vec4 image = texture(s_input, v_texcoord0);
  vec4 face = texture(s_texture, v_texcoord0);
  o_color = vec4(mix(image.rgb, face.rgb, face.a), image.a);
}
