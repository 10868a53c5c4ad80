/*
 * Tests the HID layer without hardware. The fixture points PARLUNE_HID_ROOT at a temporary tree
 * whose sys part holds made-up device attributes and whose dev part holds Unix sockets that serve
 * as device nodes. A test opens a Device on such a socket, accepts the other end as the peer, and
 * then plays the device by sending and receiving packets. Uevent parsing is tested on plain
 * buffers, and the monitor on a socket at run/uevent.
 */
#include "platform/hid.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/tests/thread_state.h"
#include "testkit/wait/wait.h"

namespace platform::hid {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

class HidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hidtestXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "dev");
    ::setenv("PARLUNE_HID_ROOT", root_.c_str(), 1);
  }
  // The environment outlives the test, so the root variable is unset too; otherwise later tests in
  // this process would look in a deleted tree.
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    ::unsetenv("PARLUNE_HID_ROOT");
    fs::remove_all(root_);
  }
  void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // A listening socket at <root>/dev/<name>, as a simulator serves a node.
  int listen_node(const std::string& name) {
    // SOCK_SEQPACKET keeps message boundaries, so one send is one report, as one read from a
    // hidraw node is.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (root_ / "dev" / name).string();
    // The path has to fit sun_path (108 bytes on Linux, end included), which the short /tmp root
    // and node names ensure.
    std::strcpy(addr.sun_path, path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    fds_.push_back(fd);
    return fd;
  }
  // Called after Device::open on the same thread. That works because connecting to a listening
  // Unix socket completes through the backlog, before anyone accepts.
  int accept_one(int listener) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    fds_.push_back(fd);
    return fd;
  }
  fs::path root_;
  // Holds the listeners and accepted peers until TearDown closes them. A test must not close one
  // itself, or the number could be closed twice; it uses shutdown to hang up.
  std::vector<int> fds_;
};

TEST_F(HidTest, ReadsIdsNamesAndDescriptorFromTheSysfsTree) {
  const fs::path usb = root_ / "sys/devices/pci0000:00/usb1/1-1";
  const fs::path hid = usb / "1-1:1.3/0003:1A2B:00C1.0004";
  write_file(usb / "idVendor", "1a2b\n");
  write_file(usb / "bcdDevice", "0217\n");
  write_file(usb / "manufacturer", "Maker\n");
  write_file(usb / "product", "Head Set 1\n");
  write_file(usb / "serial", "A1B2\n");
  write_file(usb / "1-1:1.3/bInterfaceNumber", "03\n");
  // HID_ID holds bus, vendor and product in hex, so this one gives vendor 0x1A2B and product 0xC1.
  // The tree has no idProduct file.
  write_file(hid / "uevent", "DRIVER=hid-generic\nHID_ID=0003:00001A2B:000000C1\nHID_NAME=Maker Head Set 1\n"
                             "HID_UNIQ=A1B2\n");
  // The explicit length is needed because the second byte is zero, where a plain C string would
  // end.
  write_file(hid / "report_descriptor", std::string("\x06\x00\xff\x09\x01", 5));
  fs::create_directories(hid / "hidraw/hidraw4");
  // Resolved from the hidraw4 folder: three steps up lead to 1-1:1.3, and the name then leads back
  // down to `hid`, which makes a loop as in the real sysfs.
  fs::create_directory_symlink("../../../0003:1A2B:00C1.0004", hid / "hidraw/hidraw4/device");
  fs::create_directories(root_ / "sys/class/hidraw");
  // A relative target keeps the link inside the temporary root, whatever name mkdtemp chose.
  fs::create_directory_symlink(fs::relative(hid / "hidraw/hidraw4", root_ / "sys/class/hidraw"),
                               root_ / "sys/class/hidraw/hidraw4");

  EXPECT_EQ(list_nodes(), std::vector<std::string>{"hidraw4"});
  std::error_code ec;
  const auto info = node_info("hidraw4", ec);
  ASSERT_TRUE(info.has_value()) << ec.message();
  EXPECT_EQ(info->vendor_id, 0x1A2B);
  EXPECT_EQ(info->product_id, 0xC1);
  EXPECT_EQ(info->version, 0x0217);
  EXPECT_EQ(info->interface_number, 3);
  EXPECT_EQ(info->manufacturer, "Maker");
  EXPECT_EQ(info->product, "Head Set 1");
  EXPECT_EQ(info->serial, "A1B2");
  EXPECT_EQ(info->node, root_ / "dev/hidraw4");
  Bytes descriptor;
  ASSERT_TRUE(read_report_descriptor("hidraw4", descriptor, ec));
  EXPECT_EQ(descriptor, (Bytes{0x06, 0x00, 0xFF, 0x09, 0x01}));

  // The first name tries to step out of the class folder, the second is simply not in the tree;
  // both give no info.
  EXPECT_FALSE(node_info("../hidraw4", ec).has_value());
  EXPECT_FALSE(node_info("hidraw9", ec).has_value());
  // A link that leads out of the root is not followed.
  fs::create_directories(root_ / "sys/class/hidraw/hidraw5");
  fs::create_directory_symlink("/sys", root_ / "sys/class/hidraw/hidraw5/device");
  EXPECT_FALSE(node_info("hidraw5", ec).has_value());
}

