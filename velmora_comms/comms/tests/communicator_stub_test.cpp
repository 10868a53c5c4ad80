// The controller-side communicator in this process against the stub processor
// (the processor-side communicator) in another: handshake, heartbeats, frames
// echoed as composites, the stub's requests, malformed documents, and a peer
// killed mid-stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "velmora_comms/comms/tests/log_capture.h"
#include "velmora_comms/comms/tests/test_owners.h"
#include "velmora_comms/ipc/tests/support.h"

namespace velmora::comms {
namespace {

using testing::ControllerOwner;
using testing::LogCapture;
using testing::PeerProcess;
using testing::unique_topic;
using Clock = std::chrono::steady_clock;

// Gives each test its own topic pair, directory and stub log. Names are seen from the controller:
// it sends on send_ and receives on recv_.
class StubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    send_ = unique_topic("s");
    recv_ = unique_topic("r");
    dir_ = std::filesystem::temp_directory_path() / ("velmora_stub_" + send_);
    std::filesystem::create_directories(dir_);
    ::setenv("PARLUNE_RUNTIME_DIR", dir_.c_str(), 1);
    log_path_ = (dir_ / "stub.log").string();
  }
  // Runs after the test body's locals, the owner and the stub handle among them, are destroyed, so
  // shared memory still found under either topic was left behind. The error_code overload keeps a
  // failed removal from throwing.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    EXPECT_TRUE(testing::shm_objects(send_).empty()) << send_;
    EXPECT_TRUE(testing::shm_objects(recv_).empty()) << recv_;
  }

  // The topics are crossed over: what the controller receives on is what the stub sends on. Extra
  // arguments go after the standard ones.
  std::unique_ptr<PeerProcess> start_stub(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--ipc_send_topic", recv_, "--ipc_recv_topic", send_, "--log_path", log_path_};
    args.insert(args.end(), extra.begin(), extra.end());
    auto stub = std::make_unique<PeerProcess>(VELMORA_STUB_PROCESSOR, args);
    EXPECT_TRUE(stub->started());
    return stub;
  }

  // Reads the whole file anew at each call, since the other process is still appending; a log that
  // does not exist yet reads as empty text.
  std::string stub_log() const {
    std::ifstream in(log_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Polls, because the stub writes its log in its own time. The needle runs from the end of the
  // bracketed prefix to the newline, so a longer line that merely contains the text does not
  // match.
  bool stub_logged(const std::string& line) const {
    return testkit::wait_until([&] { return stub_log().find("] " + line + "\n") != std::string::npos; });
  }

  // Starts the controller side and the stub and waits for the handshake.
  void connect(ControllerOwner& owner, std::unique_ptr<PeerProcess>& stub, std::vector<std::string> extra = {}) {
    // The ASSERT macros need a function returning void, which is why the stub is handed back
    // through a reference.
    ASSERT_TRUE(owner.communicator.start(send_, recv_).ok());
    stub = start_stub(std::move(extra));
    ASSERT_TRUE(testkit::wait_until([&] { return owner.handshakes.load() == 1; }));
    ASSERT_EQ(owner.communicator.state(), ControllerState::RUNNING);
  }

  bool heartbeat_confirmed(ControllerOwner& owner, std::chrono::milliseconds within) {
    // The count is taken before sending; taken afterwards, it could already include a quick
    // confirmation, and the wait would then run out.
    const int before = owner.confirmations.load();
    owner.communicator.ipc_manager().send_heartbeat();
    return testkit::wait_until([&] { return owner.confirmations.load() > before; }, within);
  }

  // Sends a heartbeat and then asks the stub for an info text. The stub
  // handles the control ring in order and answers on its own in order, so
  // once the text is back a confirmation of that heartbeat would be too: no
  // waiting for something not to happen. False when it was confirmed (or the
  // text did not come back).
  bool heartbeat_unconfirmed(ControllerOwner& owner) {
    const int before = owner.confirmations.load();
    // Numbered so that a second call in one test cannot mistake the first call's answer for its
    // own: "after heartbeat 1", then "after heartbeat 2".
    const std::string marker = "after heartbeat " + std::to_string(++markers_);
    owner.communicator.ipc_manager().send_heartbeat();
    owner.communicator.send_info(R"({"stub":"info","text":")" + marker + R"("})");
    const bool answered = testkit::wait_until([&] {
      const auto infos = owner.snapshot(owner.infos);
      return std::find(infos.begin(), infos.end(), marker) != infos.end();
    }, std::chrono::milliseconds(10000));
    // An unanswered marker also gives false, so a dead stub does not pass for one that withholds
    // its confirmation.
    return answered && owner.confirmations.load() == before;
  }

  std::string send_;
  std::string recv_;
  std::filesystem::path dir_;
  std::string log_path_;
  int markers_ = 0;
};

TEST_F(StubTest, HandshakeHeartbeatsAndStateLinesOnBothSides) {
  LogCapture log;
  ControllerOwner owner;
  std::unique_ptr<PeerProcess> stub;
  connect(owner, stub);
  EXPECT_TRUE(log.contains("Handshake received."));
  EXPECT_TRUE(log.contains("Velmora Controller State : 3 RUNNING"));
  EXPECT_TRUE(log.contains("VelmoraChannel " + send_ + "_frame Res=1"));
  EXPECT_TRUE(log.contains("VelmoraChannel " + recv_ + "_cmp2 Res=1"));
  // The control line names the sending topic first, so the stub's line further down has the same
  // two names in reverse.
  EXPECT_TRUE(log.contains("VelmoraChannel " + send_ + "_ctrl : " + recv_ + "_ctrl Res=1"));

  EXPECT_TRUE(stub_logged("VelmoraChannel " + send_ + "_frame Res=1"));
  EXPECT_TRUE(stub_logged("VelmoraChannel " + recv_ + "_cmp1 Res=1"));
  EXPECT_TRUE(stub_logged("VelmoraChannel " + recv_ + "_ctrl : " + send_ + "_ctrl Res=1"));
  EXPECT_TRUE(stub_logged("Velmora Controller State : 2 HANDSHAKE_PENDING"));
  EXPECT_TRUE(stub_logged("Sending handshake..."));
  EXPECT_TRUE(stub_logged("Velmora Controller State : 3 RUNNING"));

  for (int i = 0; i < 3; ++i) EXPECT_TRUE(heartbeat_confirmed(owner, std::chrono::milliseconds(10000))) << i;

  owner.communicator.send_info(R"({"stub":"exit","code":0})");
  EXPECT_EQ(stub->wait_for(std::chrono::milliseconds(5000)), 0);
  owner.communicator.stop();
}

TEST_F(StubTest, FramesComeBackAsCompositesOnTheirStreamsRing) {
  ControllerOwner owner;
  std::unique_ptr<PeerProcess> stub;
  connect(owner, stub);
  const struct {
    std::uint64_t width, height;
    media::ImageFormat format;
    std::uint16_t stream;
  } frames[] = {{1280, 720, media::ImageFormat::I420, 0}, {1920, 1080, media::ImageFormat::BGRA, 1}};
  // Incremented before use, so the two frames carry 101 and 102 and a composite of the first
  // cannot pass for one of the second.
  std::uint64_t timestamp = 100;
  for (const auto& f : frames) {
    media::ImageDetails d;
    d.width = f.width;
    d.height = f.height;
    d.format = f.format;
    d.stream_id = f.stream;
    d.timestamp = ++timestamp;
    const std::uint64_t size = *d.num_elems();
    std::vector<unsigned char> pixels(size);
    // The value wraps at 256 (on stream 0, byte 37 is 259 - 256 = 3), so neighbouring bytes differ
    // and a small shift shows up. Adding the stream makes the two frames' patterns differ as well.
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 7 + f.stream);
    ASSERT_TRUE(owner.communicator.send_frame(pixels.data(), size, d).ok());
    ASSERT_TRUE(testkit::wait_until([&] { return owner.size_of(owner.composites) == 1; }));
    const Image composite = owner.snapshot(owner.composites)[0];
    // Empties the list so that the next pass, which again waits for a count of 1, sees its own
    // composite.
    owner.clear_images();
    EXPECT_EQ(composite.details.stream_id, f.stream);
    EXPECT_EQ(composite.details.timestamp, timestamp);
    EXPECT_EQ(composite.details.format, f.format);
    EXPECT_EQ(std::memcmp(composite.data.get(), pixels.data(), size), 0);
  }
}

