#include "velmora_arch/control_messages.h"

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/checked_parse.h"

namespace velmora {

ControlRead read_control_text(std::string_view text) {
  ControlRead read;
  parlune::json::ParseOutcome parsed;
  const nlohmann::json document = parlune::json::parse(text, parsed);
  if (parsed.result != parlune::json::ParseResult::kOk) {
    read.error = std::move(parsed.message);
    return read;
  }
  try {
    VelmoraConfig config;
    from_json(document, config);
    read.config = std::move(config);
  } catch (const std::exception& error) {
    read.error = error.what();
  }
  return read;
}

InfoReply build_info_reply(std::string_view versions_text, ModelQuality quality) {
  InfoReply reply;
  try {
    nlohmann::json document = nlohmann::json::parse(versions_text);
    document.at("versions").at("velmora_mp").at("model")["quality"] = model_quality_name(quality);
    reply.text = document.dump();
  } catch (const std::exception& error) {
    reply.error = std::string("There was an exception while parsing the build info json : ") + error.what();
    reply.text = nlohmann::json{{"error", reply.error}}.dump();
  }
  return reply;
}

}  // namespace velmora
