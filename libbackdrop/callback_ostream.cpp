/*
 * Cuts a character stream into lines and feeds them to the helper's debug log. overflow gathers
 * characters per thread until a newline, then calls the callback, here write_debug_record.
 * install_log_adapter registers the stream getter itself, not a stream, so the choice between
 * standard output and the logger is made at each fetch.
 */
#include "libbackdrop/callback_ostream.h"

#include <iostream>
#include <sstream>
#include <utility>

#include "libbackdrop/helper_log.h"
#include "velmora_comms/controller/comms_log.h"

namespace backdrop {

CallbackStreambuf::CallbackStreambuf(LineCallback callback) : callback_(std::move(callback)) {}

CallbackStreambuf::~CallbackStreambuf() = default;

CallbackStreambuf::int_type CallbackStreambuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::eof();
  const char ch = traits_type::to_char_type(c);
  const std::thread::id self = std::this_thread::get_id();
  if (ch != '\n') {
    std::lock_guard lock(mutex_);
    lines_[self].push_back(ch);
    return c;
  }
  // Stays empty when a newline arrives with nothing collected, so a blank line still reaches the
  // callback.
  std::string line;
  {
    std::lock_guard lock(mutex_);
    auto it = lines_.find(self);
    if (it != lines_.end()) {
      line = std::move(it->second);
      // Dropping the entry keeps the table as small as the number of threads
      // with a line under way.
      lines_.erase(it);
    }
  }
  if (!callback_) throw std::bad_function_call();
  callback_(line);
  return c;
}

CallbackOstream::CallbackOstream(CallbackStreambuf::LineCallback callback)
    : std::ostream(nullptr), buffer_(std::move(callback)) {
  // The base is constructed before buffer_, so it starts with no buffer and in a failed state;
  // attaching the buffer here also clears that state.
  rdbuf(&buffer_);
}

CallbackOstream::~CallbackOstream() = default;

namespace {

void write_debug_record(const std::string& line) {
  DVOLogger* logger = helper_logger();
  if (logger == nullptr || DVOLog_isDebugEnabled(logger) == 0) return;
  std::ostringstream text;
  text << line;
  DVOLog(logger, kLogDebug, __FILE__, __LINE__, "get_velmora_log_stream", text.str().c_str());
}

}  // namespace

std::ostream& get_velmora_log_stream() {
  if (helper_logger() == nullptr) return std::cout;
  static CallbackOstream stream(write_debug_record);
  return stream;
}

std::string velmora_log_prefix() { return "[COMMS_LOG] - "; }

void install_log_adapter() {
  velmora::comms::set_comms_log_stream(get_velmora_log_stream);
  velmora::comms::set_comms_log_prefix(velmora_log_prefix);
}

}  // namespace backdrop
