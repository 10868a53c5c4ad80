/*
 * Accepts an interface when at least one rule matches its identity. Within a rule the serial comes
 * first, then the product name, then the numeric ids and usages.
 */
#include "headset/devices/dci/device_filter.h"

#include <algorithm>

namespace ulkora::dci {

namespace {

bool rule_accepts(const device_id_t& rule, const device_id_t& id) {
  // A serial settles the rule alone: an interface with the same ids but an empty serial is
  // refused.
  if (!rule.serial.empty()) return rule.serial == id.serial;
  // A product name decides on its own when both sides have one.
  if (!rule.product.empty() && !id.product.empty()) return rule.product == id.product;
  auto any_or = [](std::uint16_t r, std::uint16_t v) { return r == 0 || r == v; };
  if (!any_or(rule.vendor_id, id.vendor_id) || !any_or(rule.product_id, id.product_id) ||
      !any_or(rule.version, id.version))
    return false;
  if (rule.usages.empty() || id.usages.empty()) return true;
  // One matching pair is enough. A rule pair (11, 0) matches (11, 5) but not (12, 5).
  return std::any_of(rule.usages.begin(), rule.usages.end(), [&](const usage_t& r) {
    return std::any_of(id.usages.begin(), id.usages.end(), [&](const usage_t& u) {
      return any_or(r.first, u.first) && any_or(r.second, u.second);
    });
  });
}

}  // namespace

bool DefaultDeviceFilter::accept(const device_id_t& id) const {
  if (rules_.empty()) return true;
  return std::any_of(rules_.begin(), rules_.end(), [&](const device_id_t& r) { return rule_accepts(r, id); });
}

}  // namespace ulkora::dci
