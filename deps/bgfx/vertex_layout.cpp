// Vertex layouts and packing of single attributes into interleaved vertices.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "deps/bgfx/bgfx.h"

namespace bgfx {
namespace {

// Bytes one attribute takes, by type and component count (1 to 4).
constexpr uint8_t kAttribSize[AttribType::Count][4] = {
    {1, 2, 4, 4},    // Uint8
    {4, 4, 4, 4},    // Uint10
    {2, 4, 6, 8},    // Int16
    {2, 4, 6, 8},    // Half
    {4, 8, 12, 16},  // Float
};

// Converts to a 16-bit float by rebiasing the exponent from 127 to 15 and cutting the mantissa
// from 23 bits to 10, without rounding. For 1.0 the exponent becomes 15 and the result 0x3c00.
uint16_t to_half(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  const uint32_t sign = (bits >> 16) & 0x8000;
  const int32_t exponent = int32_t((bits >> 23) & 0xff) - 127 + 15;
  uint32_t mantissa = bits & 0x7fffff;
  // Infinity keeps an empty mantissa, while a NaN gets one bit set so that it stays a NaN.
  if (((bits >> 23) & 0xff) == 0xff) return uint16_t(sign | 0x7c00 | (mantissa ? 0x200 : 0));
  // Magnitudes of 65536 and more become infinity.
  if (exponent >= 31) return uint16_t(sign | 0x7c00);
  // Too small for a normal half, so the implicit leading one is made explicit and shifted down
  // into a subnormal. 2^-15 arrives with exponent 0 and gives 0x800000 >> 14 = 0x200, which is 512
  // steps of 2^-24.
  if (exponent <= 0) {
    if (exponent < -10) return uint16_t(sign);
    mantissa |= 0x800000;
    return uint16_t(sign | (mantissa >> (14 - exponent)));
  }
  return uint16_t(sign | (uint32_t(exponent) << 10) | (mantissa >> 13));
}

float from_half(uint16_t half) {
  const uint32_t sign = uint32_t(half & 0x8000) << 16;
  const uint32_t exponent = (half >> 10) & 0x1f;
  const uint32_t mantissa = half & 0x3ff;
  float value;
  if (exponent == 0) {
    value = std::ldexp(float(mantissa), -24);
  } else if (exponent == 31) {
    value = mantissa ? NAN : INFINITY;
  } else {
    // Puts the implicit one back: 0x3c00 gives 1024 * 2^(15 - 25) = 1.
    value = std::ldexp(float(mantissa | 0x400), int(exponent) - 25);
  }
  return sign ? -value : value;
}

}  // namespace

VertexLayout::VertexLayout() : m_hash(0), m_stride(0) {
  std::fill(std::begin(m_offset), std::end(m_offset), 0);
  // UINT16_MAX cannot collide with an added attribute, whose encoding uses no bit above bit 8.
  std::fill(std::begin(m_attributes), std::end(m_attributes), UINT16_MAX);
}

VertexLayout& VertexLayout::begin(RendererType::Enum) {
  m_hash = 0;
  m_stride = 0;
  std::fill(std::begin(m_offset), std::end(m_offset), 0);
  std::fill(std::begin(m_attributes), std::end(m_attributes), UINT16_MAX);
  return *this;
}

// Call this after the last add or skip: the hash covers attributes, offsets and stride as they
// stand now, and later changes do not update it.
void VertexLayout::end() {
  uint32_t hash = 2166136261u;
  auto mix = [&](uint32_t v) {
    hash ^= v;
    hash *= 16777619u;
  };
  for (int i = 0; i < Attrib::Count; ++i) {
    mix(m_attributes[i]);
    mix(m_offset[i]);
  }
  mix(m_stride);
  m_hash = hash;
}

// Places the attribute at the current stride, so the order of calls fixes the memory layout: three
// floats and then two give offsets 0 and 12 and a stride of 20. The word holds the count minus one
// in bits 0-1, the type in 3-5, normalized in 7 and as_int in 8.
VertexLayout& VertexLayout::add(Attrib::Enum attrib, uint8_t num, AttribType::Enum type, bool normalized,
                                bool as_int) {
  num = std::clamp<uint8_t>(num, 1, 4);
  const uint16_t encoded_norm = (normalized ? 1 : 0) << 7;
  const uint16_t encoded_type = (uint16_t(type) & 7) << 3;
  const uint16_t encoded_num = (num - 1) & 3;
  // as_int is dropped without notice for types other than Uint8 and Int16.
  const uint16_t encoded_int = ((as_int && (type == AttribType::Uint8 || type == AttribType::Int16)) ? 1 : 0) << 8;
  m_attributes[attrib] = encoded_norm | encoded_type | encoded_num | encoded_int;
  m_offset[attrib] = m_stride;
  m_stride += kAttribSize[type][num - 1];
  return *this;
}

VertexLayout& VertexLayout::skip(uint8_t num) {
  m_stride += num;
  return *this;
}

// Check has() first: the UINT16_MAX of an absent attribute would decode as four components of type
// 7.
void VertexLayout::decode(Attrib::Enum attrib, uint8_t& num, AttribType::Enum& type, bool& normalized,
                          bool& as_int) const {
  const uint16_t value = m_attributes[attrib];
  num = (value & 3) + 1;
  type = AttribType::Enum((value >> 3) & 7);
  normalized = (value & (1 << 7)) != 0;
  as_int = (value & (1 << 8)) != 0;
}

void vertexPack(const float input[4], bool input_normalized, Attrib::Enum attrib, const VertexLayout& layout,
                void* data, uint32_t index) {
  if (!layout.has(attrib) || data == nullptr) return;
  uint8_t num;
  AttribType::Enum type;
  bool normalized, as_int;
  layout.decode(attrib, num, type, normalized, as_int);
  // With stride 20 and offset 12, vertex 2 is written at byte 52.
  uint8_t* out = static_cast<uint8_t*>(data) + size_t(index) * layout.getStride() + layout.getOffset(attrib);
  switch (type) {
    case AttribType::Uint8:
      for (uint8_t i = 0; i < num; ++i) {
        float v = input[i];
        // Unsigned formats store 0..1, so input in -1..1 is remapped first: 0 becomes 0.5, then
        // 127.5, and is stored as 128.
        if (normalized) v = (input_normalized ? v * 0.5f + 0.5f : v) * 255.0f;
        out[i] = uint8_t(std::clamp(std::lround(v), 0l, 255l));
      }
      break;
    case AttribType::Uint10: {
      uint32_t packed = 0;
      // Three 10-bit fields fill the word from its low end; a fourth component is dropped and the
      // top two bits stay zero.
      for (uint8_t i = 0; i < num && i < 3; ++i) {
        float v = input[i];
        if (normalized) v = (input_normalized ? v * 0.5f + 0.5f : v) * 1023.0f;
        packed |= uint32_t(std::clamp(std::lround(v), 0l, 1023l)) << (10 * i);
      }
      std::memcpy(out, &packed, 4);
      break;
    }
    case AttribType::Int16:
      for (uint8_t i = 0; i < num; ++i) {
        float v = input[i];
        // The signed format stores -1..1, so here the 0..1 input is the one remapped: 0.5 becomes
        // 0.
        if (normalized) v = (input_normalized ? v : v * 2.0f - 1.0f) * 32767.0f;
        const auto s = int16_t(std::clamp(std::lround(v), -32768l, 32767l));
        std::memcpy(out + 2 * i, &s, 2);
      }
      break;
    case AttribType::Half:
      for (uint8_t i = 0; i < num; ++i) {
        const uint16_t h = to_half(input[i]);
        std::memcpy(out + 2 * i, &h, 2);
      }
      break;
    case AttribType::Float:
    case AttribType::Count:
      std::memcpy(out, input, size_t(num) * 4);
      break;
  }
}

void vertexUnpack(float output[4], Attrib::Enum attrib, const VertexLayout& layout, const void* data,
                  uint32_t index) {
  // Components the layout lacks read as 0, and so does an absent attribute.
  std::fill(output, output + 4, 0.0f);
  if (!layout.has(attrib) || data == nullptr) return;
  uint8_t num;
  AttribType::Enum type;
  bool normalized, as_int;
  layout.decode(attrib, num, type, normalized, as_int);
  const uint8_t* in =
      static_cast<const uint8_t*>(data) + size_t(index) * layout.getStride() + layout.getOffset(attrib);
  for (uint8_t i = 0; i < num; ++i) {
    switch (type) {
      case AttribType::Uint8:
        // Normalized values come back in 0..1. The remapping from -1..1 in vertexPack is not
        // undone, so a -1 packed that way returns as 0.
        output[i] = normalized ? in[i] / 255.0f : float(in[i]);
        break;
      case AttribType::Uint10: {
        uint32_t packed;
        std::memcpy(&packed, in, 4);
        const float v = float((packed >> (10 * i)) & 0x3ff);
        output[i] = normalized ? v / 1023.0f : v;
        break;
      }
      case AttribType::Int16: {
        int16_t s;
        std::memcpy(&s, in + 2 * i, 2);
        output[i] = normalized ? s / 32767.0f : float(s);
        break;
      }
      case AttribType::Half: {
        uint16_t h;
        std::memcpy(&h, in + 2 * i, 2);
        output[i] = from_half(h);
        break;
      }
      case AttribType::Float:
      case AttribType::Count:
        std::memcpy(&output[i], in + 4 * i, 4);
        break;
    }
  }
}

}  // namespace bgfx
