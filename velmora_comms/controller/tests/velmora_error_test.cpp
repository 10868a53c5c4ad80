/*
 * Pins the numbers and texts of the error category and the success rule of VelmoraResult. Codes
 * are built both from plain integers and from velmora_errc names, and the two ways must give equal
 * std::error_code values in the one category instance. The expected texts are written out again
 * here, so a message changed or moved in the category's table must be changed here as well.
 */
#include "velmora_comms/controller/velmora_error.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

namespace velmora::comms {
namespace {

// The code is a plain int because the table also needs values that have no enumerator, such as 999
// or -1.
struct MessageCase {
  int code;
  const char* message;
};

// Covers the edges of the range as well as codes inside it: 999 and 1036 lie just outside 1000 to
// 1035, 1027 is inside but has a null table entry, and the largest int must take the out-of-range
// path too.
TEST(VelmoraErrorCategory, MessagesOfTheTableAndUnknownOtherwise) {
  const MessageCase cases[] = {
      {1000, "Velmora controller initialization failed"},
      {1004, "Velmora process is not running"},
      {1013, "Invalid image - either empty or 0 sized"},
      {1016, "Velmora process communication is not ready"},
      {1020, "Resource directory string is invalid - can't be an empty string."},
      {1026, "Velmora settings object was not available"},
      {1027, "Unknown process related error"},
      {1028, "The provided frame source was empty"},
      {1032, "Should never happen - process failed to exit at all."},
      {1033, "Stream id is out of range - max value is 1"},
      {1035, "Couldn't open provided IPS file"},
      {999, "Unknown process related error"},
      {1036, "Unknown process related error"},
      {0, "Unknown process related error"},
      {-1, "Unknown process related error"},
      {2147483647, "Unknown process related error"},
  };
  for (const MessageCase& c : cases) {
    EXPECT_EQ(errc::make_error_code(c.code).message(), c.message) << c.code;
  }
}

// Walks through the 35 named codes, that is 1000 to 1035 without 1027. A shifted enumerator or
// table entry shows up as a wrong number or a wrong text for its name.
TEST(VelmoraErrorCategory, EveryNamedCodeHasItsNumberAndMessage) {
  using errc::velmora_errc;
  struct NamedCase {
    velmora_errc code;
    int value;
    const char* message;
  };
  const NamedCase cases[] = {
      {velmora_errc::kInitFailed, 1000, "Velmora controller initialization failed"},
      {velmora_errc::kAlreadyInitialized, 1001, "Velmora controller already initialized"},
      {velmora_errc::kBinaryVerificationFailed, 1002, "Velmora binary verification failed"},
      {velmora_errc::kInvalidProcessorPath, 1003, "Path to velmora process is invalid"},
      {velmora_errc::kNotRunning, 1004, "Velmora process is not running"},
      {velmora_errc::kAlreadyStarted, 1005, "Velmora process already started"},
      {velmora_errc::kIpcStartError, 1006, "IPC start error"},
      {velmora_errc::kInvalidSendTopic, 1007, "Invalid send topic"},
      {velmora_errc::kInvalidRecvTopic, 1008, "Invalid recv topic"},
      {velmora_errc::kSendConfigFailed, 1009, "Send velmora config failed"},
      {velmora_errc::kSendBackgroundFailed, 1010, "Send background image failed"},
      {velmora_errc::kEmptyBackgroundPath, 1011, "Empty background path"},
      {velmora_errc::kCompositeNotReady, 1012, "Composite result is not ready"},
      {velmora_errc::kInvalidImage, 1013, "Invalid image - either empty or 0 sized"},
      {velmora_errc::kImageSendFailed, 1014, "Failed to send image to Velmora"},
      {velmora_errc::kMaskNotReady, 1015, "Mask result is not ready"},
      {velmora_errc::kCommsNotReady, 1016, "Velmora process communication is not ready"},
      {velmora_errc::kTopicTooLong, 1017, "Communication topic is too long"},
      {velmora_errc::kEmptyCrashPath, 1018, "Crash path is empty"},
      {velmora_errc::kEmptyLogPath, 1019, "Log path is empty"},
      {velmora_errc::kEmptyResourcePath, 1020, "Resource directory string is invalid - can't be an empty string."},
      {velmora_errc::kEmptyPresetPath, 1021, "Effects preset path is empty"},
      {velmora_errc::kEmptyPresetJson, 1022, "Effects preset json string is empty"},
      {velmora_errc::kPresetParseFailed, 1023, "Failed to parse effects preset json string"},
      {velmora_errc::kNotStarted, 1024, "Velmora process is not started"},
      {velmora_errc::kStartTimedOut, 1025, "Velmora process start timed out"},
      {velmora_errc::kSettingsUnavailable, 1026, "Velmora settings object was not available"},
      {velmora_errc::kEmptyFrameSource, 1028, "The provided frame source was empty"},
      {velmora_errc::kFrameIteratorError, 1029, "The frame iterator returned a runtime error"},
      {velmora_errc::kExitNotNice, 1030, "Process failed to exit nicely"},
      {velmora_errc::kExitNotNiceOnCommand, 1031, "Process failed to exit nicely and on command"},
      {velmora_errc::kExitFailed, 1032, "Should never happen - process failed to exit at all."},
      {velmora_errc::kStreamOutOfRange, 1033, "Stream id is out of range - max value is 1"},
      {velmora_errc::kIpsNotJson, 1034, "The provided IPS file is not readable as json"},
      {velmora_errc::kIpsOpenFailed, 1035, "Couldn't open provided IPS file"},
  };
  for (const NamedCase& c : cases) {
    // Adds the numeric code to the failure output, since the expectations below look the same for
    // each case.
    SCOPED_TRACE(c.value);
    EXPECT_EQ(static_cast<int>(c.code), c.value);
    // Compiles only because velmora_errc is registered through std::is_error_code_enum and its
    // make_error_code overload is found in the enum's own namespace.
    const std::error_code ec = c.code;  // converts implicitly
    EXPECT_EQ(ec, errc::make_error_code(c.value));
    EXPECT_TRUE(ec == c.code);
    // Standard categories compare by address, so a second instance would make equal codes compare
    // unequal.
    EXPECT_EQ(&ec.category(), &errc::velmora_error_category::instance());
    EXPECT_EQ(ec.message(), c.message);
  }
  // Same category but different values: 1004 against 1005.
  EXPECT_FALSE(errc::make_error_code(1004) == velmora_errc::kAlreadyStarted);
  // Same value 1004 but a different category, so the number alone must not make the codes equal.
  EXPECT_FALSE(std::error_code(1004, std::generic_category()) == velmora_errc::kNotRunning);
}

// Equality needs both parts of the code: 1013 equals another 1013 from this category, but neither
// 1014 nor a 1013 from the generic category.
TEST(VelmoraErrorCategory, OneNamedInstanceComparedByValueAndCategory) {
  const std::error_code a = errc::make_error_code(1013);
  const std::error_code b = errc::make_error_code(1013);
  EXPECT_STREQ(a.category().name(), "VelmoraError");
  EXPECT_EQ(&a.category(), &errc::velmora_error_category::instance());
  EXPECT_EQ(a, b);
  EXPECT_NE(a, errc::make_error_code(1014));
  EXPECT_NE(a, std::error_code(1013, std::generic_category()));
  // An std::error_code tests true when its value is nonzero, whatever the category; the
  // default-constructed one below has value 0.
  EXPECT_TRUE(static_cast<bool>(a));
  EXPECT_FALSE(static_cast<bool>(std::error_code()));
}

TEST(VelmoraResult, SuccessFailureAndText) {
  EXPECT_TRUE(VelmoraResult{}.ok());
  EXPECT_EQ(VelmoraResult{}.text(), "");

  // Code 2 without a message: text() has nothing stored to return and the code is not 0, so it
  // reaches its fixed fallback.
  const VelmoraResult bare_failure{VelmoraResult::kFailure, std::nullopt};
  EXPECT_FALSE(bare_failure.ok());
  EXPECT_EQ(bare_failure.text(), "VelmoraResult : Error");

  // A message alone is enough to make a failure. ok() needs code 0 and no message, and text()
  // looks at the message before the code, so "still wrong" is returned although the code is 0.
  const VelmoraResult zero_with_message{0, std::string("still wrong")};
  EXPECT_FALSE(zero_with_message.ok());
  EXPECT_EQ(zero_with_message.text(), "still wrong");

  const VelmoraResult failure = VelmoraResult::failure("boom");
  EXPECT_EQ(failure.code, 2);
  // The conversion to bool is explicit, but the macro tests its argument as a condition, where it
  // applies and gives ok().
  EXPECT_FALSE(failure);
  EXPECT_EQ(failure.text(), "boom");
}

}  // namespace
}  // namespace velmora::comms
