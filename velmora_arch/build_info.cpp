#include "velmora_arch/build_info.h"

#include <nlohmann/json.hpp>

#include "velmora_arch/build_info_values.h"

namespace velmora {
namespace {

constexpr char kDocument[] =
    "{\"velmora_mp\":{"
    "\"git_tag\":\"" VELMORA_BUILD_GIT_TAG "\","
    "\"git_commit_hash\":\"" VELMORA_BUILD_GIT_COMMIT "\","
    "\"git_dirty\":\"0\","
    "\"framework\":{\"primary\":\"zrk_single_model\",\"secondary\":\"openvino\"},"
    "\"model\":{\"name\":\"Velmora\",\"version\":\"v0.7.2\",\"quality\":\"default\"}"
    "}}";

}  // namespace

const char* build_info_document() { return kDocument; }

std::string build_info_versions() {
  nlohmann::json versions = nlohmann::json::object();
  versions["versions"] = nlohmann::json::parse(kDocument);
  return versions.dump();
}

const char* build_commit_hash() { return VELMORA_BUILD_GIT_COMMIT; }

}  // namespace velmora
