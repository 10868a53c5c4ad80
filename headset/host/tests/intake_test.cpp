// The event handling thread and the pipe write side: order of work, the end on
// "EOF", and Abort.
#include <unistd.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "headset/host/tests/test_support.h"
#include "platform/message_pipe.h"

namespace intake_test {
namespace {

using headset_test::Msg;

// A handler of its own (the process object's is left alone) whose handlers
// record the names they were registered under, and the router it answers on.
class IntakeTest : public headset_test::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    handler = std::make_unique<CEventDataHandler>(router_, answers);
    for (const char* name : {"First", "Second", "Late"}) {
      handler->RegisterHandler(name, [this, name](const CEventDataHandler::Fields&) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(name);
        onWorker = onWorker && std::this_thread::get_id() != testThread;
      });
    }
  }
  static std::string Event(const char* name) { return CEventDataHandler::EncryptToBase64(Msg(name, {})); }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }

  std::shared_ptr<CDataRouter> answers = std::make_shared<CDataRouter>();
  std::unique_ptr<CEventDataHandler> handler;
  const std::thread::id testThread = std::this_thread::get_id();
  std::mutex mutex;
  std::vector<std::string> seen;  // guarded by mutex
  bool onWorker = true;           // guarded by mutex
};

TEST_F(IntakeTest, QueuedMessagesRunInOrderUntilEOF) {
  // Queued before the thread starts: they wait, then run in arrival order.
  handler->OnDataToHeadset(Event("First"));
  handler->OnDataToHeadset(Event("Second"));
  handler->OnDataToHeadset("EOF");
  handler->OnDataToHeadset(Event("Late"));  // behind "EOF": never handled
  handler->StartHandleEvents();
  handler->StopWork();
  EXPECT_EQ(Seen(), (std::vector<std::string>{"First", "Second"}));
  EXPECT_TRUE(onWorker);
  EXPECT_EQ(answers->TakePendingForTesting(), (std::deque<std::string>{"EOF"}));
  handler->OnDataToHeadset(Event("Late"));  // after the end: still accepted, never handled
  handler->StopWork();
  EXPECT_EQ(Seen().size(), 2u);
}

TEST_F(IntakeTest, StopWorkReturnsOnlyOnceEOFWasHandled) {
  std::atomic<bool> stopped{false};
  handler->RegisterHandler("First", [&](const CEventDataHandler::Fields&) { EXPECT_FALSE(stopped.load()); });
  handler->StartHandleEvents();
  std::thread stopper([&] {
    handler->StopWork();
    stopped = true;
  });
  handler->OnDataToHeadset(Event("First"));
  handler->OnDataToHeadset("EOF");
  stopper.join();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(answers->TakePendingForTesting(), (std::deque<std::string>{"EOF"}));
}

TEST_F(IntakeTest, AbortEndsOnceTheQueuedMessagesRan) {
  handler->OnDataToHeadset(Event("First"));
  handler->OnDataToHeadset(Event("Second"));
  handler->Abort();
  handler->StartHandleEvents();
  handler->StopWork();
  EXPECT_EQ(Seen(), (std::vector<std::string>{"First", "Second"}));
  EXPECT_TRUE(answers->TakePendingForTesting().empty());  // no "EOF" answered

  CEventDataHandler idle(router_, answers);
  idle.StopWork();  // never started: returns at once
  idle.StartHandleEvents();
  idle.Abort();
  idle.StopWork();
  EXPECT_TRUE(answers->TakePendingForTesting().empty());
}

// Both pipes of one router, the test playing the client.
class WriteSideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CStopEvent::Instance().TakeIfSet();
    static std::atomic<int> counter{0};
    const std::string base = "hh-intake-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    std::error_code ec;
    writeServer = platform::MessagePipeServer::create(base + "-w", ec);
    ASSERT_NE(writeServer, nullptr) << ec.message();
    readServer = platform::MessagePipeServer::create(base + "-r", ec);
    ASSERT_NE(readServer, nullptr) << ec.message();
    router.writePipeName = base + "-w";
    router.readPipeName = base + "-r";
  }
  void Connect() {
    std::error_code ec;
    fromHost = writeServer->accept(60000, ec);
    ASSERT_NE(fromHost, nullptr) << ec.message();
    toHost = readServer->accept(60000, ec);
    ASSERT_NE(toHost, nullptr) << ec.message();
  }
  // The next message the host wrote; empty once it closed its end.
  std::string Next() {
    char buffer[CDataRouter::kReadBufferSize];
    if (!fromHost->wait_readable(60000)) return "<nothing within the hang limit>";
    std::error_code ec;
    const long n = fromHost->read(buffer, sizeof buffer, ec);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

  std::unique_ptr<platform::MessagePipeServer> writeServer;
  std::unique_ptr<platform::MessagePipeServer> readServer;
  std::unique_ptr<platform::MessagePipe> fromHost;
  std::unique_ptr<platform::MessagePipe> toHost;
  CDataRouter router;
};

TEST_F(WriteSideTest, WritesInQueueOrderUntilEOFThenSignalsTheStopEvent) {
  router.SendDataToParlune("one");  // before the pipe is open
  router.SendDataToParlune("");     // never written
  router.SendDataToParlune("two");
  router.StartThreads();
  Connect();
  router.SendDataToParlune("three");
  router.SendDataToParlune("EOF");
  router.SendDataToParlune("late");  // behind "EOF": stays queued
  for (const char* expected : {"one", "two", "three", "EOF"}) EXPECT_EQ(Next(), expected);
  EXPECT_EQ(Next(), "");  // the write side closed its end after "EOF"
  toHost.reset();         // the client's end of the read pipe: the read thread ends
  router.StopWork();
  EXPECT_TRUE(CStopEvent::Instance().TakeIfSet());
  EXPECT_TRUE(router.HasPendingData());
}

TEST_F(WriteSideTest, AbortEndsAnIdleWriteSideWithoutTheStopEvent) {
  router.StartThreads();
  Connect();
  router.Abort();
  router.StopWork();
  EXPECT_EQ(Next(), "");
  router.SendDataToParlune("after");  // still queued, never written
  EXPECT_TRUE(router.HasPendingData());
  EXPECT_FALSE(CStopEvent::Instance().TakeIfSet());
}

}  // namespace
}  // namespace intake_test
