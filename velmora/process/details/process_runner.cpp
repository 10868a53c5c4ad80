/*
 * Launches one child, pumps its captured output to handlers on reader threads, and turns its end
 * into one stored exit status. The constructor does the launch and starts the readers; exit_status
 * and poll_exit then wait for the child and both finish through collect, which records the status
 * and closes the pipes. The flag closed_ marks a child that is absent or already collected, and
 * kill and the destructor go by it. Two static helpers at the end build Windows-style text and
 * touch no child.
 */
#include "velmora/process/details/process_runner.h"

#include <stdexcept>

#include "platform/process.h"
#include "platform/text.h"

namespace velmora {

ProcessRunner::ProcessRunner(const std::filesystem::path& program, const std::vector<std::wstring>& arguments,
                             const std::wstring& working_directory, const Environment* environment,
                             OutputHandler stdout_handler, OutputHandler stderr_handler, bool open_stdin,
                             ProcessRunnerConfig config)
    : stdout_handler_(std::move(stdout_handler)),
      stderr_handler_(std::move(stderr_handler)),
      open_stdin_(open_stdin),
      config_(std::move(config)) {
  platform::process::LaunchOptions options;
  options.program = program;
  // narrow yields an empty string for text it cannot convert and clears this flag, so a single
  // check before the launch covers arguments, directory and environment together.
  bool text_ok = true;
  auto narrow = [&text_ok](const std::wstring& wide) {
    auto utf8 = platform::text::wide_to_utf8(wide);
    if (!utf8) text_ok = false;
    return utf8.value_or(std::string());
  };
  for (const std::wstring& argument : arguments) options.argv.push_back(narrow(argument));
  options.working_directory = narrow(working_directory);
  if (environment != nullptr && !environment->empty()) {
    std::vector<std::string> entries;
    for (const auto& [name, value] : *environment) entries.push_back(narrow(name) + "=" + narrow(value));
    options.environment = std::move(entries);
  }
  options.pipe_stdin = open_stdin_;
  options.pipe_stdout = static_cast<bool>(stdout_handler_);
  options.pipe_stderr = static_cast<bool>(stderr_handler_);
  options.inherit_descriptors = config_.inherit_handles;
  if (!text_ok) {
    launch_error_ = std::make_error_code(std::errc::illegal_byte_sequence);
    return;
  }
  child_ = platform::process::Child::launch(options, launch_error_);
  if (!child_) return;
  process_id_ = static_cast<std::uint32_t>(child_->pid());
  // Until this line closed_ is true, so after a failed launch the destructor skips the kill and
  // the wait.
  closed_ = false;
  stdin_pipe_ = child_->take_stdin();
  stdout_pipe_ = child_->take_stdout();
  stderr_pipe_ = child_->take_stderr();
  if (stdout_pipe_) start_reader(stdout_reader_, stdout_pipe_.get(), stdout_handler_, config_.on_stdout_closed, stdout_done_);
  if (stderr_pipe_) start_reader(stderr_reader_, stderr_pipe_.get(), stderr_handler_, config_.on_stderr_closed, stderr_done_);
}

ProcessRunner::~ProcessRunner() {
  bool collected;
  {
    std::lock_guard<std::mutex> lock(close_mutex_);
    collected = closed_;
  }
  // exit_status reaps the child and already closes the pipes; the close_pipes call below then
  // finds nothing left to join.
  if (!collected) {
    kill(true);
    exit_status();
  }
  close_pipes();
}

void ProcessRunner::start_reader(std::thread& thread, platform::process::PipeReader* pipe,
                                 const OutputHandler& handler, const std::function<void()>& on_closed, bool& done) {
  // Cleared before the thread exists, or close_pipes could take the stream for finished. The
  // thread keeps references to the handler and callback members, so it must be joined before they
  // are destroyed.
  done = false;
  const std::size_t size = config_.buffer_size == 0 ? 1 : config_.buffer_size;
  thread = std::thread([this, pipe, &handler, &on_closed, &done, size] {
    std::unique_ptr<char[]> buffer(new char[size]);
    for (long n; (n = pipe->read(buffer.get(), size)) > 0;) handler(buffer.get(), static_cast<std::size_t>(n));
    if (on_closed) on_closed();
    {
      // Set after on_closed returns, so the drain wait covers that callback too.
      std::lock_guard<std::mutex> lock(readers_mutex_);
      done = true;
    }
    readers_done_.notify_all();
  });
}

// The wait runs without close_mutex_, so another thread can call kill meanwhile. The input pipe
// stays open during it: a child that reads to the end of its input needs close_input first.
int ProcessRunner::exit_status() {
  if (process_id_ == 0) return -1;
  {
    std::lock_guard<std::mutex> lock(close_mutex_);
    if (closed_) return stored_exit_status_;
  }
  const std::optional<int> code = child_->wait(-1);
  return collect(code.value_or(-1));
}

bool ProcessRunner::poll_exit(std::int32_t& status) {
  if (process_id_ == 0) {
    status = -1;
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(close_mutex_);
    if (closed_) {
      status = stored_exit_status_;
      return true;
    }
  }
  const std::optional<int> code = child_->wait(0);
  if (!code) return false;
  status = collect(*code);
  return true;
}

// The first status stored wins, and a later caller gets that one back. The pipes are closed after
// close_mutex_ is released, so kill is not held up by the drain.
int ProcessRunner::collect(std::int32_t status) {
  {
    std::lock_guard<std::mutex> lock(close_mutex_);
    if (!closed_) {
      stored_exit_status_ = status;
      closed_ = true;
    }
    status = stored_exit_status_;
  }
  close_pipes();
  return status;
}

void ProcessRunner::kill(bool /*force*/) {
  std::lock_guard<std::mutex> lock(close_mutex_);
  if (process_id_ != 0 && !closed_) child_->kill();
}

bool ProcessRunner::write_input(const char* bytes, std::size_t count) {
  if (!open_stdin_) {
    throw std::invalid_argument(
        "Can't write to an unopened stdin pipe. Please set open_stdin=true when constructing the process.");
  }
  std::lock_guard<std::mutex> lock(stdin_mutex_);
  if (!stdin_pipe_) return false;
  return stdin_pipe_->write(bytes, count) > 0;
}

void ProcessRunner::close_input() {
  std::lock_guard<std::mutex> lock(stdin_mutex_);
  stdin_pipe_.reset();
}

void ProcessRunner::close_pipes() {
  std::lock_guard<std::mutex> pipes_lock(pipes_mutex_);
  {
    // The child has ended; a process it left behind may still hold the pipes
    // open, so give the readers a bounded time to see the end of the stream.
    std::unique_lock<std::mutex> lock(readers_mutex_);
    // A stream without a pipe keeps its flag true and costs no wait. The lock is dropped before
    // the interrupts because a reader needs it to set its flag.
    if (!readers_done_.wait_for(lock, kOutputDrainTimeout, [this] { return stdout_done_ && stderr_done_; })) {
      lock.unlock();
      if (stdout_pipe_) stdout_pipe_->interrupt();
      if (stderr_pipe_) stderr_pipe_->interrupt();
    }
  }
  for (std::thread* reader : {&stdout_reader_, &stderr_reader_}) {
    if (!reader->joinable()) continue;
    // True when an output handler or close callback calls exit_status on its own reader thread,
    // which cannot join itself.
    if (reader->get_id() == std::this_thread::get_id()) {
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    reader->join();
  }
  close_input();
  stdout_pipe_.reset();
  stderr_pipe_.reset();
}

std::wstring ProcessRunner::command_line(const std::vector<std::wstring>& arguments) {
  std::wstring text;
  for (const std::wstring& argument : arguments) {
    if (!text.empty() || &argument != &arguments.front()) text += L' ';
    const bool needs_quotes = argument.empty() || argument.find_first_of(L" \t\n\v\"") != std::wstring::npos;
    if (!needs_quotes) {
      text += argument;
      continue;
    }
    text += L'"';
    // Backslashes are held back until the next character shows whether they need doubling.
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      if (c == L'"') {
        // One backslash before a quote becomes three: two for itself, one for the quote.
        text.append(backslashes * 2 + 1, L'\\');
      } else {
        text.append(backslashes, L'\\');
      }
      backslashes = 0;
      text += c;
    }
    text.append(backslashes * 2, L'\\');
    text += L'"';
  }
  return text;
}

std::wstring ProcessRunner::environment_block(const Environment& environment) {
  std::wstring block;
  if (environment.empty()) return block;
  for (const auto& [name, value] : environment) {
    block += name;
    block += L'=';
    block += value;
    // Appended as a character, since a string literal would end at the NUL and add nothing. A=1
    // alone gives five characters, two of them NULs.
    block += L'\0';
  }
  block += L'\0';
  return block;
}

}  // namespace velmora
