/*
 * Runs a table of text arguments through two functions, one building a mode name and one parsing a
 * quality, and shows that text which parses to no quality still gets a name.
 */
#include "velmora_arch/quality_mode.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(ProcessorQualityMode, NameRuleTable) {
  // Only the first letter changes case: "mEd" becomes "kMEd" and parses to nothing.
  const struct {
    const char* arg;
    const char* name;
    std::optional<ModelQuality> quality;
  } cases[] = {
      {"low", "kLow", ModelQuality::kLow},  {"med", "kMed", ModelQuality::kMed},
      {"Med", "kMed", ModelQuality::kMed},  {"high", "kHigh", ModelQuality::kHigh},
      {"MED", "kMED", std::nullopt},        {"", "k", std::nullopt},
      {"medium", "kMedium", std::nullopt},  {"mEd", "kMEd", std::nullopt},
      {"\xc3\xa9t\xc3\xa9", "k\xc3\xa9t\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quality_mode_name(c.arg), c.name) << c.arg;
    EXPECT_EQ(quality_mode(c.arg), c.quality) << c.arg;
  }
}

}  // namespace
}  // namespace velmora
