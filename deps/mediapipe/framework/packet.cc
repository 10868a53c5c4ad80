/*
 * Builds readable type names for packet messages and logs a fatal record when a typed read of a
 * packet fails.
 */
#include "deps/mediapipe/framework/packet.h"

#include <cxxabi.h>

#include <cstdlib>

#include "deps/mediapipe/framework/port/logging.h"

namespace mediapipe {
namespace packet_internal {

std::string TypeName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  // If demangling fails, the raw name is used. The text is copied into name before free releases
  // the malloc buffer.
  std::string name = (status == 0 && demangled != nullptr) ? demangled : type.name();
  std::free(demangled);
  return name;
}

void ReportTypeMismatch(const std::string& text) { LOG(FATAL) << text; }

void DieOnTypeMismatch(const std::string& text) {
  LOG(FATAL) << text << " (the type has no default value; stopping)";
  // Keeps the [[noreturn]] promise should the log statement return.
  std::abort();
}

}  // namespace packet_internal

std::string Packet::DebugString() const {
  return "mediapipe::Packet with timestamp: " + timestamp_.DebugString() +
         (holder_ ? " and type: " + packet_internal::TypeName(holder_->type()) : " and no data");
}

}  // namespace mediapipe
