// Our own parser of HID report descriptors, for what the device library reads
// of an interface: its top-level usages, the byte length of the longest input,
// output and feature report (counted as Windows counts them: one byte for the
// report id, also for a device without numbered reports), whether reports are
// numbered, and which report carries a given button usage.
//
// Descriptors come from devices, so the parser is strict and bounded: anything
// malformed or oversized is refused with a message, never half-read. Memory is
// bounded by the descriptor's length (usage ranges are kept as ranges).
#ifndef PLATFORM_HID_DESCRIPTOR_H_
#define PLATFORM_HID_DESCRIPTOR_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::hid {

// Limits beyond which a descriptor is refused.
inline constexpr std::size_t kMaxDescriptorSize = 4096;
inline constexpr std::uint32_t kMaxReportSizeBits = 256;
inline constexpr std::uint32_t kMaxReportCount = 12288;
inline constexpr std::uint32_t kMaxReportBytes = 4096;  // per report id, without the id byte
inline constexpr int kMaxCollectionDepth = 16;
inline constexpr int kMaxPushDepth = 16;

enum class ReportType : int { kInput = 0, kOutput = 1, kFeature = 2 };

struct Usage {
  std::uint16_t page = 0;
  std::uint16_t id = 0;
  bool operator==(const Usage&) const = default;
};

// One main item's fields as far as the lookups need them.
struct MainField {
  ReportType type = ReportType::kInput;
  std::uint8_t report_id = 0;
  std::uint16_t usage_page = 0;  // of the item's first usage
  // Usages as inclusive ranges on one page (a single usage is min == max).
  struct Range {
    std::uint16_t page;
    std::uint16_t min;
    std::uint16_t max;
  };
  std::vector<Range> usages;
  bool is_array = false;
  bool is_constant = false;
  std::uint32_t report_size = 0;
  std::uint32_t report_count = 0;
  // A button in Windows' sense: an array, or a variable of one bit.
  bool is_button() const { return is_array || report_size == 1; }
};

struct DescriptorInfo {
  std::vector<Usage> top_level_usages;  // one per top-level collection, in order
  bool numbered = false;                // reports carry an id byte
  std::uint16_t input_report_length = 0;
  std::uint16_t output_report_length = 0;
  std::uint16_t feature_report_length = 0;
  std::vector<MainField> fields;

  // The report id of the first button field of `type` holding `usage` on
  // `page`; nothing when the descriptor has none.
  std::optional<std::uint8_t> report_id_for_button(ReportType type, std::uint16_t page,
                                                   std::uint16_t usage) const;
};

// Parses `size` bytes. On refusal returns nothing and puts the reason into
// `error`.
std::optional<DescriptorInfo> parse_report_descriptor(const std::uint8_t* data, std::size_t size,
                                                      std::string& error);

}  // namespace platform::hid

#endif  // PLATFORM_HID_DESCRIPTOR_H_
