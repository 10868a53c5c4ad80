// Round trip of one frame from the controller side to the stub processor on
// "frame" and back as a composite on "cmp1", against the baseline of copying
// the frame's bytes twice (the least any round trip through shared memory
// costs: one copy into each ring). Prints the medians as a ratio line of
// testkit/bench_ratio, with the target: a round trip within 1.5 times the
// baseline plus 200 us.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process.h"
#include "testkit/bench_ratio/ratio.h"
#include "velmora_comms/comms/velmora_communicator.h"
#include "velmora_comms/controller/comms_log.h"

namespace {

using velmora::comms::Image;
using velmora::comms::media::ImageDetails;
using velmora::comms::media::ImageFormat;
using Clock = std::chrono::steady_clock;

class BenchController : public velmora::comms::IIPCManagerCallback {
 public:
  using Communicator = velmora::comms::VelmoraCommunicator<BenchController, velmora::comms::kControllerSide>;
  BenchController() : communicator(this, 1) { communicator.ipc_manager().set_callback_target(this); }

  void on_composite(const Image& image) {
    std::lock_guard lock(mutex);
    last = image;
    ++composites;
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
  long long composites = 0;
  Image last;
  Communicator communicator;
};

struct Session {
  Session() {
    const std::string suffix = std::to_string(::getpid());
    send = "bs" + suffix;
    recv = "br" + suffix;
    if (!controller.communicator.start(send, recv).ok()) return;
    platform::process::LaunchOptions options;
    options.program = VELMORA_STUB_PROCESSOR;
    options.argv = {VELMORA_STUB_PROCESSOR, "--ipc_send_topic", recv, "--ipc_recv_topic", send,
                    "--log_path", "/dev/null"};
    std::error_code ec;
    stub = platform::process::Child::launch(options, ec);
    if (!stub) return;
    std::unique_lock lock(controller.mutex);
    ok = controller.cv.wait_for(lock, std::chrono::seconds(10), [&] { return controller.connected; });
  }
  ~Session() {
    // Asks the stub to stop, then reaps it (killing it when it does not go).
    if (ok) controller.communicator.send_info(R"({"stub":"exit","code":0})");
    if (stub) stub->wait(2000);
    controller.communicator.stop();
  }

  // One frame out and its composite back.
  bool round_trip(const std::vector<unsigned char>& pixels, const ImageDetails& details) {
    long long before;
    {
      std::lock_guard lock(controller.mutex);
      before = controller.composites;
      controller.last = Image{};
    }
    if (!controller.communicator.send_frame(pixels.data(), pixels.size(), details).ok()) return false;
    std::unique_lock lock(controller.mutex);
    const bool got =
        controller.cv.wait_for(lock, std::chrono::seconds(2), [&] { return controller.composites > before; });
    controller.last = Image{};  // gives the slot back
    return got;
  }

  std::string send;
  std::string recv;
  std::unique_ptr<platform::process::Child> stub;
  bool ok = false;
  BenchController controller;
};

Session& session() {
  static Session instance;
  return instance;
}

std::map<std::string, std::vector<double>> g_samples_us;

ImageDetails frame_of(std::int64_t kind) {
  ImageDetails d;
  if (kind == 0) {
    d.width = 1280;
    d.height = 720;
    d.format = ImageFormat::I420;
  } else {
    d.width = 1920;
    d.height = 1080;
    d.format = ImageFormat::BGRA;
  }
  return d;
}

const char* name_of(std::int64_t kind) { return kind == 0 ? "I420_1280x720" : "BGRA_1920x1080"; }

void BM_RoundTrip(benchmark::State& state) {
  Session& s = session();
  if (!s.ok) {
    state.SkipWithError("stub processor did not connect");
    return;
  }
  const ImageDetails details = frame_of(state.range(0));
  std::vector<unsigned char> pixels(*details.num_elems(), 0x33);
  auto& samples = g_samples_us[std::string("roundtrip/") + name_of(state.range(0))];
  // Touch every slot of both rings once: the first write of a slot's pages
  // allocates them, which is set-up cost and not the steady round trip.
  static bool warmed[2] = {false, false};
  if (!warmed[state.range(0)]) {
    for (int i = 0; i < 24; ++i) s.round_trip(pixels, details);
    warmed[state.range(0)] = true;
  }
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!s.round_trip(pixels, details)) {
      state.SkipWithError("round trip failed");
      return;
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    samples.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
}

void BM_TwoCopies(benchmark::State& state) {
  const ImageDetails details = frame_of(state.range(0));
  const std::size_t size = *details.num_elems();
  std::vector<unsigned char> source(size, 0x33);
  std::vector<unsigned char> middle(size);
  std::vector<unsigned char> target(size);
  auto& samples = g_samples_us[std::string("baseline/") + name_of(state.range(0))];
  for (auto _ : state) {
    const auto start = Clock::now();
    std::memcpy(middle.data(), source.data(), size);
    benchmark::ClobberMemory();
    std::memcpy(target.data(), middle.data(), size);
    benchmark::ClobberMemory();
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    samples.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
}

BENCHMARK(BM_TwoCopies)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_RoundTrip)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // The comms log lines are not part of what is measured.
  velmora::comms::set_comms_log_stream([]() -> std::ostream& {
    static std::ostringstream sink;
    sink.str({});
    return sink;
  });
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const char* kind : {"I420_1280x720", "BGRA_1920x1080"}) {
    const double trip = median(g_samples_us[std::string("roundtrip/") + kind]);
    const double base = median(g_samples_us[std::string("baseline/") + kind]);
    if (trip == 0 && base == 0) continue;  // not selected
    const std::string name = std::string("round trip ") + kind + " vs two copies";
    if (trip == 0 || base == 0) {
      parlune::bench::PrintRatio({.name = name, .error = trip == 0 ? "no round trip finished" : "no baseline run"});
      continue;
    }
    // The target: a round trip within 1.5 times the baseline plus 200 us,
    // as the lowest speed against the baseline.
    const double limit = 1.5 * base + 200.0;
    parlune::bench::PrintRatio({.name = name,
                                .ours = trip / 1e6,
                                .baseline = base / 1e6,
                                .min_speed = base / limit});
  }
  return 0;
}
