#include <memory>
#include <thread>

#include "headset/devices/dci/pdevice_io.h"
#include "headset/devices/dci/tests/support.h"

namespace ulkora::dci {
namespace {

using testing::DciTest;

class DeviceIoTest : public DciTest {
 protected:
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
  std::vector<std::uint8_t> in(3, 0xEE);
  ASSERT_EQ(io.read(in.data(), 3, n, timeout), 0);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(in, (std::vector<std::uint8_t>{0x02, 0x09, 0x00}));
  // Longer than the input report: refused, not copied.
  sim_.command("send " + node_ + " 0209000000");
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
  int rc = -1;
  std::uint32_t n = 99;
  std::thread reader([&] {
    std::vector<std::uint8_t> b(3);
    std::int64_t timeout = 0;
    rc = io.read(b.data(), 3, n, timeout);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  io.cancel_io();
  reader.join();
  EXPECT_EQ(rc, 4002);
  EXPECT_EQ(n, 0u);
}

TEST_F(DeviceIoTest, IdleReadTimesOutWithThreeInfoLines) {
  PDeviceIO io(subdevice(node_));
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
  for (const auto& [level, text] : sink_.lines()) EXPECT_EQ(level, 1) << text;
}

TEST_F(DeviceIoTest, UnplugMidReadIsStickyForEveryCall) {
  PDeviceIO io(subdevice(node_));
  int rc = -1;
  std::thread reader([&] {
    std::vector<std::uint8_t> b(3);
    std::uint32_t n = 0;
    std::int64_t timeout = 0;
    rc = io.read(b.data(), 3, n, timeout);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sim_.command("unplug 1-1");
  reader.join();
  EXPECT_EQ(rc, 1003);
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
  EXPECT_EQ(sink_.count("no timeout is specified"), 1);
}

TEST_F(DeviceIoTest, NodeThatCannotBeOpenedThrows) {
  subdevice_t s = subdevice(node_);
  sim_.command("unplug 1-1");
  try {
    PDeviceIO io(std::wstring(L"/nonexistent/hidraw0"));
    FAIL() << "opened";
  } catch (const std::system_error& e) {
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
  EXPECT_EQ(io.get_report_id_for_usage(1, 0xFF13, 0x20, id), 4004);
  EXPECT_EQ(id, 77);
  std::wstring s = L"kept";
  EXPECT_EQ(io.get_indexed_string(s, 1), 10001);
  EXPECT_EQ(s, L"kept");
  std::vector<std::uint8_t> d;
  EXPECT_EQ(io.get_report_descriptor(d), 10001);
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
  EXPECT_EQ(io.map_error(EACCES), 4005);
  EXPECT_EQ(sink.count("unexpected error code 13"), 1);
  EXPECT_EQ(io.map_error(ETIMEDOUT), 4001);
  EXPECT_EQ(io.map_error(ECANCELED), 4002);
  EXPECT_FALSE(io.disconnected());
  EXPECT_EQ(io.map_error(ENXIO), 1003);
  EXPECT_TRUE(io.disconnected());
  RemoveDciLogger();
}

// The same transfers on a kernel hidraw node need /dev/uhid to make one.
TEST(DeviceIoUhid, KernelNodeWhenUhidExists) {
  if (::access("/dev/uhid", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/uhid on this machine (no uhid module)";
  GTEST_SKIP() << "/dev/uhid is present, but the kernel-node suite is not written yet";
}

}  // namespace
}  // namespace ulkora::dci
