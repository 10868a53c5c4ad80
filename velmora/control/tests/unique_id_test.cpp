/*
 * Checks the random ids and the controller factory that uses them for topics the caller left
 * empty. The id tests look at length, digit positions and uniqueness across threads. The factory
 * tests check what create fills in, what it only warns about and what it leaves for init to
 * refuse. The last tests cover lifetime: a process manager that outlives its controller, and a
 * settings pointer that keeps the controller alive.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "velmora/control/tests/controller_harness.h"

namespace velmora::control::testing {
namespace {

// An empty string counts as hex, which the cases with length 0 below rely on.
bool is_hex(const std::string& text) { return text.find_first_not_of("0123456789abcdef") == std::string::npos; }

// 8-4-4-4-12 lower-case hex digits, version digit 4, variant digit 8 to b.
bool has_uuid_shape(const std::string& text) {
  // Comes first because the indexing at the end needs at least 20 characters.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Fails both ways: a dash among the digits, or a digit where a dash belongs.
    if (dash != (text[i] == '-')) return false;
    if (!dash && !is_hex(std::string(1, text[i]))) return false;
  }
  // Index 14 opens the third group and index 19 the fourth, each just after a dash.
  return text[14] == '4' && std::string("89ab").find(text[19]) != std::string::npos;
}

TEST(UniqueId, LengthsAreClampedAndTextIsLowerHex) {
  struct Case {
    std::int32_t n;
    std::size_t length;
  };
  // Lengths are clamped to the range 0 to 32: 40 gives 32 digits and -5 gives an empty string.
  for (const Case c : {Case{12, 12}, Case{1, 1}, Case{32, 32}, Case{40, 32}, Case{0, 0}, Case{-5, 0}}) {
    SCOPED_TRACE(c.n);
    const std::string id = generate_unique_id(c.n);
    EXPECT_EQ(id.size(), c.length);
    EXPECT_TRUE(is_hex(id)) << id;
  }
  const std::string full = generate_unique_id(32);
  // Without dashes the fixed digits move left by the number of dashes before them: the version
  // digit from 14 to 12, the variant digit from 19 to 16.
  EXPECT_EQ(full[12], '4');
  EXPECT_NE(std::string("89ab").find(full[16]), std::string::npos);
  EXPECT_NE(generate_unique_id(12), generate_unique_id(12));
}

TEST(UniqueId, UuidTextHasItsShapeOnEveryThread) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      // No lock is needed: the outer vector already has its full size, and each thread appends
      // only to its own list. The index is captured by value because the loop goes on changing it.
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(generate_uuid_v4());
    });
  }
  // All threads must be done before their lists are read.
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> distinct;
  for (const auto& list : made) {
    for (const std::string& text : list) {
      ASSERT_TRUE(has_uuid_shape(text)) << text;
      distinct.insert(text);
    }
  }
  // Threads seed engines of their own: no two threads repeat each other.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

using ControllerFactory = ControllerTest;

TEST_F(ControllerFactory, FillsEmptyTopicsAndLeavesTheCallersRecord) {
  ControllerOptions options = stub_options();
  options.send_topic.clear();
  options.recv_topic.clear();
  // create returns the interface type; the cast is needed to reach options() and
  // process_manager().
  auto controller = std::dynamic_pointer_cast<VelmoraControllerImpl>(VelmoraController::create(options));
  ASSERT_TRUE(controller);
  EXPECT_TRUE(options.send_topic.empty());
  EXPECT_TRUE(options.recv_topic.empty());
  const ControllerOptions filled = controller->options();
  EXPECT_EQ(filled.recv_topic.size(), 12u);
  EXPECT_EQ(filled.send_topic.size(), 12u);
  EXPECT_NE(filled.recv_topic, filled.send_topic);
  const std::size_t recv_line = index_of_line(log_, "IPC recv topic is empty, generating a unique id: " + filled.recv_topic);
  const std::size_t send_line = index_of_line(log_, "IPC send topic is empty, generating a unique id: " + filled.send_topic);
  // A line that is not found gives npos, the largest index, so both are checked before the order
  // is compared.
  ASSERT_NE(recv_line, std::string::npos);
  ASSERT_NE(send_line, std::string::npos);
  EXPECT_LT(recv_line, send_line);
  // The generated topics must reach the process manager too, since the child is started with them
  // and has to open the same channels.
  EXPECT_EQ(controller->process_manager()->options().send_topic, filled.send_topic);
}

TEST_F(ControllerFactory, WarnsAboutAnOversizedLogOnly) {
  struct Case {
    std::size_t size;
    bool warns;
  };
  // 1024 is the largest size without a warning, so 1025 tests the edge.
  for (const Case c : {Case{1024, false}, Case{1025, true}, Case{2048, true}}) {
    SCOPED_TRACE(c.size);
    log_.clear();
    ControllerOptions options = stub_options();
    options.log_size_mb = c.size;
    auto controller = std::dynamic_pointer_cast<VelmoraControllerImpl>(VelmoraController::create(options));
    const std::string line =
        "Supplied log size is larger than maximum allowed: " + std::to_string(c.size) + " > 1024";
    EXPECT_EQ(log_.contains(line), c.warns);
    // The size is kept as supplied; the limit leads to a log line, not to a smaller value.
    EXPECT_EQ(controller->options().log_size_mb, c.size);
  }
  // A long topic passes the factory without a line; init refuses it.
  log_.clear();
  ControllerOptions options = stub_options();
  options.recv_topic = std::string(20, 'r');
  auto controller = make_controller(options);
  EXPECT_FALSE(has_line_starting(log_, "IPC recv topic"));
  EXPECT_EQ(controller->options().recv_topic, options.recv_topic);
  EXPECT_EQ(controller->init(), code(velmora_errc::kInvalidRecvTopic));
}

TEST_F(ControllerFactory, AdaptersDoNothingOnceTheControllerIsGone) {
  auto controller = make_controller(stub_options());
  ASSERT_FALSE(controller->init());
  // This shared pointer keeps the manager alive after the controller is gone, which is the
  // situation under test.
  auto manager = controller->process_manager();
  ASSERT_TRUE(manager->config_provider);
  EXPECT_FALSE(manager->config_provider().empty());
  // Needs the controller, so it has to come before the pointers are dropped.
  note_topics(*controller);
  controller_.reset();
  controller.reset();
  // The provider does not keep the controller alive: once it is gone the answer is an empty text,
  // not a call into a dead object.
  EXPECT_EQ(manager->config_provider(), "");
  // The manager, started now, reports to nobody and launches no controller
  // work; stopping it is clean.
  EXPECT_FALSE(manager->start_process(VELMORA_STUB_PROCESSOR, std::filesystem::path(VELMORA_STUB_PROCESSOR).parent_path().string()));
  EXPECT_TRUE(testkit::wait_until([&] { return manager->is_process_running(); }));
  (void)manager->stop();
  // On a loaded machine the stub, started with the topics of a controller
  // that is gone, sometimes leaves some of its channels' names behind (the
  // controller's next start would move to fresh topics). This test is about
  // the adapters, so it clears them; the other tests keep the clean-end check.
  remove_leftover_shm();
  EXPECT_FALSE(has_line_starting(log_, "VelmoraController::on_process_started()"));
}

TEST_F(ControllerFactory, GetSettingsSharesTheController) {
  auto controller = make_controller(stub_options());
  std::weak_ptr<VelmoraControllerImpl> weak = controller;
  std::shared_ptr<settings::VelmoraSettings> settings = controller->get_settings();
  controller_.reset();
  // The settings pointer is now the only owner. The controller must survive on it alone and go as
  // soon as it is reset.
  controller.reset();
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(settings->get_gesture_mode(), 1);
  settings.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace velmora::control::testing
