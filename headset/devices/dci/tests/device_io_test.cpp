/*
 * Exercises PDeviceIO against a simulated headset node and, where the machine allows it, against a
 * real kernel hidraw node. The tests follow one pattern: plug in a device, open its node, move
 * reports in both directions, then end a waiting read by time-out, cancel or unplug and check the
 * numeric result. Reads without a limit run on a second thread through BlockingCall, and the test
 * confirms that the read is waiting before it disturbs it. Log lines are checked through a
 * capturing sink, which has to stay alive while it is installed as the logger.
 */
#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "headset/devices/dci/pdevice_io.h"
#include "headset/devices/dci/tests/support.h"
#include "platform/text.h"
#include "testkit/wait/wait.h"

namespace ulkora::dci {
namespace {

using testing::DciTest;

class DeviceIoTest : public DciTest {
 protected:
  // The base fixture goes first because it sets up what sim_ needs here. The device has to exist
  // before the headset command, which refers to it as 1-1 and returns the name of the new node.
  void SetUp() override {
    DciTest::SetUp();
    sim_.command("device 1-1 1a2b 0400 0100 S1 Head Set 1");
    node_ = sim_.command("headset 1-1 ffff 2 2 3");
  }
  std::string node_;
};

TEST_F(DeviceIoTest, PassesExactBytesBothWays) {
  PDeviceIO io(subdevice(node_));
  EXPECT_EQ(io.get_input_report_length(), 3);
  EXPECT_EQ(io.get_output_report_length(), 3);
  std::vector<std::uint8_t> out{0x02, 0x82, 0x00};
  std::uint32_t n = 0;
  std::int64_t timeout = 1000;
  ASSERT_EQ(io.write(out.data(), 3, n, timeout), 0);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(sim_.written(node_), std::vector<std::string>{"028200"});
  sim_.command("send " + node_ + " 020900");
  // Filled with 0xEE so that the expected last byte 0x00 can only come from the report and not
  // from the buffer's initial state.
  std::vector<std::uint8_t> in(3, 0xEE);
  ASSERT_EQ(io.read(in.data(), 3, n, timeout), 0);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(in, (std::vector<std::uint8_t>{0x02, 0x09, 0x00}));
  // Longer than the input report: refused, not copied.
  sim_.command("send " + node_ + " 0209000000");
  // The buffer has room for 16 bytes and the report sent has 5, so the refusal comes from the
  // device's input length of 3 and not from a lack of space. The call gives 4005, sets n to 0 and
  // leaves the buffer untouched.
  std::vector<std::uint8_t> big(16, 0);
  EXPECT_EQ(io.read(big.data(), 16, n, timeout), 4005);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(big, std::vector<std::uint8_t>(16, 0));
}

// As with hidraw, every opener of a node gets every input report, and one
// opener going away leaves the others reading.
TEST_F(DeviceIoTest, EveryOpenerGetsEveryInputReport) {
  auto first = std::make_unique<PDeviceIO>(subdevice(node_));
  PDeviceIO second(subdevice(node_));
  std::uint32_t n = 0;
  std::int64_t timeout = 1000;
  // A write from each opener: the simulator has taken both connections.
  std::vector<std::uint8_t> out{0x02, 0x80, 0x00};
  ASSERT_EQ(first->write(out.data(), 3, n, timeout), 0);
  ASSERT_EQ(second.write(out.data(), 3, n, timeout), 0);
  ASSERT_EQ(sim_.written(node_).size(), 2u);
  sim_.command("send " + node_ + " 020100");
  sim_.command("send " + node_ + " 020000");
  // Both reports are sent before anyone reads. The first opener taking its two must not use up
  // those of the second, so each opener needs its own queue, kept in sending order.
  for (PDeviceIO* io : {first.get(), &second}) {
    for (const std::vector<std::uint8_t>& expected : {std::vector<std::uint8_t>{0x02, 0x01, 0x00},
                                                      std::vector<std::uint8_t>{0x02, 0x00, 0x00}}) {
      std::vector<std::uint8_t> in(3, 0xEE);
      timeout = 2000;
      ASSERT_EQ(io->read(in.data(), 3, n, timeout), 0);
      EXPECT_EQ(in, expected);
    }
  }
  first.reset();
  sim_.command("send " + node_ + " 020800");
  std::vector<std::uint8_t> in(3, 0xEE);
  timeout = 2000;
  ASSERT_EQ(second.read(in.data(), 3, n, timeout), 0);
  EXPECT_EQ(in, (std::vector<std::uint8_t>{0x02, 0x08, 0x00}));
}

TEST_F(DeviceIoTest, ReadWithoutTimeOutEndsOnCancel) {
  PDeviceIO io(subdevice(node_));
  // Starts at 99 so that the final 0 proves the cancelled read wrote the count.
  std::uint32_t n = 99;
  testing::BlockingCall reader([&] {
    std::vector<std::uint8_t> b(3);
    // A time-out of 0 means no limit, so this read can end only through data, an error or the
    // cancel.
    std::int64_t timeout = 0;
    return io.read(b.data(), 3, n, timeout);
  });
  // The cancel is meant for a read that is already waiting. Without this check it could come
  // before the read and the test would not cover the wait.
  ASSERT_TRUE(reader.blocked());
  io.cancel_io();
  EXPECT_EQ(reader.result(), 4002);
  EXPECT_EQ(n, 0u);
}

TEST_F(DeviceIoTest, IdleReadTimesOutWithThreeInfoLines) {
  PDeviceIO io(subdevice(node_));
  // Drops the lines logged while opening, so that the counts and the level check below see only
  // what the read logs.
  sink_.clear();
  std::vector<std::uint8_t> b(3);
  std::uint32_t n = 5;
  std::int64_t timeout = 1;
  EXPECT_EQ(io.read(b.data(), 3, n, timeout), 4001);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(sink_.count("read timeout [1 ms], canceling I/O request"), 1);
  EXPECT_EQ(sink_.count("read I/O request canceled"), 1);
  EXPECT_EQ(sink_.count("read: timeout after 1 ms"), 1);
  EXPECT_EQ(sink_.count("handle_readwrite"), 0);
  // Level 1 is what the capturing sink records for info lines; a time-out on an idle device must
  // not show up as an error.
  for (const auto& [level, text] : sink_.lines()) EXPECT_EQ(level, 1) << text;
}

TEST_F(DeviceIoTest, UnplugMidReadIsStickyForEveryCall) {
  PDeviceIO io(subdevice(node_));
  testing::BlockingCall reader([&] {
    std::vector<std::uint8_t> b(3);
    std::uint32_t n = 0;
    std::int64_t timeout = 0;
    return io.read(b.data(), 3, n, timeout);
  });
  ASSERT_TRUE(reader.blocked());
  sim_.command("unplug 1-1");
  EXPECT_EQ(reader.result(), 1003);
  // With the device gone, reads, writes, feature calls and direct report calls all answer 1003. A
  // caller may therefore learn of the unplug from whichever call comes next.
  std::vector<std::uint8_t> b{0x02, 0, 0};
  std::uint32_t n = 0;
  std::int64_t timeout = 1000;
  EXPECT_EQ(io.read(b.data(), 3, n, timeout), 1003);
  EXPECT_EQ(io.write(b.data(), 3, n, timeout), 1003);
  EXPECT_EQ(io.set_feature(b.data(), 3), 1003);
  EXPECT_EQ(io.get_feature(b.data(), 3), 1003);
  EXPECT_EQ(io.set_output_report(b.data(), 3), 1003);
  EXPECT_EQ(io.get_input_report(b.data(), 3), 1003);
}

TEST_F(DeviceIoTest, WriteWithoutTimeOutLogsTheCriticalLine) {
  PDeviceIO io(subdevice(node_));
  std::vector<std::uint8_t> b{0x02, 0x01, 0x00};
  std::uint32_t n = 0;
  std::int64_t timeout = 0;
  EXPECT_EQ(io.write(b.data(), 3, n, timeout), 0);
  EXPECT_EQ(sink_.count("no timeout is specified for 'write'"), 1);
  EXPECT_EQ(io.read(b.data(), 3, n, timeout = 1), 4001);
  // The shorter text also matches the line of the write above. A count that stays at 1 shows that
  // the read with a limit of 1 ms added no such line.
  EXPECT_EQ(sink_.count("no timeout is specified"), 1);
}

TEST_F(DeviceIoTest, NodeThatCannotBeOpenedThrows) {
  // Taken while the node is still there, so the last check opens a subdevice whose node has since
  // vanished.
  subdevice_t s = subdevice(node_);
  sim_.command("unplug 1-1");
  try {
    PDeviceIO io(std::wstring(L"/nonexistent/hidraw0"));
    FAIL() << "opened";
  } catch (const std::system_error& e) {
    // The system_error text is the fixed prefix followed by the system's words for the errno, here
    // ENOENT.
    EXPECT_STREQ(e.what(), "Could not open device for I/O: No such file or directory");
  }
  EXPECT_THROW(PDeviceIO io(s), std::system_error);
}

TEST_F(DeviceIoTest, UsageLookupAndLinuxAnswers) {
  PDeviceIO io(subdevice(node_));
  std::uint8_t id = 77;
  EXPECT_EQ(io.get_report_id_for_usage(0, 0xFF13, 0x20, id), 0);
  EXPECT_EQ(id, 2);
  id = 77;
  // The same usage is found under report id 2 with first argument 0 and is missing with 1. A
  // failed lookup gives 4004 and leaves the caller's id alone, hence the marker value 77.
  EXPECT_EQ(io.get_report_id_for_usage(1, 0xFF13, 0x20, id), 4004);
  EXPECT_EQ(id, 77);
  std::wstring s = L"kept";
  // 10001 is the answer to both requests that this platform does not serve, and the caller's
  // string is not overwritten.
  EXPECT_EQ(io.get_indexed_string(s, 1), 10001);
  EXPECT_EQ(s, L"kept");
  std::vector<std::uint8_t> d;
  EXPECT_EQ(io.get_report_descriptor(d), 10001);
  // Opened from a path alone, the object has no capabilities to report, so its lengths are 0
  // although the node is the same.
  PDeviceIO bare(subdevice(node_).platform_id.path);
  EXPECT_EQ(bare.get_input_report_length(), 0);
  EXPECT_EQ(bare.get_output_report_length(), 0);
  EXPECT_EQ(bare.get_feature_report_length(), 0);
}

TEST(DeviceIoErrors, UnknownErrnoIs4005WithTheCriticalLine) {
  testing::CaptureSink sink;
  InstallDciLogger(&sink, true);
  testkit::HidSimulator sim;
  sim.command("device 1-1 1a2b 0400 0100 S1 Head Set 1");
  const std::string node = sim.command("headset 1-1 ffff 2 2 3");
  PDeviceIO io(std::wstring(L"") + *platform::text::utf8_to_wide((sim.root() / "dev" / node).string()));
  // EACCES is 13 on Linux and has no mapping of its own, so it falls to 4005 and the number
  // appears in the log line.
  EXPECT_EQ(io.map_error(EACCES), 4005);
  EXPECT_EQ(sink.count("unexpected error code 13"), 1);
  EXPECT_EQ(io.map_error(ETIMEDOUT), 4001);
  EXPECT_EQ(io.map_error(ECANCELED), 4002);
  EXPECT_FALSE(io.disconnected());
  // map_error also changes state: ENXIO marks the object as disconnected, while the time-out and
  // cancel codes before it do not.
  EXPECT_EQ(io.map_error(ENXIO), 1003);
  EXPECT_TRUE(io.disconnected());
  // The logger holds the address of a local sink, so it has to be removed before the sink goes out
  // of scope.
  RemoveDciLogger();
}

// A kernel HID device made through /dev/uhid with the simulator's headset
// descriptor (vendor page 0xFFFF, input and output reports of 3 bytes with
// id 2), so that the same transfers run on a real hidraw node.
class UhidHeadset {
 public:
  // Nothing, with the reason, when this machine cannot make one usable here.
  static std::unique_ptr<UhidHeadset> Create(std::string& why) {
    // The constructor is private, which rules out make_unique. From here on an early return
    // destroys the object and so closes the descriptor.
    auto made = std::unique_ptr<UhidHeadset>(new UhidHeadset());
    made->fd_ = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
    if (made->fd_ < 0) {
      why = std::string("no usable /dev/uhid on this machine (") + std::strerror(errno) + ")";
      return nullptr;
    }
    static int counter = 0;
    // Process id plus counter keep the text distinct between test processes running at once and
    // between devices of one process. FindNode relies on that to pick the right node.
    made->uniq_ = "parlune-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    uhid_event ev{};
    ev.type = UHID_CREATE2;
    std::snprintf(reinterpret_cast<char*>(ev.u.create2.name), sizeof ev.u.create2.name, "Parlune uhid headset");
    std::snprintf(reinterpret_cast<char*>(ev.u.create2.uniq), sizeof ev.u.create2.uniq, "%s", made->uniq_.c_str());
    const std::vector<std::uint8_t> d = Descriptor();
    std::memcpy(ev.u.create2.rd_data, d.data(), d.size());
    ev.u.create2.rd_size = static_cast<std::uint16_t>(d.size());
    ev.u.create2.bus = 0x03;  // BUS_USB
    ev.u.create2.vendor = 0x1a2b;
    ev.u.create2.product = 0x0400;
    if (!made->Write(ev)) {
      why = std::string("/dev/uhid refused the device (") + std::strerror(errno) + ")";
      return nullptr;
    }
    // Set only after the kernel took the create event, so that Destroy sends nothing for a device
    // that was never made.
    made->created_ = true;
    // The hidraw node appears once the HID core has bound the device, and
    // its file once udev has made it.
    if (!testkit::wait_until([&] { return !(made->node_ = made->FindNode()).empty(); }, std::chrono::seconds(10))) {
      why = "the uhid device got no hidraw node";
      return nullptr;
    }
    const std::string path = "/dev/" + made->node_;
    testkit::wait_until([&] { return ::access(path.c_str(), F_OK) == 0; }, std::chrono::seconds(10));
    // This check decides the outcome of the wait above as well: a node that never appeared fails
    // here just like one without read and write permission.
    if (::access(path.c_str(), R_OK | W_OK) != 0) {
      why = "the kernel's node " + path + " is not usable by this user";
      return nullptr;
    }
    return made;
  }
  ~UhidHeadset() {
    // The destroy event travels through fd_, so it has to be sent before the descriptor is closed.
    Destroy();
    if (fd_ >= 0) ::close(fd_);
  }

