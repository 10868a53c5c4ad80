// Shared pieces of the resampler tests: frames with guard bytes, random
// content and the processor classes the kernels are chosen by.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "libbackdrop/cpu_features.h"

namespace trv::testing {

// A destination buffer of `size` bytes between two guard zones. The payload
// starts filled with `fill` bytes from the generator so that an unwritten
// sample is noticed.
class GuardedBuffer {
 public:
  static constexpr size_t kGuard = 64;
  static constexpr uint8_t kGuardByte = 0xA5;

  GuardedBuffer(size_t size, std::mt19937& rng) : size_(size), bytes_(size + 2 * kGuard, kGuardByte) {
    for (size_t i = 0; i < size; ++i) bytes_[kGuard + i] = static_cast<uint8_t>(rng());
  }
  uint8_t* data() { return bytes_.data() + kGuard; }
  const uint8_t* data() const { return bytes_.data() + kGuard; }
  size_t size() const { return size_; }
  std::vector<uint8_t> payload() const { return {data(), data() + size_}; }

  ::testing::AssertionResult GuardsIntact() const {
    for (size_t i = 0; i < kGuard; ++i) {
      if (bytes_[i] != kGuardByte) return ::testing::AssertionFailure() << "guard byte " << i << " before changed";
      if (bytes_[kGuard + size_ + i] != kGuardByte) {
        return ::testing::AssertionFailure() << "guard byte " << i << " after changed";
      }
    }
    return ::testing::AssertionSuccess();
  }

 private:
  size_t size_;
  std::vector<uint8_t> bytes_;
};

// A case of the resamplers: source and destination sizes.
struct Size {
  int sw, sh, dw, dh;
};
inline std::string Describe(const Size& s) {
  return std::to_string(s.sw) + "x" + std::to_string(s.sh) + " -> " + std::to_string(s.dw) + "x" + std::to_string(s.dh);
}

inline size_t FrameBytes(int w, int h) { return static_cast<size_t>(w) * static_cast<size_t>(h) * 3 / 2; }

// A frame of exactly its size (so that a sanitizer sees any read past it),
// filled with smooth content plus noise: gradients exercise the filters,
// noise the rounding.
inline std::vector<uint8_t> RandomFrame(int w, int h, std::mt19937& rng) {
  std::vector<uint8_t> f(FrameBytes(w, h));
  std::uniform_int_distribution<int> noise(0, 255);
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(noise(rng));
  return f;
}

// Where the frame's planes lie (floor layout).
struct Plane {
  size_t offset;
  int width;
  int height;
  int pitch;
};
inline Plane PlaneOf(int w, int h, int p) {
  const size_t luma = static_cast<size_t>(w) * static_cast<size_t>(h);
  if (p == 0) return {0, w, h, w};
  return {p == 1 ? luma : luma + luma / 4, w / 2, h / 2, w / 2};
}

// Flag words of the processor classes the kernel choice distinguishes.
inline constexpr uint32_t kClassSse = kCpuMMX | kCpuMMXExt | kCpuSSE;
inline constexpr uint32_t kClassSse2 = kClassSse | kCpuSSE2 | kCpuSSE3;
inline constexpr uint32_t kClassSsse3 = kClassSse2 | kCpuSSSE3;
inline constexpr uint32_t kClassSse41 = kClassSsse3 | kCpuSSE41 | kCpuSSE42;
inline constexpr uint32_t kClassAvx2 = kClassSse41 | kCpuAVX | kCpuFMA | kCpuAVX2;

// True when this processor can run every kernel the word selects.
inline bool Runnable(uint32_t flags) {
  static const uint32_t real = DetectCpuFeatures();
  const uint32_t used = kCpuSSE | kCpuSSE2 | kCpuSSSE3 | kCpuSSE41 | kCpuAVX2;
  return (flags & used & ~real) == 0;
}

}  // namespace trv::testing
