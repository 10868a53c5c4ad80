// The transport against the in-process server on a driven clock, with names
// of its own so that suites run side by side.
#ifndef HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_SECURE_IPC_TESTS_TRANSPORT_FIXTURE_H_
#define HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_SECURE_IPC_TESTS_TRANSPORT_FIXTURE_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "headset/plugin/CallControlPluginLibrary/secure_ipc/shared_mem_ipc_client.h"
#include "headset/plugin/CallControlPluginLibrary/secure_ipc/tests/test_logger.h"
#include "platform/shared_memory.h"
#include "platform/testing/fake_clock.h"
#include "testkit/fake_ulkora_connect/fake_ulkora_server.h"

namespace secure_ipc_test {

namespace sm = ostrel_sdk::internal::secure_ipc_client::shared_mem;
namespace layout = ostrel_sdk::internal::secure_ipc::layout;

// Exactly 16 characters, the length a server id must have. The server and the transport are both
// given this value, while the two key constants below go only into the server options here.
inline const std::string kServerId = "TestServerId0016";
inline const std::string kKeyA = "00112233445566778899aabbccddeeff";
inline const std::string kKeyB = "ffeeddccbbaa99887766554433221100";

// Runs every task at once on the posting thread.
class InlineExecutor : public ostrel_sdk::internal::secure_ipc::ISecureIPCTaskExecutor {
 public:
  void Post(std::function<void()> task) override { task(); }
};

// Records what the transport reports, under a lock because callbacks may arrive on a thread other
// than the test's. The getters return copies, so a test can inspect them while more events come
// in.
class RecordingListener : public sm::ISharedMemIPCClientListener {
 public:
  void OnConnectionStatusChanged(bool connected, bool v1) override {
    std::lock_guard<std::mutex> lock(mutex_);
    statuses.emplace_back(connected, v1);
  }
  void OnMessageReceived(const std::vector<std::uint8_t>& data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Built from the byte range rather than a C string, so zero bytes inside a message are kept.
    messages.emplace_back(data.begin(), data.end());
  }
  std::vector<std::pair<bool, bool>> Statuses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return statuses;
  }
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<bool, bool>> statuses;
  std::vector<std::string> messages;
};

// The process id separates test programs running at the same time, and the counter separates names
// within one. In process 4711 the first fixture gets h38_area_4711_0 and h38_lock_4711_1, as area_
// is declared before lock_.
inline std::string UniqueName(const std::string& what) {
  static std::atomic<int> n{0};
  return "h38_" + what + "_" + std::to_string(::getpid()) + "_" + std::to_string(n++);
}

class TransportTest : public ::testing::Test {
 protected:
  TransportTest() : area_(UniqueName("area")), lock_(UniqueName("lock")) {}
  // Both users of the shared memory are destroyed before its names are removed, the transport
  // first and then the server.
  ~TransportTest() override {
    transport_.reset();
    server_.reset();
    platform::remove_shared_memory(area_);
    platform::remove_shared_memory(lock_);
  }

  testkit::FakeUlkoraServer::Options ServerOptions() {
    testkit::FakeUlkoraServer::Options o;
    o.areaName = area_;
    o.lockName = lock_;
    o.serverId = kServerId;
    o.keyConstantA = kKeyA;
    o.keyConstantB = kKeyB;
    return o;
  }
  // ASSERT_TRUE leaves only this helper when it fails, so the test body goes on unless it checks
  // for fatal failures itself.
  void StartServer(testkit::FakeUlkoraServer::Options o) {
    server_ = std::make_unique<testkit::FakeUlkoraServer>(std::move(o));
    std::error_code ec;
    ASSERT_TRUE(server_->Start(ec)) << ec.message();
  }
  void StartServer() { StartServer(ServerOptions()); }

  void StartTransport(std::vector<std::uint8_t> id = ClientId(1)) {
    clientId_ = id;
    sm::SharedMemIPCOptions o;
    o.areaName = area_;
    o.lockName = lock_;
    o.serverId = kServerId;
    o.clock = &clock_;
    transport_ = std::make_unique<sm::CSharedMemIPCClient>(listener_, &log_, &executor_, o);
    ASSERT_TRUE(transport_->Init(clientId_));
  }

  // Sixteen consecutive byte values beginning at seed * 16: seed 1 gives 16 to 31. Seeds 0 to 15
  // give distinct ids, and from 16 on the cast to a byte wraps, so seed 16 equals seed 0.
  static std::vector<std::uint8_t> ClientId(std::uint8_t seed) {
    std::vector<std::uint8_t> id(16);
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(seed * 16 + i);
    return id;
  }

  std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.steady_now().time_since_epoch()).count();
  }

  // One receive cycle of the transport, 800 ms on.
  void Cycle() {
    // Taken before the clock moves, so that the wait below is for a further cycle: with 4 done it
    // waits for 5. Needs StartTransport to have run.
    const std::uint64_t done = transport_->Cycles();
    // The clock moves only once a thread is waiting on it, otherwise the step could pass before
    // the transport began its wait.
    ASSERT_TRUE(clock_.await_blocked(1));
    clock_.advance(std::chrono::milliseconds(800));
    ASSERT_TRUE(transport_->WaitCycles(done + 1));
  }
  void ServerStep() {
    // Without a server this does nothing, so Round and Connect also work in tests that start none.
    // The server gets the same driven time as the transport.
    if (server_) server_->Step(NowMs());
  }
  // Server, client, server: a request written and its answer read.
  void Round() {
    ServerStep();
    Cycle();
    ServerStep();
  }
  // Moves the clock by two cycles, 1600 ms in all. It does not check that a connection came about;
  // tests read that from the listener.
  void Connect() {
    Round();  // request written, answer queued and written
    Cycle();  // answer read
  }

  std::string area_;
  std::string lock_;
  // The transport holds plain pointers to the clock, the log and the executor. They are declared
  // before it, so they are destroyed after it.
  platform::testing::FakeClock clock_;
  TestLogger log_;
  InlineExecutor executor_;
  std::shared_ptr<RecordingListener> listener_ = std::make_shared<RecordingListener>();
  std::vector<std::uint8_t> clientId_;
  std::unique_ptr<testkit::FakeUlkoraServer> server_;
  std::unique_ptr<sm::CSharedMemIPCClient> transport_;
};

}  // namespace secure_ipc_test

#endif  // HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_SECURE_IPC_TESTS_TRANSPORT_FIXTURE_H_
