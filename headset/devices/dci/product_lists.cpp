/*
 * Holds the fixed product id tables and answers which call-control report ids a product is
 * expected to use. The tables are built at compile time, and the accessors return views of them
 * that stay valid for the whole run. The vendor id is the one value that can be set from outside,
 * through the environment.
 */
#include "headset/devices/dci/product_lists.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>

namespace ulkora::dci {

namespace {

// Our own product ids, in blocks that do not overlap each other or the range.
template <std::size_t N>
constexpr std::array<std::uint16_t, N> block(std::uint16_t first) {
  std::array<std::uint16_t, N> ids{};
  for (std::size_t i = 0; i < N; ++i) ids[i] = static_cast<std::uint16_t>(first + i);
  return ids;
}

// Blocks are given by size, so their ends are derived: 79 ids from 0x0100 end at 0x014E, 46 from
// 0x0200 end at 0x022D. Check these ends before enlarging a block.
constexpr auto kA = block<79>(0x0100);
constexpr auto kB = block<46>(0x0200);
constexpr auto k55 = block<4>(0x0300);
constexpr auto k45 = block<24>(0x0310);
constexpr product_range_t kRange{0x0400, 0x04FF};
constexpr std::array<std::uint16_t, 1> kBusylight{0x0500};

}  // namespace

std::uint16_t maker_vendor_id() {
  // The static initialiser runs once, even with several threads calling, so later changes to the
  // environment have no effect.
  static const std::uint16_t vid = [] {
    const char* v = std::getenv("PARLUNE_HEADSET_MAKER_VID");
    if (v != nullptr && *v != '\0') {
      char* end = nullptr;
      const unsigned long n = std::strtoul(v, &end, 16);
      // The whole text must be a hexadecimal number from 1 to FFFF. "1b2b" is taken; "1b2bz", "0"
      // and "10000" fall back to the default.
      if (end != nullptr && *end == '\0' && n > 0 && n <= 0xFFFF) return static_cast<std::uint16_t>(n);
    }
    return std::uint16_t{0x1A2B};
  }();
  return vid;
}

std::span<const std::uint16_t> predefined_2_2_products_a() { return kA; }
std::span<const std::uint16_t> predefined_2_2_products_b() { return kB; }
std::span<const std::uint16_t> predefined_5_5_products() { return k55; }
std::span<const std::uint16_t> predefined_4_5_products() { return k45; }
product_range_t predefined_2_2_product_range() { return kRange; }
std::span<const std::uint16_t> busylight_products() { return kBusylight; }

bool in_list(std::span<const std::uint16_t> list, std::uint16_t product_id) {
  return std::find(list.begin(), list.end(), product_id) != list.end();
}

// The first match wins: 0x0311 lies in k45 and gives input 4, output 5.
report_ids_t predefined_report_ids(std::uint16_t p) {
  if (in_list(kA, p) || in_list(kB, p)) return {2, 2, false};
  if (in_list(k55, p)) return {5, 5, true};
  if (in_list(k45, p)) return {4, 5, false};
  if (p >= kRange.first && p <= kRange.last) return {2, 2, false};
  return {};
}

}  // namespace ulkora::dci
