// Crash reports of the processor: where they go, their header, and the
// process-wide crash state (the instance lock and the dump path).
//
// install_crash_handler is called once by the entry, on the main thread,
// after logging is set up and before any other thread exists; the state is
// only read afterwards.
#ifndef VELMORA_ARCH_CRASH_REPORT_H_
#define VELMORA_ARCH_CRASH_REPORT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "velmora/utils/lock_file/exclusive_lock_file.h"

namespace velmora {

// Paths of this many characters or more are not kept (the report then goes
// to the fallback file in the home folder).
inline constexpr std::size_t kCrashPathBuffer = 512;

// Keeps `lock` until the process ends (dropping one kept before), keeps
// `dump_path` when it fits, and installs the handlers. On a crash the stack
// file is opened for appending (made 0600, or an earlier one that is the
// user's alone: never a link, nor a file another made first) and gets the
// header, a blank line, the frame
// lines (each also logged at severity none) and "End of stack trace" (no line
// break); the ".dmp" beside it is written anew; then the process dies of the
// signal as it would have.
void install_crash_handler(const std::string& dump_path, std::unique_ptr<exclusive_lock_file> lock);

// The kept dump path with its extension replaced by ".txt" (appended when it
// has none); without a kept path "$HOME/velmora_backup_crash.txt"; "" when
// HOME is not set either.
std::string get_dump_file_path();
// The path of the stack file with the extension ".dmp".
std::string dump_file_for(const std::string& stack_file_path);

// "Velmora version: <git_tag>", or the fallback naming the parse error.
std::string get_dump_file_header();

// A frame line of the stack file, line break included, cut to
// kMaxStackLine characters: "<file> (<line>): <function>" when the source is
// known, else "<16 upper-case hex digits> (<module>): (filename not
// available): <function>", with "(module-name not available)" and
// "(function-name not available)" for what is missing.
inline constexpr std::size_t kMaxStackLine = 1023;
std::string format_stack_frame_line(std::uintptr_t address, const char* module, const char* function,
                                    const char* file, int line);

// The lock kept by install_crash_handler (nullptr when none).
const exclusive_lock_file* crash_instance_lock();
// Lets go of that lock at the process's clean end, so that its file goes with
// it; the crash handler stays installed.
void release_crash_instance_lock();

}  // namespace velmora

#endif  // VELMORA_ARCH_CRASH_REPORT_H_
