// The communicators of both sides against raw endpoints playing the peer, in
// one process: routing of every packet type, refusals, receive checks and the
// control protocol's receive rules.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>

#include "common/task_runner/reaper.h"
#include "platform/shared_memory.h"
#include "testkit/wait/wait.h"
#include "velmora_comms/comms/control_dispatch.h"
#include "velmora_comms/comms/tests/log_capture.h"
#include "velmora_comms/comms/tests/test_owners.h"
#include "velmora_comms/comms/velmora_communicator.h"
#include "velmora_comms/ipc/tests/support.h"

namespace velmora::comms {
namespace {

using testing::ControllerOwner;
using testing::LogCapture;
using testing::ProcessorOwner;
using testing::unique_topic;

struct Seen {
  std::string sender;
  std::int32_t type;
  std::uint64_t size;
  std::string text;
  media::ImageDetails details;
};

// A raw receive endpoint that records every packet.
template <typename P, std::int32_t D>
class RawReceiver {
 public:
  explicit RawReceiver(const std::string& name) {
    endpoint.handler = [this](const std::string& sender, const P& packet, const auto&) {
      std::lock_guard lock(mutex);
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(packet.size, 64));
      seen.push_back({sender, packet.type, packet.size, std::string(reinterpret_cast<const char*>(packet.data), n),
                      packet.details});
      return true;
    };
    EXPECT_TRUE(endpoint.start(name)) << name;
  }
  std::vector<Seen> all() {
    std::lock_guard lock(mutex);
    return seen;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
  bool wait_for(std::size_t n) {
    return testkit::wait_until([&] { return count() >= n; });
  }

  std::mutex mutex;
  std::vector<Seen> seen;
  ipc::receive_endpoint<P, D> endpoint;
};

media::ImageDetails image(std::uint64_t width, std::uint64_t height, media::ImageFormat format,
                          std::uint16_t stream = 0, std::uint64_t timestamp = 0) {
  media::ImageDetails d;
  d.width = width;
  d.height = height;
  d.format = format;
  d.stream_id = stream;
  d.timestamp = timestamp;
  return d;
}

// The controller's side of the rings, played by raw endpoints, for a
// processor-side communicator with send topic `send` and receive topic `recv`.
struct ControllerPeer {
  ControllerPeer(const std::string& send, const std::string& recv)
      : cmp1(send + "_cmp1"), cmp2(send + "_cmp2"), mask(send + "_mask"), ctrl_in(send + "_ctrl") {
    EXPECT_TRUE(frame.start(recv + "_frame", false));
    EXPECT_TRUE(ctrl_out.start(recv + "_ctrl", false));
  }
  ipc::send_endpoint<ImagePacket, 10> frame;
  RawReceiver<ImagePacket, 6> cmp1;
  RawReceiver<ImagePacket, 6> cmp2;
  RawReceiver<MaskPacket, 6> mask;
  RawReceiver<ControlPacket, 1> ctrl_in;
  ipc::send_endpoint<ControlPacket, 1> ctrl_out;
};

// The processor's side of the rings for a controller-side communicator.
struct ProcessorPeer {
  ProcessorPeer(const std::string& send, const std::string& recv) : frame(send + "_frame"), ctrl_in(send + "_ctrl") {
    EXPECT_TRUE(cmp1.start(recv + "_cmp1", false));
    EXPECT_TRUE(cmp2.start(recv + "_cmp2", false));
    EXPECT_TRUE(mask.start(recv + "_mask", false));
    EXPECT_TRUE(ctrl_out.start(recv + "_ctrl", false));
  }
  bool control(const std::string& text) {
    return ctrl_out.send("peer", static_cast<std::int32_t>(PacketType::IPCControl), text, nullptr, 500);
  }
  RawReceiver<ImagePacket, 10> frame;
  ipc::send_endpoint<ImagePacket, 6> cmp1;
  ipc::send_endpoint<ImagePacket, 6> cmp2;
  ipc::send_endpoint<MaskPacket, 6> mask;
  RawReceiver<ControlPacket, 1> ctrl_in;
  ipc::send_endpoint<ControlPacket, 1> ctrl_out;
};

TEST(Communicator, ProcessorSideSendsItsHandshakeAndRoutesEveryPacketType) {
  LogCapture log;
  const std::string send = unique_topic("res");
  const std::string recv = unique_topic("src");
  ControllerPeer peer(send, recv);
  ProcessorOwner owner;
  ASSERT_TRUE(owner.communicator.start(send, recv).ok());
  owner.communicator.ipc_manager().set_callback_target(&owner);
  EXPECT_EQ(owner.communicator.state(), ControllerState::RUNNING);

  const std::vector<std::string> expected_lines = {
      "VelmoraCommunicator::VelmoraCommunicator",
      "Velmora Controller State : 1 STARTING",
      "VelmoraChannel " + recv + "_frame Res=1",
      "VelmoraChannel " + send + "_cmp1 Res=1",
      "VelmoraChannel " + send + "_cmp2 Res=1",
      "VelmoraChannel " + send + "_mask Res=1",
      "VelmoraChannel " + send + "_ctrl : " + recv + "_ctrl Res=1",
      "Velmora Controller State : 2 HANDSHAKE_PENDING",
      "Velmora Controller State : 3 RUNNING",
      "Sending handshake...",
  };
  EXPECT_EQ(log.lines(), expected_lines);
  ASSERT_TRUE(peer.ctrl_in.wait_for(1));
  EXPECT_EQ(peer.ctrl_in.all()[0].type, 6);
  EXPECT_EQ(peer.ctrl_in.all()[0].text, R"({"process_management":"HANDSHAKE"})");
  EXPECT_EQ(peer.ctrl_in.all()[0].sender, send);

  std::vector<unsigned char> pixels(64 * 32 * 4, 0x5A);
  EXPECT_TRUE(owner.communicator.send_composite(pixels.data(), pixels.size(),
                                                image(64, 32, media::ImageFormat::BGRA, 0, 11)).ok());
  EXPECT_TRUE(owner.communicator.send_composite(pixels.data(), pixels.size(),
                                                image(64, 32, media::ImageFormat::BGRA, 1, 12)).ok());
  EXPECT_TRUE(owner.communicator.send_mask(pixels.data(), 64 * 32, image(64, 32, media::ImageFormat::Mask, 0, 13)).ok());
  const VelmoraResult unknown = owner.communicator.send_composite(
      pixels.data(), pixels.size(), image(64, 32, media::ImageFormat::Unknown));
  EXPECT_FALSE(unknown.ok());
  std::vector<unsigned char> huge(kImagePayloadSize + 1);
  const VelmoraResult oversized =
      owner.communicator.send_composite(huge.data(), huge.size(), image(1, 1, media::ImageFormat::BGRA));
  EXPECT_EQ(oversized.text(), "Failed to send image to Velmora");

  ASSERT_TRUE(peer.cmp1.wait_for(1));
  ASSERT_TRUE(peer.cmp2.wait_for(1));
  ASSERT_TRUE(peer.mask.wait_for(1));
  EXPECT_EQ(peer.cmp1.all()[0].type, 3);
  EXPECT_EQ(peer.cmp1.all()[0].details.timestamp, 11u);
  EXPECT_EQ(peer.cmp1.all()[0].size, pixels.size());
  EXPECT_EQ(peer.cmp1.all()[0].text, std::string(64, '\x5A'));
  EXPECT_EQ(peer.cmp2.all()[0].details.stream_id, 1);
  EXPECT_EQ(peer.cmp2.all()[0].details.timestamp, 12u);
  EXPECT_EQ(peer.mask.all()[0].type, 4);
  EXPECT_EQ(peer.mask.all()[0].details.timestamp, 13u);
  EXPECT_EQ(peer.cmp1.count() + peer.cmp2.count(), 2u);

  const struct {
    VelmoraResult result;
    std::int32_t type;
    const char* text;
  } texts[] = {
      {owner.communicator.send_gesture("wave"), 5, "wave"},
      {owner.communicator.send_brb(true), 12, "1"},
      {owner.communicator.send_brb(false), 12, "0"},
      {owner.communicator.send_info("{\"fps\":30}"), 11, "{\"fps\":30}"},
  };
  ASSERT_TRUE(peer.ctrl_in.wait_for(1 + std::size(texts)));
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    EXPECT_TRUE(texts[i].result.ok()) << i;
    EXPECT_EQ(peer.ctrl_in.all()[i + 1].type, texts[i].type) << i;
    EXPECT_EQ(peer.ctrl_in.all()[i + 1].text, texts[i].text) << i;
  }
  EXPECT_TRUE(log.contains("send_gesture : wave"));
  EXPECT_TRUE(log.contains("send_brb : 1"));
}

// The handshake invites the peer's frames, whose composites may come back
// at once: the processor side is RUNNING when its handshake goes out. A
// SHUTDOWN read while it is about to send the handshake is not undone.
TEST(Communicator, TheActiveSideIsRunningWhenItsHandshakeGoesAndKeepsAShutdown) {
  for (const bool shutdown_first : {false, true}) {
    SCOPED_TRACE(shutdown_first ? "shutdown first" : "handshake");
    const std::string send = unique_topic("act");
    const std::string recv = unique_topic("acs");
    ControllerPeer peer(send, recv);
    ProcessorOwner owner;
    std::atomic<int> at_handshake{-1};
    std::atomic<bool> shut{false};
    set_processor_log_sink([&](const char*, int, const std::string& line) {
      if (line == "Sending handshake...") at_handshake = static_cast<int>(owner.communicator.state());
      // What the control thread does with a SHUTDOWN read at that moment.
      if (shutdown_first && line == "Velmora Controller State : 2 HANDSHAKE_PENDING" && !shut.exchange(true)) {
        owner.communicator.ipc_manager().on_ipc_control(R"({"process_management":"SHUTDOWN"})");
      }
    });
    ASSERT_TRUE(owner.communicator.start(send, recv).ok());
    set_processor_log_sink(nullptr);
    if (shutdown_first) {
      EXPECT_EQ(owner.communicator.state(), ControllerState::STOPPED);
    } else {
      EXPECT_EQ(at_handshake.load(), static_cast<int>(ControllerState::RUNNING));
      EXPECT_EQ(owner.communicator.state(), ControllerState::RUNNING);
    }
  }
}

TEST(Communicator, ControllerSideRefusesUntilTheHandshakeThenRoutesItsPackets) {
  LogCapture log;
  const std::string send = unique_topic("src");
  const std::string recv = unique_topic("res");
  ControllerOwner owner;
  ASSERT_TRUE(owner.communicator.start(send, recv).ok());
  EXPECT_EQ(owner.communicator.state(), ControllerState::HANDSHAKE_PENDING);
  ProcessorPeer peer(send, recv);

  std::vector<unsigned char> frame(32 * 16 * 4, 1);
  const media::ImageDetails details = image(32, 16, media::ImageFormat::BGRA);
  const std::string handshake = R"({"process_management":"HANDSHAKE"})";
  const struct {
    VelmoraResult result;
    std::string text;
  } refusals[] = {
      {owner.communicator.send_frame(frame.data(), frame.size(), details),
       "IPC connection not available. Frame not sent."},
      {owner.communicator.send_background_image(frame.data(), frame.size(), details),
       "IPC connection not available. Background image data not sent."},
      {owner.communicator.send_control("{}"), "IPC connection not available. Control message not sent.\n{}"},
      {owner.communicator.send_info("hi"), "IPC connection not available. Info message not sent.\nhi"},
      {owner.communicator.send_ipc_control(handshake),
       "IPC connection not available. Control message not sent.\n" + handshake},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(r.result.code, 2);
    EXPECT_EQ(r.result.text(), r.text);
    // The log line is the text; a text with a line break spans two lines.
    EXPECT_TRUE(log.contains(r.text.substr(0, r.text.find('\n')))) << r.text;
  }
  EXPECT_EQ(peer.frame.count(), 0u);
  EXPECT_EQ(peer.ctrl_in.count(), 0u);

  ASSERT_TRUE(peer.control(handshake));
  ASSERT_TRUE(testkit::wait_until([&] { return owner.handshakes.load() == 1; }));
  EXPECT_EQ(owner.communicator.state(), ControllerState::RUNNING);
  EXPECT_TRUE(log.contains("Handshake received."));
  ASSERT_TRUE(peer.ctrl_in.wait_for(1));
  EXPECT_EQ(peer.ctrl_in.all()[0].text, R"({"confirmation":"HANDSHAKE","process_management":"CONFIRMED"})");

  EXPECT_TRUE(owner.communicator.send_frame(frame.data(), frame.size(), details).ok());
  EXPECT_TRUE(owner.communicator.send_background_image(frame.data(), frame.size(), details).ok());
  EXPECT_TRUE(owner.communicator.send_control(R"({"blur":1})").ok());
  EXPECT_TRUE(owner.communicator.send_info("ask").ok());
  ASSERT_TRUE(peer.frame.wait_for(2));
  EXPECT_EQ(peer.frame.all()[0].type, 0);
  EXPECT_EQ(peer.frame.all()[1].type, 1);
  EXPECT_EQ(peer.frame.all()[0].size, frame.size());
  ASSERT_TRUE(peer.ctrl_in.wait_for(3));
  EXPECT_EQ(peer.ctrl_in.all()[1].type, 2);
  EXPECT_EQ(peer.ctrl_in.all()[1].text, R"({"blur":1})");
  EXPECT_EQ(peer.ctrl_in.all()[2].type, 11);

  // Composites by their descriptor's stream id, masks, and the ctrl texts.
  auto fill_image = [](const media::ImageDetails& d, std::uint64_t size) {
    return [d, size](ImagePacket& packet) {
      packet.details = d;
      packet.size = size;
    };
  };
  const media::ImageDetails c0 = image(32, 16, media::ImageFormat::BGRA, 0, 77);
  const media::ImageDetails c1 = image(32, 16, media::ImageFormat::BGRA, 1, 78);
  EXPECT_TRUE(peer.cmp1.send("p", 3, frame.data(), frame.size(), fill_image(c0, frame.size()), 500));
  EXPECT_TRUE(peer.cmp2.send("p", 3, frame.data(), frame.size(), fill_image(c1, frame.size()), 500));
  // Wrong size for its descriptor, and a wrong type: both dropped.
  EXPECT_TRUE(peer.cmp1.send("p", 3, frame.data(), frame.size() - 1, fill_image(c0, frame.size() - 1), 500));
  EXPECT_TRUE(peer.cmp1.send("p", 4, frame.data(), frame.size(), fill_image(c0, frame.size()), 500));
  const media::ImageDetails m = image(32, 16, media::ImageFormat::Mask, 0, 79);
  EXPECT_TRUE(peer.mask.send("p", 4, frame.data(), 32 * 16, [m](MaskPacket& p) { p.details = m; }, 500));
  ASSERT_TRUE(
      testkit::wait_until([&] { return owner.size_of(owner.composites) == 2 && owner.size_of(owner.masks) == 1; }));
  ASSERT_TRUE(testkit::wait_until([&] {
    return log.contains("composite channel received packet type: 'Mask' but can not handle this type. Size: 2048");
  }));
  EXPECT_TRUE(log.contains("on_composite : Image data does not match expected size."));
  auto composites = owner.snapshot(owner.composites);
  EXPECT_EQ(composites[0].details.stream_id + composites[1].details.stream_id, 1);
  EXPECT_EQ(composites[0].data.get()[0], 1);
  EXPECT_EQ(owner.snapshot(owner.masks)[0].details.timestamp, 79u);
  owner.clear_images();

  const struct {
    PacketType type;
    const char* text;
  } texts[] = {{PacketType::Gesture, "wave"}, {PacketType::BRB, "1"},    {PacketType::BRB, "true"},
               {PacketType::BRB, "11"},        {PacketType::BRB, "0"},    {PacketType::Info, "{\"a\":1}"},
               {PacketType::Control, "x"}};
  for (const auto& t : texts) {
    ASSERT_TRUE(peer.ctrl_out.send("p", static_cast<std::int32_t>(t.type), std::string(t.text), nullptr, 1000));
  }
  ASSERT_TRUE(testkit::wait_until([&] { return log.contains("control channel received packet type : Control but can not handle this type."); }));
  EXPECT_EQ(owner.snapshot(owner.gestures), std::vector<std::string>{"wave"});
  EXPECT_EQ(owner.snapshot(owner.brbs), (std::vector<bool>{true, false, false, false}));
  EXPECT_EQ(owner.snapshot(owner.infos), std::vector<std::string>{"{\"a\":1}"});
  owner.communicator.stop();
  EXPECT_EQ(owner.communicator.state(), ControllerState::STOPPED);
}

TEST(Communicator, ControlDocumentsFollowTheReceiveRules) {
  LogCapture log;
  const std::string send = unique_topic("src");
  const std::string recv = unique_topic("res");
  ControllerOwner owner;
  ASSERT_TRUE(owner.communicator.start(send, recv).ok());
  ProcessorPeer peer(send, recv);

  const struct {
    std::string document;
    std::string logged;  // empty: nothing logged
    ControllerState state_after;
  } malformed[] = {
      {R"({"process_management":"heartbeat"})",
       R"(IPC Command not parsed correctly : {"process_management":"heartbeat"})", ControllerState::HANDSHAKE_PENDING},
      {R"({"confirmation":"HEARTBEAT"})", R"(IPC command not formatted correctly : {"confirmation":"HEARTBEAT"})",
       ControllerState::HANDSHAKE_PENDING},
      {R"({"process_management":"CONFIRMED"})",
       R"(Error parsing command confirmation packet : {"process_management":"CONFIRMED"})",
       ControllerState::HANDSHAKE_PENDING},
      {"not json at all", "IPC command not formatted correctly : not json at all", ControllerState::HANDSHAKE_PENDING},
      {R"({"process_management":["HEARTBEAT"]})",
       R"(IPC Command not parsed correctly : {"process_management":["HEARTBEAT"]})",
       ControllerState::HANDSHAKE_PENDING},
      // Nested past the bound: refused before it is parsed, logged as it came.
      {R"({"process_management":"HEARTBEAT","x":)" + std::string(60000, '[') + std::string(60000, ']') + "}",
       R"(IPC command not formatted correctly : {"process_management":"HEARTBEAT","x":)" + std::string(60000, '[') +
           std::string(60000, ']') + "}",
       ControllerState::HANDSHAKE_PENDING},
  };
  for (const auto& c : malformed) {
    ASSERT_TRUE(peer.control(c.document));
    ASSERT_TRUE(testkit::wait_until([&] { return log.contains(c.logged); })) << c.document;
    EXPECT_EQ(owner.communicator.state(), c.state_after) << c.document;
  }
  // A confirmation of CONFIRMED changes nothing and logs nothing.
  const std::size_t lines_before = log.lines().size();
  ASSERT_TRUE(peer.control(R"({"confirmation":"CONFIRMED","process_management":"CONFIRMED"})"));
  ASSERT_TRUE(peer.control(R"({"confirmation":"HANDSHAKE","process_management":"CONFIRMED"})"));
  ASSERT_TRUE(testkit::wait_until([&] { return owner.communicator.state() == ControllerState::RUNNING; }));
  // Only the state line.
  EXPECT_TRUE(testkit::wait_until([&] { return log.lines().size() == lines_before + 1; }));
  EXPECT_EQ(log.lines().back(), "Velmora Controller State : 3 RUNNING");
  EXPECT_EQ(owner.handshakes.load(), 0);
  EXPECT_EQ(peer.ctrl_in.count(), 0u);  // confirmations are never confirmed

  ASSERT_TRUE(peer.control(R"({"process_management":"HEARTBEAT"})"));
  ASSERT_TRUE(peer.ctrl_in.wait_for(1));
  EXPECT_EQ(peer.ctrl_in.all()[0].text, R"({"confirmation":"HEARTBEAT","process_management":"CONFIRMED"})");
  EXPECT_EQ(owner.heartbeats.load(), 1);
  ASSERT_TRUE(peer.control(R"({"confirmation":"HEARTBEAT","process_management":"CONFIRMED"})"));
  ASSERT_TRUE(testkit::wait_until([&] { return owner.confirmations.load() == 1; }));

  ASSERT_TRUE(peer.control(R"({"process_management":"SHUTDOWN"})"));
  ASSERT_TRUE(testkit::wait_until([&] { return owner.shutdowns.load() == 1; }));
  ASSERT_TRUE(peer.ctrl_in.wait_for(2));
  EXPECT_EQ(peer.ctrl_in.all()[1].text, R"({"confirmation":"SHUTDOWN","process_management":"CONFIRMED"})");
  ASSERT_TRUE(testkit::wait_until([&] { return owner.communicator.state() == ControllerState::STOPPED; }));
  EXPECT_TRUE(log.contains("Shutdown received."));
}

TEST(Communicator, ProcessorSideChecksFramesBeforeHandingThemOn) {
  LogCapture log;
  const std::string send = unique_topic("res");
  const std::string recv = unique_topic("src");
  ControllerPeer peer(send, recv);
  ProcessorOwner owner;
  ASSERT_TRUE(owner.communicator.start(send, recv).ok());
  std::vector<unsigned char> pixels(40 * 30 * 4, 9);
  const media::ImageDetails d = image(40, 30, media::ImageFormat::BGRA);
  auto with = [](const media::ImageDetails& details, std::uint64_t size) {
    return [details, size](ImagePacket& packet) {
      packet.details = details;
      packet.size = size;
    };
  };
  const std::uint64_t n = pixels.size();
  ASSERT_TRUE(peer.frame.send("c", 0, pixels.data(), n - 1, with(d, n - 1), 500));          // one byte short
  ASSERT_TRUE(peer.frame.send("c", 0, pixels.data(), n, with(d, kImagePayloadSize + 8), 500));  // beyond the area
  ASSERT_TRUE(peer.frame.send("c", 1, pixels.data(), n, with(d, n + 4), 500));
  ASSERT_TRUE(peer.frame.send("c", 5, pixels.data(), n, with(d, n), 500));
  ASSERT_TRUE(peer.frame.send("c", 0, pixels.data(), n, with(d, n), 500));
  ASSERT_TRUE(testkit::wait_until([&] { return owner.size_of(owner.frames) == 1; }));
  EXPECT_EQ(log.count("on_frame : Image data does not match expected size."), 2u);
  EXPECT_TRUE(log.contains("on_background_image : Image data does not match expected size."));
  EXPECT_TRUE(log.contains("frame channel received packet type : Gesture but can not handle this type."));
  EXPECT_EQ(owner.communicator.frame_slots_in_use(), 1);  // the accepted frame is kept
  EXPECT_EQ(owner.snapshot(owner.frames)[0].data.get()[0], 9);
  owner.clear_images();
  // The reader thread lets its own copy of the image go once the handler returned.
  EXPECT_TRUE(testkit::wait_until([&] { return owner.communicator.frame_slots_in_use() == 0; }));

  ASSERT_TRUE(peer.ctrl_out.send("c", 2, std::string("hello"), nullptr, 500));
  ASSERT_TRUE(peer.ctrl_out.send("c", 11, std::string("info?"), nullptr, 500));
  ASSERT_TRUE(peer.ctrl_out.send("c", 2, std::string("big"),
                                 [](ControlPacket& p) { p.size = kControlPayloadSize + 1; }, 500));
  ASSERT_TRUE(peer.ctrl_out.send("c", 12, std::string("1"), nullptr, 500));
  ASSERT_TRUE(testkit::wait_until([&] { return log.contains("control channel received packet type : BRB but can not handle this type."); }));
  EXPECT_TRUE(log.contains("Control dataSize : 5"));
  EXPECT_EQ(owner.snapshot(owner.controls), std::vector<std::string>{"hello"});
  EXPECT_EQ(owner.snapshot(owner.infos), std::vector<std::string>{"info?"});
}

TEST(Communicator, DefaultHooksPrintARefusedFrameOnStandardOutput) {
  ControllerOwner owner;
  std::vector<unsigned char> pixels(16, 0);
  ::testing::internal::CaptureStdout();
  const VelmoraResult result = owner.communicator.send_frame(pixels.data(), 16, image(2, 2, media::ImageFormat::BGRA));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[COMMS_LOG] - IPC connection not available. Frame not sent.\n");
  EXPECT_EQ(result.text(), "IPC connection not available. Frame not sent.");
}

TEST(Communicator, StartThatCannotOpenOneRingStillOpensTheOthers) {
  LogCapture log;
  const std::string send = unique_topic("src");
  const std::string recv = unique_topic("res");
  std::error_code ec;
  auto squatter = platform::SharedMemory::create(send + "_frame_shm", 64, ec);
  ASSERT_TRUE(squatter);
  {
    ControllerOwner owner;
    const VelmoraResult result = owner.communicator.start(send, recv);
    EXPECT_EQ(result.text(), "Failed to open the IPC pipeline for topic: " + send);
    EXPECT_EQ(owner.communicator.state(), ControllerState::STARTING);
    EXPECT_TRUE(log.contains("VelmoraChannel " + send + "_frame Res=0"));
    EXPECT_TRUE(log.contains("VelmoraChannel " + recv + "_cmp1 Res=1"));
    EXPECT_TRUE(log.contains("VelmoraChannel " + send + "_ctrl : " + recv + "_ctrl Res=1"));
    owner.communicator.stop();
    EXPECT_EQ(owner.communicator.state(), ControllerState::STOPPED);
  }
  squatter.reset();
  EXPECT_TRUE(testing::shm_objects(send).empty());
  EXPECT_TRUE(testing::shm_objects(recv).empty());
}

}  // namespace
}  // namespace velmora::comms

