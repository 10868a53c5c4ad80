#include "velmora_arch/crash_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/no_destructor.h"
#include "platform/crash.h"
#include "velmora/utils/logging/fixed_text.h"
#include "velmora/utils/logging/log.h"
#include "velmora/utils/pii_removal/pii_removal.h"
#include "velmora_arch/build_info.h"

namespace velmora {
namespace {

using logging::FixedText;

constexpr std::size_t kFileName = 4096;
constexpr std::size_t kMessage = 8192;

// Everything the crash handler touches, made at install: it runs in a signal
// handler, which may have interrupted malloc, stdio or a lock, so it only
// formats into these buffers and writes them with plain system calls.
struct CrashState {
  std::unique_ptr<exclusive_lock_file> lock;
  char dump_path[kCrashPathBuffer] = {};
  char stack_file[kFileName] = {};       // empty: no stack file
  char header[kMessage] = {};            // header line and the blank line after it
  char printing[kMessage] = {};          // "Printing stack trace to : " and the redacted path
  char cannot_write[kMessage] = {};      // "Cannot write to crash dump file : " and the path
  char dump_saved[kMessage] = {};        // "Minidump::dumpcallback, Saved dump file to: " ...
  char dump_failed[kMessage] = {};       // "Minidump::dumpcallback, Failed to create dump file: " ...
  bool has_dump_file = false;
  char line[kMaxStackLine + 1] = {};     // one frame line
  char message[kMessage + 32] = {};      // a message with a number added
  int fd = -1;                           // the stack file while a report is written
};

CrashState& crash_state() {
  static parlune::NoDestructor<CrashState> state;  // read by the handler up to the end
  return *state;
}

std::string with_extension(const std::string& path, const char* extension) {
  std::filesystem::path p(path);
  p.replace_extension(extension);
  return p.string();
}

std::string redacted_path(const std::string& text) {
  return text.empty() ? text : utils::pii_removal::remove_pii_from_path(text);
}

// Copies `text` into a buffer of the crash state (cut to its size).
template <std::size_t N>
void keep(char (&buffer)[N], const std::string& text) {
  FixedText out(buffer, N);
  out.text(text.c_str(), text.size());
}

void append_frame_line(FixedText& out, std::uintptr_t address, const char* module, const char* function,
                       const char* file, int line) {
  const char* name = function != nullptr && function[0] != '\0' ? function : "(function-name not available)";
  if (file != nullptr && file[0] != '\0') {
    out.text(file).text(" (").dec(line).text("): ").text(name);
  } else {
    out.hex_upper(address, 16).text(" (");
    out.text(module != nullptr && module[0] != '\0' ? module : "(module-name not available)");
    out.text("): (filename not available): ").text(name);
  }
  out.cut(kMaxStackLine - 1);
  out.put('\n');
}

constexpr char kWalkerFunction[] = "stack_trace::VelmoraStackWalker::VelmoraStackWalker";
constexpr char kOutputFunction[] = "stack_trace::VelmoraStackWalker::OnOutput";
constexpr char kFilterFunction[] = "stack_trace::topLevelRuntimeExceptionFilter";

// The stack file for appending, or -1. A new file is made 0600; one that
// is there already (an earlier crash's) is taken only when it is a regular
// file of this user that nobody else may use, under no other name, so that
// a file another user made first in a shared folder (the default goes to
// /tmp) never gets the report. Async-signal-safe.
int open_stack_file(const char* path) {
  const int made = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (made >= 0 || errno != EEXIST) return made;
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
      st.st_nlink == 1) {
    return fd;
  }
  ::close(fd);
  return -1;
}

// The three report callbacks run on the crashed thread inside the signal
// handler: async-signal-safe calls only.
void on_crash_begin(int) {
  logging::enter_crash_mode();
  CrashState& state = crash_state();
  if (state.stack_file[0] == '\0') return;
  // Appended, so that the reports of several crashes follow each other;
  // private to the user, and never through a link put in its place.
  state.fd = open_stack_file(state.stack_file);
  if (state.fd < 0) {
    logging::write_crash_record(logging::Severity::none, kWalkerFunction, __LINE__, state.cannot_write);
    return;
  }
  logging::write_crash_record(logging::Severity::info, kWalkerFunction, __LINE__, state.printing);
  logging::write_all(state.fd, state.header, std::strlen(state.header));
}

void on_crash_frame(const platform::crash::Frame& frame) {
  CrashState& state = crash_state();
  FixedText out(state.line, sizeof state.line);
  append_frame_line(out, frame.address, frame.module, frame.function, frame.file, frame.line);
  if (state.fd >= 0) logging::write_all(state.fd, out.data(), out.size());
  out.cut(out.size() - 1);  // the record has no line break of its own
  logging::write_crash_record(logging::Severity::none, kOutputFunction, __LINE__, out.data());
}

void on_crash_end(int, bool dump_written, int dump_error) {
  CrashState& state = crash_state();
  if (state.has_dump_file) {
    if (dump_written) {
      logging::write_crash_record(logging::Severity::none, kFilterFunction, __LINE__, state.dump_saved);
    } else {
      FixedText out(state.message, sizeof state.message);
      out.text(state.dump_failed).dec(dump_error);
      logging::write_crash_record(logging::Severity::none, kFilterFunction, __LINE__, out.data());
    }
  }
  if (state.fd >= 0) {
    static constexpr char kEnd[] = "End of stack trace";
    logging::write_all(state.fd, kEnd, sizeof kEnd - 1);
    ::close(state.fd);
    state.fd = -1;
  }
}

}  // namespace

