/*
 * Checks two conversions between JSON text and the processor's data. read_control_text turns a
 * settings document into a config or an error text, and build_info_reply puts the current model
 * quality into the build information and returns the reply as text. In both, bad input comes back
 * as a result that carries the reason, not as an exception, so the tests look at the error field
 * first.
 */
#include "velmora_arch/control_messages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "velmora_arch/build_info.h"

namespace velmora {
namespace {

TEST(ProcessorControlMessages, SettingsDocuments) {
  const ControlRead defaults = read_control_text("{}");
  ASSERT_TRUE(defaults.config.has_value()) << defaults.error;
  // Comparing the JSON forms covers each field that the conversion writes, and a mismatch prints
  // both documents.
  EXPECT_EQ(nlohmann::json(*defaults.config), nlohmann::json(VelmoraConfig()));

  const ControlRead blur = read_control_text(
      R"({"effects_config_channels":[{"preprocess":{"material":1,"blur_strength":5}},{"enabled":false}]})");
  ASSERT_TRUE(blur.config.has_value()) << blur.error;
  EXPECT_EQ(blur.config->effects_config_channels.at(0).preprocess.blur_strength, 5);
  EXPECT_EQ(static_cast<int>(blur.config->effects_config_channels.at(0).preprocess.material), 1);
  EXPECT_FALSE(blur.config->effects_config_channels.at(1).enabled);
}

TEST(ProcessorControlMessages, RefusedDocumentsCarryTheReason) {
  const struct {
    const char* name;
    std::string text;
    // Only a part of the reason is compared, so the rest of the message may change freely.
    const char* reason_part;
  } cases[] = {
      {"not JSON", "blur please", "parse error"},
      {"empty", "", "parse error"},
      {"comment", "{} // note", "parse error"},
      {"trailing text", "{} {}", "parse error"},
      {"wrong type", R"({"gesture_mode":"one"})", "type_error"},
      {"one channel", R"({"effects_config_channels":[{}]})", "out_of_range"},
      {"invalid UTF-8", "{\"version\":\"\xff\"}", "parse error"},
      {"too deep", std::string(5000, '[') + std::string(5000, ']'), "deeper than"},
  };
  for (const auto& c : cases) {
    const ControlRead read = read_control_text(c.text);
    EXPECT_FALSE(read.config.has_value()) << c.name;
    EXPECT_NE(read.error.find(c.reason_part), std::string::npos) << c.name << ": " << read.error;
  }
}

TEST(ProcessorControlMessages, InfoReplyCarriesTheBuildAndTheCurrentQuality) {
  for (ModelQuality quality : {ModelQuality::kLow, ModelQuality::kMed, ModelQuality::kHigh}) {
    const InfoReply reply = build_info_reply(build_info_versions(), quality);
    ASSERT_TRUE(reply.error.empty()) << reply.error;
    const nlohmann::json document = nlohmann::json::parse(reply.text);
    const nlohmann::json& velmora = document.at("versions").at("velmora_mp");
    EXPECT_EQ(velmora.at("model").at("quality"), model_quality_name(quality));
    EXPECT_NE(reply.text.find(build_commit_hash()), std::string::npos);
    // Compact form.
    EXPECT_EQ(reply.text, document.dump());
  }
}

TEST(ProcessorControlMessages, UnusableBuildInformationGivesTheErrorObject) {
  for (const char* text : {"not json", R"({"versions":{}})", R"({"versions":{"velmora_mp":3}})"}) {
    const InfoReply reply = build_info_reply(text, ModelQuality::kMed);
    // rfind from position 0 tests for a prefix; the parser's own words follow it.
    EXPECT_EQ(reply.error.rfind("There was an exception while parsing the build info json : ", 0), 0u) << text;
    EXPECT_EQ(nlohmann::json::parse(reply.text), (nlohmann::json{{"error", reply.error}})) << text;
  }
}

}  // namespace
}  // namespace velmora
