/*
 * Checks the product id tables, the report ids chosen from them, and the simulated headset and
 * busylight other tests build on. The first two tests are pure table checks and touch no device.
 * The last creates two simulated nodes under one USB device, reads their identity and report
 * descriptors back through the platform HID layer, then sends a request to the busylight and
 * compares the reply and the recorded write.
 */
#include <algorithm>
#include <set>

#include "headset/devices/dci/product_lists.h"
#include "headset/devices/dci/tests/support.h"

namespace ulkora::dci {
namespace {

using testing::DciTest;
using testing::frame;

// The lists and the range must not overlap, because an id found in two places would make the
// chosen report ids depend on lookup order.
TEST(ProductListsTest, SizesDisjointAndOutsideTheRange) {
  const auto range = predefined_2_2_product_range();
  // Both ends belong to the range, hence the + 1: a range of 0x0100 to 0x01FF would give 256.
  EXPECT_EQ(range.last - range.first + 1, 256);
  const std::vector<std::pair<std::span<const std::uint16_t>, std::size_t>> lists = {
      {predefined_2_2_products_a(), 79}, {predefined_2_2_products_b(), 46}, {predefined_5_5_products(), 4},
      {predefined_4_5_products(), 24},   {busylight_products(), 1}};
  std::set<std::uint16_t> seen;
  for (const auto& [list, size] : lists) {
    EXPECT_EQ(list.size(), size);
    for (auto id : list) {
      // The one set is shared by all five lists, so a repeat within a list fails here just as one
      // across lists does.
      EXPECT_TRUE(seen.insert(id).second) << "id in two lists: " << id;
      EXPECT_TRUE(id < range.first || id > range.last) << "id in the range: " << id;
    }
  }
  EXPECT_EQ(maker_vendor_id(), 0x1A2B);  // the tests do not set PARLUNE_HEADSET_MAKER_VID
}

TEST(ProductListsTest, ReportIdsFollowTheListsInOrder) {
  struct Case {
    std::uint16_t product;
    report_ids_t ids;
  };
  const auto range = predefined_2_2_product_range();
  // Takes ids from the ends and the middle of lists, both range ends, and ids that must yield
  // zeros: one past the range, the busylight, and 0xFFFF. For example, index 3 is the last of the
  // four 5/5 products and alone expects in_5_5 to be true.
  const std::vector<Case> cases = {
      {predefined_2_2_products_a().front(), {2, 2, false}},
      {predefined_2_2_products_a().back(), {2, 2, false}},
      {predefined_2_2_products_b()[10], {2, 2, false}},
      {predefined_5_5_products()[3], {5, 5, true}},
      {predefined_4_5_products()[0], {4, 5, false}},
      {range.first, {2, 2, false}},
      {range.last, {2, 2, false}},
      {static_cast<std::uint16_t>(range.last + 1), {0, 0, false}},
      {busylight_products()[0], {0, 0, false}},
      {0xFFFF, {0, 0, false}},
  };
  for (const auto& c : cases) {
    const report_ids_t got = predefined_report_ids(c.product);
    EXPECT_EQ(got.input, c.ids.input) << c.product;
    EXPECT_EQ(got.output, c.ids.output) << c.product;
    EXPECT_EQ(got.in_5_5, c.ids.in_5_5) << c.product;
  }
  EXPECT_TRUE(in_list(busylight_products(), busylight_products()[0]));
  EXPECT_FALSE(in_list(busylight_products(), 0));
}

// The simulated devices honour what the library relies on of the maker's
// headsets and busylights.
class SimulatedDevicesTest : public DciTest {};

TEST_F(SimulatedDevicesTest, HeadsetAndBusylightShowWhatTheLibraryReads) {
  sim_.command("device 3-1 1a2b 0101 0120 HS9 Head Set");
  // The arguments come back below: usage page 0xFF58, input report id 4, output report id 5, and
  // reports of 8 bytes.
  const std::string hs = sim_.command("headset 3-1 ff58 4 5 8");
  const std::string bl = sim_.command("busylight 3-1");
  std::error_code ec;
  const auto info = platform::hid::node_info(hs, ec);
  // Stops the test here on failure, since the lines below dereference info.
  ASSERT_TRUE(info) << ec.message();
  EXPECT_EQ(info->vendor_id, 0x1A2B);
  EXPECT_EQ(info->product_id, 0x0101);
  EXPECT_EQ(info->version, 0x0120);
  EXPECT_EQ(info->product, "Head Set");
  EXPECT_EQ(info->serial, "HS9");
  EXPECT_FALSE(info->manufacturer.empty());
  EXPECT_EQ(info->usb_device, platform::hid::node_info(bl, ec)->usb_device);  // one USB parent

  std::vector<std::uint8_t> d;
  ASSERT_TRUE(platform::hid::read_report_descriptor(hs, d, ec));
  std::string why;
  auto caps = platform::hid::parse_report_descriptor(d.data(), d.size(), why);
  ASSERT_TRUE(caps) << why;
  ASSERT_EQ(caps->top_level_usages.size(), 1u);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(caps->top_level_usages[0], (platform::hid::Usage{0xFF58, 1}));
  EXPECT_EQ(caps->report_id_for_button(platform::hid::ReportType::kInput, 0xFF13, 0x20), std::uint8_t{4});
  EXPECT_EQ(caps->report_id_for_button(platform::hid::ReportType::kOutput, 0xFF95, 0x17), std::uint8_t{5});
  EXPECT_EQ(caps->input_report_length, 8);
  EXPECT_EQ(caps->output_report_length, 8);

  ASSERT_TRUE(platform::hid::read_report_descriptor(bl, d, ec));
  caps = platform::hid::parse_report_descriptor(d.data(), d.size(), why);
  ASSERT_TRUE(caps) << why;
  EXPECT_EQ(caps->top_level_usages[0], (platform::hid::Usage{0xFF00, 1}));
  EXPECT_EQ(caps->input_report_length, 64);
  EXPECT_EQ(caps->output_report_length, 64);

  // One 64-byte reply to each 64-byte request.
  sim_.command("autoreply " + bl + " on");
  auto dev = platform::hid::Device::open(info->node.parent_path() / bl, {true, 64, 64}, ec);
  ASSERT_TRUE(dev) << ec.message();
  // The buffer is the full 64-byte report, so the unset tail goes out as zeros, which is what
  // frame() pads with when comparing.
  std::vector<std::uint8_t> request(64, 0);
  request[0] = 1;
  request[1] = 4;
  request[2] = 8;
  request[3] = 5;
  std::size_t n = 0;
  ASSERT_EQ(dev->write(request.data(), request.size(), n, 30000), 0);
  std::vector<std::uint8_t> reply(64);
  ASSERT_EQ(dev->read(reply.data(), reply.size(), n, 30000), 0);
  EXPECT_EQ(n, 64u);
  // The reply differs from the request in its second byte, 64 in place of 4; the bytes 1, 8 and 5
  // come back unchanged.
  EXPECT_EQ(testing::hex(reply), frame({1, 64, 8, 5}));
  // Comparing the whole vector also proves that exactly one report reached the node.
  EXPECT_EQ(sim_.written(bl), std::vector<std::string>{frame({1, 4, 8, 5})});
}

}  // namespace
}  // namespace ulkora::dci
