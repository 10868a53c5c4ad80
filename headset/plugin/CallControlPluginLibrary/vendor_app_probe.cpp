/*
 * Classifies the installed vendor software from version strings in the registry: ReadVersionValue
 * fetches and narrows a value, ParseVersion reduces it to major and minor, and DetectVendorApp
 * compares those with fixed limits. The desktop application is looked at first and settles the
 * result for 4.6 and anything below; a newer or unreadable version leaves it to the SDK's version.
 * A failed read comes back as an empty optional and a failed parse as 0.0, so callers see neither
 * as an error.
 */
#include "headset/plugin/CallControlPluginLibrary/vendor_app_probe.h"

#include <charconv>
#include <vector>

#include "platform/registry.h"
#include "platform/text.h"

namespace zoduzozud {

namespace {

constexpr std::size_t kMaxVersionChars = 255;

void Log(ILogger* logger, int level, const std::string& text) {
  if (logger != nullptr) logger->Log(level, text);
}

// Whole-group decimal conversion; nothing for an empty or oversized group.
std::optional<int> Number(const std::string& digits) {
  if (digits.empty()) return std::nullopt;
  int value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A value too large for int is reported through ec, so "99999999999" gives nothing rather than a
  // wrapped number. The end check demands that the whole group was consumed.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

// The first match, leftmost, of (\d*)[.](\d*)[.]\d*: digit runs are
// greedy and a run can only be followed by a non-digit, so there is nothing to
// backtrack and one pass per start position decides.
VersionNumbers ParseVersion(const std::string& text) {
  const auto digits_from = [&](std::size_t at) {
    std::size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    return end;
  };
  // For "v10.4.2", start 0 fails on the 'v'; start 1 finds dots at 3 and 5 and gives 10 and 4.
  // "1.2" has no second dot from any start and ends as 0.0, while "1.2." matches, since the third
  // group may be empty.
  for (std::size_t start = 0; start < text.size(); ++start) {
    const std::size_t major_end = digits_from(start);
    if (major_end >= text.size() || text[major_end] != '.') continue;
    const std::size_t minor_end = digits_from(major_end + 1);
    if (minor_end >= text.size() || text[minor_end] != '.') continue;
    const std::optional<int> major = Number(text.substr(start, major_end - start));
    const std::optional<int> minor = Number(text.substr(major_end + 1, minor_end - major_end - 1));
    // The first match is final even when unusable: "..1.2.3" matches at start 0 with an empty
    // major and gives 0.0; the later 1.2.3 is not tried.
    if (!major || !minor) return {};
    return {*major, *minor};
  }
  return {};
}

std::optional<std::string> ReadVersionValue(const std::string& key_path, const std::string& value, bool view64) {
  long status = 0;
  auto key = platform::registry::Key::open(platform::registry::Hive::kLocalMachine, key_path,
                                           view64 ? platform::registry::View::k64 : platform::registry::View::k32,
                                           status);
  if (!key || status != platform::registry::kOk) return std::nullopt;
  platform::registry::ValueType type{};
  std::size_t size = 0;
  if (key->query_value(value, &type, nullptr, &size) != platform::registry::kOk) return std::nullopt;
  // Caps the allocation before any data is read: 4 * 256 = 1024 bytes is room for 255 characters
  // and a terminator at UTF-8's maximum of four bytes each. The exact limit is checked after
  // conversion, in UTF-16 units.
  if (type != platform::registry::kString || size == 0 || size > 4 * (kMaxVersionChars + 1)) return std::nullopt;
  std::vector<char> data(size);
  if (key->query_value(value, &type, data.data(), &size) != platform::registry::kOk) return std::nullopt;
  // Uses the size written back by the second query. Stored terminators are stripped, however many
  // there are, so they neither count towards the limit nor end up in the log text.
  std::string utf8(data.data(), size);
  while (!utf8.empty() && utf8.back() == '\0') utf8.pop_back();
  const std::optional<std::u16string> units = platform::text::utf8_to_utf16(utf8);
  if (!units || units->size() > kMaxVersionChars) return std::nullopt;
  std::string narrow;
  narrow.reserve(units->size());
  // Keeps the low byte only: U+0141 becomes 0x41, 'A'. ASCII digits and dots pass unchanged.
  for (char16_t unit : *units) narrow.push_back(static_cast<char>(unit & 0xFF));
  return narrow;
}

void DetectVendorApp(ILogger* logger, bool& installed, bool& supported) {
  installed = false;
  supported = false;
  if (auto app = ReadVersionValue("Software\\Ulkora\\Ulkora Connect\\Configs", "Version", false)) {
    Log(logger, ILogger::kInformation, "[CCallControlInterface] Detected Ulkora Connect Version: " + *app);
    const VersionNumbers v = ParseVersion(*app);
    if (v.major == 4 && v.minor == 6) {
      installed = true;
      supported = true;
      Log(logger, ILogger::kInformation, "[CCallControlInterface] Supported Ulkora Connect is installed: " + *app);
      return;
    }
    // Also catches text that does not parse, as 0.0 is below 4.6: the application then counts as
    // installed but unsupported, and the SDK is not consulted. Versions such as 4.7 or 5.0 match
    // neither branch and go on to the SDK.
    if (v.major < 4 || (v.major == 4 && v.minor < 6)) {
      installed = true;
      Log(logger, ILogger::kInformation, "[CCallControlInterface] Supported Ulkora Connect is not installed: " + *app);
      return;
    }
  }
  std::optional<std::string> sdk = ReadVersionValue("SOFTWARE\\Ostrel\\Ostrel SDK\\Configs", "CurrentVersion", false);
  if (!sdk) {
    long status = 0;
    // Only a key that cannot be opened leads to the other location.
    if (!platform::registry::Key::open(platform::registry::Hive::kLocalMachine, "SOFTWARE\\Ostrel\\Ostrel SDK\\Configs",
                                       platform::registry::View::k32, status)) {
      sdk = ReadVersionValue("SOFTWARE\\Wow6432Node\\Ostrel\\Ostrel SDK\\Configs", "CurrentVersion", true);
    }
  }
  if (sdk) {
    Log(logger, ILogger::kInformation, "[CCallControlInterface] Detected Ostrel SDK Version: " + *sdk);
    const VersionNumbers v = ParseVersion(*sdk);
    // 10.4 and 11.0 pass; 10.3 and an unparsable 0.0 leave both flags false, so an old SDK is not
    // reported as installed.
    if (v.major > 10 || (v.major == 10 && v.minor >= 4)) {
      installed = true;
      supported = true;
      Log(logger, ILogger::kInformation, "[CCallControlInterface] Supported Ostrel SDK Version is installed: " + *sdk);
    }
  }
}

}  // namespace zoduzozud
