#include "velmora_arch/crash_report.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/crash.h"
#include "velmora/utils/logging/log.h"
#include "velmora/utils/pii_removal/pii_removal.h"
#include "velmora_arch/build_info.h"

namespace velmora {
namespace {

struct CrashState {
  std::unique_ptr<exclusive_lock_file> lock;
  char dump_path[kCrashPathBuffer] = {};
  // Made at install, so that the handler neither reads the environment nor
  // parses the build information.
  std::string stack_file;
  std::string dump_file;
  std::string header;
  std::FILE* stream = nullptr;  // the stack file while a report is written
};

CrashState& crash_state() {
  static CrashState* state = new CrashState();  // never destroyed: read by the handler up to the end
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

constexpr char kWalkerFunction[] = "stack_trace::VelmoraStackWalker::VelmoraStackWalker";
constexpr char kOutputFunction[] = "stack_trace::VelmoraStackWalker::OnOutput";
constexpr char kFilterFunction[] = "stack_trace::topLevelRuntimeExceptionFilter";

void on_crash_begin(int) {
  logging::enter_crash_mode();
  CrashState& state = crash_state();
  if (state.stack_file.empty()) return;
  // Appended, so that the reports of several crashes follow each other.
  state.stream = std::fopen(state.stack_file.c_str(), "ab");
  if (state.stream == nullptr) {
    VELMORA_PLOG_AS(none, kWalkerFunction) << "Cannot write to crash dump file : " << redacted_path(state.stack_file);
    return;
  }
  VELMORA_PLOG_AS(info, kWalkerFunction) << "Printing stack trace to : " << redacted_path(state.stack_file);
  std::fputs(state.header.c_str(), state.stream);
  std::fputs("\n\n", state.stream);
  std::fflush(state.stream);
}

void on_crash_frame(const platform::crash::Frame& frame) {
  std::string line = format_stack_frame_line(frame.address, frame.module, frame.function, frame.file, frame.line);
  VELMORA_PLOG_AS(none, kOutputFunction) << line.substr(0, line.size() - 1);
  CrashState& state = crash_state();
  if (state.stream != nullptr) {
    std::fputs(line.c_str(), state.stream);
    std::fflush(state.stream);
  }
}

void on_crash_end(int, bool dump_written, int dump_error) {
  CrashState& state = crash_state();
  if (!state.dump_file.empty()) {
    if (dump_written) {
      VELMORA_PLOG_AS(none, kFilterFunction) << "Minidump::dumpcallback, Saved dump file to: "
                                             << redacted_path(state.dump_file);
    } else {
      VELMORA_PLOG_AS(none, kFilterFunction) << "Minidump::dumpcallback, Failed to create dump file: "
                                             << redacted_path(state.dump_file) << ", error=" << dump_error;
    }
  }
  if (state.stream != nullptr) {
    std::fputs("End of stack trace", state.stream);
    std::fclose(state.stream);
    state.stream = nullptr;
  }
}

}  // namespace

std::string format_stack_frame_line(std::uintptr_t address, const char* module, const char* function,
                                    const char* file, int line) {
  const char* name = function != nullptr && function[0] != '\0' ? function : "(function-name not available)";
  std::string text;
  if (file != nullptr && file[0] != '\0') {
    text.append(file).append(" (").append(std::to_string(line)).append("): ").append(name);
  } else {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(address));
    text.append(hex).append(" (");
    text.append(module != nullptr && module[0] != '\0' ? module : "(module-name not available)");
    text.append("): (filename not available): ").append(name);
  }
  if (text.size() > kMaxStackLine - 1) text.resize(kMaxStackLine - 1);
  text.push_back('\n');
  return text;
}

void install_crash_handler(const std::string& dump_path, std::unique_ptr<exclusive_lock_file> lock) {
  CrashState& state = crash_state();
  state.lock = std::move(lock);
  std::memset(state.dump_path, 0, sizeof state.dump_path);
  if (dump_path.size() < kCrashPathBuffer) std::memcpy(state.dump_path, dump_path.data(), dump_path.size());
  state.stack_file = get_dump_file_path();
  state.dump_file = state.stack_file.empty() ? std::string() : dump_file_for(state.stack_file);
  state.header = get_dump_file_header();
  platform::crash::ReportCallbacks callbacks;
  callbacks.begin = &on_crash_begin;
  callbacks.frame = &on_crash_frame;
  callbacks.end = &on_crash_end;
  if (!platform::crash::install_callbacks(callbacks, state.dump_file)) {
    VELMORA_PLOG(none) << "Installing the crash handler failed for : " << redacted_path(state.stack_file);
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

}  // namespace velmora