  static std::vector<std::uint8_t> Descriptor() {
    return {0x06, 0xFF, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x02, 0x06, 0x13, 0xFF, 0x09, 0x20, 0x75, 0x01,
            0x95, 0x08, 0x81, 0x02, 0x75, 0x08, 0x95, 0x01, 0x81, 0x03, 0x85, 0x02, 0x06, 0x95, 0xFF, 0x09,
            0x17, 0x75, 0x01, 0x95, 0x08, 0x91, 0x02, 0x75, 0x08, 0x95, 0x01, 0x91, 0x03, 0xC0};
  }
  const std::string& node() const { return node_; }
  subdevice_t Subdevice() const {
    subdevice_t s;
    s.platform_id.path = *platform::text::utf8_to_wide("/dev/" + node_);
    return s;
  }
  // An input report from the device.
  bool Send(const std::vector<std::uint8_t>& report) {
    uhid_event ev{};
    ev.type = UHID_INPUT2;
    std::memcpy(ev.u.input2.data, report.data(), report.size());
    ev.u.input2.size = static_cast<std::uint16_t>(report.size());
    return Write(ev);
  }
  // The next output report written to the device, skipping other events.
  std::optional<std::vector<std::uint8_t>> NextOutput() {
    for (;;) {
      // The kernel reports starts, opens and closes through the same descriptor, so those are read
      // and dropped. The limit of 10 seconds applies to each wait, not to the whole search; a
      // time-out or an error gives an empty result.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return std::nullopt;
      uhid_event ev{};
      if (::read(fd_, &ev, sizeof ev) <= 0) return std::nullopt;
      if (ev.type == UHID_OUTPUT) {
        return std::vector<std::uint8_t>(ev.u.output.data, ev.u.output.data + ev.u.output.size);
      }
    }
  }
  void Destroy() {
    // Makes a second call harmless: the test destroys the device mid-read and the destructor calls
    // this again.
    if (!created_) return;
    created_ = false;
    uhid_event ev{};
    ev.type = UHID_DESTROY;
    Write(ev);
  }

