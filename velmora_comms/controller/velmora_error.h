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

// The codes of velmora_error_category by name; each one's message is the
// category's text for it. 1027 has no message of its own and no name.
enum class velmora_errc : std::int32_t {
  kInitFailed = 1000,
  kAlreadyInitialized = 1001,
  kBinaryVerificationFailed = 1002,
  kInvalidProcessorPath = 1003,
  kNotRunning = 1004,
  kAlreadyStarted = 1005,
  kIpcStartError = 1006,
  kInvalidSendTopic = 1007,
  kInvalidRecvTopic = 1008,
  kSendConfigFailed = 1009,
  kSendBackgroundFailed = 1010,
  kEmptyBackgroundPath = 1011,
  kCompositeNotReady = 1012,
  kInvalidImage = 1013,
  kImageSendFailed = 1014,
  kMaskNotReady = 1015,
  kCommsNotReady = 1016,  // the handshake with the processor is pending
  kTopicTooLong = 1017,
  kEmptyCrashPath = 1018,
  kEmptyLogPath = 1019,
  kEmptyResourcePath = 1020,
  kEmptyPresetPath = 1021,
  kEmptyPresetJson = 1022,
  kPresetParseFailed = 1023,
  kNotStarted = 1024,
  kStartTimedOut = 1025,
  kSettingsUnavailable = 1026,
  kEmptyFrameSource = 1028,
  kFrameIteratorError = 1029,
  kExitNotNice = 1030,           // the child ended only after the second kill
  kExitNotNiceOnCommand = 1031,  // the child ended only after the third kill
  kExitFailed = 1032,            // the child did not end at all
  kStreamOutOfRange = 1033,
  kIpsNotJson = 1034,
  kIpsOpenFailed = 1035,
};

// A standard error code of value `code` in the one velmora_error_category,
// for a code that arrives as a number.
std::error_code make_error_code(std::int32_t code);

// The same for a named code; found by argument-dependent lookup, so that
// `std::error_code ec = velmora_errc::kNotRunning` and
// `ec == velmora_errc::kNotRunning` work.
inline std::error_code make_error_code(velmora_errc code) { return make_error_code(static_cast<std::int32_t>(code)); }

}  // namespace velmora::comms::errc

template <>
struct std::is_error_code_enum<velmora::comms::errc::velmora_errc> : std::true_type {};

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
