#version 330 core
// Last pass of the background blur, at full size: the reduced result (s_blur,
// premultiplied by the share of background, read through the filter) divided
// by its share is the background-only blur; u_blur_gain.x is the brightness
// of both blur passes. The sharp camera where the mask marks the person,
// blended along the mask's soft edge; where no background is near, the camera
// itself at that brightness.
noperspective in vec2 v_texcoord0;
uniform sampler2D s_image;
uniform sampler2D s_mask;
uniform sampler2D s_blur;
uniform vec4 u_blur_gain;
layout(location = 0) out vec4 o_color;

void main() {
  vec4 image = texture(s_image, v_texcoord0);
  vec4 b = texture(s_blur, v_texcoord0);
  vec3 blurred = (b.a > 1e-5 ? b.rgb / b.a : image.rgb) * u_blur_gain.x;
  float mask = texture(s_mask, v_texcoord0).r;
  o_color = vec4(mix(blurred, image.rgb, mask), image.a);
}
