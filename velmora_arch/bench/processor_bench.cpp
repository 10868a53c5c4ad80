// Two processes: 1280x720 I420 frames with blur through the whole processor
// (ring in, graph, composite out) with at most three frames in flight, against
// the stub processor's echo of the same frames in the same run. One iteration
// is a batch of frames; composites per second and the median round trip are
// printed after the table, the time ratio by bench_ratio.
//
// Not every frame is answered: the graph's render flow controller admits a
// frame only when its admission period (half to one and a half times
// 1/render_fps) has passed since the one before, and a refused frame is
// dropped without a composite. The frames of a batch start three at once, so
// the second of them is often refused. Composites come back in the order of
// their frames, so a frame still unanswered when a later one is back counts
// as dropped at once; only a frame with nothing back after it is waited for.
// A frame with nothing back after it must still come back (a client that
// pauses gets its last frames): one that does not is unaccounted for.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "testkit/bench_ratio/bench_ratio.h"
#include "velmora_comms/comms/velmora_communicator.h"
#include "velmora_comms/controller/comms_log.h"

namespace {

namespace fs = std::filesystem;
using velmora::comms::Image;
using velmora::comms::media::ImageDetails;
using velmora::comms::media::ImageFormat;
using Clock = std::chrono::steady_clock;

constexpr int kInFlight = 3;
constexpr int kBatch = 24;
constexpr auto kLost = std::chrono::seconds(2);  // a frame the graph dropped

class BenchClient final : public velmora::comms::IIPCManagerCallback {
 public:
  using Communicator = velmora::comms::VelmoraCommunicator<BenchClient, velmora::comms::kControllerSide>;
  BenchClient() : communicator(this, 1) { communicator.ipc_manager().set_callback_target(this); }
  ~BenchClient() { communicator.stop(); }

  void on_composite(const Image& image) {
    std::lock_guard lock(mutex);
    returned[image.details.timestamp] = Clock::now();
    newest = std::max(newest, image.details.timestamp);
    if (image.details.processing_time_us > 0) ++processed;
    cv.notify_all();
  }
  void on_mask(const Image&) {}
  void on_info(const std::string&) {}
  void on_gesture(const std::string&) {}
  void on_brb(bool) {}
  void on_handshake_received() override {
    std::lock_guard lock(mutex);
    connected = true;
    cv.notify_all();
  }
  void on_heartbeat_received() override {}
  void on_heartbeat_confirmed() override {}
  void on_shutdown_command_received() override {}

