#version 330 core
// u_scale_bias: (scale x, scale y, bias x, bias y) of the sampled coordinate.
noperspective in vec2 v_texcoord0;
uniform sampler2D s_input;
uniform vec4 u_scale_bias;
layout(location = 0) out vec4 o_color;

void main() { o_color = texture(s_input, v_texcoord0 * u_scale_bias.xy + u_scale_bias.zw); }
