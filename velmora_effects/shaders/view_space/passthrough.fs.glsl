#version 330 core
noperspective in vec2 v_texcoord0;
uniform sampler2D s_input;
layout(location = 0) out vec4 o_color;

void main() { o_color = texture(s_input, v_texcoord0); }
