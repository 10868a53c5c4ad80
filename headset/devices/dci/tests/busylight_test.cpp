/*
 * Tests the busylight protocol against a simulated device by comparing the exact frames written
 * and the result codes and log lines that come back. Each test prepares the simulator's answers
 * first, because an exchange sends a request and then waits for a reply. Frames written are kept
 * per node and add up during a test, so counts cover everything sent since SetUp().
 */
#include "headset/devices/dci/tests/support.h"

#include "platform/clock.h"

namespace ulkora::dci {
namespace {

using testing::DciTest;
using testing::frame;

// Each test starts with one plugged-in busylight and no replies queued; a test that expects
// success must call reply() or switch autoreply on, or the exchange times out.
class BusylightTest : public DciTest {
 protected:
  void SetUp() override {
    DciTest::SetUp();
    sim_.command("device 1-2 1a2b 0500 0100 B1 Busy Light");
    node_ = sim_.command("busylight 1-2");
    device_ = make_device<AblDevice>(node_);
  }
  void reply(std::vector<std::uint8_t> head) { sim_.command("reply " + node_ + " " + frame(std::move(head))); }
  std::string node_;
  std::shared_ptr<AblDevice> device_;
};

TEST_F(BusylightTest, SetStateSendsExactFramesForEachMode) {
  struct Case {
    BusylightState state;
    std::vector<std::string> frames;
  };
  // Each state yields three frames in this order: LED, volume, ringtone. In the first case mode 4
  // becomes a flash with on and off times of 600 ms, sent low byte first as 0x58, 0x02. Mode 3
  // also flashes, but with 100 and 200 ms. The sixth state field is translated, not copied: 0, 1,
  // 2, 3, 4 are sent as 0, 1, 3, 5, 6.
  const std::vector<Case> cases = {
      {{0xFF, 0, 0, 4, 1, 3, 0, 0},
       {frame({1, 18, 2, 0xFF, 0, 0, 0xFF, 0, 0, 2, 0xA0, 0x86, 0x01, 0, 0x58, 0x02, 0x58, 0x02}),
        frame({1, 4, 8, 5}), frame({1, 9, 4, 1, 1})}},
      {{1, 2, 3, 0, 0, 0, 0, 1},
       {frame({1, 18, 2, 1, 2, 3, 1, 2, 3, 0}), frame({1, 4, 8, 0}), frame({1, 9, 4, 0, 0})}},
      {{0, 0xFF, 0, 1, 3, 4, 1, 0},
       {frame({1, 18, 2, 0, 0xFF, 0, 0, 0xFF, 0, 1}), frame({1, 4, 8, 6}), frame({1, 9, 4, 3, 3, 1, 0, 0, 0})}},
      {{0, 0, 0xFF, 2, 2, 2, 0, 0},
       {frame({1, 18, 2, 0, 0, 0xFF, 0, 0, 0xFF, 3, 0, 0, 0, 0, 0xA0, 0x86, 0x01, 0, 0, 0, 0, 0}),
        frame({1, 4, 8, 3}), frame({1, 9, 4, 2, 1})}},
      {{9, 9, 9, 3, 0, 1, 0, 0},
       {frame({1, 18, 2, 9, 9, 9, 9, 9, 9, 2, 0xA0, 0x86, 0x01, 0, 100, 0, 200, 0}), frame({1, 4, 8, 1}),
        frame({1, 9, 4, 0, 1})}},
  };
  sim_.command("autoreply " + node_ + " on");
  auto light = device_->create_busylight();
  std::size_t seen = 0;
  for (const Case& c : cases) {
    ASSERT_EQ(light->set_state(c.state), 0);
    const auto written = sim_.written(node_);
    // This must stop the test on a mismatch, since the loop below indexes written from seen
    // onwards; seen moves on by three frames per case.
    ASSERT_EQ(written.size(), seen + c.frames.size());
    for (std::size_t i = 0; i < c.frames.size(); ++i) EXPECT_EQ(written[seen + i], c.frames[i]) << i;
    seen = written.size();
  }
}

TEST_F(BusylightTest, InvalidStatesSendNothing) {
  auto light = device_->create_busylight();
  // Each state breaks one limit by one: 5 in the fourth and sixth fields, 4 in the fifth, 2 in the
  // last two. The highest accepted values appear in the cases of the previous test.
  for (BusylightState s : {BusylightState{0, 0, 0, 5, 0, 0, 0, 0}, BusylightState{0, 0, 0, 0, 0, 5, 0, 0},
                           BusylightState{0, 0, 0, 0, 4, 0, 0, 0}, BusylightState{0, 0, 0, 0, 0, 0, 2, 0},
                           BusylightState{0, 0, 0, 0, 0, 0, 0, 2}})
    EXPECT_EQ(light->set_state(s), 1000);
  EXPECT_TRUE(sim_.written(node_).empty());
}

TEST_F(BusylightTest, RejectedLedModeStopsTheState) {
  // The reply repeats command 2, the LED frame, and carries status 1. The single written frame
  // shows that volume and ringtone are not sent after the refusal.
  reply({1, 64, 2, 1});
  EXPECT_EQ(device_->create_busylight()->set_state({1, 1, 1, 1, 0, 0, 0, 0}), 3003);
  EXPECT_EQ(sim_.written(node_).size(), 1u);
}

TEST_F(BusylightTest, ExchangeCases) {
  auto protocol = device_->protocol();
  // Three stale reports are drained first. The simulator answers "send" once
  // the report is in the device's socket, so all three are there to drain.
  for (int i = 0; i < 3; ++i) sim_.command("send " + node_ + " " + frame({1, 64, 9}));
  reply({1, 64, 8, 0, 0});
  EXPECT_EQ(protocol->set_volume(abl::SetVolume::Request(3)), 0);
  EXPECT_EQ(sink_.count("ABL empty recv buffer cnt: 3 "), 1);
  // Status 1 of a volume reply: 3003 at once, nothing more sent.
  reply({1, 64, 8, 3, 1});
  EXPECT_EQ(protocol->set_volume(abl::SetVolume::Request(3)), 3003);
  // One frame for each set_volume call, so the refused one was not repeated.
  EXPECT_EQ(sim_.written(node_).size(), 2u);
  // A 63-byte reply is short: another attempt, which succeeds.
  sim_.command("reply " + node_ + " " + frame({1, 64, 4}).substr(0, 126) + "," + frame({1, 64, 4}));
  // Clears the earlier lines so that the count below belongs to the ringtone exchange alone.
  sink_.clear();
  EXPECT_EQ(protocol->play_ringtone({1, 1}), 0);
  EXPECT_EQ(sink_.count("ABL recv_data failed to read all bytes from device"), 1);
}

TEST_F(BusylightTest, TwentyFiveWrongEchoesGive3011) {
  std::string batch = frame({1, 64, 4});
  // With the first frame this makes 26 replies to command 4, while the request is command 2. That
  // is one more than the 25 logged mismatches, so the exchange ends by its limit and not for lack
  // of replies. The request itself is sent only once.
  for (int i = 1; i < 26; ++i) batch += "," + frame({1, 64, 4});
  sim_.command("reply " + node_ + " " + batch);
  EXPECT_EQ(device_->protocol()->set_led_lights({{1, 2, 3}, {1, 2, 3}, abl::LedLights::kSteady}), 3011);
  EXPECT_EQ(sink_.count("receive_response failed with code 3011 cnt 25"), 1);
  EXPECT_EQ(sink_.count("receive_response failed with code 3011 cnt 26"), 0);
  EXPECT_EQ(sim_.written(node_).size(), 1u);
}

TEST_F(BusylightTest, FlashTimesAreClamped) {
  sim_.command("autoreply " + node_ + " on");
  EXPECT_EQ(device_->protocol()->set_led_lights({{1, 1, 1}, {1, 1, 1}, abl::LedLights::kFlash, 7, 5, 70000}), 0);
  // The count 7 takes four bytes; the on time is raised from 5 to 20, and the off time is cut from
  // 70000 to 65535, which is 0xFF, 0xFF. Values out of range are logged and adjusted, and the call
  // still succeeds.
  EXPECT_EQ(sim_.written(node_).back(), frame({1, 18, 2, 1, 1, 1, 1, 1, 1, 2, 7, 0, 0, 0, 20, 0, 0xFF, 0xFF}));
  EXPECT_EQ(sink_.count("ABL flash on time must be >= 20 ms"), 1);
  EXPECT_EQ(sink_.count("ABL flash off time exceeds limit: 65535 ms"), 1);
  EXPECT_EQ(device_->protocol()->set_led_lights({{1, 1, 1}, {1, 1, 1}, abl::LedLights::kBreathing, std::int64_t{-4}}), 0);
  EXPECT_EQ(sink_.count("ABL breath duration must be positive"), 1);
}

TEST_F(BusylightTest, SilentBusylightEndsTheExchangeWithinItsBudget) {
  // The device's reads wait in the kernel's poll, on real time: what is
  // measured here is real elapsed time, against a hang bound only.
  const auto start = platform::Clock::real().steady_now();
  // No reply is queued and autoreply is off, so the read can only end by its time-out.
  EXPECT_EQ(device_->protocol()->set_volume(abl::SetVolume::Request(1)), 4001);
  // Far above the budget: only a hang fails this.
  EXPECT_LT(platform::Clock::real().steady_now() - start, std::chrono::seconds(20));
}

TEST_F(BusylightTest, UnplugMidExchangeThrows1003) {
  auto protocol = device_->protocol();
  // Unplugged once the request is out and the reply's read waits in poll,
  // well inside the exchange's budget however slow the machine is.
  const pid_t exchanging = testkit::current_thread_id();
  std::thread unplug([&] {
    // Both conditions are needed: a written frame alone does not show that the reply's read has
    // begun, and a blocked thread alone does not show that the request went out.
    EXPECT_TRUE(testkit::wait_until([&] {
      return !sim_.written(node_).empty() && testkit::blocked_in_syscall(exchanging, {SYS_poll, SYS_ppoll});
    }));
    sim_.command("unplug 1-2");
  });
  try {
    protocol->set_volume(abl::SetVolume::Request(1));
    ADD_FAILURE() << "no exception";
  } catch (const dci_exception& e) {
    EXPECT_EQ(e.code(), 1003);
  }
  // Reached after a normal return as well as after the expected exception; destroying a thread
  // that is still joinable would end the process.
  unplug.join();
}

TEST_F(BusylightTest, NoBusylightInterfaceGives1006) {
  sim_.command("device 1-3 1a2b 0500 0100 B2 Busy Light");
  // This device has the busylight product id but only a headset interface, so the product id alone
  // is not enough. Creation and first use share the try block, so the test accepts the exception
  // from either.
  auto other = make_device<AblDevice>(sim_.command("headset 1-3 ffff 2 2 3"));
  try {
    other->create_busylight()->set_state({});
    ADD_FAILURE() << "no exception";
  } catch (const dci_exception& e) {
    EXPECT_EQ(e.code(), 1006);
  }
}

}  // namespace
}  // namespace ulkora::dci
