/*
 * Checks a raw HID report descriptor and turns it into fields, top-level usages and longest report
 * lengths, or refuses it with a message. The parser walks the bytes item by item: global items
 * change state that lasts, local items gather usages, and a main item uses both and then drops the
 * usages. Each field also adds its bits to a running total for its report. Checks that need the
 * whole descriptor come after the walk, and the lengths are worked out last from those totals.
 */
#include "platform/hid_descriptor.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

namespace platform::hid {

namespace {

// These values hold from item to item until replaced; push and pop save and restore all four
// together. A report_id of 0 means no id is in force, since a report id item of 0 is refused.
struct GlobalState {
  std::uint16_t usage_page = 0;
  std::uint32_t report_size = 0;
  std::uint32_t report_count = 0;
  std::uint32_t report_id = 0;
};

struct Refusal {
  std::string message;
};

// The caller has checked that n bytes are there, and n is at most 4, so the shift stays below 32.
// Bytes 0x34 0x12 give 0x1234; an item without data gives 0.
std::uint32_t little_endian(const std::uint8_t* p, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  return v;
}

// Good for one run: nothing resets the state between runs, and success moves info_ out.
class Parser {
 public:
  std::optional<DescriptorInfo> run(const std::uint8_t* data, std::size_t size, std::string& error) {
    if (data == nullptr || size == 0) {
      error = "empty report descriptor";
      return std::nullopt;
    }
    if (size > kMaxDescriptorSize) {
      error = "report descriptor longer than " + std::to_string(kMaxDescriptorSize) + " bytes";
      return std::nullopt;
    }
    std::size_t pos = 0;
    while (pos < size) {
      const std::uint8_t prefix = data[pos];
      // Has to come before the short item decoding, which would take 0xFE for the reserved type 3
      // and refuse it.
      if (prefix == 0xFE) {
        // Long item: size byte, tag byte, data. None is meaningful to us, but
        // it must be whole.
        if (size - pos < 3) return refuse(error, pos, "truncated long item header");
        const std::size_t len = data[pos + 1];
        // At least 3 bytes are known to remain here, so the subtraction cannot wrap below zero.
        if (size - pos - 3 < len) return refuse(error, pos, "truncated long item data");
        pos += 3 + len;
        continue;
      }
      static constexpr std::array<std::size_t, 4> kSizes{0, 1, 2, 4};
      // The low two bits are a size code, in which 3 means four bytes. Prefix 0x75 splits into one
      // data byte, type 1 and tag 7, so global_item stores a report size.
      const std::size_t len = kSizes[prefix & 3];
      if (size - pos - 1 < len) return refuse(error, pos, "truncated short item");
      const int type = (prefix >> 2) & 3;
      const int tag = prefix >> 4;
      const std::uint32_t value = little_endian(data + pos + 1, len);
      std::string why;
      bool ok = true;
      switch (type) {
        case 0: ok = main_item(tag, value, why); break;
        case 1: ok = global_item(tag, value, len, why); break;
        case 2: ok = local_item(tag, value, len, why); break;
        default: ok = false; why = "reserved item type"; break;
      }
      if (!ok) return refuse(error, pos, why);
      pos += 1 + len;
    }
    if (depth_ != 0) {
      error = "collection not closed at the end of the descriptor";
      return std::nullopt;
    }
    if (info_.top_level_usages.empty()) {
      error = "descriptor has no top-level collection";
      return std::nullopt;
    }
    // Can only be judged after the walk, because a field without an id may come before the first
    // report id item.
    if (saw_unnumbered_ && info_.numbered) {
      error = "descriptor mixes numbered and unnumbered reports";
      return std::nullopt;
    }
    finish_lengths();
    return std::move(info_);
  }

 private:
  std::nullopt_t refuse(std::string& error, std::size_t pos, const std::string& why) {
    error = why + " at offset " + std::to_string(pos);
    return std::nullopt;
  }

