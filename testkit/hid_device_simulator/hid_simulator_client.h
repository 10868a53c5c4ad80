// The tests' side of hid_device_simulator: starts it on a fresh folder, points
// PARLUNE_HID_ROOT there, and sends it commands (see the simulator's header
// comment for the language). Stops it and removes the folder when destroyed.
#ifndef TESTKIT_HID_DEVICE_SIMULATOR_HID_SIMULATOR_CLIENT_H_
#define TESTKIT_HID_DEVICE_SIMULATOR_HID_SIMULATOR_CLIENT_H_

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.h"

namespace testkit {

// Talks to a child process in lockstep over two pipes: `command` writes one line to its input and
// takes the next line of its output as the answer, and `written` parses such an answer into a
// list. Nothing locks the pipes or the buffer, so calls must not overlap. The environment variable
// is process-wide, so of two live instances the later one wins, and destroying either unsets it.
class HidSimulator {
 public:
  HidSimulator() {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/hidsimXXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    platform::process::LaunchOptions options;
    options.program = PARLUNE_HID_SIMULATOR;
    options.argv = {"hid_device_simulator", root_.string()};
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    std::error_code ec;
    child_ = platform::process::Child::launch(options, ec);
    if (!child_) throw std::runtime_error("cannot start the HID simulator: " + ec.message());
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
    ::setenv("PARLUNE_HID_ROOT", root_.c_str(), 1);
  }
  ~HidSimulator() {
    // `command` throws when the child is already gone, and an exception leaving a destructor would
    // end the test process.
    try {
      command("quit");
    } catch (...) {
    }
    in_.reset();
    if (!child_->wait(5000)) child_->kill();
    child_->wait(-1);
    ::unsetenv("PARLUNE_HID_ROOT");
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing here.
    std::filesystem::remove_all(root_, ec);
  }
  HidSimulator(const HidSimulator&) = delete;
  HidSimulator& operator=(const HidSimulator&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // Sends one command; its answer line. Throws on "err" answers.
  std::string command(const std::string& line) {
    const std::string text = line + "\n";
    if (in_->write(text.data(), text.size()) != static_cast<long>(text.size()))
      throw std::runtime_error("HID simulator is gone");
    std::string answer;
    // A read may bring part of a line or more than one, so the buffer is searched before each read
    // and keeps whatever follows the newline.
    for (;;) {
      const auto eol = buffer_.find('\n');
      if (eol != std::string::npos) {
        answer = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 1);
        break;
      }
      char chunk[4096];
      const long n = out_->read(chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("HID simulator closed its output");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    if (answer.rfind("ok", 0) != 0) throw std::runtime_error("HID simulator: " + line + ": " + answer);
    // Drops "ok" and the space: "ok hidraw0" gives "hidraw0", a bare "ok" gives "".
    return answer.size() > 3 ? answer.substr(3) : std::string();
  }

  // The reports written to `node`, as hexadecimal strings.
  std::vector<std::string> written(const std::string& node) {
    // The answer is a count, then that many words: "2 5a5a 01" gives {"5a5a", "01"}.
    std::istringstream in(command("written " + node));
    std::size_t count = 0;
    in >> count;
    std::vector<std::string> out(count);
    for (std::string& s : out) in >> s;
    return out;
  }

 private:
  std::filesystem::path root_;
  std::unique_ptr<platform::process::Child> child_;
  std::unique_ptr<platform::process::PipeWriter> in_;
  std::unique_ptr<platform::process::PipeReader> out_;
  std::string buffer_;
};

}  // namespace testkit

#endif  // TESTKIT_HID_DEVICE_SIMULATOR_HID_SIMULATOR_CLIENT_H_
