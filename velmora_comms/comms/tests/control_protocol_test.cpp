/*
 * Pins down the exact JSON text of the control protocol and how received text is classified.
 * Command and confirmation messages are compared as whole strings, then a table of documents goes
 * through the parser and each resulting field is checked. The last test feeds nested arrays from
 * either side of the parser's depth limit. The tests share no state and open no channel, so they
 * can run in any order.
 */
#include "velmora_comms/comms/control_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::comms {
namespace {

TEST(ControlProtocol, MessagesAreCompactWithSortedKeys) {
  EXPECT_EQ(command_message(ProcessCommand::HANDSHAKE), R"({"process_management":"HANDSHAKE"})");
  EXPECT_EQ(command_message(ProcessCommand::HEARTBEAT), R"({"process_management":"HEARTBEAT"})");
  EXPECT_EQ(command_message(ProcessCommand::SHUTDOWN), R"({"process_management":"SHUTDOWN"})");
  EXPECT_EQ(confirmation_message(ProcessCommand::HEARTBEAT),
            R"({"confirmation":"HEARTBEAT","process_management":"CONFIRMED"})");
  EXPECT_EQ(controller_state_name(ControllerState::HANDSHAKE_PENDING), "HANDSHAKE_PENDING");
  EXPECT_EQ(controller_state_name(ControllerState::STOPPING), "STOPPING");
  // Matching is case-sensitive: the lower-case name gives an empty result, not HEARTBEAT.
  EXPECT_FALSE(parse_process_command("heartbeat"));
  EXPECT_EQ(parse_process_command("CONFIRMED"), ProcessCommand::CONFIRMED);
}

TEST(ControlProtocol, ParseSortsDocumentsIntoTheReceiveRules) {
  using Kind = ControlMessage::Kind;
  const struct {
    const char* text;
    Kind kind;
    // Kept apart from the value below: `"confirmation":7` gives true here but an empty command,
    // and only an absent key makes on_ipc_control log a confirmation error.
    bool has_confirmation;
    std::optional<ProcessCommand> confirmation;
    // Valid JSON comes back with sorted keys and no spaces; text that is not JSON comes back
    // unchanged.
    const char* compact;
  } cases[] = {
      {R"({"process_management":"HEARTBEAT"})", Kind::kCommand, false, {}, R"({"process_management":"HEARTBEAT"})"},
      {R"({ "process_management" : "heartbeat" })", Kind::kUnknownCommand, false, {},
       R"({"process_management":"heartbeat"})"},
      {R"({"confirmation":"HEARTBEAT"})", Kind::kNoCommand, false, {}, R"({"confirmation":"HEARTBEAT"})"},
      {R"({"process_management":"CONFIRMED"})", Kind::kCommand, false, {}, R"({"process_management":"CONFIRMED"})"},
      {R"({"process_management":"CONFIRMED","confirmation":"SHUTDOWN"})", Kind::kCommand, true,
       ProcessCommand::SHUTDOWN, R"({"confirmation":"SHUTDOWN","process_management":"CONFIRMED"})"},
      {R"({"process_management":"CONFIRMED","confirmation":7})", Kind::kCommand, true, {},
       R"({"confirmation":7,"process_management":"CONFIRMED"})"},
      {R"({"process_management":3})", Kind::kUnknownCommand, false, {}, R"({"process_management":3})"},
      {R"(["process_management"])", Kind::kNoCommand, false, {}, R"(["process_management"])"},
      {R"({"process_management":)", Kind::kNotJson, false, {}, R"({"process_management":)"},
      {"", Kind::kNotJson, false, {}, ""},
  };
  for (const auto& c : cases) {
    const ControlMessage message = parse_control_message(c.text);
    EXPECT_EQ(message.kind, c.kind) << c.text;
    EXPECT_EQ(message.has_confirmation, c.has_confirmation) << c.text;
    EXPECT_EQ(message.confirmation, c.confirmation) << c.text;
    EXPECT_EQ(message.compact, c.compact) << c.text;
  }
}

TEST(ControlProtocol, DeeplyNestedTextsAreRefusedAsNotJson) {
  // A ctrl packet may carry 1 MiB: room for far more levels than the stack
  // can take when the document is dumped for the log.
  auto with_nesting = [](std::size_t levels) {
    // The brackets balance, so with_nesting(2) ends in `"x":[[]]}` and is valid JSON; a refusal
    // can only come from the depth.
    return R"({"process_management":"HEARTBEAT","x":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  const std::string deep = with_nesting(60000);
  const ControlMessage refused = parse_control_message(deep);
  EXPECT_EQ(refused.kind, ControlMessage::Kind::kNotJson);
  // The refused text is returned as received, without building or dumping a document.
  EXPECT_EQ(refused.compact, deep);

  // Guards the other side: moderate nesting must still yield its command.
  const ControlMessage accepted = parse_control_message(with_nesting(100));
  EXPECT_EQ(accepted.kind, ControlMessage::Kind::kCommand);
  EXPECT_EQ(accepted.command, ProcessCommand::HEARTBEAT);
}

}  // namespace
}  // namespace velmora::comms