TEST_F(HidTest, NumberedReportsPassByteForByte) {
  const int listener = listen_node("hidraw0");
  std::error_code ec;
  // Numbered reports, with both lengths 4 and the id byte counted in: the 4-byte write below
  // passes, while 5 bytes are refused in either direction.
  auto dev = Device::open(root_ / "dev/hidraw0", {true, 4, 4}, ec);
  ASSERT_TRUE(dev) << ec.message();
  EXPECT_TRUE(dev->is_socket());
  const int peer = accept_one(listener);
  std::size_t n = 0;
  const Bytes out{0x02, 0x82, 0x00, 0x00};
  ASSERT_EQ(dev->write(out.data(), out.size(), n, 1000), 0);
  EXPECT_EQ(n, 4u);
  Bytes got(16);
  ASSERT_EQ(::recv(peer, got.data(), got.size(), 0), 4);
  got.resize(4);
  EXPECT_EQ(got, out);
  const Bytes in{0x02, 0x01, 0x00};
  ASSERT_EQ(::send(peer, in.data(), in.size(), 0), 3);
  Bytes buffer(4, 0xEE);
  ASSERT_EQ(dev->read(buffer.data(), buffer.size(), n, 1000), 0);
  // A report shorter than the buffer keeps its own length and is not padded to 4.
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 3), in);
  // Longer than the input report length: refused, nothing passed on.
  const Bytes big{0x02, 1, 2, 3, 4};
  ASSERT_EQ(::send(peer, big.data(), big.size(), 0), 5);
  // Larger than the 5-byte report, so the refusal comes from the length given at open and not from
  // a lack of room.
  Bytes large(16, 0);
  EXPECT_EQ(dev->read(large.data(), large.size(), n, 1000), EMSGSIZE);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(dev->write(big.data(), big.size(), n, 1000), EMSGSIZE);
  EXPECT_EQ(dev->get_feature(large.data(), 4), EOPNOTSUPP);
}