 private:
  UhidHeadset() = default;
  bool Write(const uhid_event& ev) { return ::write(fd_, &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev); }
  // The hidraw node whose HID device carries our unique text.
  std::string FindNode() const {
    std::error_code ec;
    // The error_code overloads end the search quietly when the folder is missing or changes
    // underfoot. The empty result then makes Create's wait try again.
    for (std::filesystem::directory_iterator it("/sys/class/hidraw", ec), end; !ec && it != end; it.increment(ec)) {
      std::ifstream uevent(it->path() / "device" / "uevent");
      std::string line;
      while (std::getline(uevent, line)) {
        if (line == "HID_UNIQ=" + uniq_) return it->path().filename().string();
      }
    }
    return {};
  }

  int fd_ = -1;
  bool created_ = false;
  std::string uniq_;
  std::string node_;
};

// The suite of the simulator's nodes, on a kernel hidraw node made through
// /dev/uhid: exact bytes both ways, the capabilities from the kernel's
// descriptor, a cancel that ends a read without a limit, and a device that
// goes away mid-read answering 1003 from then on.
TEST(DeviceIoUhid, KernelNodeWhenUhidExists) {
  const char* root = std::getenv("PARLUNE_HID_ROOT");
  if (root != nullptr && *root != '\0') GTEST_SKIP() << "PARLUNE_HID_ROOT points away from the kernel's nodes";
  std::string why;
  auto headset = UhidHeadset::Create(why);
  // A machine without a usable /dev/uhid skips the test with the reason instead of failing it.
  if (!headset) GTEST_SKIP() << why;
  testing::CaptureSink sink;
  InstallDciLogger(&sink, true);

  PDeviceIO io(headset->Subdevice());
  EXPECT_EQ(io.get_input_report_length(), 3);
  EXPECT_EQ(io.get_output_report_length(), 3);
  std::uint32_t n = 0;
  std::int64_t timeout = 2000;
  std::vector<std::uint8_t> out{0x02, 0x82, 0x00};
  ASSERT_EQ(io.write(out.data(), 3, n, timeout), 0);
  EXPECT_EQ(n, 3u);
  // The output arrives with its leading report id 2, the same three bytes that were written.
  EXPECT_EQ(headset->NextOutput(), std::optional<std::vector<std::uint8_t>>(out));

  ASSERT_TRUE(headset->Send({0x02, 0x09, 0x00}));
  std::vector<std::uint8_t> in(3, 0xEE);
  ASSERT_EQ(io.read(in.data(), 3, n, timeout), 0);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(in, (std::vector<std::uint8_t>{0x02, 0x09, 0x00}));

  // A read without a limit ends with 4002 on a cancel, and one that is gone
  // mid-read with 1003, and from then on every call does.
  auto unlimited_read = [&] {
    std::vector<std::uint8_t> b(3);
    std::uint32_t got = 0;
    std::int64_t unlimited = 0;
    return io.read(b.data(), 3, got, unlimited);
  };
  {
    // The inner scope ends this reader before the next one starts on the same PDeviceIO.
    testing::BlockingCall reader(unlimited_read);
    ASSERT_TRUE(reader.blocked());
    io.cancel_io();
    EXPECT_EQ(reader.result(), 4002);
  }
  testing::BlockingCall waiting(unlimited_read);
  ASSERT_TRUE(waiting.blocked());
  // Removing the kernel device wakes the waiting read, which has no time-out of its own to fall
  // back on.
  headset->Destroy();
  EXPECT_EQ(waiting.result(), 1003);
  EXPECT_TRUE(io.disconnected());
  EXPECT_EQ(io.write(out.data(), 3, n, timeout), 1003);
  EXPECT_EQ(io.read(in.data(), 3, n, timeout), 1003);
  RemoveDciLogger();
}

}  // namespace
}  // namespace ulkora::dci