  bool main_item(int tag, std::uint32_t value, std::string& why) {
    bool ok = true;
    switch (tag) {
      case 0x8: ok = field(ReportType::kInput, value, why); break;
      case 0x9: ok = field(ReportType::kOutput, value, why); break;
      case 0xB: ok = field(ReportType::kFeature, value, why); break;
      case 0xA: {
        if (depth_ >= kMaxCollectionDepth) {
          why = "collections nested deeper than " + std::to_string(kMaxCollectionDepth);
          return false;
        }
        if (depth_ == 0) {
          Usage u{global_.usage_page, 0};
          if (!local_.empty()) u = Usage{local_.front().page, local_.front().min};
          info_.top_level_usages.push_back(u);
        }
        ++depth_;
        break;
      }
      case 0xC:
        if (depth_ == 0) {
          why = "end collection without collection";
          return false;
        }
        --depth_;
        break;
      default:
        why = "unknown main item tag";
        return false;
    }
    // Usages belong to one main item only; left in place, those given for a collection would also
    // be attached to its first field.
    local_.clear();
    usage_min_.reset();
    usage_max_.reset();
    return ok;
  }

  bool field(ReportType type, std::uint32_t flags, std::string& why) {
    if (usage_min_.has_value() != usage_max_.has_value()) {
      why = "usage minimum without maximum or the reverse";
      return false;
    }
    if (usage_min_) {
      if (usage_min_->page != usage_max_->page) {
        why = "usage range across usage pages";
        return false;
      }
      if (usage_min_->id > usage_max_->id) {
        why = "usage minimum above usage maximum";
        return false;
      }
      local_.push_back({usage_min_->page, usage_min_->id, usage_max_->id});
    }
    if (global_.report_size > kMaxReportSizeBits) {
      why = "report size of " + std::to_string(global_.report_size) + " bits";
      return false;
    }
    if (global_.report_count > kMaxReportCount) {
      why = "report count of " + std::to_string(global_.report_count);
      return false;
    }
    const std::uint64_t bits = std::uint64_t{global_.report_size} * global_.report_count;
    const auto key = std::make_pair(static_cast<int>(type), global_.report_id);
    // A report may be built from several fields, so bits add up per type and id. A new entry
    // starts at 0, and even a field of zero bits creates it, which makes its type count as present
    // in finish_lengths.
    std::uint64_t& total = bits_[key];
    total += bits;
    if (total > std::uint64_t{kMaxReportBytes} * 8) {
      why = "report longer than " + std::to_string(kMaxReportBytes) + " bytes";
      return false;
    }
    if (global_.report_id == 0) saw_unnumbered_ = true;
    MainField f;
    f.type = type;
    f.report_id = static_cast<std::uint8_t>(global_.report_id);
    f.usage_page = local_.empty() ? global_.usage_page : local_.front().page;
    f.usages = local_;
    // Bit 0 marks a constant and a clear bit 1 an array: flags 2 give neither, flags 0 an array,
    // flags 3 a constant.
    f.is_constant = (flags & 1) != 0;
    f.is_array = (flags & 2) == 0;
    f.report_size = global_.report_size;
    f.report_count = global_.report_count;
    info_.fields.push_back(std::move(f));
    return true;
  }