namespace velmora::comms {
namespace {

TEST(Communicator, SecondStartReplacesTheChannelsOfTheFirst) {
  LogCapture log;
  const std::string first_send = unique_topic("src");
  const std::string first_recv = unique_topic("res");
  const std::string second_send = unique_topic("src");
  const std::string second_recv = unique_topic("res");
  ControllerOwner owner;
  ASSERT_TRUE(owner.communicator.start(first_send, first_recv).ok());
  ASSERT_TRUE(owner.communicator.start(second_send, second_recv).ok());
  EXPECT_TRUE(testing::shm_objects(first_send).empty());
  EXPECT_TRUE(testing::shm_objects(first_recv).empty());
  EXPECT_FALSE(testing::shm_objects(second_send).empty());
  owner.communicator.stop();
  owner.communicator.stop();  // again: nothing happens
  EXPECT_TRUE(testing::shm_objects(second_send).empty());
  EXPECT_TRUE(testing::shm_objects(second_recv).empty());
}

}  // namespace
}  // namespace velmora::comms

namespace velmora::comms {
namespace {

TEST(Communicator, AKeptFrameStaysReadableAfterTheCommunicatorIsGone) {
  LogCapture log;
  const std::string send = unique_topic("res");
  const std::string recv = unique_topic("src");
  Image kept;
  {
    ControllerPeer peer(send, recv);
    auto owner = std::make_unique<ProcessorOwner>();
    ASSERT_TRUE(owner->communicator.start(send, recv).ok());
    std::vector<unsigned char> pixels(16 * 16 * 4, 0xC3);
    media::ImageDetails d = image(16, 16, media::ImageFormat::BGRA);
    ASSERT_TRUE(peer.frame.send("c", 0, pixels.data(), pixels.size(), [d](ImagePacket& p) { p.details = d; }, 500));
    ASSERT_TRUE(testkit::wait_until([&] { return owner->size_of(owner->frames) == 1; }));
    kept = owner->snapshot(owner->frames)[0];
    owner->clear_images();
    owner.reset();  // stops the communicator and closes every ring
  }
  EXPECT_TRUE(testing::shm_objects(send).empty());
  EXPECT_TRUE(testing::shm_objects(recv).empty());
  ASSERT_TRUE(kept.data);
  EXPECT_EQ(kept.data.get()[0], 0xC3);
  EXPECT_EQ(kept.data.get()[16 * 16 * 4 - 1], 0xC3);
  kept = Image{};  // the late release changes nothing and does not fault
}

}  // namespace
}  // namespace velmora::comms