TEST_F(HidTest, UnnumberedReportsGainAndLoseTheZeroIdByte) {
  const int listener = listen_node("hidraw1");
  std::error_code ec;
  // Lengths of 0 set no limit here: the 3-byte write and the 2-byte report both pass.
  auto dev = Device::open(root_ / "dev/hidraw1", {false, 0, 0}, ec);
  ASSERT_TRUE(dev) << ec.message();
  const int peer = accept_one(listener);
  std::size_t n = 0;
  const Bytes out{0x00, 0xCC, 0xDD};
  ASSERT_EQ(dev->write(out.data(), out.size(), n, 1000), 0);
  // The leading 0x00 is not sent, so the peer receives only CC DD, yet the count covers all 3
  // bytes the caller handed over.
  EXPECT_EQ(n, 3u);
  Bytes got(16);
  ASSERT_EQ(::recv(peer, got.data(), got.size(), 0), 2);
  EXPECT_EQ(got[0], 0xCC);
  EXPECT_EQ(got[1], 0xDD);
  const Bytes in{0xAA, 0xBB};
  ASSERT_EQ(::send(peer, in.data(), in.size(), 0), 2);
  Bytes buffer(3, 0xEE);
  ASSERT_EQ(dev->read(buffer.data(), buffer.size(), n, 1000), 0);
  // The other way round, two bytes on the socket become three in the buffer, and the count
  // includes the added id byte.
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(buffer, (Bytes{0x00, 0xAA, 0xBB}));
  // Two data bytes do not fit behind the id byte of a 2-byte buffer.
  ASSERT_EQ(::send(peer, in.data(), in.size(), 0), 2);
  EXPECT_EQ(dev->read(buffer.data(), 2, n, 1000), EMSGSIZE);
}

TEST_F(HidTest, TimeOutCancelAndHangUp) {
  const int listener = listen_node("hidraw2");
  std::error_code ec;
  auto dev = Device::open(root_ / "dev/hidraw2", {true, 0, 0}, ec);
  ASSERT_TRUE(dev);
  const int peer = accept_one(listener);
  Bytes buffer(8);
  // Starts at a value other than 0 so that the check after the read shows the count being reset on
  // a time-out.
  std::size_t n = 7;
  EXPECT_EQ(dev->read(buffer.data(), buffer.size(), n, 1), ETIMEDOUT);
  EXPECT_EQ(n, 0u);

  // Two readers without time-out, both released by one cancel_io; a later
  // read is not cancelled by it.
  // The cancel comes only once both reads block: a read that starts after it
  // is not cancelled and would wait for ever.
  int r1 = -1, r2 = -1;
  std::atomic<pid_t> tid1{0}, tid2{0};
  std::thread t1([&] {
    Bytes b(8);
    std::size_t c;
    // Published just before the read, so that once this thread sleeps it is taken to be blocked
    // inside it.
    tid1 = platform::testing::current_tid();
    r1 = dev->read(b.data(), b.size(), c, 0);
  });
  std::thread t2([&] {
    Bytes b(8);
    std::size_t c;
    tid2 = platform::testing::current_tid();
    r2 = dev->read(b.data(), b.size(), c, 0);
  });
  EXPECT_TRUE(testkit::wait_until([&] { return platform::testing::sleeping(tid1); }));  // inside the read
  EXPECT_TRUE(testkit::wait_until([&] { return platform::testing::sleeping(tid2); }));
  dev->cancel_io();
  // The joins come before the checks because r1 and r2 are plain ints written by the threads.
  t1.join();
  t2.join();
  EXPECT_EQ(r1, ECANCELED);
  EXPECT_EQ(r2, ECANCELED);
  EXPECT_EQ(dev->read(buffer.data(), buffer.size(), n, 20), ETIMEDOUT);

  ::shutdown(peer, SHUT_RDWR);
  // The peer's hang-up is reported as ENODEV, like a device that went away, and not as a
  // successful read of 0 bytes.
  EXPECT_EQ(dev->read(buffer.data(), buffer.size(), n, 1000), ENODEV);
}

