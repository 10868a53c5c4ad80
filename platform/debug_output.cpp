/*
 * Sends each text to one process-wide sink, or to stderr while that sink is empty, with a single
 * mutex guarding both the sink and its calls.
 */
#include "platform/debug_output.h"

#include <unistd.h>

#include <mutex>
#include <string>

#include "platform/text.h"

namespace platform::debug_output {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

Sink& current_sink() {
  static Sink sink;
  return sink;
}

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void write(std::string_view text) {
  // The mutex is not recursive and stays held during the call, so a sink must not call write or
  // set_sink.
  std::lock_guard<std::mutex> lock(sink_mutex());
  if (current_sink()) {
    current_sink()(text);
  } else {
    write_stderr(text);
  }
}

void write(std::wstring_view text) { write(std::string_view(text::wide_to_utf8_replacing(text))); }

Sink set_sink(Sink sink) {
  std::lock_guard<std::mutex> lock(sink_mutex());
  Sink previous = std::move(current_sink());
  current_sink() = std::move(sink);
  return previous;
}

}  // namespace platform::debug_output
