// The maker's vendor id and the product lists that decide call-control report
// ids, the modification hack and the busylight protocol.
#ifndef HEADSET_DEVICES_DCI_PRODUCT_LISTS_H_
#define HEADSET_DEVICES_DCI_PRODUCT_LISTS_H_

#include <cstdint>
#include <span>

namespace ulkora::dci {

// PARLUNE_HEADSET_MAKER_VID (hexadecimal), else 0x1A2B; read once.
std::uint16_t maker_vendor_id();

std::span<const std::uint16_t> predefined_2_2_products_a();  // 79 ids
std::span<const std::uint16_t> predefined_2_2_products_b();  // 46 ids
std::span<const std::uint16_t> predefined_5_5_products();    // 4 ids
std::span<const std::uint16_t> predefined_4_5_products();    // 24 ids
struct product_range_t {
  std::uint16_t first;
  std::uint16_t last;  // inclusive; 256 ids
};
product_range_t predefined_2_2_product_range();
std::span<const std::uint16_t> busylight_products();  // 1 id

bool in_list(std::span<const std::uint16_t> list, std::uint16_t product_id);

struct report_ids_t {
  std::uint8_t input = 0;
  std::uint8_t output = 0;
  bool in_5_5 = false;  // the modification-hack test applies
};
// The predefined call-control ids of a product, lists in their order of
// precedence; zeros when none applies.
report_ids_t predefined_report_ids(std::uint16_t product_id);

}  // namespace ulkora::dci

#endif  // HEADSET_DEVICES_DCI_PRODUCT_LISTS_H_
