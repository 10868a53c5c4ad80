/*
 * Parses protobuf text format into a message and routes what the parser reports to the log, so the
 * caller gets just a bool and no error text.
 */
#include "deps/mediapipe/framework/port/parse_text_proto.h"

#include "google/protobuf/io/tokenizer.h"
#include "google/protobuf/message.h"
#include "google/protobuf/text_format.h"

namespace mediapipe::parse_text_proto_internal {
namespace {

class LoggingCollector : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int line, google::protobuf::io::ColumnNumber column, const std::string& message) override {
    LOG(ERROR) << "Text-format parse error at line " << line + 1 << ", column " << column + 1 << ": "
               << message;
  }
  void AddWarning(int line, google::protobuf::io::ColumnNumber column, const std::string& message) override {
    LOG(WARNING) << "Text-format parse warning at line " << line + 1 << ", column " << column + 1 << ": "
                 << message;
  }
};

}  // namespace

bool ParseText(const std::string& input, google::protobuf::Message* message) {
  LoggingCollector collector;
  google::protobuf::TextFormat::Parser parser;
  parser.RecordErrorsTo(&collector);
  return parser.ParseFromString(input, message);
}

}  // namespace mediapipe::parse_text_proto_internal
