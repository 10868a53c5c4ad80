// The control protocol's vocabulary: communicator states, process commands,
// the compact JSON texts of the control messages, and the parse of a received
// control document.
#ifndef VELMORA_COMMS_COMMS_CONTROL_PROTOCOL_H_
#define VELMORA_COMMS_COMMS_CONTROL_PROTOCOL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::comms {

enum class ControllerState : std::int32_t {
  STOPPED = 0,
  STARTING = 1,
  HANDSHAKE_PENDING = 2,
  RUNNING = 3,
  STOPPING = 4,  // a valid name only; nothing sets it
};
std::string_view controller_state_name(ControllerState state);

enum class ProcessCommand : std::int32_t { HEARTBEAT = 0, SHUTDOWN = 1, HANDSHAKE = 2, CONFIRMED = 3 };
std::string_view process_command_name(ProcessCommand command);
// Exact, case-sensitive lookup.
std::optional<ProcessCommand> parse_process_command(std::string_view name);

// {"process_management":"X"}
std::string command_message(ProcessCommand command);
// {"confirmation":"X","process_management":"CONFIRMED"}
std::string confirmation_message(ProcessCommand command);

// A received control document, checked as far as the receive rules need.
struct ControlMessage {
  enum class Kind {
    kNotJson,           // not a JSON document at all, or nested deeper than any control text
    kNoCommand,         // no "process_management" key (or not an object)
    kUnknownCommand,    // its value is not one of the command names
    kCommand,           // `command` is set
  };
  Kind kind = Kind::kNotJson;
  ProcessCommand command = ProcessCommand::HEARTBEAT;
  // For CONFIRMED: whether the document has a "confirmation" key, and the
  // command it names when that is a known command name.
  bool has_confirmation = false;
  std::optional<ProcessCommand> confirmation;
  // The document written back as compact JSON (the raw text when not JSON).
  std::string compact;
};
ControlMessage parse_control_message(std::string_view text);

}  // namespace velmora::comms

#endif  // VELMORA_COMMS_COMMS_CONTROL_PROTOCOL_H_
