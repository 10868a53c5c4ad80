/*
 * Maps process commands and communicator states to their wire names and back, builds the outgoing
 * control texts, and sorts a received text into one of four kinds. Both builders and the parser go
 * through one table of command names, so what one side writes the other side's exact lookup finds.
 * Nothing here keeps state between calls.
 */
#include "velmora_comms/comms/control_protocol.h"

#include <array>
#include <nlohmann/json.hpp>

#include "platform/checked_parse.h"

namespace velmora::comms {
namespace {

// Indexed by the enum's value in both directions, so the order must follow ProcessCommand: entry 2
// is HANDSHAKE because its value is 2.
constexpr std::array<std::string_view, 4> kCommandNames = {"HEARTBEAT", "SHUTDOWN", "HANDSHAKE", "CONFIRMED"};
constexpr std::array<std::string_view, 5> kStateNames = {"STOPPED", "STARTING", "HANDSHAKE_PENDING", "RUNNING",
                                                         "STOPPING"};

// The type check comes first because get_ref throws on a value that is not a string; a number or
// null thus ends as an unknown command.
std::optional<ProcessCommand> command_of(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  return parse_process_command(value.get_ref<const std::string&>());
}

}  // namespace

std::string_view controller_state_name(ControllerState state) {
  const auto value = static_cast<std::int32_t>(state);
  // A value cast from outside the enum's range yields an empty name instead of reading past the
  // table.
  if (value < 0 || value >= static_cast<std::int32_t>(kStateNames.size())) return {};
  return kStateNames[static_cast<std::size_t>(value)];
}

std::string_view process_command_name(ProcessCommand command) {
  const auto value = static_cast<std::int32_t>(command);
  if (value < 0 || value >= static_cast<std::int32_t>(kCommandNames.size())) return {};
  return kCommandNames[static_cast<std::size_t>(value)];
}

std::optional<ProcessCommand> parse_process_command(std::string_view name) {
  for (std::size_t i = 0; i < kCommandNames.size(); ++i) {
    if (kCommandNames[i] == name) return static_cast<ProcessCommand>(i);
  }
  return std::nullopt;
}

std::string command_message(ProcessCommand command) {
  // nlohmann::json objects keep their keys sorted, so dump() is the compact,
  // alphabetically ordered form.
  nlohmann::json document;
  document["process_management"] = std::string(process_command_name(command));
  return document.dump();
}

std::string confirmation_message(ProcessCommand command) {
  nlohmann::json document;
  document["confirmation"] = std::string(process_command_name(command));
  document["process_management"] = "CONFIRMED";
  return document.dump();
}

ControlMessage parse_control_message(std::string_view text) {
  ControlMessage message;
  // Refused unparsed when nested too deep: the dump for the log below and the
  // lookups recurse once per level, and the peer decides the depth.
  nlohmann::json document = parlune::json::parse(text);
  if (document.is_discarded()) {
    message.kind = ControlMessage::Kind::kNotJson;
    message.compact = std::string(text);
    return message;
  }
  // Texts from outside may hold invalid UTF-8; write them back replaced.
  message.compact = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Valid JSON can still land here: [1,2] parses, but is no object and so has no command.
  if (!document.is_object() || !document.contains("process_management")) {
    message.kind = ControlMessage::Kind::kNoCommand;
    return message;
  }
  const std::optional<ProcessCommand> command = command_of(document["process_management"]);
  if (!command) {
    message.kind = ControlMessage::Kind::kUnknownCommand;
    return message;
  }
  message.kind = ControlMessage::Kind::kCommand;
  message.command = *command;
  // A missing key and an unknown name stay distinct: the first leaves has_confirmation false, the
  // second sets it with confirmation empty.
  if (document.contains("confirmation")) {
    message.has_confirmation = true;
    message.confirmation = command_of(document["confirmation"]);
  }
  return message;
}

}  // namespace velmora::comms
