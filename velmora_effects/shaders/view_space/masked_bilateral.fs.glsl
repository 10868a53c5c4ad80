#version 330 core
// Skin smoothing: an edge-preserving (bilateral) filter whose strength follows
// the face mask (red channel). u_sigma.x is the spatial sigma in pixels,
// u_sigma.y the colour (range) sigma in 0..1 units. Outside the mask the image
// is passed through unchanged.
noperspective in vec2 v_texcoord0;
uniform sampler2D s_input;
uniform sampler2D s_mask;
uniform vec4 u_sigma;
layout(location = 0) out vec4 o_color;

void main() {
  vec4 centre = texture(s_input, v_texcoord0);
  float mask = texture(s_mask, v_texcoord0).r;
  if (mask <= 0.0 || u_sigma.x <= 0.0) {
    o_color = centre;
    return;
  }
  vec2 texel = 1.0 / vec2(textureSize(s_input, 0));
  // At most 7 x 7 samples, spread over about two spatial sigmas.
  float step_px = max(u_sigma.x * 2.0 / 3.0, 1.0);
  float spatial = 2.0 * u_sigma.x * u_sigma.x;
  float range = 2.0 * max(u_sigma.y * u_sigma.y, 1e-6);
  vec3 sum = vec3(0.0);
  float weight = 0.0;
  for (int j = -3; j <= 3; ++j) {
    for (int i = -3; i <= 3; ++i) {
      vec2 d = vec2(float(i), float(j)) * step_px;
      vec3 c = texture(s_input, v_texcoord0 + d * texel).rgb;
      vec3 diff = c - centre.rgb;
      float w = exp(-dot(d, d) / spatial - dot(diff, diff) / range);
      sum += w * c;
      weight += w;
    }
  }
  o_color = vec4(mix(centre.rgb, sum / weight, mask), centre.a);
}
