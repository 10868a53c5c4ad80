// Parsing of text-format protobuf messages (graph configurations, options).
// Extensions ("[pkg.Msg.ext] { ... }") and expanded Any values
// ("[type.googleapis.com/pkg.Msg] { ... }") resolve against every message
// type linked into the program.
#ifndef DEPS_MEDIAPIPE_FRAMEWORK_PORT_PARSE_TEXT_PROTO_H_
#define DEPS_MEDIAPIPE_FRAMEWORK_PORT_PARSE_TEXT_PROTO_H_

#include <string>

#include "deps/mediapipe/framework/port/logging.h"

namespace google::protobuf {
class Message;
}

namespace mediapipe {

namespace parse_text_proto_internal {
// Parse errors are logged at error severity with their line and column.
bool ParseText(const std::string& input, google::protobuf::Message* message);
}  // namespace parse_text_proto_internal

template <class T>
bool ParseTextProto(const std::string& input, T* proto) {
  return parse_text_proto_internal::ParseText(input, proto);
}

// Parses `input`. A failure is logged at fatal severity as
// "Check failed: ParseTextProto(input, &result) " and execution goes on with
// whatever was parsed.
template <class T>
T ParseTextProtoOrDie(const std::string& input) {
  T result;
  CHECK(ParseTextProto(input, &result));
  return result;
}

}  // namespace mediapipe

#endif  // DEPS_MEDIAPIPE_FRAMEWORK_PORT_PARSE_TEXT_PROTO_H_