namespace velmora::comms {
namespace {

TEST(Communicator, ProcessorSideRefusesEverySenderOutsideRunning) {
  LogCapture log;
  ProcessorOwner owner;  // never started: STOPPED
  std::vector<unsigned char> pixels(4 * 4 * 4, 0);
  const media::ImageDetails d = image(4, 4, media::ImageFormat::BGRA);
  const media::ImageDetails m = image(4, 4, media::ImageFormat::Mask);
  const struct {
    VelmoraResult result;
    std::string text;
  } refusals[] = {
      {owner.communicator.send_composite(pixels.data(), pixels.size(), d),
       "IPC connection not available. Composite not sent."},
      {owner.communicator.send_mask(pixels.data(), 16, m), "IPC connection not available. Mask not sent."},
      {owner.communicator.send_gesture("wave"), "IPC connection not available. String not sent.\nwave"},
      {owner.communicator.send_brb(true), "IPC connection not available. BRB not sent : 1"},
      {owner.communicator.send_info("x"), "IPC connection not available. Info message not sent.\nx"},
      {owner.communicator.send_ipc_control("{}"), "IPC connection not available. Control message not sent.\n{}"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(r.result.code, 2) << r.text;
    EXPECT_EQ(r.result.text(), r.text);
    // The processor's logger gets each text as one record, line breaks included.
    EXPECT_TRUE(log.contains(r.text)) << r.text;
  }
  EXPECT_TRUE(log.contains("send_gesture : wave"));
  EXPECT_EQ(owner.communicator.frame_slots_in_use(), -1);
}

}  // namespace
}  // namespace velmora::comms

namespace velmora::comms {
namespace {

// "ctrl" holds one packet each way and every heartbeat is answered on it: with
// both sides sending at once, a reader that kept its slot while its reply
// waited for the peer's slot met the peer doing the same, and both lost a
// message after the send time-out.
TEST(Communicator, HeartbeatsSentByBothSidesAtOnceAreEachConfirmed) {
  const std::string to_processor = unique_topic("hbp");
  const std::string to_controller = unique_topic("hbc");
  ControllerOwner controller;
  ProcessorOwner processor;
  processor.communicator.ipc_manager().set_callback_target(&processor);
  ASSERT_TRUE(controller.communicator.start(to_processor, to_controller).ok());
  ASSERT_TRUE(processor.communicator.start(to_controller, to_processor).ok());
  ASSERT_TRUE(testkit::wait_until([&] { return controller.handshakes.load() == 1; }));

  constexpr int kEach = 300;
  std::atomic<int> refused{0};
  const std::string heartbeat = command_message(ProcessCommand::HEARTBEAT);
  auto send_all = [&](auto& communicator) {
    for (int i = 0; i < kEach; ++i) {
      if (!communicator.send_ipc_control(heartbeat).ok()) ++refused;
    }
  };
  std::thread from_controller([&] { send_all(controller.communicator); });
  std::thread from_processor([&] { send_all(processor.communicator); });
  from_controller.join();
  from_processor.join();

  EXPECT_EQ(refused.load(), 0);
  EXPECT_TRUE(testkit::wait_until([&] { return controller.confirmations.load() == kEach && processor.confirmations.load() == kEach; }))
      << controller.confirmations.load() << " " << processor.confirmations.load();
  EXPECT_EQ(controller.heartbeats.load(), kEach);
  EXPECT_EQ(processor.heartbeats.load(), kEach);
  controller.communicator.stop();
  processor.communicator.stop();
}

}  // namespace
}  // namespace velmora::comms

namespace velmora::comms {
namespace {

// Stops from two threads at once, one from a handler among them: every stop
// returns, the control thread is joined once, nothing is taken afterwards.
TEST(ControlDispatch, StopsFromTwoThreadsAndAHandlerAtOnce) {
  for (int round = 0; round < 50; ++round) {
    ControlDispatch dispatch;
    std::atomic<int> handled{0};
    dispatch.start([&](std::int32_t, const std::string&) {
      if (++handled == 2) dispatch.stop();
    });
    EXPECT_TRUE(dispatch.push(1, "a"));
    EXPECT_TRUE(dispatch.push(1, "b"));
    std::thread first([&] { dispatch.stop(); });
    std::thread second([&] { dispatch.stop(); });
    first.join();
    second.join();
    EXPECT_FALSE(dispatch.push(1, "late"));
    EXPECT_LE(handled.load(), 2);
  }
}

// Packets reach the handler in the order pushed, one at a time, never on the
// pushing thread; a stop drops what is still queued.
TEST(ControlDispatch, HandsPacketsOverInOrderOffThePushingThread) {
  ControlDispatch dispatch;
  std::mutex mutex;
  std::vector<std::string> seen;  // guarded by mutex
  std::atomic<int> on_pusher{0};
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  const std::thread::id pusher = std::this_thread::get_id();
  dispatch.start([&](std::int32_t type, const std::string& text) {
    if (std::this_thread::get_id() == pusher || !dispatch.on_handler_thread()) ++on_pusher;
    if (text == "hold") {
      holding = true;
      (void)testkit::wait_until([&] { return release.load(); });
    }
    std::lock_guard lock(mutex);
    seen.push_back(std::to_string(type) + text);
  });
  EXPECT_FALSE(dispatch.on_handler_thread());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(dispatch.push(i, "p"));
  ASSERT_TRUE(testkit::wait_until([&] {
    std::lock_guard lock(mutex);
    return seen.size() == 20;
  }));
  {
    std::lock_guard lock(mutex);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], std::to_string(i) + "p");
  }
  EXPECT_EQ(on_pusher.load(), 0);
  // A packet behind one that is being handled is dropped by the stop, which
  // waits for the handler that runs.
  ASSERT_TRUE(dispatch.push(7, "hold"));
  ASSERT_TRUE(dispatch.push(8, "dropped"));
  ASSERT_TRUE(testkit::wait_until([&] { return holding.load(); }));
  std::atomic<pid_t> stopper{0};
  std::thread stopping([&] {
    stopper = testkit::current_thread_id();
    dispatch.stop();
  });
  ASSERT_TRUE(testkit::wait_until([&] { return testkit::blocked_in_syscall(stopper.load(), {SYS_futex}); }));
  release = true;
  stopping.join();
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen.back(), "7hold");
  EXPECT_EQ(seen.size(), 21u);
  EXPECT_FALSE(dispatch.push(9, "late"));
}

