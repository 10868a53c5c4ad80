#include "headset/devices/dci/call_control.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "headset/devices/dci/tests/support.h"

namespace ulkora::dci {
namespace {

using testing::DciTest;

class CallControlTest : public DciTest {};

TEST_F(CallControlTest, SettlesReportIdsByTheTable) {
  struct Case {
    const char* pid;
    int in, out;
    int want_in, want_out;  // 0: refused with 1001
    const char* log;
  };
  const std::vector<Case> cases = {
      {"0310", 4, 5, 4, 5, "[PASSED]"},
      {"0311", 2, 2, 4, 5, "[FAILED], expected 4,5 got 2,2; using hardcoded values"},
      {"0600", 3, 7, 3, 7, "[UNKNOWN], device not in the list, use 3,7"},
      {"0400", 3, 0, 2, 2, "[FAILED], using hard-coded values: 2,2"},
      {"0601", 3, 0, 0, 0, "give up"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    const std::string dev = "2-" + std::to_string(++n);
    sim_.command("device " + dev + " 1a2b " + c.pid + " 0100 S" + dev + " Head Set");
    // Without an output id the output report carries another usage, so only
    // the input id can be detected.
    const std::string node =
        c.out != 0 ? sim_.command("headset " + dev + " ffff " + std::to_string(c.in) + " " + std::to_string(c.out) + " 3")
                   : sim_.command("raw " + dev + " 06ffff0901a10185030613ff09207501950881020695ff0918750195089102c0");
    auto device = make_device<PUnknownUsbDevice>(node);
    sink_.clear();
    if (c.want_in == 0) {
      try {
        device->create_call_control();
        ADD_FAILURE() << "created";
      } catch (const dci_exception& e) {
        EXPECT_EQ(e.code(), 1001);
      }
    } else {
      auto cc = device->create_call_control();
      auto* impl = dynamic_cast<CCallControl*>(cc.get());
      ASSERT_NE(impl, nullptr);
      EXPECT_EQ(impl->input_report_id(), c.want_in);
      EXPECT_EQ(impl->output_report_id(), c.want_out);
    }
    EXPECT_EQ(sink_.count(c.log), 1);
  }
}

TEST_F(CallControlTest, FramesSkipsForeignIdsAndShiftsForTheHack) {
  // A 5/5 product without (0xFFFF,1): found by 0xFF58, state shifted.
  sim_.command("device 3-1 1a2b 0300 0100 H1 Head Set");
  const std::string node = sim_.command("headset 3-1 ff58 5 5 4");
  auto cc = make_device<PUnknownUsbDevice>(node)->create_call_control();
  EXPECT_EQ(sink_.count("CDevice need_modi_hack = 1"), 1);
  std::uint8_t state = 0x82;
  std::int64_t timeout = 1000;
  ASSERT_EQ(cc->write_state(state, timeout), 0);
  EXPECT_EQ(sim_.written(node), std::vector<std::string>{"05820000"});
  sim_.command("send " + node + " 01ff0000");
  sim_.command("send " + node + " 05060000");
  ASSERT_EQ(cc->read_state(state, timeout), 0);
  EXPECT_EQ(state, 0x03);
  EXPECT_EQ(sink_.count("received unsupported report_id [1] vs [5]"), 1);
  // cancel releases a reader without time-out.
  testing::BlockingCall reader([&] {
    std::uint8_t s = 0;
    std::int64_t none = 0;
    return cc->read_state(s, none);
  });
  ASSERT_TRUE(reader.blocked());
  cc->cancel();
  EXPECT_EQ(reader.result(), 4002);
}

TEST_F(CallControlTest, ForeignReportsDoNotExtendTheReadTimeOut) {
  sim_.command("device 3-1 1a2b 0300 0100 H1 Head Set");
  const std::string node = sim_.command("headset 3-1 ff58 5 5 4");
  auto cc = make_device<PUnknownUsbDevice>(node)->create_call_control();
  // The device keeps sending reports of another id, faster than the
  // time-out, for far longer than it.
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    for (int i = 0; i < 100 && flooding; ++i) {
      sim_.command("send " + node + " 01ff0000");
      // Plays a device that reports at its own pace; the read's time-out
      // under test runs on real time (the kernel's poll).
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::uint8_t state = 0;
  std::int64_t timeout = 300;
  const int rc = cc->read_state(state, timeout);
  const bool stillFlooding = flooding.exchange(false);
  flood.join();
  EXPECT_EQ(rc, 4001);
  EXPECT_TRUE(stillFlooding);  // it ended by its time-out, not when the reports stopped
}

TEST_F(CallControlTest, RefusesVendorsMissingInterfacesAndShortReports) {
  sim_.command("device 4-1 1b2b 0100 0100 V1 Other");
  auto foreign = make_device<PUnknownUsbDevice>(sim_.command("headset 4-1 ffff 2 2 3"));
  try {
    foreign->create_call_control();
    ADD_FAILURE();
  } catch (const dci_exception& e) {
    EXPECT_EQ(e.code(), 1001);
  }
  // No output report at all: its length 0 cannot carry id and state.
  sim_.command("device 4-2 1a2b 0100 0100 V2 Head Set");
  auto short_reports = make_device<PUnknownUsbDevice>(sim_.command("raw 4-2 06ffff0901a1010613ff0920750195088102c0"));
  try {
    short_reports->create_call_control();
    ADD_FAILURE();
  } catch (const dci_exception& e) {
    EXPECT_EQ(e.code(), 1006);
  }
}

}  // namespace
}  // namespace ulkora::dci