TEST_F(StubTest, StubRequestsReachTheControllerOwner) {
  ControllerOwner owner;
  std::unique_ptr<PeerProcess> stub;
  connect(owner, stub);
  owner.communicator.send_info(R"({"stub":"gesture","text":"thumbs_up"})");
  owner.communicator.send_info(R"({"stub":"brb","on":true})");
  owner.communicator.send_info(R"({"stub":"mask","width":64,"height":48,"value":200,"timestamp":5})");
  // The text is JSON escaped inside JSON; the stub sends back the unescaped inner text, which the
  // check below expects as {"gpu":"none"}.
  owner.communicator.send_info(R"({"stub":"info","text":"{\"gpu\":\"none\"}"})");
  owner.communicator.send_control(R"({"blur_level":2})");
  media::ImageDetails bg;
  bg.width = 8;
  bg.height = 4;
  bg.format = media::ImageFormat::BGRA;
  std::vector<unsigned char> pixels(128, 3);
  owner.communicator.send_background_image(pixels.data(), pixels.size(), bg);
  // Three infos are due: the one asked for, and the stub's reports of the control text and of the
  // background image. The gesture and the brb were requested ahead of them, so they are checked
  // without a wait of their own.
  ASSERT_TRUE(testkit::wait_until([&] { return owner.size_of(owner.infos) == 3 && owner.size_of(owner.masks) == 1; }));
  EXPECT_EQ(owner.snapshot(owner.gestures), std::vector<std::string>{"thumbs_up"});
  EXPECT_EQ(owner.snapshot(owner.brbs), std::vector<bool>{true});
  const Image mask = owner.snapshot(owner.masks)[0];
  EXPECT_EQ(mask.details.format, media::ImageFormat::Mask);
  EXPECT_EQ(mask.details.timestamp, 5u);
  // The last of the mask's 64 * 48 = 3072 bytes, index 3071, shows that the fill reached the end.
  EXPECT_EQ(mask.data.get()[64 * 48 - 1], 200);
  const auto infos = owner.snapshot(owner.infos);
  EXPECT_NE(std::find(infos.begin(), infos.end(), R"({"gpu":"none"})"), infos.end());
  EXPECT_NE(std::find(infos.begin(), infos.end(), R"({"stub_event":"control","text":"{\"blur_level\":2}"})"),
            infos.end());
  // Compared as exact text, so the keys stand in sorted order; the size is 8 * 4 pixels at 4 bytes
  // each, 128.
  EXPECT_NE(std::find(infos.begin(), infos.end(), R"({"height":4,"size":128,"stub_event":"background","width":8})"),
            infos.end());
}

