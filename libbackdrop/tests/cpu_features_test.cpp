/*
 * Checks the processor feature detector by feeding it made-up CPUID answers and comparing the flag
 * word it returns. Each table row is turned by a helper into a fake instruction source, which the
 * detector queries through the same interface it uses for hardware. Further tests copy the table's
 * first row and alter one property, so that row has to stay a modern processor with full YMM
 * state. The last test runs the detector on the machine itself and compares it with the compiler's
 * builtins.
 */
#include "libbackdrop/cpu_features.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <utility>

namespace trv {
namespace {

// Shifting an unsigned one keeps Bit(31) well defined; n has to stay within 0 to 31.
constexpr uint32_t Bit(int n) { return uint32_t{1} << n; }

// A processor described by its leaves. Unknown leaves read as zeros, as the
// instruction answers past the highest leaf on most processors.
class FakeCpuid final : public CpuidSource {
 public:
  bool has_cpuid = true;
  // Keyed by leaf and subleaf together, so a query with the wrong subleaf finds nothing and reads
  // zeros.
  std::map<std::pair<uint32_t, uint32_t>, CpuidResult> leaves;
  uint64_t xcr0 = 0;
  // Mutable because Xgetbv is const in the interface, yet a test has to count its calls.
  mutable int xgetbv_calls = 0;

