/*
 * Runs one table of rule lists and device records through DefaultDeviceFilter and compares each
 * answer with the expected one. Rules and records are both device_id_t values; in a rule, a zero
 * id, version or usage half and an empty text leave that point open. The rows pin the order in
 * which a rule decides: a serial number settles the matter first, then the product name, and after
 * that the ids, version and usage pairs.
 */
#include <gtest/gtest.h>

#include "headset/devices/dci/device_filter.h"

namespace ulkora::dci {
namespace {

// Builds rules as well as records, so the default version 0x100 matters: a rule has to pass 0 to
// leave the version open. The row with rule version 0x200 against a record at 0x100 shows a set
// version blocking a match.
device_id_t rec(std::uint16_t vid, std::uint16_t pid, std::vector<usage_t> usages = {}, std::wstring product = L"",
                std::wstring serial = L"", std::uint16_t version = 0x100) {
  device_id_t id;
  id.vendor_id = vid;
  id.product_id = pid;
  id.version = version;
  id.usages = std::move(usages);
  id.product = std::move(product);
  id.serial = std::move(serial);
  id.manufacturer = L"Maker";
  return id;
}

TEST(DefaultDeviceFilterTest, RuleTable) {
  const usage_t busy{0xFF00, 1};
  const usage_t phone{0x000B, 0x0005};
  struct Case {
    const char* what;
    std::vector<device_id_t> rules;
    device_id_t record;
    bool accepted;
  };
  // One matching pair is enough to meet a rule's usage list, and a record that reports no pairs
  // passes too. Rule pair {0, 1} against {0xFFAD, 2} is refused because the open page does not
  // excuse usage 2 where 1 is asked for.
  const std::vector<Case> cases = {
      {"no rules accept everything", {}, rec(0x9999, 7, {phone}, L"X", L"S"), true},
      {"serial only: same serial, other ids", {rec(0, 0, {}, L"", L"SN1", 0)}, rec(0x9999, 7, {phone}, L"", L"SN1"),
       true},
      {"serial only: other serial", {rec(0, 0, {}, L"", L"SN1", 0)}, rec(0x1A2B, 7, {}, L"", L"SN2"), false},
      {"serial only: record without serial", {rec(0, 0, {}, L"", L"SN1", 0)}, rec(0x1A2B, 7), false},
      {"serial decides before product", {rec(0x1A2B, 0, {}, L"P", L"SN1", 0)}, rec(0x1A2B, 7, {}, L"P", L"SN2"),
       false},
      {"product: same name, other vendor", {rec(0x1A2B, 0, {busy}, L"Light", L"", 0)}, rec(0x7777, 1, {phone}, L"Light"),
       true},
      {"product: other name", {rec(0x1A2B, 0, {}, L"Light", L"", 0)}, rec(0x1A2B, 1, {}, L"Dark"), false},
      {"product: record unnamed falls back to ids", {rec(0x1A2B, 0, {busy}, L"Light", L"", 0)}, rec(0x1A2B, 1, {busy}),
       true},
      {"product: record unnamed, ids differ", {rec(0x1A2B, 0, {}, L"Light", L"", 0)}, rec(0x7777, 1), false},
      {"usage rule: matching pair, any product", {rec(0x1A2B, 0, {busy}, L"", L"", 0)}, rec(0x1A2B, 0x777, {busy}),
       true},
      {"usage rule: other pair", {rec(0x1A2B, 0, {busy}, L"", L"", 0)}, rec(0x1A2B, 0x777, {phone}), false},
      {"usage rule: record without pairs", {rec(0x1A2B, 0, {busy}, L"", L"", 0)}, rec(0x1A2B, 0x777), true},
      {"usage rule: one of several pairs", {rec(0x1A2B, 0, {busy}, L"", L"", 0)}, rec(0x1A2B, 2, {phone, busy}), true},
      {"usage 0 half means any", {rec(0x1A2B, 0, {{0xFF00, 0}}, L"", L"", 0)}, rec(0x1A2B, 2, {{0xFF00, 9}}), true},
      {"page 0 half means any", {rec(0x1A2B, 0, {{0, 1}}, L"", L"", 0)}, rec(0x1A2B, 2, {{0xFFAD, 2}}), false},
      {"vendor mismatch", {rec(0x1A2B, 0, {}, L"", L"", 0)}, rec(0x1A2C, 2), false},
      {"product id mismatch", {rec(0x1A2B, 5, {}, L"", L"", 0)}, rec(0x1A2B, 6), false},
      {"version must match when set", {rec(0x1A2B, 0, {}, L"", L"", 0x200)}, rec(0x1A2B, 6, {}, L"", L"", 0x100),
       false},
      {"later rule accepts", {rec(0x1111, 0, {}, L"", L"", 0), rec(0x1A2B, 0, {busy}, L"", L"", 0)},
       rec(0x1A2B, 2, {busy}), true},
      {"no rule accepts", {rec(0x1111, 0, {}, L"", L"", 0), rec(0x2222, 0, {}, L"", L"", 0)}, rec(0x1A2B, 2), false},
      {"names compared case-sensitively", {rec(0, 0, {}, L"Light", L"", 0)}, rec(0x1A2B, 1, {}, L"light"), false},
  };
  for (const auto& c : cases) {
    // A new filter for each row keeps the rows independent of each other; c.what names the row
    // that failed.
    const DefaultDeviceFilter filter(c.rules);
    EXPECT_EQ(filter.accept(c.record), c.accepted) << c.what;
  }
}

}  // namespace
}  // namespace ulkora::dci
