// Writes the compositor node's resource files below the folder given as the
// only argument (the build's resources folder):
//   textures/canonical_face_smooth_mask.png.dds  soft skin mask in the face
//       mesh's texture space, zero over the eyes and the mouth
//   textures/backgrounds/london_cloudy.png.dds   a cloudy sky, the rain backdrop
//   textures/luts/identity.png.dds, textures/luts/inverted.png.dds
//       lookup tables: the 32-cube as a 1024 x 32 strip, texel (b * 32 + r, g)
//   scenes/gltf/layout.gltf  the main scene: a perspective camera equal to the
//       face-geometry environment (vertical field of view 63 degrees, near 1,
//       far 10000; the aspect ratio of 16:9 frames, which the camera keeps
//       whatever the view's size) and the primitive object "preprocess", one
//       quad that fills the view at any aspect ratio up to 6:1
// Everything is computed here, deterministically; nothing is copied.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/encoding/encoding.h"
#include "deps/bgfx/testing/dds_writer.h"

namespace {

namespace fs = std::filesystem;

bool write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) std::fprintf(stderr, "make_resources: cannot write %s\n", path.string().c_str());
  return static_cast<bool>(out);
}

bool write_bgra(const fs::path& path, uint32_t width, uint32_t height, const std::vector<uint8_t>& pixels) {
  return write_file(path, bgfx::testing::encode_dds(bgfx::TextureFormat::BGRA8, width, height, pixels));
}