  bool global_item(int tag, std::uint32_t value, std::size_t len, std::string& why) {
    switch (tag) {
      case 0x0:
        if (len > 2) {
          why = "usage page wider than 16 bits";
          return false;
        }
        global_.usage_page = static_cast<std::uint16_t>(value);
        return true;
      case 0x7: global_.report_size = value; return true;
      case 0x8:
        // Tested on the full 32-bit value, because field() later narrows the id to 8 bits, where
        // 256 would turn into 0.
        if (value == 0 || value > 255) {
          why = "report id " + std::to_string(value) + " out of range";
          return false;
        }
        global_.report_id = value;
        info_.numbered = true;
        return true;
      case 0x9: global_.report_count = value; return true;
      case 0xA:
        if (static_cast<int>(stack_.size()) >= kMaxPushDepth) {
          why = "push nested deeper than " + std::to_string(kMaxPushDepth);
          return false;
        }
        stack_.push_back(global_);
        return true;
      case 0xB:
        if (stack_.empty()) {
          why = "pop without push";
          return false;
        }
        // Brings the saved report id back too, possibly 0. info_.numbered stays set, so a field
        // that follows without an id makes run refuse the descriptor as mixed.
        global_ = stack_.back();
        stack_.pop_back();
        return true;
      default:
        return true;  // logical and physical extents, units: not read
    }
  }

  bool local_item(int tag, std::uint32_t value, std::size_t len, std::string& why) {
    // A four-byte usage carries its own page in the upper half.
    const Usage u = len == 4 ? Usage{static_cast<std::uint16_t>(value >> 16), static_cast<std::uint16_t>(value)}
                             : Usage{global_.usage_page, static_cast<std::uint16_t>(value)};
    switch (tag) {
      case 0x0:
        if (local_.size() >= kMaxReportCount) {
          why = "too many usages for one item";
          return false;
        }
        // A single usage is kept as a range whose two ends are equal, so lookups need only one
        // kind of entry.
        local_.push_back({u.page, u.id, u.id});
        return true;
      case 0x1:
        usage_min_ = u;
        return true;
      case 0x2:
        usage_max_ = u;
        return true;
      default:
        return true;  // designators, strings, delimiters: not read
    }
  }

  // Takes the longest report of each type, in whole bytes, plus one for the id byte, which is
  // counted for unnumbered reports as well. A longest report of 12 bits gives (12 + 7) / 8 = 2
  // bytes and a length of 3; a type without fields gets 0.
  void finish_lengths() {
    std::array<std::uint64_t, 3> longest{0, 0, 0};
    std::array<bool, 3> present{false, false, false};
    for (const auto& [key, bits] : bits_) {
      // The key holds ReportType as an int, so input, output and feature must have the values 0, 1
      // and 2 used below.
      const int t = key.first;
      present[t] = true;
      longest[t] = std::max(longest[t], (bits + 7) / 8);
    }
    auto length = [&](int t) -> std::uint16_t {
      return present[t] ? static_cast<std::uint16_t>(longest[t] + 1) : std::uint16_t{0};
    };
    info_.input_report_length = length(0);
    info_.output_report_length = length(1);
    info_.feature_report_length = length(2);
  }

  DescriptorInfo info_;
  GlobalState global_;
  std::vector<GlobalState> stack_;
  std::vector<MainField::Range> local_;
  std::optional<Usage> usage_min_;
  std::optional<Usage> usage_max_;
  int depth_ = 0;
  bool saw_unnumbered_ = false;
  std::map<std::pair<int, std::uint32_t>, std::uint64_t> bits_;
};

}  // namespace

// The first matching button field in descriptor order wins. A result of 0 means the button was
// found in an unnumbered report, while nullopt means no field has it.
std::optional<std::uint8_t> DescriptorInfo::report_id_for_button(ReportType type, std::uint16_t page,
                                                                 std::uint16_t usage) const {
  for (const MainField& f : fields) {
    if (f.type != type || !f.is_button()) continue;
    for (const MainField::Range& r : f.usages) {
      if (r.page == page && usage >= r.min && usage <= r.max) return f.report_id;
    }
  }
  return std::nullopt;
}

// A new Parser for each call keeps descriptors apart. `error` is written only on refusal, so after
// success it still holds whatever the caller left there.
std::optional<DescriptorInfo> parse_report_descriptor(const std::uint8_t* data, std::size_t size,
                                                      std::string& error) {
  return Parser().run(data, size, error);
}

}  // namespace platform::hid
