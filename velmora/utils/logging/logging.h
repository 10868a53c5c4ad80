// Set-up of the processor's one log: a rolling file (three files in the
// processor) and, on request, standard output as well.
//
// init_plog is called once per process, on the main thread, before any other
// thread exists. A later call replaces the logger (the earlier one and its
// files stay open until exit); the processor never makes one.
#ifndef VELMORA_UTILS_LOGGING_LOGGING_H_
#define VELMORA_UTILS_LOGGING_LOGGING_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "velmora/utils/logging/log.h"

namespace velmora::logging {

inline constexpr std::uint64_t kBytesPerMegabyte = 1048576;

// Sets the logger up for `path` (UTF-8). With the log_to_terminal flag or
// logtostderr_from_env(): a CSV file whatever the extension, plus text lines
// on standard output. Otherwise a CSV file when the path ends exactly in
// ".csv", else a text file, as the only output. Then logs "Initialized
// logging with plog.".
void init_plog(const std::string& path, Severity severity, std::uint64_t max_size_mb, int max_files);
void init_logging(const std::string& path, Severity severity, std::uint64_t max_size_mb, int max_files);

// The temporary folder joined with "<file name of program_path>_<local time
// %Y-%m-%d_%H-%M-%S>.log", the time read from `clock`. Throws
// std::filesystem::filesystem_error when the temporary folder cannot be
// determined.
std::string default_log_path(std::string_view program_path, const platform::Clock& clock = platform::Clock::real());

// init_logging(default_log_path(program_path), info, 50, 3); the path.
std::string init_default_logging(std::string_view program_path);

// True when GLOG_logtostderr is exactly "true" or "1".
bool logtostderr_from_env();

}  // namespace velmora::logging

namespace google {
// The entry kept for code written against the glog interface: default
// logging, then a warning (and the same text on standard output) that names
// the file.
void InitGoogleLogging(const char* program_path);
}  // namespace google

#endif  // VELMORA_UTILS_LOGGING_LOGGING_H_