float smoothstep(float edge0, float edge1, float x) {
  const float t = std::clamp((x - edge0) / (edge1 - edge0), 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

// Distance in units of the ellipse's radii: 1 on its outline.
float ellipse(float u, float v, float cu, float cv, float ru, float rv) {
  const float du = (u - cu) / ru;
  const float dv = (v - cv) / rv;
  return std::sqrt(du * du + dv * dv);
}

// The canonical face mesh's texture space holds the face upright with the
// eyes at about 40 % and the mouth at about 75 % of its height (v down).
std::vector<uint8_t> face_mask(uint32_t size) {
  std::vector<uint8_t> px(size_t(size) * size * 4);
  for (uint32_t y = 0; y < size; ++y) {
    for (uint32_t x = 0; x < size; ++x) {
      const float u = (x + 0.5f) / size;
      const float v = (y + 0.5f) / size;
      float m = 1.0f - smoothstep(0.80f, 1.0f, ellipse(u, v, 0.5f, 0.52f, 0.42f, 0.47f));
      m *= smoothstep(1.0f, 1.6f, ellipse(u, v, 0.33f, 0.40f, 0.08f, 0.045f));  // eyes
      m *= smoothstep(1.0f, 1.6f, ellipse(u, v, 0.67f, 0.40f, 0.08f, 0.045f));
      m *= smoothstep(1.0f, 1.5f, ellipse(u, v, 0.50f, 0.76f, 0.13f, 0.05f));  // mouth
      const uint8_t level = static_cast<uint8_t>(std::lround(m * 255.0f));
      uint8_t* p = &px[(size_t(y) * size + x) * 4];
      p[0] = p[1] = p[2] = level;
      p[3] = 255;
    }
  }
  return px;
}

// Value noise on a lattice, hashed: the same picture on every run.
float lattice(int x, int y, uint32_t seed) {
  uint32_t h = uint32_t(x) * 374761393u + uint32_t(y) * 668265263u + seed * 2246822519u;
  h = (h ^ (h >> 13)) * 1274126177u;
  return float((h ^ (h >> 16)) & 0xFFFF) / 65535.0f;
}

float value_noise(float x, float y, uint32_t seed) {
  const int xi = int(std::floor(x));
  const int yi = int(std::floor(y));
  const float fx = x - float(xi);
  const float fy = y - float(yi);
  const float sx = fx * fx * (3 - 2 * fx);
  const float sy = fy * fy * (3 - 2 * fy);
  const float a = lattice(xi, yi, seed) + (lattice(xi + 1, yi, seed) - lattice(xi, yi, seed)) * sx;
  const float b = lattice(xi, yi + 1, seed) + (lattice(xi + 1, yi + 1, seed) - lattice(xi, yi + 1, seed)) * sx;
  return a + (b - a) * sy;
}

std::vector<uint8_t> cloudy_sky(uint32_t width, uint32_t height) {
  std::vector<uint8_t> px(size_t(width) * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      float n = 0.0f, amplitude = 0.5f, frequency = 4.0f / float(height);
      for (int octave = 0; octave < 5; ++octave) {
        n += amplitude * value_noise(float(x) * frequency, float(y) * frequency * 1.8f, uint32_t(octave + 1));
        amplitude *= 0.5f;
        frequency *= 2.0f;
      }
      const float t = float(y) / float(height - 1);  // 0 at the top
      const float cloud = smoothstep(0.35f, 0.75f, n);
      // A pale grey-blue sky behind grey clouds, lighter towards the horizon.
      const float sky_r = 120 + 60 * t, sky_g = 140 + 55 * t, sky_b = 170 + 40 * t;
      const float grey = 150 + 70 * n;
      uint8_t* p = &px[(size_t(y) * width + x) * 4];
      p[0] = uint8_t(std::lround(sky_b + (grey - sky_b) * cloud));
      p[1] = uint8_t(std::lround(sky_g + (grey - sky_g) * cloud));
      p[2] = uint8_t(std::lround(sky_r + (grey - sky_r) * cloud));
      p[3] = 255;
    }
  }
  return px;
}

std::vector<uint8_t> lut(bool invert) {
  std::vector<uint8_t> px;
  px.reserve(1024 * 32 * 4);
  auto level = [invert](int i) {
    const int l = (i * 255 + 15) / 31;
    return uint8_t(invert ? 255 - l : l);
  };
  for (int g = 0; g < 32; ++g) {
    for (int x = 0; x < 1024; ++x) {
      const int b = x / 32;
      const int r = x % 32;
      px.insert(px.end(), {level(b), level(g), level(r), 255});
    }
  }
  return px;
}

void put_floats(std::vector<uint8_t>& out, std::initializer_list<float> values) {
  for (float f : values) {
    uint8_t b[4];
    std::memcpy(b, &f, 4);
    out.insert(out.end(), b, b + 4);
  }
}

// The camera looks along -z from the origin; the quad stands at z = -5000,
// well inside near 1 and far 10000, and reaches further than the view's edge
// (half height 5000 * tan(31.5 degrees) = 3064) at aspect ratios up to 6.
std::string layout_gltf() {
  constexpr float kHalf = 20000.0f;
  constexpr float kZ = -5000.0f;
  std::vector<uint8_t> buffer;
  // Positions (4 x vec3), normals (4 x vec3), texture coordinates (4 x vec2),
  // indices (6 x uint16).
  put_floats(buffer, {-kHalf, kHalf, kZ, kHalf, kHalf, kZ, -kHalf, -kHalf, kZ, kHalf, -kHalf, kZ});
  put_floats(buffer, {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1});
  put_floats(buffer, {0, 0, 1, 0, 0, 1, 1, 1});
  for (uint16_t i : {uint16_t(1), uint16_t(0), uint16_t(2), uint16_t(1), uint16_t(2), uint16_t(3)}) {
    buffer.push_back(uint8_t(i & 0xFF));
    buffer.push_back(uint8_t(i >> 8));
  }
  const size_t length = buffer.size();  // 48 + 48 + 32 + 12 = 140
  const double yfov = 63.0 * 3.14159265358979323846 / 180.0;
  char camera[160];
  std::snprintf(camera, sizeof(camera), "\"perspective\": {\"yfov\": %.9f, \"aspectRatio\": 1.777777791, \"znear\": 1.0, \"zfar\": 10000.0}", yfov);
  std::string s;
  s += "{\n";
  s += "  \"asset\": {\"version\": \"2.0\", \"generator\": \"make_resources\"},\n";
  s += "  \"scene\": 0,\n";
  s += "  \"scenes\": [{\"nodes\": [0, 1]}],\n";
  s += "  \"nodes\": [\n";
  s += "    {\"name\": \"camera\", \"camera\": 0},\n";
  s += "    {\"name\": \"preprocess\", \"mesh\": 0}\n";
  s += "  ],\n";
  s += "  \"cameras\": [{\"type\": \"perspective\", " + std::string(camera) + "}],\n";
  s += "  \"meshes\": [{\"name\": \"preprocess\", \"primitives\": [{\"attributes\": {\"POSITION\": 0, "
       "\"NORMAL\": 1, \"TEXCOORD_0\": 2}, \"indices\": 3, \"material\": 0, \"mode\": 4}]}],\n";
  s += "  \"materials\": [{\"name\": \"preprocess\", \"doubleSided\": true}],\n";
  s += "  \"accessors\": [\n";
  s += "    {\"bufferView\": 0, \"componentType\": 5126, \"count\": 4, \"type\": \"VEC3\", "
       "\"min\": [-20000, -20000, -5000], \"max\": [20000, 20000, -5000]},\n";
  s += "    {\"bufferView\": 1, \"componentType\": 5126, \"count\": 4, \"type\": \"VEC3\"},\n";
  s += "    {\"bufferView\": 2, \"componentType\": 5126, \"count\": 4, \"type\": \"VEC2\"},\n";
  s += "    {\"bufferView\": 3, \"componentType\": 5123, \"count\": 6, \"type\": \"SCALAR\"}\n";
  s += "  ],\n";
  s += "  \"bufferViews\": [\n";
  s += "    {\"buffer\": 0, \"byteOffset\": 0, \"byteLength\": 48, \"target\": 34962},\n";
  s += "    {\"buffer\": 0, \"byteOffset\": 48, \"byteLength\": 48, \"target\": 34962},\n";
  s += "    {\"buffer\": 0, \"byteOffset\": 96, \"byteLength\": 32, \"target\": 34962},\n";
  s += "    {\"buffer\": 0, \"byteOffset\": 128, \"byteLength\": 12, \"target\": 34963}\n";
  s += "  ],\n";
  const std::string data = dvo::Base64Codec::standard().encode(buffer.data(), buffer.size(), false);
  s += "  \"buffers\": [{\"byteLength\": " + std::to_string(length) +
       ", \"uri\": \"data:application/octet-stream;base64," + data + "\"}]\n";
  s += "}\n";
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_resources <resources folder>\n");
    return 2;
  }
  const fs::path root = argv[1];
  bool ok = true;
  ok &= write_bgra(root / "textures/canonical_face_smooth_mask.png.dds", 256, 256, face_mask(256));
  ok &= write_bgra(root / "textures/backgrounds/london_cloudy.png.dds", 640, 360, cloudy_sky(640, 360));
  ok &= write_bgra(root / "textures/luts/identity.png.dds", 1024, 32, lut(false));
  ok &= write_bgra(root / "textures/luts/inverted.png.dds", 1024, 32, lut(true));
  const std::string gltf = layout_gltf();
  ok &= write_file(root / "scenes/gltf/layout.gltf", std::vector<uint8_t>(gltf.begin(), gltf.end()));
  return ok ? 0 : 1;
}