  bool HasCpuid() const override { return has_cpuid; }
  CpuidResult Cpuid(uint32_t leaf, uint32_t subleaf) const override {
    auto it = leaves.find({leaf, subleaf});
    return it == leaves.end() ? CpuidResult{} : it->second;
  }
  uint64_t Xgetbv(uint32_t reg) const override {
    ++xgetbv_calls;
    // Only register 0 (XCR0) holds the state mask; asking for another register reads as no enabled
    // state.
    return reg == 0 ? xcr0 : 0;
  }
};

struct CpuCase {
  const char* name;
  const char* vendor;    // 12 characters
  uint32_t max_basic;    // leaf 0 EAX
  uint32_t leaf1_eax;    // family and model
  uint32_t leaf1_ebx;    // bits 15:8 CLFLUSH line size in 8-byte units
  uint32_t leaf1_ecx;
  uint32_t leaf1_edx;
  uint32_t leaf7_ebx;
  uint32_t max_extended;
  uint32_t ext1_edx;
  uint64_t xcr0;
  // The exact word wanted, so a row fails on a surplus flag as well as on a missing one.
  uint32_t expected;
};

// Builds the fake from one row. The vendor string is spread over EBX, EDX, ECX in that order, as
// CPUID reports it: "GenuineIntel" becomes "Genu", "ineI", "ntel". Swapping the last two would
// make the vendor unrecognisable.
FakeCpuid MakeCpu(const CpuCase& c) {
  FakeCpuid cpu;
  CpuidResult leaf0;
  leaf0.eax = c.max_basic;
  std::memcpy(&leaf0.ebx, c.vendor + 0, 4);
  std::memcpy(&leaf0.edx, c.vendor + 4, 4);
  std::memcpy(&leaf0.ecx, c.vendor + 8, 4);
  cpu.leaves[{0, 0}] = leaf0;
  cpu.leaves[{1, 0}] = {c.leaf1_eax, c.leaf1_ebx, c.leaf1_ecx, c.leaf1_edx};
  // Stored even when max_basic is below 7. Avx2NeedsLeaf7 sets the maximum to 6 and still offers
  // the AVX2 bit here, so it passes only if the detector respects the maximum.
  cpu.leaves[{7, 0}] = {0, c.leaf7_ebx, 0, 0};
  cpu.leaves[{0x80000000u, 0}] = {c.max_extended, 0, 0, 0};
  // Likewise present when max_extended is only 0x80000000, which is how AmdExtendedLeafMissing
  // shows that these bits are ignored there.
  cpu.leaves[{0x80000001u, 0}] = {0, 0, 0, c.ext1_edx};
  cpu.xcr0 = c.xcr0;
  return cpu;
}

// Leaf 1 bits.
constexpr uint32_t kEdxMmx = Bit(23), kEdxSse = Bit(25), kEdxSse2 = Bit(26);
constexpr uint32_t kEcxSse3 = Bit(0), kEcxSsse3 = Bit(9), kEcxFma = Bit(12), kEcxSse41 = Bit(19),
                   kEcxSse42 = Bit(20), kEcxOsxsave = Bit(27), kEcxAvx = Bit(28);
constexpr uint32_t kModernEcx = kEcxSse3 | kEcxSsse3 | kEcxFma | kEcxSse41 | kEcxSse42 | kEcxOsxsave | kEcxAvx;
constexpr uint32_t kModernEdx = kEdxMmx | kEdxSse | kEdxSse2;
// The size field counts 8-byte units: 8 in bits 15:8 means 8 * 8 = 64 bytes, and 4 below means 32.
constexpr uint32_t kLine64 = 8u << 8;
constexpr uint32_t kLine32 = 4u << 8;
// Holds no cache line flag, although the rows expecting it report 64-byte lines. In this table the
// line flags appear only in Intel and Cyrix rows that lack SSE4.2.
constexpr uint32_t kModernWord = kCpuMMX | kCpuMMXExt | kCpuSSE | kCpuSSE2 | kCpuSSE3 | kCpuSSE41 | kCpuSSSE3 |
                                 kCpuSSE42 | kCpuAVX | kCpuFMA | kCpuAVX2;
// What remains when the YMM state is not enabled: AVX, FMA and AVX2 drop out together while the
// SSE flags stay. XCR0 needs both bit 1 (SSE) and bit 2 (AVX), so 0x3 and 0x5 each fall short of
// 0x7.
constexpr uint32_t kNoYmmWord =
    kCpuMMX | kCpuMMXExt | kCpuSSE | kCpuSSE2 | kCpuSSE3 | kCpuSSE41 | kCpuSSSE3 | kCpuSSE42;
// Family 6, model 13 (Pentium-M-like), and family 6 with extended model 1 (0x1D).
constexpr uint32_t kFamily6Model13 = (6u << 8) | (13u << 4);
// Differs from the model 13 value only in the extended model, bits 19:16. The base model field is
// still 13, so a check that ignored the extended part would wrongly clear SSE2 here.
constexpr uint32_t kFamily6Model1D = (6u << 8) | (13u << 4) | (1u << 16);
constexpr uint32_t kFamily6Model9 = (6u << 8) | (9u << 4);

// Values follow the field order of CpuCase. Many rows are near copies that differ in the one input
// under test, so change a shared constant only after checking the rows that use it. Names must be
// unique and alphanumeric because they become test names.
const CpuCase kCases[] = {
    {"ModernIntel", "GenuineIntel", 0x16, 0x906EA, kLine64, kModernEcx, kModernEdx, Bit(5), 0x80000008u, 0, 0x7,
     kModernWord},
    {"ModernAmd", "AuthenticAMD", 0x10, 0xA20F10, kLine64, kModernEcx, kModernEdx, Bit(5), 0x80000020u, Bit(22), 0x7,
     kModernWord},
    {"IntelWithoutYmmState", "GenuineIntel", 0x16, 0x906EA, kLine64, kModernEcx, kModernEdx, Bit(5), 0x80000008u, 0,
     0x3, kNoYmmWord},
    {"AmdWithoutYmmState", "AuthenticAMD", 0x10, 0xA20F10, kLine64, kModernEcx, kModernEdx, Bit(5), 0x80000020u,
     Bit(22), 0x5, kNoYmmWord},
    {"IntelFamily6Model13ClearsSse2", "GenuineIntel", 2, kFamily6Model13, kLine64, 0, kModernEdx, 0, 0x80000004u, 0,
     0, kCpuMMX | kCpuMMXExt | kCpuSSE | kCpuCacheLine64},
    {"IntelFamily6Model9ClearsSse3", "GenuineIntel", 2, kFamily6Model9, kLine64, kEcxSse3, kModernEdx, 0, 0, 0, 0,
     kCpuMMX | kCpuMMXExt | kCpuSSE | kCpuCacheLine64},
    {"IntelExtendedModelKeepsSse2", "GenuineIntel", 0xD, kFamily6Model1D, kLine64, kEcxSse3, kModernEdx, 0, 0, 0, 0,
     kCpuMMX | kCpuMMXExt | kCpuSSE | kCpuSSE2 | kCpuSSE3 | kCpuCacheLine64},
    {"IntelSsse3WithoutSse4", "GenuineIntel", 0xA, 0x6F6, kLine64, kEcxSse3 | kEcxSsse3, kModernEdx, 0, 0x80000008u,
     0, 0, kCpuMMX | kCpuMMXExt | kCpuSSE | kCpuSSE2 | kCpuSSE3 | kCpuSSSE3 | kCpuCacheLine64},
    {"IntelLine32", "GenuineIntel", 2, 0x673, kLine32, 0, kModernEdx, 0, 0, 0, 0,
     kCpuMMX | kCpuMMXExt | kCpuSSE | kCpuSSE2 | kCpuCacheLine32},
    {"IntelOddLineSetsNoBit", "GenuineIntel", 2, 0x673, 16u << 8, 0, kModernEdx, 0, 0, 0, 0,
     kCpuMMX | kCpuMMXExt | kCpuSSE | kCpuSSE2},
    {"CyrixLine32", "CyrixInstead", 1, 0x540, kLine32, 0, kEdxMmx, 0, 0, 0, 0, kCpuMMX | kCpuCacheLine32},
    {"OtherVendorNoLineNoAmdBits", "CentaurHauls", 0xA, 0x6F6, kLine64, kEcxSse3 | kEcxSsse3, kModernEdx, 0,
     0x80000001u, Bit(22) | Bit(31), 0, kCpuMMX | kCpuMMXExt | kCpuSSE | kCpuSSE2 | kCpuSSE3 | kCpuSSSE3},
    {"VendorIsCaseSensitive", "genuineintel", 2, kFamily6Model13, kLine64, kEcxSse3, kModernEdx, 0, 0, 0, 0,
     kCpuMMX | kCpuMMXExt | kCpuSSE | kCpuSSE2 | kCpuSSE3},
    {"Amd3DNowAndMmxExtWithoutSse", "AuthenticAMD", 1, 0x580, kLine64, 0, kEdxMmx, 0, 0x80000001u, Bit(22) | Bit(31),
     0, kCpuMMX | kCpuMMXExt | kCpu3DNow},
    {"AmdExtendedLeafMissing", "AuthenticAMD", 1, 0x580, 0, 0, kEdxMmx, 0, 0x80000000u, Bit(22) | Bit(31), 0,
     kCpuMMX},
    {"NoMmxGivesZero", "GenuineIntel", 0x16, 0x906EA, kLine64, kModernEcx, kEdxSse | kEdxSse2, Bit(5), 0x80000008u,
     0, 0x7, 0},
    {"HighestBasicLeafZeroGivesZero", "GenuineIntel", 0, 0x906EA, kLine64, kModernEcx, kModernEdx, Bit(5),
     0x80000008u, 0, 0x7, 0},
    {"Avx2NeedsLeaf7", "GenuineIntel", 6, 0x906EA, kLine64, kModernEcx, kModernEdx, Bit(5), 0x80000008u, 0, 0x7,
     kModernWord & ~kCpuAVX2},
    {"Avx2NeedsAvx", "GenuineIntel", 0x16, 0x906EA, kLine64, kModernEcx & ~kEcxAvx, kModernEdx, Bit(5), 0x80000008u,
     0, 0x7, kNoYmmWord},
    {"FmaNeedsAvxState", "GenuineIntel", 0x16, 0x906EA, kLine64, kEcxFma | kEcxOsxsave | kEcxSse42, kModernEdx, 0,
     0x80000008u, 0, 0x2, kCpuMMX | kCpuMMXExt | kCpuSSE | kCpuSSE2 | kCpuSSE42},
};

// Test names carry the case name; print it instead of the bytes.
void PrintTo(const CpuCase& c, std::ostream* os) { *os << c.name; }

class DetectCpuFeaturesTest : public ::testing::TestWithParam<CpuCase> {};

TEST_P(DetectCpuFeaturesTest, GivesTheExpectedWord) {
  const CpuCase& c = GetParam();
  const FakeCpuid cpu = MakeCpu(c);
  // The second detector call sits in the failure message and runs only when the comparison fails.
  EXPECT_EQ(DetectCpuFeatures(cpu), c.expected) << std::hex << "got 0x" << DetectCpuFeatures(cpu) << " want 0x"
                                                << c.expected;
}

INSTANTIATE_TEST_SUITE_P(Processors, DetectCpuFeaturesTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DetectCpuFeatures, NoIdentificationInstructionGivesZero) {
  FakeCpuid cpu = MakeCpu(kCases[0]);
  // The leaves stay filled in, so zero can only come from honouring HasCpuid.
  cpu.has_cpuid = false;
  EXPECT_EQ(DetectCpuFeatures(cpu), 0u);
}

TEST(DetectCpuFeatures, ControlRegisterIsReadOnlyWhenTheSystemUsesXsave) {
  CpuCase c = kCases[0];
  // XCR0 still reads 0x7 in this copy; clearing OSXSAVE alone must remove the YMM flags. On real
  // hardware XGETBV faults when OSXSAVE is off, hence the zero call count.
  c.leaf1_ecx &= ~kEcxOsxsave;
  const FakeCpuid without = MakeCpu(c);
  EXPECT_EQ(DetectCpuFeatures(without), kNoYmmWord);
  EXPECT_EQ(without.xgetbv_calls, 0);

  const FakeCpuid with = MakeCpu(kCases[0]);
  EXPECT_EQ(DetectCpuFeatures(with), kModernWord);
  // One detection ran on this fake, so the count also shows that the register is read just once
  // per detection.
  EXPECT_EQ(with.xgetbv_calls, 1);
}

TEST(DetectCpuFeatures, ThisProcessorGivesAPlausibleWord) {
  const uint32_t flags = DetectCpuFeatures();
  // x86-64 guarantees MMX, SSE and SSE2.
  EXPECT_EQ(flags & (kCpuMMX | kCpuSSE | kCpuSSE2), kCpuMMX | kCpuSSE | kCpuSSE2);
  // Both sides are reduced to a bool, since the builtin promises only a nonzero value and the flag
  // is a single bit.
  EXPECT_EQ((flags & kCpuSSSE3) != 0, __builtin_cpu_supports("ssse3") != 0);
  EXPECT_EQ((flags & kCpuSSE41) != 0, __builtin_cpu_supports("sse4.1") != 0);
  EXPECT_EQ((flags & kCpuSSE42) != 0, __builtin_cpu_supports("sse4.2") != 0);
  EXPECT_EQ((flags & kCpuAVX2) != 0, __builtin_cpu_supports("avx2") != 0);
  if (flags & kCpuAVX2) {
    EXPECT_NE(flags & kCpuAVX, 0u);
  }
  EXPECT_EQ(DetectCpuFeatures(), flags);  // no state: the same answer again
  RecordProperty("cpu_flags", std::to_string(flags));
  std::printf("cpu flags : %u (0x%x)\n", flags, flags);
}

}  // namespace
}  // namespace trv
