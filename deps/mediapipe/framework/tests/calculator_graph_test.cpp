// Graph building, running, observers, pollers, side packets and errors.
#include "deps/mediapipe/framework/calculator_graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "deps/mediapipe/framework/tests/test_calculators.h"
#include "deps/mediapipe/framework/tests/test_options.pb.h"
#include "platform/clock.h"

namespace mediapipe {
namespace {

using test::ParseGraph;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Collector {
  std::mutex mu;
  std::vector<Packet> packets;
  std::function<absl::Status(const Packet&)> Callback() {
    return [this](const Packet& p) {
      std::lock_guard<std::mutex> lock(mu);
      packets.push_back(p);
      return absl::OkStatus();
    };
  }
};

TEST(CalculatorGraphTest, TextConfigWithOptionExtensionsRunsThroughChain) {
  CalculatorGraph graph;
  ASSERT_TRUE(graph
                  .Initialize(ParseGraph(R"pb(
                    input_stream: "in"
                    output_stream: "out"
                    node {
                      calculator: "AddOptionCalculator"
                      input_stream: "in"
                      output_stream: "mid"
                      options { [mediapipe.TestCalculatorOptions.ext] { value: 100 } }
                    }
                    node {
                      calculator: "AddOptionCalculator"
                      input_stream: "mid"
                      output_stream: "out"
                      node_options { [type.googleapis.com/mediapipe.TestCalculatorOptions] { value: 1000 } }
                    }
                  )pb"))
                  .ok());
  Collector out;
  ASSERT_TRUE(graph.ObserveOutputStream("out", out.Callback()).ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  EXPECT_FALSE(graph.GraphInputStreamsClosed());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(graph.AddPacketToInputStream("in", MakePacket<int>(i).At(Timestamp(i * 10))).ok());
  }
  ASSERT_TRUE(graph.CloseAllInputStreams().ok());
  EXPECT_TRUE(graph.GraphInputStreamsClosed());
  ASSERT_TRUE(graph.WaitUntilDone().ok());
  EXPECT_THAT(test::Values<int>(out.packets), ElementsAre(1100, 1101, 1102, 1103, 1104));
  EXPECT_THAT(test::Timestamps(out.packets), ElementsAre(0, 10, 20, 30, 40));
}

TEST(CalculatorGraphTest, DefaultOptionsWhenNoneGiven) {
  CalculatorGraph graph;
  ASSERT_TRUE(graph
                  .Initialize(ParseGraph(R"pb(
                    input_stream: "in"
                    node { calculator: "AddOptionCalculator" input_stream: "in" output_stream: "out" }
                  )pb"))
                  .ok());
  auto poller = graph.AddOutputStreamPoller("out");
  ASSERT_TRUE(poller.ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  // Every node's first look at its inputs is done: no task is left queued.
  ASSERT_TRUE(graph.WaitUntilIdle().ok());
  ASSERT_TRUE(graph.AddPacketToInputStream("in", MakePacket<int>(1).At(Timestamp(1))).ok());
  Packet p;
  ASSERT_TRUE(poller->Next(&p));
  EXPECT_EQ(p.Get<int>(), 8);
  EXPECT_EQ(poller->QueueSize(), 0);
  ASSERT_TRUE(graph.CloseAllInputStreams().ok());
  EXPECT_FALSE(poller->Next(&p));  // the stream ended
  ASSERT_TRUE(graph.WaitUntilDone().ok());
}

TEST(CalculatorGraphTest, PollerQueuesPacketsUntilTaken) {
  CalculatorGraph graph;
  ASSERT_TRUE(graph.Initialize(ParseGraph(R"pb(
                                 input_stream: "in"
                                 node { calculator: "PassThroughCalculator" input_stream: "in" output_stream: "out" }
                               )pb"))
                  .ok());
  auto poller = graph.AddOutputStreamPoller("out");
  ASSERT_TRUE(poller.ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(graph.AddPacketToInputStream("in", MakePacket<int>(i).At(Timestamp(i))).ok());
  ASSERT_TRUE(graph.WaitUntilIdle().ok());
  EXPECT_EQ(poller->QueueSize(), 3);
  ASSERT_TRUE(graph.CloseAllInputStreams().ok());
  ASSERT_TRUE(graph.WaitUntilDone().ok());
  std::vector<int> got;
  Packet p;
  while (poller->Next(&p)) got.push_back(p.Get<int>());
  EXPECT_THAT(got, ElementsAre(0, 1, 2));
}

struct InitErrorCase {
  const char* name;
  const char* graph;
  const char* message;
};

class InitErrorTest : public ::testing::TestWithParam<InitErrorCase> {};

TEST_P(InitErrorTest, InitializeFailsWithClearError) {
  CalculatorGraph graph;
  absl::Status s = graph.Initialize(ParseGraph(GetParam().graph));
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(std::string(s.message()), HasSubstr(GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InitErrorTest,
    ::testing::Values(
        InitErrorCase{"UnknownCalculator", R"pb(node { calculator: "NoSuchCalculator" })pb",
                      "Unable to find Calculator \"NoSuchCalculator\""},
        InitErrorCase{"UnproducedStream",
                      R"pb(node { calculator: "PassThroughCalculator" input_stream: "x" output_stream: "y" })pb",
                      "Input stream \"x\" of node \"PassThroughCalculator\" is not produced"},
        InitErrorCase{"ProducedTwice", R"pb(
                        input_stream: "in"
                        node { calculator: "PassThroughCalculator" input_stream: "in" output_stream: "y" }
                        node { calculator: "PassThroughCalculator" input_stream: "in" output_stream: "y" })pb",
                      "produced more than once"},
        InitErrorCase{"TypeMismatch", R"pb(
                        input_stream: "in"
                        node { calculator: "MakePairCalculator" input_stream: "in" input_stream: "in" output_stream: "p" }
                        node { calculator: "AddOptionCalculator" input_stream: "p" output_stream: "q" })pb",
                      "Packet type mismatch on stream \"p\""},
        InitErrorCase{"CycleWithoutBackEdge", R"pb(
                        input_stream: "in"
                        node { calculator: "SumCalculator" input_stream: "in" input_stream: "b" output_stream: "a" }
                        node { calculator: "PassThroughCalculator" input_stream: "a" output_stream: "b" })pb",
                      "cycle"},
        InitErrorCase{"UndeclaredPort", R"pb(
                        input_stream: "in"
                        node { calculator: "AddOptionCalculator" input_stream: "in" input_stream: "in" output_stream: "q" })pb",
                      "is not declared by calculator"},
        InitErrorCase{"MissingGraphOutput", R"pb(output_stream: "nothing")pb", "Graph output stream \"nothing\""},
        InitErrorCase{"UnknownHandler", R"pb(
                        input_stream: "in"
                        node {
                          calculator: "PassThroughCalculator"
                          input_stream: "in"
                          output_stream: "o"
                          input_stream_handler { input_stream_handler: "NoSuchHandler" }
                        })pb",
                      "Unknown input stream handler \"NoSuchHandler\""},
        InitErrorCase{"BadStreamName", R"pb(input_stream: "Bad-Name")pb", "Malformed"},
        InitErrorCase{"ContractFailure", R"pb(
                        input_stream: "in"
                        node { calculator: "MakePairCalculator" input_stream: "in" output_stream: "p" })pb",
                      "RET_CHECK failure"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CalculatorGraphTest, FailingCalculatorReportsCombinedError) {
  CalculatorGraph graph;
  ASSERT_TRUE(graph
                  .Initialize(ParseGraph(R"pb(
                    input_stream: "in"
                    node { name: "guard" calculator: "FailOnValueCalculator" input_stream: "in" output_stream: "out" }
                  )pb"))
                  .ok());
  Collector out;
  ASSERT_TRUE(graph.ObserveOutputStream("out", out.Callback()).ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  // Every node's first look at its inputs is done: no task is left queued.
  ASSERT_TRUE(graph.WaitUntilIdle().ok());
  ASSERT_TRUE(graph.AddPacketToInputStream("in", MakePacket<int>(1).At(Timestamp(1))).ok());
  ASSERT_TRUE(graph.WaitUntilIdle().ok());
  ASSERT_TRUE(graph.AddPacketToInputStream("in", MakePacket<int>(7).At(Timestamp(2))).ok());
  EXPECT_FALSE(graph.WaitUntilIdle().ok());
  EXPECT_TRUE(graph.HasError());
  absl::Status add = graph.AddPacketToInputStream("in", MakePacket<int>(3).At(Timestamp(3)));
  EXPECT_FALSE(add.ok());
  absl::Status combined;
  ASSERT_TRUE(graph.GetCombinedErrors("Failed to get output", &combined));
  EXPECT_EQ(combined.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(std::string(combined.message()), HasSubstr("Failed to get output"));
  EXPECT_THAT(std::string(combined.message()), HasSubstr("node \"guard\""));
  EXPECT_THAT(std::string(combined.message()), HasSubstr("value 7 is refused"));
  absl::Status done = graph.WaitUntilDone();
  EXPECT_FALSE(done.ok());
  EXPECT_THAT(std::string(done.message()), HasSubstr("value 7 is refused"));
  EXPECT_THAT(test::Values<int>(out.packets), ElementsAre(1));
}

TEST(CalculatorGraphTest, ObserverErrorFailsRun) {
  CalculatorGraph graph;
  ASSERT_TRUE(graph.Initialize(ParseGraph(R"pb(
                                 input_stream: "in"
                                 node { calculator: "PassThroughCalculator" input_stream: "in" output_stream: "out" }
                               )pb"))
                  .ok());
  ASSERT_TRUE(graph.ObserveOutputStream("out", [](const Packet&) { return absl::UnknownError("observer says no"); })
                  .ok());
  EXPECT_FALSE(graph.ObserveOutputStream("missing", [](const Packet&) { return absl::OkStatus(); }).ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  // Every node's first look at its inputs is done: no task is left queued.
  ASSERT_TRUE(graph.WaitUntilIdle().ok());
  ASSERT_TRUE(graph.AddPacketToInputStream("in", MakePacket<int>(1).At(Timestamp(1))).ok());
  ASSERT_TRUE(graph.CloseAllInputStreams().ok());
  absl::Status done = graph.WaitUntilDone();
  EXPECT_EQ(done.code(), absl::StatusCode::kUnknown);
  EXPECT_THAT(std::string(done.message()), HasSubstr("observer says no"));
}

TEST(CalculatorGraphTest, InputStreamRulesAreEnforced) {
  CalculatorGraph graph;
  ASSERT_TRUE(graph.Initialize(ParseGraph(R"pb(
                                 input_stream: "in"
                                 node { calculator: "AddOptionCalculator" input_stream: "in" output_stream: "out" }
                               )pb"))
                  .ok());
  EXPECT_FALSE(graph.AddPacketToInputStream("in", MakePacket<int>(1).At(Timestamp(1))).ok());  // not running
  ASSERT_TRUE(graph.StartRun({}).ok());
  EXPECT_TRUE(graph.AddPacketToInputStream("in", MakePacket<int>(1).At(Timestamp(5))).ok());
  EXPECT_FALSE(graph.AddPacketToInputStream("in", MakePacket<int>(1).At(Timestamp(5))).ok());  // not increasing
  EXPECT_FALSE(graph.AddPacketToInputStream("in", MakePacket<std::string>("x").At(Timestamp(6))).ok());  // type
  EXPECT_FALSE(graph.AddPacketToInputStream("nope", MakePacket<int>(1).At(Timestamp(7))).ok());
  EXPECT_TRUE(graph.HasInputStream("in"));
  ASSERT_TRUE(graph.CloseInputStream("in").ok());
  EXPECT_FALSE(graph.AddPacketToInputStream("in", MakePacket<int>(1).At(Timestamp(9))).ok());  // closed
  EXPECT_TRUE(graph.WaitUntilDone().ok());
}

TEST(CalculatorGraphTest, EmptyPacketMovesBoundOnly) {
  CalculatorGraph graph;
  ASSERT_TRUE(graph.Initialize(ParseGraph(R"pb(
                                 input_stream: "in"
                                 node { calculator: "EvenFilterCalculator" input_stream: "in" output_stream: "out" }
                               )pb"))
                  .ok());
  std::mutex mu;
  std::vector<std::string> seen;
  ASSERT_TRUE(graph
                  .ObserveOutputStream(
                      "out",
                      [&](const Packet& p) {
                        std::lock_guard<std::mutex> lock(mu);
                        seen.push_back((p.IsEmpty() ? "bound " : "packet ") + p.Timestamp().DebugString());
                        return absl::OkStatus();
                      },
                      /*observe_timestamp_bounds=*/true)
                  .ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  ASSERT_TRUE(graph.AddPacketToInputStream("in", MakePacket<int>(2).At(Timestamp(10))).ok());
  ASSERT_TRUE(graph.WaitUntilIdle().ok());
  ASSERT_TRUE(graph.AddPacketToInputStream("in", MakePacket<int>(3).At(Timestamp(20))).ok());
  ASSERT_TRUE(graph.WaitUntilIdle().ok());
  ASSERT_TRUE(graph.AddPacketToInputStream("in", Packet().At(Timestamp(30))).ok());
  ASSERT_TRUE(graph.WaitUntilIdle().ok());
  ASSERT_TRUE(graph.CloseAllInputStreams().ok());
  ASSERT_TRUE(graph.WaitUntilDone().ok());
  EXPECT_THAT(seen, ElementsAre("packet 10", "bound 20", "bound 30"));
}

TEST(CalculatorGraphTest, SidePacketsFlowFromGraphAndFromOpen) {
  CalculatorGraph graph;
  ASSERT_TRUE(graph
                  .Initialize(ParseGraph(R"pb(
                                input_stream: "in"
                                input_side_packet: "base"
                                node { calculator: "DoubleSidePacketCalculator" input_side_packet: "IN:base" output_side_packet: "OUT:doubled" }
                                node { calculator: "AddSidePacketCalculator" input_stream: "IN:in" input_side_packet: "OFFSET:doubled" output_stream: "OUT:out" }
                              )pb"),
                              {{"base", MakePacket<int>(21)}})
                  .ok());
  Collector out;
  ASSERT_TRUE(graph.ObserveOutputStream("out", out.Callback()).ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  ASSERT_TRUE(graph.AddPacketToInputStream("in", MakePacket<int>(1).At(Timestamp(0))).ok());
  ASSERT_TRUE(graph.CloseAllInputStreams().ok());
  ASSERT_TRUE(graph.WaitUntilDone().ok());
  EXPECT_THAT(test::Values<int>(out.packets), ElementsAre(43));
  auto doubled = graph.GetOutputSidePacket("doubled");
  ASSERT_TRUE(doubled.ok());
  EXPECT_EQ(doubled->Get<int>(), 42);
}

TEST(CalculatorGraphTest, MissingSidePacketFailsStart) {
  CalculatorGraph graph;
  ASSERT_TRUE(graph.Initialize(ParseGraph(R"pb(
                                 node { calculator: "CountingSourceCalculator" input_side_packet: "N:n" output_stream: "c" }
                               )pb"))
                  .ok());
  absl::Status s = graph.StartRun({});
  EXPECT_THAT(std::string(s.message()), HasSubstr("Missing input side packet \"n\""));
}

TEST(CalculatorGraphTest, SourceRunsUntilStopAndGraphCanRunAgain) {
  CalculatorGraph graph;
  ASSERT_TRUE(graph.Initialize(ParseGraph(R"pb(
                                 node { calculator: "CountingSourceCalculator" input_side_packet: "N:n" output_stream: "c" }
                                 node { calculator: "SumCalculator" input_stream: "c" output_stream: "s" }
                               )pb"))
                  .ok());
  Collector out;
  ASSERT_TRUE(graph.ObserveOutputStream("s", out.Callback()).ok());
  for (int run = 0; run < 2; ++run) {
    out.packets.clear();
    ASSERT_TRUE(graph.Run({{"n", MakePacket<int>(4 + run)}}).ok());
    EXPECT_EQ(out.packets.size(), 4u + run);
  }
  EXPECT_THAT(test::Values<int>(out.packets), ElementsAre(0, 1, 2, 3, 4));
}

TEST(CalculatorGraphTest, CancelStopsRunningGraph) {
  CalculatorGraph graph;
  ASSERT_TRUE(graph.Initialize(ParseGraph(R"pb(
                                 input_stream: "in"
                                 node { calculator: "PassThroughCalculator" input_stream: "in" output_stream: "out" }
                               )pb"))
                  .ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  graph.Cancel();
  EXPECT_EQ(graph.WaitUntilDone().code(), absl::StatusCode::kCancelled);
}

TEST(CalculatorGraphTest, DestructorStopsAGraphLeftRunning) {
  auto graph = std::make_unique<CalculatorGraph>();
  ASSERT_TRUE(graph->Initialize(ParseGraph(R"pb(
                                  input_stream: "in"
                                  node { calculator: "PassThroughCalculator" input_stream: "in" output_stream: "out" }
                                )pb"))
                  .ok());
  ASSERT_TRUE(graph->StartRun({}).ok());
  ASSERT_TRUE(graph->AddPacketToInputStream("in", MakePacket<int>(1).At(Timestamp(1))).ok());
  graph.reset();  // must not hang
}

TEST(CalculatorGraphTest, ConcurrentProducersKeepPerStreamOrder) {
  CalculatorGraph graph;
  ASSERT_TRUE(graph.Initialize(ParseGraph(R"pb(
                                 input_stream: "a"
                                 input_stream: "b"
                                 node { calculator: "SumCalculator" input_stream: "a" input_stream: "b" output_stream: "s" }
                               )pb"))
                  .ok());
  Collector out;
  ASSERT_TRUE(graph.ObserveOutputStream("s", out.Callback()).ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  std::thread ta([&] {
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(graph.AddPacketToInputStream("a", MakePacket<int>(1).At(Timestamp(i))).ok());
  });
  std::thread tb([&] {
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(graph.AddPacketToInputStream("b", MakePacket<int>(2).At(Timestamp(i))).ok());
  });
  ta.join();
  tb.join();
  ASSERT_TRUE(graph.CloseAllInputStreams().ok());
  ASSERT_TRUE(graph.WaitUntilDone().ok());
  ASSERT_EQ(out.packets.size(), 500u);
  for (size_t i = 0; i < out.packets.size(); ++i) {
    EXPECT_EQ(out.packets[i].Timestamp().Value(), static_cast<int64_t>(i));
    EXPECT_EQ(out.packets[i].Get<int>(), 3);
  }
}

// A worker's task wakes no other worker for the first node it queues, since
// it takes a node from the queue itself when it ends. When the task goes on
// to another Process call instead, it first runs that node itself if the node
// costs at most half of the call just made, and otherwise wakes a worker for
// it: either way the node does not wait for that call. The scheduler weighs
// the times of the calls on the graph's clock; here each thread has a time of
// its own that only its calls move (ThreadTimeClock), so what a call costs
// does not depend on what else the machine runs meanwhile.
//
// The graph: in -> ChainProducerCalculator -> ChainConsumerCalculator, fed in
// pairs of packets that one producer task takes.
class ThreadTimeClock final : public platform::Clock {
 public:
  // Moves the calling thread's time on.
  static void Take(Duration d) { elapsed_ += d; }

  SteadyTime steady_now() const override { return SteadyTime{} + elapsed_; }
  SystemTime system_now() const override { return SystemTime{} + elapsed_; }
  // The graph only reads the time; waits are the real clock's.
  void sleep_until(SteadyTime) const override {}
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline,
                  const std::function<bool()>& ready) const override {
    return Clock::real().wait_for(lock, cv, deadline - steady_now(), ready);
  }

 private:
  static thread_local Duration elapsed_;
};
thread_local platform::Clock::Duration ThreadTimeClock::elapsed_{};

struct Chain {
  static constexpr auto kHangLimit = std::chrono::seconds(10);
  struct Call {
    std::thread::id thread;
    int began = -1;  // place in the order of events
    int ended = -1;
  };
  std::chrono::milliseconds producer_takes{0};
  std::chrono::milliseconds consumer_takes{0};
  // The producer's second call of a pair waits until the consumer has
  // finished the pair's first packet.
  bool producer_waits_for_consumer = false;
  // The consumer's first call of a pair waits until the producer has begun
  // the pair's second call.
  bool consumer_waits_for_producer = false;
  // Two more consumers of the producer's output, like the first and queued
  // behind it (nodes "sibling0" and "sibling1"). The producer's wait above
  // then waits for them too.
  bool siblings = false;

  std::mutex mu;
  std::condition_variable cv;
  int added = 0;  // packets the test has added
  int events = 0;
  std::vector<Call> producer;  // by call
  std::vector<Call> consumer;
  std::vector<Call> sibling[2];
  int held_up = 0;  // waits above that timed out

  // Records the beginning of `calls[index]`; mu held.
  void Begin(std::vector<Call>& calls, int index) {
    if (static_cast<int>(calls.size()) <= index) calls.resize(index + 1);
    calls[index].thread = std::this_thread::get_id();
    calls[index].began = events++;
    cv.notify_all();
  }
  void End(std::vector<Call>& calls, int index) {
    std::lock_guard<std::mutex> lock(mu);
    calls[index].ended = events++;
    cv.notify_all();
  }
  // Waits on `ready`; mu held through `lock`.
  void Await(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready) {
    if (!cv.wait_for(lock, kHangLimit, ready)) ++held_up;
  }
  static bool Began(const std::vector<Call>& calls, int index) {
    return static_cast<int>(calls.size()) > index && calls[index].began >= 0;
  }
  static bool Ended(const std::vector<Call>& calls, int index) {
    return static_cast<int>(calls.size()) > index && calls[index].ended >= 0;
  }
};
Chain* g_chain = nullptr;

// Passes packets on; the first call of a pair waits until the test has added
// both packets, so that one task takes the pair.
class ChainProducerCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Index(0).SetAny();
    cc->Outputs().Index(0).SetSameAs(&cc->Inputs().Index(0));
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    Chain& c = *g_chain;
    const int call = calls_++;
    {
      std::unique_lock<std::mutex> lock(c.mu);
      c.Begin(c.producer, call);
      if (call % 2 == 0) {
        c.cv.wait_for(lock, Chain::kHangLimit, [&] { return c.added >= call + 2; });
      } else if (c.producer_waits_for_consumer) {
        c.Await(lock, [&] {
          return Chain::Ended(c.consumer, call - 1) &&
                 (!c.siblings || (Chain::Ended(c.sibling[0], call - 1) && Chain::Ended(c.sibling[1], call - 1)));
        });
      }
    }
    ThreadTimeClock::Take(c.producer_takes);  // the cost the scheduler measures
    c.End(c.producer, call);
    cc->Outputs().Index(0).AddPacket(cc->Inputs().Index(0).Value());
    return absl::OkStatus();
  }

 private:
  int calls_ = 0;
};
REGISTER_CALCULATOR(ChainProducerCalculator);

// The consumer, or the sibling its node name ends in.
class ChainConsumerCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Index(0).SetAny();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    Chain& c = *g_chain;
    const std::string& name = cc->NodeName();
    std::vector<Chain::Call>& calls =
        name == "sibling0" ? c.sibling[0] : name == "sibling1" ? c.sibling[1] : c.consumer;
    const int call = calls_++;
    {
      std::unique_lock<std::mutex> lock(c.mu);
      c.Begin(calls, call);
      if (call % 2 == 0 && c.consumer_waits_for_producer) {
        c.Await(lock, [&] { return Chain::Began(c.producer, call + 1); });
      }
    }
    ThreadTimeClock::Take(c.consumer_takes);  // the cost the scheduler measures
    c.End(calls, call);
    return absl::OkStatus();
  }

 private:
  int calls_ = 0;
};
REGISTER_CALCULATOR(ChainConsumerCalculator);

// Feeds `pairs` pairs of packets through the chain, one pair at a time from
// an idle graph (the workers are waiting).
void RunChain(Chain& chain, int pairs) {
  g_chain = &chain;
  ThreadTimeClock clock;
  CalculatorGraph graph;
  std::string config = R"pb(
    input_stream: "in"
    num_threads: 4
    node { calculator: "ChainProducerCalculator" input_stream: "in" output_stream: "mid" }
    node { calculator: "ChainConsumerCalculator" input_stream: "mid" }
  )pb";
  if (chain.siblings) {
    config += R"pb(
      node { calculator: "ChainConsumerCalculator" name: "sibling0" input_stream: "mid" }
      node { calculator: "ChainConsumerCalculator" name: "sibling1" input_stream: "mid" }
    )pb";
  }
  ASSERT_TRUE(graph.Initialize(ParseGraph(config)).ok());
  graph.SetClockForTesting(&clock);
  ASSERT_TRUE(graph.StartRun({}).ok());
  for (int pair = 0; pair < pairs; ++pair) {
    ASSERT_TRUE(graph.WaitUntilIdle().ok());
    for (int k = 1; k <= 2; ++k) {
      ASSERT_TRUE(graph.AddPacketToInputStream("in", MakePacket<int>(k).At(Timestamp(2 * pair + k))).ok());
    }
    std::lock_guard<std::mutex> lock(chain.mu);
    chain.added = 2 * pair + 2;
    chain.cv.notify_all();
  }
  ASSERT_TRUE(graph.CloseAllInputStreams().ok());
  ASSERT_TRUE(graph.WaitUntilDone().ok());
  g_chain = nullptr;
  ASSERT_EQ(chain.producer.size(), static_cast<size_t>(2 * pairs));
  ASSERT_EQ(chain.consumer.size(), static_cast<size_t>(2 * pairs));
}

// Of the pairs after the first (which teaches the scheduler what the calls
// cost), how many had every one of `consumers` run on the worker of the
// producer call that queued it, ending before the producer's next call; the
// numbers of the other pairs go to `missed`.
int PairsOnTheQueuingWorker(const Chain& chain, int pairs,
                            std::initializer_list<const std::vector<Chain::Call>*> consumers, std::string& missed) {
  int on_the_queuing_worker = 0;
  for (int pair = 1; pair < pairs; ++pair) {
    const Chain::Call& made = chain.producer[2 * pair];
    const Chain::Call& next = chain.producer[2 * pair + 1];
    bool all = true;
    for (const std::vector<Chain::Call>* calls : consumers) {
      const Chain::Call& taken = (*calls)[2 * pair];
      all = all && taken.thread == made.thread && taken.ended < next.began;
    }
    if (all) {
      ++on_the_queuing_worker;
    } else {
      missed += " " + std::to_string(pair);
    }
  }
  return on_the_queuing_worker;
}

TEST(CalculatorGraphTest, NodeQueuedByATaskRunsWhileTheTaskProcessesAgain) {
  Chain chain;
  chain.consumer_takes = std::chrono::milliseconds(20);  // costly: its wake-up must be given back
  chain.producer_waits_for_consumer = true;
  ASSERT_NO_FATAL_FAILURE(RunChain(chain, 5));  // each pair may miss the fault when a worker happens to be awake
  EXPECT_EQ(chain.held_up, 0) << "a packet waited for the next Process call of the task that queued it";
}

TEST(CalculatorGraphTest, CheapNodeRunsOnTheWorkerThatQueuedItBeforeItsNextCall) {
  constexpr int kPairs = 7;
  Chain chain;
  chain.producer_takes = std::chrono::milliseconds(10);  // the consumer takes nothing
  ASSERT_NO_FATAL_FAILURE(RunChain(chain, kPairs));
  // The first pair teaches the scheduler what the consumer costs. A worker
  // that is awake anyway (a condition variable may wake one spuriously) may
  // take the queued node first, which loses nothing: the node must run on the
  // queuing worker in most pairs, where a scheduler that never runs it there
  // does so in none.
  std::string pairs;
  EXPECT_GT(PairsOnTheQueuingWorker(chain, kPairs, {&chain.consumer}, pairs), (kPairs - 1) / 2)
      << "pairs run elsewhere or after the next call:" << pairs;
}

TEST(CalculatorGraphTest, CheapNodesQueuedBehindOthersRunOnTheQueuingWorkerBeforeItsNextCall) {
  constexpr int kPairs = 7;
  Chain chain;
  chain.producer_takes = std::chrono::milliseconds(10);  // the consumers take nothing
  chain.siblings = true;
  // A consumer left to another worker would run while the producer's next
  // call waits, not before it.
  chain.producer_waits_for_consumer = true;
  ASSERT_NO_FATAL_FAILURE(RunChain(chain, kPairs));
  for (const auto& calls : chain.sibling) ASSERT_EQ(calls.size(), static_cast<size_t>(2 * kPairs));
  // As above: the first pair teaches the costs, and a spuriously woken
  // worker may take a node in some pair.
  std::string pairs;
  EXPECT_GT(PairsOnTheQueuingWorker(chain, kPairs, {&chain.consumer, &chain.sibling[0], &chain.sibling[1]}, pairs),
            (kPairs - 1) / 2)
      << "pairs with a consumer run elsewhere or late:" << pairs;
  EXPECT_EQ(chain.held_up, 0);
}

TEST(CalculatorGraphTest, CostlyNodeDoesNotHoldUpTheTaskThatQueuedIt) {
  Chain chain;
  chain.consumer_takes = std::chrono::milliseconds(20);  // the producer takes nothing
  chain.consumer_waits_for_producer = true;
  ASSERT_NO_FATAL_FAILURE(RunChain(chain, 4));
  EXPECT_EQ(chain.held_up, 0) << "a costly node waited for the next Process call of the task that queued it";
}

}  // namespace
}  // namespace mediapipe
