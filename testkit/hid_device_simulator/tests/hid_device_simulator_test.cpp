// The simulator's device events: a client whose connect returned before a
// command is told of the nodes that command adds, even when the connection
// was still waiting to be accepted while the simulator worked on commands.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/process.h"
#include "testkit/temp_dir/temp_dir.h"

namespace hid_device_simulator_test {
namespace {

// A SOCK_SEQPACKET connection to `path`, or -1.
int connect_to(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.string().size() >= sizeof addr.sun_path) return -1;
  std::strcpy(addr.sun_path, path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class Simulator {
 public:
  explicit Simulator(const std::filesystem::path& root) {
    platform::process::LaunchOptions options;
    options.program = PARLUNE_HID_SIMULATOR;
    options.argv = {"hid_device_simulator", root.string()};
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    std::error_code ec;
    child_ = platform::process::Child::launch(options, ec);
    if (child_) {
      in_ = child_->take_stdin();
      out_ = child_->take_stdout();
    }
  }
  ~Simulator() {
    in_.reset();  // end of input: the simulator quits
    if (child_ && !child_->wait(30000)) child_->kill();
  }
  bool running() const { return child_ != nullptr; }

  // Writes `lines` in one write, without reading any answer.
  bool send(const std::string& lines) {
    return in_->write(lines.data(), lines.size()) == static_cast<long>(lines.size());
  }
  // Reads what the simulator has written so far (at least one byte).
  bool read_some() {
    char chunk[4096];
    const long n = out_->read(chunk, sizeof chunk);
    if (n <= 0) return false;
    output_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  // Reads until `count` whole answer lines have come; false when the output ends first.
  bool read_answers(std::size_t count) {
    while (answers() < count) {
      if (!read_some()) return false;
    }
    return true;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t eol; (eol = output_.find('\n', start)) != std::string::npos; start = eol + 1) {
      out.push_back(output_.substr(start, eol - start));
    }
    return out;
  }

 private:
  std::size_t answers() const {
    std::size_t n = 0;
    for (char c : output_) n += c == '\n' ? 1 : 0;
    return n;
  }
  std::unique_ptr<platform::process::Child> child_;
  std::unique_ptr<platform::process::PipeWriter> in_;
  std::unique_ptr<platform::process::PipeReader> out_;
  std::string output_;
};

TEST(HidDeviceSimulatorTest, AClientThatConnectedBeforeAPlugHearsOfIt) {
  testkit::TempDir dir("hid_simulator");
  ASSERT_FALSE(dir.path().empty());
  Simulator sim(dir.path());
  ASSERT_TRUE(sim.running());
  ASSERT_TRUE(sim.send("device d1 0b0e 0001 0100 - One\nbusylight d1\n"));
  ASSERT_TRUE(sim.read_answers(2));
  ASSERT_EQ(sim.lines()[1], "ok hidraw0");

  // Enough reports that the simulator's answer to "written" fills its output
  // pipe: it then stops inside that answer, with the plug commands behind it
  // already read, until this test reads on.
  const int node = connect_to(dir.path() / "dev/hidraw0");
  ASSERT_GE(node, 0);
  const std::vector<unsigned char> report(64, 0x5a);
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(::send(node, report.data(), report.size(), MSG_NOSIGNAL), static_cast<ssize_t>(report.size()));
  }
  ASSERT_TRUE(sim.send("written hidraw0\ndevice d2 0b0e 0002 0100 - Two\nbusylight d2\n"));
  ASSERT_TRUE(sim.read_some());  // the simulator is answering "written"

  // Connected while the simulator is past its wait for connections.
  const int events = connect_to(dir.path() / "run/uevent");
  ASSERT_GE(events, 0);
  ASSERT_TRUE(sim.read_answers(5));
  const std::vector<std::string> lines = sim.lines();
  EXPECT_EQ(lines[2].rfind("ok 2000 ", 0), 0u) << lines[2].substr(0, 40);
  EXPECT_EQ(lines[3], "ok");
  ASSERT_EQ(lines[4], "ok hidraw1");

  // The event went out before the answer: it is waiting already.
  char message[1024];
  const ssize_t got = ::recv(events, message, sizeof message, MSG_DONTWAIT);
  ASSERT_GT(got, 0) << "no device event for hidraw1";
  const std::string text(message, static_cast<std::size_t>(got));
  EXPECT_EQ(text.rfind("add@/devices/sim/usb1/d2/", 0), 0u) << text;
  EXPECT_NE(text.find(std::string("DEVNAME=hidraw1\0", 16)), std::string::npos);
  ::close(events);
  ::close(node);
}

}  // namespace
}  // namespace hid_device_simulator_test
