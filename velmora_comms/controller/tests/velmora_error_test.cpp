#include "velmora_comms/controller/velmora_error.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

namespace velmora::comms {
namespace {

struct MessageCase {
  int code;
  const char* message;
};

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

TEST(VelmoraErrorCategory, OneNamedInstanceComparedByValueAndCategory) {
  const std::error_code a = errc::make_error_code(1013);
  const std::error_code b = errc::make_error_code(1013);
  EXPECT_STREQ(a.category().name(), "VelmoraError");
  EXPECT_EQ(&a.category(), &errc::velmora_error_category::instance());
  EXPECT_EQ(a, b);
  EXPECT_NE(a, errc::make_error_code(1014));
  EXPECT_NE(a, std::error_code(1013, std::generic_category()));
  EXPECT_TRUE(static_cast<bool>(a));
  EXPECT_FALSE(static_cast<bool>(std::error_code()));
}

TEST(VelmoraResult, SuccessFailureAndText) {
  EXPECT_TRUE(VelmoraResult{}.ok());
  EXPECT_EQ(VelmoraResult{}.text(), "");

  const VelmoraResult bare_failure{VelmoraResult::kFailure, std::nullopt};
  EXPECT_FALSE(bare_failure.ok());
  EXPECT_EQ(bare_failure.text(), "VelmoraResult : Error");

  const VelmoraResult zero_with_message{0, std::string("still wrong")};
  EXPECT_FALSE(zero_with_message.ok());
  EXPECT_EQ(zero_with_message.text(), "still wrong");

  const VelmoraResult failure = VelmoraResult::failure("boom");
  EXPECT_EQ(failure.code, 2);
  EXPECT_FALSE(failure);
  EXPECT_EQ(failure.text(), "boom");
}

}  // namespace
}  // namespace velmora::comms
