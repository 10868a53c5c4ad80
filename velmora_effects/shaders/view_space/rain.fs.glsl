#version 330 core
// Falling rain streaks over the image. u_time_pack.x is the compositor's time
// in seconds (wrapped at one hour), z this material's phase; u_rain_intensity.x
// scales how many streaks there are and how bright they show.
noperspective in vec2 v_texcoord0;
uniform sampler2D s_input;
uniform vec4 u_time_pack;
uniform vec4 u_rain_intensity;
layout(location = 0) out vec4 o_color;

float hash(float n) { return fract(sin(n) * 43758.5453); }

void main() {
  vec4 image = texture(s_input, v_texcoord0);
  float intensity = clamp(u_rain_intensity.x, 0.0, 1.0);
  float t = u_time_pack.x + u_time_pack.z;
  float rain = 0.0;
  // Three layers of columns at different widths and speeds.
  for (int layer = 0; layer < 3; ++layer) {
    float columns = 40.0 + 30.0 * float(layer);
    float column = floor(v_texcoord0.x * columns);
    float seed = hash(column + 17.0 * float(layer));
    if (seed > 0.25 + 0.6 * intensity) continue;
    float speed = 0.8 + 0.6 * hash(column * 3.1 + float(layer));
    float head = fract(seed * 7.0 + t * speed);
    float along = fract(head - v_texcoord0.y);  // 0 at the streak's head, growing upwards
    rain += smoothstep(0.15, 0.0, along) * (0.35 + 0.3 * seed);
  }
  vec3 drops = vec3(0.85, 0.9, 1.0);
  o_color = vec4(mix(image.rgb, drops, clamp(rain * intensity, 0.0, 0.8)), image.a);
}
