// The tests' side of fake_ulkora_connect: starts it (with the settings file
// of PARLUNE_HEADSET_VENDOR_LINK_FILE in this process's environment), sends
// commands and reads the deciphered messages. Stops it when destroyed.
#ifndef TESTKIT_FAKE_ULKORA_CONNECT_FAKE_ULKORA_CLIENT_H_
#define TESTKIT_FAKE_ULKORA_CONNECT_FAKE_ULKORA_CLIENT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"
#include "testkit/wait/wait.h"

namespace testkit {

// Works in lock step with the child: each command writes one line and blocks until one answer line
// arrives. There is no locking, so only one thread at a time may use an object, or answers would
// go to the wrong caller.
class UlkoraConnectSimulator {
 public:
  explicit UlkoraConnectSimulator(std::vector<std::string> args = {}) {
    platform::process::LaunchOptions options;
    options.program = PARLUNE_FAKE_ULKORA_CONNECT;
    options.argv = {"fake_ulkora_connect"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    std::error_code ec;
    child_ = platform::process::Child::launch(options, ec);
    if (!child_) throw std::runtime_error("cannot start fake_ulkora_connect: " + ec.message());
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
    // The child prints this line after making the shared area and starting its cycle thread, so
    // the area exists once the constructor returns.
    if (ReadLine() != "ok ready") throw std::runtime_error("fake_ulkora_connect did not start");
  }
  ~UlkoraConnectSimulator() {
    try {
      // Fails when the child is already gone; the exception is swallowed because one leaving a
      // destructor would end the test process.
      Command("quit");
    } catch (...) {
    }
    // Closing the pipe ends the child's command loop even if "quit" did not get through.
    in_.reset();
    if (!child_->wait(5000)) child_->kill();
    child_->wait(-1);
  }
  UlkoraConnectSimulator(const UlkoraConnectSimulator&) = delete;
  UlkoraConnectSimulator& operator=(const UlkoraConnectSimulator&) = delete;

  // One command; the text after "ok ". Throws on "err" answers.
  std::string Command(const std::string& line) {
    const std::string text = line + "\n";
    if (in_->write(text.data(), text.size()) != static_cast<long>(text.size()))
      throw std::runtime_error("fake_ulkora_connect is gone");
    const std::string answer = ReadLine();
    if (answer.rfind("ok", 0) != 0) throw std::runtime_error("fake_ulkora_connect: " + line + ": " + answer);
    // Skips "ok " (3 characters): "ok 12" gives "12", and a bare "ok" gives an empty string.
    return answer.size() > 3 ? answer.substr(3) : std::string();
  }

  // The leading count is read only to step over it: "2 6869 6f6b" gives "hi" and "ok". An empty
  // text has no digits and so yields no entry.
  std::vector<std::string> Messages() {
    std::istringstream in(Command("messages"));
    std::size_t n = 0;
    in >> n;
    std::vector<std::string> out;
    for (std::string hex; in >> hex;) out.push_back(FromHex(hex));
    return out;
  }
  int Handshakes() { return std::stoi(Command("handshakes")); }

  // testkit::wait_until on the peer's messages (or its handshake count):
  // true once `done` holds, false when the hang limit `timeoutMs` passed.
  bool WaitMessages(const std::function<bool(const std::vector<std::string>&)>& done,
                    int timeoutMs = static_cast<int>(testkit::kHangLimit.count())) {
    // Each check is a round trip to the child, and `done` sees the whole list since the child
    // started, not just new messages.
    return testkit::wait_until([&] { return done(Messages()); }, std::chrono::milliseconds(timeoutMs));
  }
  bool WaitHandshakes(int count, int timeoutMs = static_cast<int>(testkit::kHangLimit.count())) {
    return testkit::wait_until([&] { return Handshakes() >= count; }, std::chrono::milliseconds(timeoutMs));
  }

  // Hex keeps line breaks and spaces in the text from splitting the command. Throws if no client
  // has shaken hands yet, since the child then answers "err not sent".
  void SendJson(const std::string& json) { Command("send-json " + ToHex(json)); }
  void SendPlain(const std::string& text) { Command("send-plain " + ToHex(text)); }

  static std::string ToHex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps bytes from 0x80 up from giving a negative index into digits.
    for (const unsigned char c : bytes) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  }
  static std::string FromHex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
  }

 private:
  std::string ReadLine() {
    for (;;) {
      // Looks in the buffer before reading, since one read may bring several lines or part of one;
      // what follows the line break stays for the next call.
      const auto eol = buffer_.find('\n');
      if (eol != std::string::npos) {
        std::string line = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 1);
        return line;
      }
      char chunk[65536];
      const long n = out_->read(chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("fake_ulkora_connect closed its output");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::unique_ptr<platform::process::Child> child_;
  decltype(child_->take_stdin()) in_;
  decltype(child_->take_stdout()) out_;
  std::string buffer_;
};

}  // namespace testkit

#endif  // TESTKIT_FAKE_ULKORA_CONNECT_FAKE_ULKORA_CLIENT_H_