// A packet that would take the waiting text past the bound holds the pusher
// until the handler has taken what waits before it.
TEST(ControlDispatch, AFullQueueHoldsThePusherBack) {
  ControlDispatch dispatch;
  std::atomic<bool> release{false};
  std::atomic<bool> holding{false};
  std::atomic<int> handled{0};
  dispatch.start([&](std::int32_t, const std::string& text) {
    if (text == "hold") {
      holding = true;
      (void)testkit::wait_until([&] { return release.load(); });
    }
    ++handled;
  });
  ASSERT_TRUE(dispatch.push(1, "hold"));
  ASSERT_TRUE(testkit::wait_until([&] { return holding.load(); }));
  // Taken by an empty queue whatever its size; the next one has to wait.
  ASSERT_TRUE(dispatch.push(1, std::string(ControlDispatch::kMaxWaitingBytes, 'x')));
  std::atomic<pid_t> pusher{0};
  std::atomic<bool> pushed{false};
  std::thread second([&] {
    pusher = testkit::current_thread_id();
    pushed = dispatch.push(1, "y");
  });
  ASSERT_TRUE(testkit::wait_until([&] { return testkit::blocked_in_syscall(pusher.load(), {SYS_futex}); }));
  EXPECT_FALSE(pushed.load());
  release = true;
  second.join();
  EXPECT_TRUE(pushed.load());
  EXPECT_TRUE(testkit::wait_until([&] { return handled.load() == 3; }));
  dispatch.stop();
}

// A handler that destroys its dispatch: the runner it runs on is stopped and
// joined on the reaper once that handler has returned.
TEST(ControlDispatch, DestroyedByItsOwnHandler) {
  auto dispatch = std::make_unique<ControlDispatch>();
  std::atomic<bool> returned{false};
  dispatch->start([&](std::int32_t, const std::string&) {
    dispatch.reset();
    returned = true;
  });
  ASSERT_TRUE(dispatch->push(1, "go"));
  ASSERT_TRUE(testkit::wait_until([&] { return returned.load(); }));
  parlune::tasks::wait_for_reaper();
  EXPECT_EQ(dispatch, nullptr);
}

}  // namespace
}  // namespace velmora::comms
