/*
 * Turns single CPUID register bits into a feature word. The deciding function sees only raw
 * register values from a CpuidSource, so the inline assembly stays in one stateless class, which
 * the argument-less overload creates on the stack. Order matters: the AVX2 test reads the AVX flag
 * set before it, and the cache-line step reads the flags last.
 */
#include "libbackdrop/cpu_features.h"

#include <cpuid.h>

#include <cstring>

namespace trv {
namespace {

constexpr uint32_t Bit(int n) { return uint32_t{1} << n; }

bool VendorIs(const char (&vendor)[13], const char* name) { return std::strcmp(vendor, name) == 0; }

class HardwareCpuid final : public CpuidSource {
 public:
  bool HasCpuid() const override {
#if defined(__x86_64__)
    // Flip the ID bit (21) of RFLAGS and see whether it sticks. The stack
    // pointer first steps over the red zone, which the pushes would clobber.
    uint64_t before = 0;
    uint64_t after = 0;
    __asm__ volatile(
        "lea -128(%%rsp), %%rsp\n\t"
        "pushfq\n\t"
        "pop %0\n\t"
        "mov %0, %1\n\t"
        "xor $0x200000, %1\n\t"
        "push %1\n\t"
        "popfq\n\t"
        "pushfq\n\t"
        "pop %1\n\t"
        "push %0\n\t"
        "popfq\n\t"
        "lea 128(%%rsp), %%rsp"
        : "=&r"(before), "=&r"(after)
        :
        : "cc", "memory");
    // Bit 21 differs only if the flipped value survived the popfq and pushfq round trip; the
    // assembly has already put the original flags back.
    return ((before ^ after) & 0x200000) != 0;
#else
    return __get_cpuid_max(0, nullptr) != 0;
#endif
  }

  CpuidResult Cpuid(uint32_t leaf, uint32_t subleaf) const override {
    CpuidResult r;
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
  }

  uint64_t Xgetbv(uint32_t reg) const override {
    uint32_t lo = 0;
    uint32_t hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(reg));
    return (uint64_t{hi} << 32) | lo;
  }
};

}  // namespace

uint32_t DetectCpuFeatures(const CpuidSource& source) {
  if (!source.HasCpuid()) return 0;

  const CpuidResult leaf0 = source.Cpuid(0, 0);
  const uint32_t max_basic = leaf0.eax;
  char vendor[13] = {};
  // The vendor text lies in EBX, EDX, ECX order; the zeroed thirteenth byte ends the string for
  // strcmp.
  std::memcpy(vendor + 0, &leaf0.ebx, 4);
  std::memcpy(vendor + 4, &leaf0.edx, 4);
  std::memcpy(vendor + 8, &leaf0.ecx, 4);
  if (max_basic == 0) return 0;

  const CpuidResult leaf1 = source.Cpuid(1, 0);
  if ((leaf1.edx & Bit(23)) == 0) return 0;

  uint32_t flags = kCpuMMX;
  if (leaf1.edx & Bit(25)) flags |= kCpuMMXExt | kCpuSSE;
  if (leaf1.edx & Bit(26)) flags |= kCpuSSE2;
  if (leaf1.ecx & Bit(0)) flags |= kCpuSSE3;
  if (leaf1.ecx & Bit(9)) flags |= kCpuSSSE3;
  if (leaf1.ecx & Bit(19)) flags |= kCpuSSE41;
  if (leaf1.ecx & Bit(20)) flags |= kCpuSSE42;

  // AVX needs the processor (bit 28), the operating system's use of XSAVE
  // (bit 27) and the XMM and YMM state enabled in XCR0 (bits 1 and 2).
  const bool osxsave = (leaf1.ecx & Bit(27)) != 0;
  if (osxsave) {
    const uint64_t xcr0 = source.Xgetbv(0);
    const bool ymm_state = (xcr0 & 0x6) == 0x6;
    if (ymm_state && (leaf1.ecx & Bit(28))) {
      flags |= kCpuAVX;
      if (leaf1.ecx & Bit(12)) flags |= kCpuFMA;
    }
  }

  if (max_basic >= 7) {
    const CpuidResult leaf7 = source.Cpuid(7, 0);
    // A processor can report AVX2 while the operating system leaves the YMM state disabled;
    // requiring kCpuAVX carries the XCR0 check over.
    if ((leaf7.ebx & Bit(5)) && (flags & kCpuAVX)) flags |= kCpuAVX2;
  }

  const uint32_t max_extended = source.Cpuid(0x80000000u, 0).eax;
  if (VendorIs(vendor, "AuthenticAMD") && max_extended >= 0x80000001u) {
    const CpuidResult ext1 = source.Cpuid(0x80000001u, 0);
    if (ext1.edx & Bit(22)) flags |= kCpuMMXExt;
    if (ext1.edx & Bit(31)) flags |= kCpu3DNow;
  }

  const bool intel = VendorIs(vendor, "GenuineIntel");
  if (intel) {
    const uint32_t family = ((leaf1.eax >> 8) & 0xF) + ((leaf1.eax >> 20) & 0xFF);
    // The extended model forms the high nibble: a signature of 0x6D8 gives family 6 and model 13,
    // so SSE2 and SSE3 are cleared, whereas 0x306A9 gives model 0x3A and keeps them.
    const uint32_t model = ((leaf1.eax >> 4) & 0xF) + ((leaf1.eax >> 12) & 0xF0);
    // These early cores report SSE2 and SSE3 but run them too slowly to use.
    if (family == 6 && (model == 9 || model == 13 || model == 14)) flags &= ~(kCpuSSE2 | kCpuSSE3);
  }

  if ((intel || VendorIs(vendor, "CyrixInstead")) && (flags & kCpuSSE42) == 0) {
    // EBX bits 8 to 15 count the line in 8-byte units, so 8 gives 64. Sizes other than 32 and 64
    // set no flag.
    const uint32_t line = ((leaf1.ebx >> 8) & 0xFF) * 8;
    if (line == 32) flags |= kCpuCacheLine32;
    if (line == 64) flags |= kCpuCacheLine64;
  }
  return flags;
}

uint32_t DetectCpuFeatures() {
  const HardwareCpuid hardware;
  return DetectCpuFeatures(hardware);
}

}  // namespace trv