  std::mutex mutex;
  std::condition_variable cv;
  bool connected = false;
  long long processed = 0;  // composites the graph made, not echoes
  std::uint64_t newest = 0;  // the latest frame that came back
  std::map<std::uint64_t, Clock::time_point> returned;
  Communicator communicator;
};

struct Session {
  Session(const char* program, const std::string& tag, bool processor) {
    dir = fs::temp_directory_path() / ("vbench_" + tag + std::to_string(::getpid()));
    fs::create_directories(dir);
    send = tag + "s" + std::to_string(::getpid());
    recv = tag + "r" + std::to_string(::getpid());
    if (!client.communicator.start(send, recv).ok()) return;
    platform::process::LaunchOptions options;
    options.program = program;
    options.argv = {program, "--ipc_send_topic", recv, "--ipc_recv_topic", send, "--log_path",
                    (dir / "bench.log").string()};
    if (processor) {
      options.argv.push_back("--resource_path");
      options.argv.push_back(VELMORA_BENCH_RESOURCES);
    }
    std::error_code ec;
    child = platform::process::Child::launch(options, ec);
    if (!child) return;
    {
      std::unique_lock lock(client.mutex);
      if (!client.cv.wait_for(lock, std::chrono::seconds(60), [&] { return client.connected; })) return;
    }
    if (processor) {
      client.communicator.send_control(
          R"({"render_fps":1000,"inference_fps":1000,)"
          R"("effects_config_channels":[{"preprocess":{"material":1,"blur_strength":3}},{"enabled":false}]})");
    }
    // Until the renderer is up the graph drops frames; frames go until one
    // comes back from the graph (the stub's echoes carry no processing time).
    for (int i = 0; i < 60 && !ok; ++i) {
      ok = trip_batch(1, nullptr) == 1;
      std::lock_guard lock(client.mutex);
      if (processor) ok = ok && client.processed > 0;
    }
  }
  ~Session() {
    if (child) {
      child->kill();
      child->wait(5000);
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // Sends `count` frames, at most kInFlight unanswered; returns how many came
  // back and appends their round trips (microseconds). Counts in `dropped`
  // the frames that a later frame overtook (remembered in overtaken, so that
  // one that still comes back shows as out of order), and in `lost` those
  // that could not be sent or, with nothing back after them, did not come
  // back within kLost (remembered in given_up, so that a late one can still
  // be told from a lost one).
  int trip_batch(int count, std::vector<double>* trips, long long* lost = nullptr, long long* dropped = nullptr,
                 long long* unsent = nullptr) {
    ImageDetails details;
    details.width = 1280;
    details.height = 720;
    details.format = ImageFormat::I420;
    std::vector<unsigned char> pixels(*details.num_elems(), 0x60);
    std::map<std::uint64_t, Clock::time_point> flying;
    int sent = 0, back = 0;
    while (sent < count || !flying.empty()) {
      if (sent < count && static_cast<int>(flying.size()) < kInFlight) {
        details.timestamp = ++stamp;
        std::memset(pixels.data(), static_cast<int>(stamp & 0x7f) + 40, 1280 * 720);
        const auto at = Clock::now();
        if (client.communicator.send_frame(pixels.data(), pixels.size(), details).ok()) {
          flying[stamp] = at;
        } else if (unsent) {
          ++*unsent;
        }
        ++sent;
        continue;
      }
      std::unique_lock lock(client.mutex);
      client.cv.wait_for(lock, std::chrono::milliseconds(50));
      const auto now = Clock::now();
      for (auto it = flying.begin(); it != flying.end();) {
        const auto got = client.returned.find(it->first);
        if (got != client.returned.end()) {
          if (trips) trips->push_back(std::chrono::duration<double, std::micro>(got->second - it->second).count());
          client.returned.erase(got);
          ++back;
          it = flying.erase(it);
        } else if (it->first < client.newest) {
          if (dropped) ++*dropped;
          overtaken.insert(it->first);
          it = flying.erase(it);
        } else if (now - it->second > kLost) {
          if (lost) ++*lost;
          given_up.insert(it->first);
          it = flying.erase(it);
        } else {
          ++it;
        }
      }
    }
    return back;
  }

  fs::path dir;
  std::string send, recv;
  BenchClient client;
  std::unique_ptr<platform::process::Child> child;
  std::uint64_t stamp = 0;
  bool ok = false;
  std::set<std::uint64_t> given_up;
  std::set<std::uint64_t> overtaken;

  // Of the frames counted as dropped, how many came back after all.
  long long out_of_order() {
    std::lock_guard lock(client.mutex);
    long long back = 0;
    for (std::uint64_t s : overtaken) back += client.returned.count(s) > 0;
    return back;
  }

  // Of the frames given up on, how many came back after all, waiting up to
  // `wait` for the stragglers.
  long long late_ones(std::chrono::seconds wait) {
    std::unique_lock lock(client.mutex);
    auto count = [&] {
      long long late = 0;
      for (std::uint64_t s : given_up) late += client.returned.count(s) > 0;
      return late;
    };
    client.cv.wait_for(lock, wait, [&] { return count() == static_cast<long long>(given_up.size()); });
    return count();
  }
};
std::map<std::string, std::unique_ptr<Session>> g_sessions;

struct Figures {
  std::vector<double> trips;
  double seconds = 0;
  long long composites = 0;
  long long offered = 0;
  long long unsent = 0;   // refused by the ring (no free frame slot)
  long long lost = 0;     // not back within kLost, with nothing back after it
  long long dropped = 0;  // overtaken by a later frame: not admitted by the graph
};
std::map<std::string, Figures> g_figures;

void run(benchmark::State& state, const char* program, const std::string& tag, bool processor) {
  auto& session = g_sessions[tag];
  if (!session) session = std::make_unique<Session>(program, tag, processor);
  if (!session->ok) {
    state.SkipWithError("no composite came back");
    return;
  }
  Figures& figures = g_figures[tag];
  for (auto _ : state) {
    const auto start = Clock::now();
    const int back = session->trip_batch(kBatch, &figures.trips, &figures.lost, &figures.dropped, &figures.unsent);
    figures.offered += kBatch;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figures.seconds += seconds;
    figures.composites += back;
    state.SetIterationTime(seconds);
  }
}

void BM_ProcessorBlurI420(benchmark::State& state) { run(state, VELMORA_PROCESSOR, "pb", true); }
void BM_StubEchoI420(benchmark::State& state) { run(state, VELMORA_STUB_PROCESSOR, "sb", false); }

BENCHMARK(BM_StubEchoI420)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(5.0);
BENCHMARK(BM_ProcessorBlurI420)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(10.0);
PARLUNE_BENCHMARK_BASELINE(BM_ProcessorBlurI420, BM_StubEchoI420);

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  velmora::comms::set_comms_log_stream([]() -> std::ostream& {
    static std::ostringstream sink;
    sink.str({});
    return sink;
  });
  const int code = parlune::bench::RunWithRatios(argc, argv);
  for (const auto& [tag, figures] : g_figures) {
    if (figures.seconds <= 0) continue;
    // A frame given up on that still comes back was late, not lost.
    const long long late = g_sessions[tag] ? g_sessions[tag]->late_ones(std::chrono::seconds(10)) : 0;
    const long long reordered = g_sessions[tag] ? g_sessions[tag]->out_of_order() : 0;
    // Every frame offered is one of: a composite, not admitted by the graph,
    // not sent, late, or unaccounted for (never back).
    std::printf(
        "%s: %.1f composites per second, median round trip %.1f ms; %lld frames offered: %lld composites, "
        "%lld not admitted by the graph, %lld back out of order, %lld not sent (no free slot), %lld later than "
        "%lld s, %lld unaccounted for\n",
        tag == "pb" ? "processor, blur" : "stub echo", figures.composites / figures.seconds,
        median(figures.trips) / 1000.0, figures.offered, figures.composites, figures.dropped - reordered, reordered,
        figures.unsent, late, static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kLost).count()),
        figures.lost - late);
  }
  g_sessions.clear();
  return code;
}