TEST_F(HidTest, NodesThatCannotBeOpenedFail) {
  std::error_code ec;
  EXPECT_FALSE(Device::open(root_ / "dev/hidraw7", {}, ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  // The path exists but is neither a device nor a socket. Only some error is asked for, not a
  // particular one.
  write_file(root_ / "dev/hidraw8", "plain file");
  EXPECT_FALSE(Device::open(root_ / "dev/hidraw8", {}, ec));
  EXPECT_TRUE(ec);
}

// A device name may contain a slash, as in snd/controlC1, but an absolute path or one that climbs
// with ".." refuses the whole message.
TEST(UeventParseTest, KernelFramingAndRefusals) {
  struct Case {
    std::string message;
    bool ok;
    std::string action, subsystem, devname;
  };
  using namespace std::string_literals;
  // NUL separates the fields, so the literals need the s suffix to keep the text behind the first
  // one. In a new case, do not put a digit from 0 to 7 right after \0: it would become part of the
  // octal escape.
  const std::vector<Case> cases = {
      {"add@/devices/x/hidraw/hidraw0\0ACTION=add\0DEVPATH=/devices/x/hidraw/hidraw0\0SUBSYSTEM=hidraw\0DEVNAME=hidraw0\0"s,
       true, "add", "hidraw", "hidraw0"},
      {"remove@/devices/s\0ACTION=remove\0SUBSYSTEM=sound\0DEVNAME=snd/controlC1\0"s, true, "remove", "sound",
       "snd/controlC1"},
      {"change@/devices/y\0SUBSYSTEM=usb\0"s, true, "change", "usb", ""},  // action from the header
      {"libudev\0\xfe\xed\xca\xfe"s, false, "", "", ""},                   // the udev daemon's own framing
      {"no header\0SUBSYSTEM=hidraw\0"s, false, "", "", ""},
      {"add@/devices/z\0ACTION=add\0"s, false, "", "", ""},  // no subsystem
      {"add@/d\0ACTION=add\0SUBSYSTEM=hidraw\0DEVNAME=../etc/passwd\0"s, false, "", "", ""},
      {"add@/d\0ACTION=add\0SUBSYSTEM=hidraw\0DEVNAME=/etc/passwd\0"s, false, "", "", ""},
      {"add@/d\0ACTION=add\0SUBSYSTEM=hidraw\0DEVNAME=hidraw1"s, true, "add", "hidraw", "hidraw1"},  // no last NUL
      {""s, false, "", "", ""},
  };
  for (const auto& c : cases) {
    UeventMonitor::Event e;
    EXPECT_EQ(UeventMonitor::parse(c.message.data(), c.message.size(), e), c.ok) << c.message;
    // What a refused message leaves in the event is not checked, so callers should not read it.
    if (!c.ok) continue;
    EXPECT_EQ(e.action, c.action);
    EXPECT_EQ(e.subsystem, c.subsystem);
    EXPECT_EQ(e.devname, c.devname);
  }
}

TEST_F(HidTest, UeventSocketBelowATestRoot) {
  std::error_code ec;
  EXPECT_EQ(UeventMonitor::open(ec), nullptr);  // no socket yet
  EXPECT_TRUE(ec);
  fs::create_directories(root_ / "run");
  const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  fds_.push_back(listener);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (root_ / "run/uevent").c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  auto monitor = UeventMonitor::open(ec);
  ASSERT_NE(monitor, nullptr) << ec.message();
  const int peer = accept_one(listener);
  const std::string junk = "garbage";
  using namespace std::string_literals;
  const std::string good = "add@/d\0ACTION=add\0SUBSYSTEM=hidraw\0DEVNAME=hidraw4\0"s;
  ASSERT_EQ(::send(peer, junk.data(), junk.size(), 0), static_cast<ssize_t>(junk.size()));
  ASSERT_EQ(::send(peer, good.data(), good.size(), 0), static_cast<ssize_t>(good.size()));
  UeventMonitor::Event e;
  // A single wait passes over the junk packet and returns the valid event queued behind it.
  ASSERT_EQ(monitor->wait(e, ec), UeventMonitor::WaitResult::kEvent);
  EXPECT_EQ(e.devname, "hidraw4");
  // Nothing here makes sure that the wait has begun: a wake that comes first must still end the
  // wait that follows.
  std::thread waker([&] { monitor->wake(); });
  EXPECT_EQ(monitor->wait(e, ec), UeventMonitor::WaitResult::kWoken);
  waker.join();
  ::shutdown(peer, SHUT_RDWR);
  EXPECT_EQ(monitor->wait(e, ec), UeventMonitor::WaitResult::kGone);
}

}  // namespace
}  // namespace platform::hid
