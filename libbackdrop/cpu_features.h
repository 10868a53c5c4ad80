// Processor feature detection for the backdrop resamplers.
//
// DetectCpuFeatures() reads the x86 identification data (CPUID, and XGETBV on
// extended control register 0) and returns a 32-bit word naming the vector
// extensions that both the processor and the operating system support, plus
// the cache-line size on some processors. The resamplers choose their kernels
// from the SSE, SSE2, SSSE3, SSE4.1 and AVX2 bits; the other bits are only
// logged.
//
// The decision logic is a pure function over a CpuidSource so that tests can
// describe any processor; the argument-less overload asks the real one.
// Thread-safe: no state is kept between calls.
#pragma once

#include <cstdint>

namespace trv {

inline constexpr uint32_t kCpuMMX = 0x1;
inline constexpr uint32_t kCpuMMXExt = 0x2;
inline constexpr uint32_t kCpuSSE = 0x4;
inline constexpr uint32_t kCpuSSE2 = 0x8;
inline constexpr uint32_t kCpuSSE3 = 0x10;
inline constexpr uint32_t kCpuSSE41 = 0x20;
inline constexpr uint32_t kCpu3DNow = 0x40;
inline constexpr uint32_t kCpuSSSE3 = 0x200;
inline constexpr uint32_t kCpuSSE42 = 0x400;
inline constexpr uint32_t kCpuAVX = 0x800;
inline constexpr uint32_t kCpuFMA = 0x20000;
inline constexpr uint32_t kCpuAVX2 = 0x40000;
inline constexpr uint32_t kCpuCacheLine32 = 0x20000000;
inline constexpr uint32_t kCpuCacheLine64 = 0x40000000;

struct CpuidResult {
  uint32_t eax = 0;
  uint32_t ebx = 0;
  uint32_t ecx = 0;
  uint32_t edx = 0;
};

// Where the identification data comes from. The real source executes the
// instructions; tests supply tables.
class CpuidSource {
 public:
  virtual ~CpuidSource() = default;
  // False when the processor has no identification instruction (the ID bit of
  // the flags register cannot be toggled).
  virtual bool HasCpuid() const = 0;
  // CPUID with EAX = leaf and ECX = subleaf.
  virtual CpuidResult Cpuid(uint32_t leaf, uint32_t subleaf) const = 0;
  // XGETBV with ECX = reg. Only called when leaf 1 reports that the operating
  // system uses XSAVE (ECX bit 27); elsewhere the instruction would fault.
  virtual uint64_t Xgetbv(uint32_t reg) const = 0;
};

// The flag word for the processor that `source` describes; 0 for a processor
// that cannot be identified or has no MMX.
uint32_t DetectCpuFeatures(const CpuidSource& source);

// The flag word of the processor this code runs on.
uint32_t DetectCpuFeatures();

}  // namespace trv