std::string format_stack_frame_line(std::uintptr_t address, const char* module, const char* function,
                                    const char* file, int line) {
  char buffer[kMaxStackLine + 1];
  FixedText out(buffer, sizeof buffer);
  append_frame_line(out, address, module, function, file, line);
  return std::string(out.data(), out.size());
}

void install_crash_handler(const std::string& dump_path, std::unique_ptr<exclusive_lock_file> lock) {
  CrashState& state = crash_state();
  state.lock = std::move(lock);
  std::memset(state.dump_path, 0, sizeof state.dump_path);
  if (dump_path.size() < kCrashPathBuffer) std::memcpy(state.dump_path, dump_path.data(), dump_path.size());
  const std::string stack_file = get_dump_file_path();
  const std::string dump_file = stack_file.empty() ? std::string() : dump_file_for(stack_file);
  keep(state.stack_file, stack_file.size() < kFileName ? stack_file : std::string());
  keep(state.header, get_dump_file_header() + "\n\n");
  keep(state.printing, "Printing stack trace to : " + redacted_path(stack_file));
  keep(state.cannot_write, "Cannot write to crash dump file : " + redacted_path(stack_file));
  keep(state.dump_saved, "Minidump::dumpcallback, Saved dump file to: " + redacted_path(dump_file));
  keep(state.dump_failed, "Minidump::dumpcallback, Failed to create dump file: " + redacted_path(dump_file) + ", error=");
  state.has_dump_file = !dump_file.empty();
  platform::crash::ReportCallbacks callbacks;
  callbacks.begin = &on_crash_begin;
  callbacks.frame = &on_crash_frame;
  callbacks.end = &on_crash_end;
  if (!platform::crash::install_callbacks(callbacks, dump_file)) {
    VELMORA_PLOG(none) << "Installing the crash handler failed for : " << redacted_path(stack_file);
  }
}

std::string get_dump_file_path() {
  const CrashState& state = crash_state();
  if (state.dump_path[0] != '\0') return with_extension(state.dump_path, ".txt");
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::string();
  return (std::filesystem::path(home) / "velmora_backup_crash.txt").string();
}

std::string dump_file_for(const std::string& stack_file_path) { return with_extension(stack_file_path, ".dmp"); }

std::string get_dump_file_header() {
  try {
    const nlohmann::json versions = nlohmann::json::parse(build_info_versions());
    return "Velmora version: " + versions.at("versions").at("velmora_mp").at("git_tag").get<std::string>();
  } catch (const std::exception& failure) {
    const std::string message =
        std::string("There was an exception while parsing the build info json : ") + failure.what();
    VELMORA_PLOG_AS(none, "stack_trace::get_dump_file_header") << message;
    return "Velmora version could not be determined - error : " + message;
  }
}

const exclusive_lock_file* crash_instance_lock() { return crash_state().lock.get(); }

void release_crash_instance_lock() { crash_state().lock.reset(); }

}  // namespace velmora
