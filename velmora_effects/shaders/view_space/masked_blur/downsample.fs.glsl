#version 330 core
// First pass of the background blur, on the reduced grid: the camera
// premultiplied by its share of background (1 - mask), averaged over the
// full-size texels under this texel, with the averaged share in alpha. The
// passes after it blur colour and share alike; the composite divides one by
// the other, so the person adds nothing to the background.
//
// Four linearly filtered reads a quarter of this pass's texel from its centre
// cover its footprint: at a reduction of 4 each read averages a 2x2 block of
// full-size texels, at 2 each lands on one. The mask may come at another size;
// it is read at the same points.
noperspective in vec2 v_texcoord0;
uniform sampler2D s_image;
uniform sampler2D s_mask;
layout(location = 0) out vec4 o_color;

void main() {
  // v_texcoord0 is linear on screen: its step per pixel is this pass's texel.
  vec2 q = abs(vec2(dFdx(v_texcoord0.x), dFdy(v_texcoord0.y))) * 0.25;
  vec4 sum = vec4(0.0);
  for (int i = 0; i < 4; ++i) {
    vec2 uv = v_texcoord0 + q * vec2((i & 1) == 0 ? -1.0 : 1.0, i < 2 ? -1.0 : 1.0);
    float share = 1.0 - texture(s_mask, uv).r;
    sum += vec4(texture(s_image, uv).rgb * share, share);
  }
  o_color = sum * 0.25;
}
