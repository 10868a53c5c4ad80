// The effects engine's error category and the result record of operations that
// report failure with a free text.
//
// Thread safety: the category is immutable and usable from any thread; a
// VelmoraResult is a plain value.
#ifndef VELMORA_COMMS_CONTROLLER_VELMORA_ERROR_H_
#define VELMORA_COMMS_CONTROLLER_VELMORA_ERROR_H_

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

namespace velmora::comms::errc {

// Codes 1000 to 1035 with fixed messages; every other value (and 1027) reads
// "Unknown process related error". Exactly one instance exists per process.
class velmora_error_category : public std::error_category {
 public:
  const char* name() const noexcept override;
  std::string message(int code) const override;

  // The process-wide instance, created on first use and never destroyed.
  static const velmora_error_category& instance();

 protected:
  velmora_error_category() = default;
};

// A standard error code of value `code` in the one velmora_error_category.
std::error_code make_error_code(std::int32_t code);

}  // namespace velmora::comms::errc

namespace velmora::comms {

// Result of the communicator's start and senders and of the processor's
// operations: code 0 and no message is success; failures are code 2 with a
// message.
struct VelmoraResult {
  static constexpr std::int32_t kSuccess = 0;
  static constexpr std::int32_t kFailure = 2;

  std::int32_t code = kSuccess;
  std::optional<std::string> message;

  static VelmoraResult success() { return {}; }
  static VelmoraResult failure(std::string text) { return {kFailure, std::move(text)}; }

  // Success only when the code is 0 and no message is present.
  bool ok() const { return code == kSuccess && !message.has_value(); }
  explicit operator bool() const { return ok(); }

  // The message when present; "" for code 0 without message; otherwise
  // "VelmoraResult : Error".
  std::string text() const;
};

}  // namespace velmora::comms

#endif  // VELMORA_COMMS_CONTROLLER_VELMORA_ERROR_H_