TEST_F(StubTest, MalformedDocumentsLeaveBothSidesRunning) {
  LogCapture log;
  ControllerOwner owner;
  std::unique_ptr<PeerProcess> stub;
  connect(owner, stub);
  // Each of the three texts fails at a different step: the first is not JSON, the second names a
  // command in the wrong case, and the third confirms without saying what.
  EXPECT_TRUE(owner.communicator.send_ipc_control("{oops").ok());
  EXPECT_TRUE(owner.communicator.send_ipc_control(R"({"process_management":"handshake"})").ok());
  EXPECT_TRUE(owner.communicator.send_ipc_control(R"({"process_management":"CONFIRMED"})").ok());
  EXPECT_TRUE(stub_logged("IPC command not formatted correctly : {oops"));
  EXPECT_TRUE(stub_logged(R"(IPC Command not parsed correctly : {"process_management":"handshake"})"));
  EXPECT_TRUE(stub_logged(R"(Error parsing command confirmation packet : {"process_management":"CONFIRMED"})"));

  // Now the other direction: the stub sends the bad text to the controller. [1,2] is valid JSON
  // but no object, and is logged with the same words as a text that does not parse.
  owner.communicator.send_info(R"({"stub":"ipc_control","text":"[1,2]"})");
  ASSERT_TRUE(testkit::wait_until([&] { return log.contains("IPC command not formatted correctly : [1,2]"); }));
  EXPECT_EQ(owner.communicator.state(), ControllerState::RUNNING);
  // The state alone would not show that control packets are still handled after the bad ones; a
  // confirmed heartbeat does.
  EXPECT_TRUE(heartbeat_confirmed(owner, std::chrono::milliseconds(10000)));
}

