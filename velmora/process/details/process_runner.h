// ProcessRunner: one launched child and the pipes of its standard streams.
//
// The constructor launches the child (program path given explicitly, argument
// vector passed as it is, no shell), and starts one reader thread per captured
// stream; each reader hands the chunks it reads to its handler as they come.
// A failed launch throws nothing: pid() stays 0 and launch_error() says why.
//
// The child runs in a process group of its own; kill() ends the group, so the
// processes the child started end with it. A child ended by kill() reports
// exit status 2.
//
// Thread safety: exit_status, poll_exit and kill may be called from different
// threads (kill never signals a reaped child); writes and close_input exclude
// each other. The two output handlers may run at the same time on their two
// reader threads.
#ifndef VELMORA_PROCESS_DETAILS_PROCESS_RUNNER_H_
#define VELMORA_PROCESS_DETAILS_PROCESS_RUNNER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace platform::process {
class Child;
class PipeReader;
class PipeWriter;
}  // namespace platform::process

namespace velmora {

struct ProcessRunnerConfig {
  std::size_t buffer_size = 131072;  // each reader's buffer
  // Let the child inherit the caller's descriptors that are not close-on-exec.
  bool inherit_handles = false;
  std::function<void()> on_stdout_closed;  // the stdout reader ended; may be empty
  std::function<void()> on_stderr_closed;
  // Windows show-window code; there are no windows here, so it is kept only.
  std::int32_t show_window = 10;
};

class ProcessRunner {
 public:
  using OutputHandler = std::function<void(const char* bytes, std::size_t count)>;
  using Environment = std::unordered_map<std::wstring, std::wstring>;

  // How long exit_status waits, after the child was reaped, for its output
  // pipes to close; a process the child left behind may keep them open. The
  // readers then deliver what is already in the pipes and end. Shorter than
  // the first stage of a stop, so a stopped child counts as ended there.
  static constexpr std::chrono::milliseconds kOutputDrainTimeout{250};

  // `program`: the file to execute (absolute); `arguments[0]` names the
  // program for the child. An empty `working_directory` keeps the caller's;
  // an empty or missing `environment` gives the caller's environment. An empty
  // handler means that stream is not piped.
  ProcessRunner(const std::filesystem::path& program, const std::vector<std::wstring>& arguments,
                const std::wstring& working_directory, const Environment* environment,
                OutputHandler stdout_handler, OutputHandler stderr_handler, bool open_stdin,
                ProcessRunnerConfig config);
  // Kills and reaps a child whose exit status was never collected, then
  // closes the pipes after the readers have ended.
  ~ProcessRunner();
  ProcessRunner(const ProcessRunner&) = delete;
  ProcessRunner& operator=(const ProcessRunner&) = delete;

  std::uint32_t pid() const { return process_id_; }
  std::error_code launch_error() const { return launch_error_; }

  // Blocks until the child has ended and its output has been delivered;
  // returns its exit status (-1 when there is no child).
  int exit_status();
  // Non-blocking: false while the child runs, else true with the status.
  bool poll_exit(std::int32_t& status);
  // Ends the child and its process group; `force` has no further effect.
  void kill(bool force);

  // Writes once to the child's input; true when at least one byte went.
  // Throws std::invalid_argument when built without open_stdin.
  bool write_input(const char* bytes, std::size_t count);
  bool write_input(const std::string& text) { return write_input(text.data(), text.size()); }
  // Closes the input pipe so the child sees the end of its input.
  void close_input();

  // The Windows command-line text for `arguments`: each joined by one space,
  // quoted (with the backslash doubling the usual parser undoes) when empty or
  // holding a space, tab, line feed, vertical tab or double quote.
  static std::wstring command_line(const std::vector<std::wstring>& arguments);
  // The Windows environment block: name=value and a NUL per entry, in the
  // map's order, and one more NUL; empty for an empty map.
  static std::wstring environment_block(const Environment& environment);

 private:
  void start_reader(std::thread& thread, platform::process::PipeReader* pipe, const OutputHandler& handler,
                    const std::function<void()>& on_closed, bool& done);
  int collect(std::int32_t status);
  void close_pipes();

  std::uint32_t process_id_ = 0;
  std::error_code launch_error_;
  std::unique_ptr<platform::process::Child> child_;
  std::int32_t stored_exit_status_ = -1;
  bool closed_ = true;       // guarded by close_mutex_
  std::mutex close_mutex_;   // guards closed_ and stored_exit_status_
  OutputHandler stdout_handler_;
  OutputHandler stderr_handler_;
  std::thread stdout_reader_;
  std::thread stderr_reader_;
  bool open_stdin_;
  std::mutex stdin_mutex_;
  ProcessRunnerConfig config_;
  std::unique_ptr<platform::process::PipeReader> stdout_pipe_;
  std::unique_ptr<platform::process::PipeReader> stderr_pipe_;
  std::unique_ptr<platform::process::PipeWriter> stdin_pipe_;  // guarded by stdin_mutex_

  std::mutex readers_mutex_;  // guards the two done flags
  std::condition_variable readers_done_;
  bool stdout_done_ = true;
  bool stderr_done_ = true;
  std::mutex pipes_mutex_;  // serialises close_pipes
};

}  // namespace velmora

#endif  // VELMORA_PROCESS_DETAILS_PROCESS_RUNNER_H_
