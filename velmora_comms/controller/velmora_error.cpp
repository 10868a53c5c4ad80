/*
 * Turns numeric error codes into std::error_code values of a single category and supplies their
 * texts from a constant table. make_error_code() attaches the shared instance, and message() later
 * looks the number up by its distance from 1000. VelmoraResult::text() is separate from this: it
 * uses only the result's own message and code.
 */
#include "velmora_comms/controller/velmora_error.h"

#include <array>

namespace velmora::comms::errc {
namespace {

constexpr int kFirstCode = 1000;
constexpr const char* kUnknown = "Unknown process related error";

// Indexed by code - 1000; nullptr where a code has no message of its own.
constexpr std::array<const char*, 36> kMessages = {
    "Velmora controller initialization failed",
    "Velmora controller already initialized",
    "Velmora binary verification failed",
    "Path to velmora process is invalid",
    "Velmora process is not running",
    "Velmora process already started",
    "IPC start error",
    "Invalid send topic",
    "Invalid recv topic",
    "Send velmora config failed",
    "Send background image failed",
    "Empty background path",
    "Composite result is not ready",
    "Invalid image - either empty or 0 sized",
    "Failed to send image to Velmora",
    "Mask result is not ready",
    "Velmora process communication is not ready",
    "Communication topic is too long",
    "Crash path is empty",
    "Log path is empty",
    "Resource directory string is invalid - can't be an empty string.",
    "Effects preset path is empty",
    "Effects preset json string is empty",
    "Failed to parse effects preset json string",
    "Velmora process is not started",
    "Velmora process start timed out",
    "Velmora settings object was not available",
    nullptr,  // 1027
    "The provided frame source was empty",
    "The frame iterator returned a runtime error",
    "Process failed to exit nicely",
    "Process failed to exit nicely and on command",
    "Should never happen - process failed to exit at all.",
    "Stream id is out of range - max value is 1",
    "The provided IPS file is not readable as json",
    "Couldn't open provided IPS file",
};

// The last named code gives 1035 - 1000 + 1 = 36 entries. A code added after it needs a larger
// table and its name in this check.
static_assert(kMessages.size() == static_cast<std::size_t>(velmora_errc::kIpsOpenFailed) - kFirstCode + 1,
              "one entry per code from the first to the last named one");

// Only instance() may construct one.
class category_instance final : public velmora_error_category {
 public:
  // The base constructor is protected; this public one lets the static in instance() be created,
  // while the type stays local to this file.
  category_instance() = default;
};

}  // namespace

const char* velmora_error_category::name() const noexcept { return "VelmoraError"; }

std::string velmora_error_category::message(int code) const {
  // The range is tested before the subtraction below, so a very small code cannot overflow it and
  // the index is valid.
  if (code < kFirstCode || code >= kFirstCode + static_cast<int>(kMessages.size())) return kUnknown;
  // Code 1013, for example, reads entry 13. Entry 27 is null, so 1027 falls back to the unknown
  // text like a code out of range.
  const char* text = kMessages[static_cast<std::size_t>(code - kFirstCode)];
  return text != nullptr ? text : kUnknown;
}

const velmora_error_category& velmora_error_category::instance() {
  // Thread-safe initialisation on first use; lives until the process exits.
  static const category_instance category;
  return category;
}

// Any number is accepted. One without a table entry still makes a valid code with the unknown
// text, and 0 makes one that tests as no error.
std::error_code make_error_code(std::int32_t code) {
  return std::error_code(code, velmora_error_category::instance());
}

}  // namespace velmora::comms::errc

namespace velmora::comms {

std::string VelmoraResult::text() const {
  // The message comes first, so it is returned even with code 0.
  if (message) return *message;
  if (code == kSuccess) return {};
  return "VelmoraResult : Error";
}

}  // namespace velmora::comms