TEST_F(StubTest, StubStopsAndResumesConfirmingHeartbeatsOnRequest) {
  ControllerOwner owner;
  std::unique_ptr<PeerProcess> stub;
  // Starting with confirmations off covers both changes, off to on and on to off, with one stub.
  connect(owner, stub, {"--no_confirm"});
  EXPECT_TRUE(heartbeat_unconfirmed(owner));
  owner.communicator.send_info(R"({"stub":"resume_confirming"})");
  EXPECT_TRUE(heartbeat_confirmed(owner, std::chrono::milliseconds(10000)));
  owner.communicator.send_info(R"({"stub":"stop_confirming"})");
  // The request is handled in order, before the next heartbeat.
  EXPECT_TRUE(heartbeat_unconfirmed(owner));
}

TEST_F(StubTest, StubShutsDownWhenHeartbeatsStop) {
  ControllerOwner owner;
  std::unique_ptr<PeerProcess> stub;
  connect(owner, stub, {"--heartbeat_timeout_ms", "150"});
  // The test sends no heartbeat after connecting, so the 150 ms limit runs out. Exit code 0 shows
  // an orderly end by the stub itself, and the log line gives its reason.
  EXPECT_EQ(stub->wait_for(std::chrono::milliseconds(5000)), 0);
  EXPECT_TRUE(stub_logged("Heartbeat timed out, shutting down."));
  owner.communicator.stop();
}

TEST_F(StubTest, KilledPeerMidStreamNeitherHangsNorCrashesTheSurvivor) {
  ControllerOwner owner;
  std::unique_ptr<PeerProcess> stub;
  connect(owner, stub);
  media::ImageDetails d;
  d.width = 640;
  d.height = 480;
  d.format = media::ImageFormat::BGRA;
  std::vector<unsigned char> pixels(*d.num_elems(), 1);
  std::atomic<bool> streaming{true};
  std::atomic<int> failures{0};
  std::atomic<long long> longest_us{0};
  std::atomic<int> sends{0};
  // Sends without pause, so that the kill falls between or during sends, and records failures and
  // the longest send for the checks below.
  std::thread sender([&] {
    while (streaming.load()) {
      const auto start = Clock::now();
      if (!owner.communicator.send_frame(pixels.data(), pixels.size(), d).ok()) ++failures;
      ++sends;
      const long long us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
      // A separate load and store is enough here because this thread is the sole writer.
      if (us > longest_us.load()) longest_us.store(us);
      // Lets go of received composites on each pass, so that they do not pile up while the stream
      // runs.
      owner.clear_images();
    }
  });
  ASSERT_TRUE(testkit::wait_until([&] { return owner.size_of(owner.composites) > 0 || failures.load() > 0; }));
  // Mid-stream: a few more frames have gone out since.
  const int streamed = sends.load();
  ASSERT_TRUE(testkit::wait_until([&] { return sends.load() >= streamed + 3; }));
  stub->kill_now();
  // Checks that the stub died from the kill and had not already ended by itself, which would make
  // the rest of the test meaningless.
  EXPECT_EQ(stub->wait(), testing::PeerProcess::kKilled);
  // Once the frame ring is full, every send waits its 500 ms and fails.
  EXPECT_TRUE(testkit::wait_until([&] { return failures.load() >= 1; }, std::chrono::milliseconds(8000)));
  streaming.store(false);
  // The join comes before the checks and the stop, so longest_us is final and no send overlaps the
  // stop being timed.
  sender.join();
  // Bounds that only catch a hang: a send gives up after its 500 ms, and
  // the stop waits for no peer.
  EXPECT_LT(longest_us.load(), 10'000'000);
  const Clock::time_point stop_start = Clock::now();
  owner.communicator.stop();
  EXPECT_LT(Clock::now() - stop_start, std::chrono::seconds(10));
  owner.clear_images();
}

}  // namespace
}  // namespace velmora::comms
