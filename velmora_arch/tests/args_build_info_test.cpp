/*
 * Checks the version document that RunSolution logs and the header text of crash dumps. The first
 * test parses build_info_versions() for its values, then looks at the raw text, because parsing
 * hides key order and spacing. The second builds the expected header from the tag in that same
 * document, so the two cannot drift apart.
 */
#include "velmora_arch/build_info.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "velmora_arch/crash_report.h"

namespace velmora {
namespace {

TEST(BuildInfo, VersionsDocumentWithSortedKeysAndTheCommit) {
  const std::string text = build_info_versions();
  const nlohmann::json versions = nlohmann::json::parse(text);
  ASSERT_TRUE(versions.is_object());
  ASSERT_EQ(versions.size(), 1u);
  const nlohmann::json& info = versions.at("versions").at("velmora_mp");
  EXPECT_EQ(info.at("git_commit_hash"), VELMORA_SOURCE_COMMIT);
  EXPECT_EQ(std::string(build_commit_hash()), VELMORA_SOURCE_COMMIT);
  // A full SHA-1 commit hash has 40 hexadecimal digits; an abbreviated one fails here.
  EXPECT_EQ(info.at("git_commit_hash").get<std::string>().size(), 40u);
  EXPECT_EQ(info.at("git_dirty"), "0");
  EXPECT_TRUE(info.at("git_tag").is_string());
  // dump() writes object keys sorted, so this compares content only; the order in the text itself
  // is checked below.
  EXPECT_EQ(info.at("framework").dump(), R"({"primary":"zrk_single_model","secondary":"openvino"})");
  EXPECT_EQ(info.at("model").dump(), R"({"name":"Velmora","quality":"default","version":"v0.7.2"})");
  // Compact, keys in ascending byte order.
  const std::string head = R"({"versions":{"velmora_mp":{"framework":{"primary":"zrk_single_model","secondary":"openvino"},"git_commit_hash":")";
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_NE(text.find(R"(","git_dirty":"0","git_tag":")"), std::string::npos);
  EXPECT_EQ(text.find(' '), std::string::npos);
  // The compiled-in text keeps its written order.
  const std::string document = build_info_document();
  EXPECT_LT(document.find("git_tag"), document.find("git_commit_hash"));
  EXPECT_LT(document.find("git_dirty"), document.find("framework"));
}

TEST(BuildInfo, CrashHeaderNamesTheTag) {
  const nlohmann::json versions = nlohmann::json::parse(build_info_versions());
  EXPECT_EQ(get_dump_file_header(),
            "Velmora version: " + versions["versions"]["velmora_mp"]["git_tag"].get<std::string>());
}

}  // namespace
}  // namespace velmora
