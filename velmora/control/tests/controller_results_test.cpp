/*
 * Drives a controller against a stub processor and checks what comes back: composites per stream,
 * masks, gestures, brb flags and info texts, and how long a returned result keeps its ring slot
 * occupied. The tests start through start_with_callbacks, push frames with process_image or order
 * a reply from the stub with JSON sent through exchange_info, and then read the results. Replies
 * arrive on another thread, so the tests poll with wait_until instead of checking at once, and
 * whatever the callbacks record sits behind a mutex. A false error value means success throughout,
 * which is why the successful calls are wrapped in ASSERT_FALSE or EXPECT_FALSE.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "velmora/control/tests/controller_harness.h"
#include "velmora_comms/controller/velmora_error.h"
#include "velmora_comms/ipc/endpoint.h"

namespace velmora::control::testing {
namespace {

// A BGRA frame whose every byte is `fill`.
std::shared_ptr<Image> frame(std::uint16_t stream, std::uint64_t timestamp, unsigned char fill,
                             std::uint64_t width = 8, std::uint64_t height = 4) {
  auto image = std::make_shared<Image>();
  image->details.width = width;
  image->details.height = height;
  image->details.format = comms::media::ImageFormat::BGRA;
  image->details.stream_id = stream;
  image->details.timestamp = timestamp;
  // BGRA takes four bytes per pixel and the rows have no padding, so the default 8 x 4 frame is
  // 128 bytes.
  const std::size_t bytes = static_cast<std::size_t>(width * height * 4);
  // The array deleter is required: a shared_ptr to a single unsigned char would otherwise call
  // delete on memory that came from new[].
  image->data = std::shared_ptr<unsigned char>(new unsigned char[bytes], std::default_delete<unsigned char[]>());
  std::memset(image->data.get(), fill, bytes);
  return image;
}

// Records stream ids in the order the callbacks deliver them. The reader thread appends while the
// test thread polls, so both sides take the lock.
class Counter {
 public:
  void add(std::uint16_t value) {
    std::lock_guard lock(mutex_);
    values_.push_back(value);
  }
  // Returns a copy made under the lock, so the caller can compare it while further ids are being
  // added.
  std::vector<std::uint16_t> values() {
    std::lock_guard lock(mutex_);
    return values_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::uint16_t> values_;
};

// The callbacks capture the fixture by pointer, so these recorders must outlive the last callback
// the controller makes.
class ControllerResults : public ControllerTest {
 protected:
  // Brings a controller up to the point where frames can be sent. The callbacks go in before init
  // and start, so that not even the earliest result can slip past the recorders.
  std::shared_ptr<VelmoraControllerImpl> start_with_callbacks() {
    auto controller = make_controller(stub_options());
    controller->set_composite_callback([this](std::uint16_t s) { composites_.add(s); }, 0);
    controller->set_composite_callback([this](std::uint16_t s) { composites_.add(s); }, 1);
    controller->set_gesture_callback([this](std::string text) {
      std::lock_guard lock(mutex_);
      gestures_.push_back(text);
    });
    controller->set_brb_callback([this](bool flag) {
      std::lock_guard lock(mutex_);
      brbs_.push_back(flag);
    });
    EXPECT_FALSE(controller->init());
    EXPECT_FALSE(controller->start(false));
    EXPECT_FALSE(controller->wait_until_ready(10000));
    return controller;
  }

  Counter composites_;
  // Guards gestures_ and brbs_; composites_ has a lock of its own.
  std::mutex mutex_;
  std::vector<std::string> gestures_;
  std::vector<bool> brbs_;
};

TEST_F(ControllerResults, FramesComeBackAsCompositesPerStream) {
  auto controller = start_with_callbacks();
  // Before anything has arrived the getters still return a result object, never a null pointer:
  // the reason is in error(). An index past the last stream gets a different code, so a caller can
  // tell "not yet" from "no such stream".
  EXPECT_EQ(controller->get_composite_result(0)->error(), code(velmora_errc::kCompositeNotReady));
  EXPECT_EQ(controller->get_mask_result()->error(), code(velmora_errc::kMaskNotReady));
  auto beyond = controller->get_composite_result(2);
  EXPECT_EQ(beyond->error(), code(velmora_errc::kStreamOutOfRange));
  EXPECT_EQ(beyond->get(), nullptr);
  // The setter reports a bad stream index with the generic invalid_argument, unlike the getter
  // above, which uses the controller's own code.
  EXPECT_EQ(controller->set_composite_callback([](std::uint16_t) {}, 2), std::errc::invalid_argument);

  ASSERT_FALSE(controller->process_image(frame(1, 100, 0x11)));
  ASSERT_TRUE(testkit::wait_until([&] { return !controller->get_composite_result(1)->error(); }));
  // Only stream 1 has been sent so far, so stream 0 must still be empty: the streams do not share
  // a stored result.
  EXPECT_EQ(controller->get_composite_result(0)->error(), code(velmora_errc::kCompositeNotReady));
  // The result is stored before the callback runs on the reader thread.
  EXPECT_TRUE(testkit::wait_until([&] { return composites_.values() == std::vector<std::uint16_t>{1}; }));

  ASSERT_FALSE(controller->process_image(frame(0, 200, 0x22)));
  ASSERT_TRUE(testkit::wait_until([&] { return !controller->get_composite_result(0)->error(); }));
  // Two reads without a new frame in between give the same image pointer, so a result shares the
  // stored composite and does not copy it.
  auto first = controller->get_composite_result(0);
  auto again = controller->get_composite_result(0);
  ASSERT_NE(first->get(), nullptr);
  EXPECT_EQ(first->get(), again->get());
  // The reference points into the image that first keeps alive, so first must stay in scope for
  // the checks below.
  const Image& composite = *first->get();
  EXPECT_EQ(composite.details.width, 8u);
  EXPECT_EQ(composite.details.timestamp, 200u);
  // frame() never sets latency_us, so a value above zero has to come from the controller's own
  // timing of timestamp 200.
  EXPECT_GT(composite.details.latency_us, 0u);
  // Eight pixels of four bytes make a 32 byte row, so index 31 is the last byte of the first row.
  EXPECT_EQ(composite.data.get()[31], 0x22);

  // Stream 5 is timed (channel 1) but neither stored nor reported.
  ASSERT_FALSE(controller->process_image(frame(5, 300, 0x55)));
  ASSERT_FALSE(controller->process_image(frame(1, 400, 0x44)));
  // Dereferencing get() without a null check is fine here because stream 1 has held a composite
  // since timestamp 100; the poll only waits for the newer one.
  ASSERT_TRUE(
      testkit::wait_until([&] { return controller->get_composite_result(1)->get()->details.timestamp == 400; }));
  // The ids stand for timestamps 100, 200 and 400. Comparing the whole list, and not just its
  // length, also rules out a report for stream 5.
  EXPECT_TRUE(testkit::wait_until([&] { return composites_.values() == std::vector<std::uint16_t>{1, 0, 1}; }));
  EXPECT_FALSE(has_line_starting(log_, "VelmoraControllerImpl::on_composite performance tracking error"));

  // Images that cannot be sent.
  auto no_data = frame(0, 1, 0);
  no_data->data.reset();
  auto unknown_format = frame(0, 1, 0);
  unknown_format->details.format = comms::media::ImageFormat::Unknown;
  auto no_width = frame(0, 1, 0);
  no_width->details.width = 0;
  // This one is well formed, but needs 4096 * 4096 * 4 = 67108864 bytes. It therefore passes the
  // image checks and fails at the send, which gives kImageSendFailed instead of kInvalidImage.
  auto too_big = frame(0, 1, 0, 4096, 4096);
  EXPECT_EQ(controller->process_image(nullptr), code(velmora_errc::kInvalidImage));
  EXPECT_EQ(controller->process_image(no_data), code(velmora_errc::kInvalidImage));
  EXPECT_EQ(controller->process_image(unknown_format), code(velmora_errc::kInvalidImage));
  EXPECT_EQ(controller->process_image(no_width), code(velmora_errc::kInvalidImage));
  EXPECT_EQ(controller->process_image(too_big), code(velmora_errc::kImageSendFailed));

  ASSERT_TRUE(shut_down(*controller));
  note_topics(*controller);
  // Stream 0 did have a composite, so this shows that shutdown drops the stored results.
  EXPECT_EQ(controller->get_composite_result(0)->error(), code(velmora_errc::kCompositeNotReady));
}

TEST_F(ControllerResults, MasksGesturesBrbAndInfo) {
  auto controller = start_with_callbacks();
  // A mask for a timestamp never sent: logged, still stored.
  ASSERT_FALSE(controller->exchange_info(R"({"stub":"mask","width":4,"height":2,"value":7,"timestamp":9})"));
  ASSERT_TRUE(testkit::wait_until([&] { return !controller->get_mask_result()->error(); }));
  // Checked without polling, which relies on the log line being written before the mask becomes
  // visible through get_mask_result.
  EXPECT_TRUE(has_line(log_, "VelmoraControllerImpl::on_mask performance tracking error: "
                            "Timestamp Tracker - Entry not found in tracker queue."));
  auto mask = controller->get_mask_result();
  ASSERT_NE(mask->get(), nullptr);
  EXPECT_EQ(mask->get()->details.width, 4u);
  // With one byte per pixel, index 7 is the last of 4 * 2 = 8. The expected 7 is the value given
  // in the command and has nothing to do with the index.
  EXPECT_EQ(mask->get()->data.get()[7], 7);
  // A mask for a frame that was sent carries the measured time.
  ASSERT_FALSE(controller->process_image(frame(0, 500, 1)));
  ASSERT_FALSE(controller->exchange_info(R"({"stub":"mask","width":4,"height":2,"value":8,"timestamp":500})"));
  ASSERT_TRUE(testkit::wait_until([&] { return controller->get_mask_result()->get()->details.timestamp == 500; }));
  EXPECT_GT(controller->get_mask_result()->get()->details.latency_us, 0u);

  ASSERT_FALSE(controller->exchange_info(R"({"stub":"gesture","text":"wave"})"));
  ASSERT_TRUE(testkit::wait_until([&] {
    std::lock_guard lock(mutex_);
    return gestures_.size() == 1;
  }));
  // With mode 0 a gesture is still logged but no longer passed to the callback. The log line is
  // therefore the only sign to wait for, and the list must still hold just "wave".
  ASSERT_FALSE(controller->set_gesture_mode(0));
  ASSERT_FALSE(controller->exchange_info(R"({"stub":"gesture","text":"thumbs"})"));
  ASSERT_TRUE(testkit::wait_until([&] { return has_line(log_, "VelmoraControllerImpl::on_gesture : thumbs"); }));
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(gestures_, std::vector<std::string>{"wave"});
  }

  ASSERT_FALSE(controller->exchange_info(R"({"stub":"brb","on":true})"));
  ASSERT_FALSE(controller->exchange_info(R"({"stub":"brb","on":false})"));
  // Waits for both flags before comparing, since the list also has to show that they arrived in
  // the order they were sent.
  ASSERT_TRUE(testkit::wait_until([&] {
    std::lock_guard lock(mutex_);
    return brbs_.size() == 2;
  }));
  {
    std::lock_guard lock(mutex_);
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // comma in the list would split the macro's arguments.
    EXPECT_EQ(brbs_, (std::vector<bool>{true, false}));
  }
  EXPECT_TRUE(has_line(log_, "VelmoraControllerImpl::on_brb : 1"));
  EXPECT_TRUE(has_line(log_, "VelmoraControllerImpl::on_brb : 0"));

  ASSERT_FALSE(controller->exchange_info(R"({"stub":"info","text":"hello"})"));
  ASSERT_TRUE(testkit::wait_until([&] { return events_->plain() == std::vector<std::string>{"hello"}; }));
  EXPECT_TRUE(has_line(log_, "VelmoraControllerImpl::on_info - calling info_cb_ "));
  // A null callback switches delivery off, but the text is still received and logged. The two
  // waits below are separate because the second line may appear a moment after the first.
  ASSERT_FALSE(controller->set_info_callback(nullptr));
  ASSERT_FALSE(controller->exchange_info(R"({"stub":"info","text":"unheard"})"));
  ASSERT_TRUE(testkit::wait_until([&] { return has_line(log_, "VelmoraControllerImpl::on_info : unheard"); }));
  EXPECT_TRUE(testkit::wait_until([&] { return has_line(log_, "VelmoraControllerImpl::on_info - no info_cb_ set"); }));
  ASSERT_TRUE(shut_down(*controller));
  note_topics(*controller);
}

// Puts a packet of the wrong type on a ring that carries composites. The reader has to log it,
// give its slot back and leave the stored composite alone.
TEST_F(ControllerResults, FramePacketOnACompositeRingIsLoggedAndFreed) {
  auto controller = start_with_callbacks();
  ASSERT_FALSE(controller->process_image(frame(0, 10, 3)));
  ASSERT_TRUE(testkit::wait_until([&] { return !controller->get_composite_result(0)->error(); }));
  // The ring for stream 0 is named cmp1. The one held slot belongs to the stored composite, which
  // stays in the ring for as long as it is stored.
  EXPECT_EQ(controller->held_slot_count("cmp1"), 1);
  {
    // A second writer on the controller's own receive ring, found by its topic name. The block
    // ends its lifetime before the controller shuts down.
    ipc::send_endpoint<comms::ImagePacket, 6> writer;
    ASSERT_TRUE(writer.start(controller->options().recv_topic + "_cmp1", false));
    std::vector<unsigned char> bytes(100, 9);
    ASSERT_TRUE(writer.send("peer", static_cast<std::int32_t>(comms::PacketType::Frame), bytes.data(), bytes.size(),
                            nullptr, 500));
    ASSERT_TRUE(testkit::wait_until([&] {
      return has_line(log_, "composite channel received packet type: 'Frame' but can not handle this type. Size: 100");
    }));
  }
  // Still one: a rejected packet that kept its slot would make this two, and enough of them would
  // fill the ring.
  EXPECT_EQ(controller->held_slot_count("cmp1"), 1);
  EXPECT_EQ(controller->get_composite_result(0)->get()->details.timestamp, 10u);
  ASSERT_TRUE(shut_down(*controller));
  note_topics(*controller);
}

// A result handed to a caller pins its ring slot until the caller lets go, and its pixels must
// stay readable through shutdown, restart and destruction of the controller.
TEST_F(ControllerResults, HeldResultKeepsItsSlotAndStaysReadable) {
  auto controller = start_with_callbacks();
  ASSERT_FALSE(controller->process_image(frame(0, 1, 0x61)));
  ASSERT_TRUE(testkit::wait_until([&] { return !controller->get_composite_result(0)->error(); }));
  std::unique_ptr<Result<Image>> held = controller->get_composite_result(0);
  ASSERT_FALSE(controller->process_image(frame(0, 2, 0x62)));
  ASSERT_TRUE(testkit::wait_until([&] { return controller->get_composite_result(0)->get()->details.timestamp == 2; }));
  // The stored composite and the held one.
  EXPECT_EQ(controller->held_slot_count("cmp1"), 2);
  // The held result was the last user of the slot for timestamp 1, so dropping it leaves only the
  // stored composite for timestamp 2.
  held.reset();
  EXPECT_EQ(controller->held_slot_count("cmp1"), 1);

  held = controller->get_composite_result(0);
  const std::vector<unsigned char> expected(8 * 4 * 4, 0x62);
  // Compares all 128 bytes. Any unmapping or reuse of the slot behind the held result would show
  // up here as changed bytes or a crash.
  auto readable = [&] {
    return std::memcmp(held->get()->data.get(), expected.data(), expected.size()) == 0;
  };
  ASSERT_TRUE(shut_down(*controller));
  note_topics(*controller);
  EXPECT_TRUE(readable());
  // A restart of the same controller.
  ASSERT_FALSE(controller->init());
  ASSERT_FALSE(controller->start(false));
  ASSERT_FALSE(controller->wait_until_ready(10000));
  EXPECT_TRUE(readable());
  ASSERT_TRUE(shut_down(*controller));
  note_topics(*controller);
  // And after the controller is gone.
  controller_.reset();
  // Both the fixture's pointer and this one have to go, because either alone would keep the
  // controller alive. The held result is released last, so giving back a slot must work without a
  // controller too.
  controller.reset();
  EXPECT_TRUE(readable());
  held.reset();
}

// The frame counter belongs to the process, so where it starts is unknown;
// any 200 frames in a row pass exactly two multiples of 100.
TEST_F(ControllerResults, EveryHundredthFrameLogsTheFramesOnTheFly) {
  auto controller = start_with_callbacks();
  auto count_lines = [&] {
    std::size_t n = 0;
    // rfind with position 0 can only match at the start, which makes it a prefix test that does
    // not search the rest of the line.
    for (const std::string& line : log_.lines()) n += line.rfind("Frames on the fly: ", 0) == 0 ? 1 : 0;
    return n;
  };
  const std::size_t before = count_lines();
  for (std::uint64_t i = 0; i < 200; ++i) {
    // A full ring refuses the frame, but the frame still counts.
    (void)controller->process_image(frame(0, 1000 + i, static_cast<unsigned char>(i), 2, 2));
  }
  // For example, a counter at 37 moves through 38 to 237 and passes 100 and 200; one at 100 moves
  // through 101 to 300 and passes 200 and 300.
  EXPECT_EQ(count_lines() - before, 2u);
  // The frame ring is open and written only by this side: no held slots.
  EXPECT_TRUE(has_line(log_, "Frames on the fly: 0"));
}

}  // namespace
}  // namespace velmora::control::testing
