// The debugger output channel: one process-wide sink that receives each text
// written with write(). By default it writes the text to stderr; tests replace
// it to capture what a component wrote.
#ifndef PLATFORM_DEBUG_OUTPUT_H_
#define PLATFORM_DEBUG_OUTPUT_H_

#include <functional>
#include <string_view>

namespace platform::debug_output {

using Sink = std::function<void(std::string_view text)>;

// Hands `text` to the current sink. Thread-safe; the sink is called under a
// lock, so texts from several threads never interleave.
void write(std::string_view text);
// Wide text is converted to UTF-8 (invalid code points become U+FFFD).
void write(std::wstring_view text);

// Installs `sink` (an empty one restores the stderr default) and returns the
// one it replaces.
Sink set_sink(Sink sink);

}  // namespace platform::debug_output

#endif  // PLATFORM_DEBUG_OUTPUT_H_
