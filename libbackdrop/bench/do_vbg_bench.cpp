// do_vbg at 1280x720 I420 with blur, called back to back, against the
// processor alone driven the same way from the controller side (one frame at a
// time, the same settings, the same 45 ms wait for the composite). Both launch
// the processor staged beside this program. Counters: frames per second,
// latency p50/p90/p99 (ms) and the share of calls whose wait ended at 45 ms.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "hostlibs/dvologger/testing/capture.h"
#include "libbackdrop/backdrop.h"
#include "libbackdrop/vbg_helper.h"
#include "testkit/bench_ratio/bench_ratio.h"
#include "velmora/settings/velmora_settings.h"
#include "velmora_comms/controller/comms_log.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 1280;
constexpr int kHeight = 720;

std::vector<unsigned char> test_frame() {
  std::vector<unsigned char> frame(static_cast<std::size_t>(kWidth) * kHeight * 3 / 2);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<unsigned char>((i * 7 + i / 1283) & 0xff);
  return frame;
}

std::filesystem::path scratch_folder() {
  char pattern[] = "/tmp/backdrop_bench_XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return "/tmp";
  return pattern;
}

void report(benchmark::State& state, std::vector<double>& latencies_ms, int at_bound, double seconds) {
  if (latencies_ms.empty()) return;
  std::sort(latencies_ms.begin(), latencies_ms.end());
  auto at = [&](double q) { return latencies_ms[static_cast<std::size_t>(q * (latencies_ms.size() - 1))]; };
  state.counters["fps"] = static_cast<double>(latencies_ms.size()) / seconds;
  state.counters["p50_ms"] = at(0.50);
  state.counters["p90_ms"] = at(0.90);
  state.counters["p99_ms"] = at(0.99);
  state.counters["at_45ms"] = static_cast<double>(at_bound) / static_cast<double>(latencies_ms.size());
}

void BM_DoVbgBlur1280x720(benchmark::State& state) {
  // The helper's records are counted through the capture below, not written.
  ::setenv("DVOLOG_FILE", "/dev/null", 0);
  const std::filesystem::path dir = scratch_folder();
  ::setenv("PARLUNE_RUNTIME_DIR", dir.c_str(), 1);
  char err[256] = {};
  init_vbg(err);
  set_vbg_log_dir(dir.c_str(), err);
  set_vbg_mode(5, err);
  if (start_vbg(err) != 0) {
    state.SkipWithError(err);
    uninit_vbg();
    return;
  }
  std::vector<unsigned char> frame = test_frame();
  // Until composites flow.
  for (int i = 0; i < 500 && do_vbg(frame.data(), kWidth, kHeight, frame.data(), 0, err) != 0; ++i) {
  }
  dvologger::testing::Capture capture;
  std::vector<double> latencies;
  int at_bound = 0;
  const Clock::time_point begin = Clock::now();
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    const int rc = do_vbg(frame.data(), kWidth, kHeight, frame.data(), 0, err);
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(rc);
    if (capture.size() > 0) {
      if (capture.contains("get composite out of time cost")) ++at_bound;
      capture.clear();
    }
  }
  report(state, latencies, at_bound, std::chrono::duration<double>(Clock::now() - begin).count());
  uninit_vbg();
  std::filesystem::remove_all(dir);
}

// The same work without the library: the controller with the library's
// options and settings, a frame, a wait of at most 45 ms for the composite's
// announcement, the composite copied back.
void BM_ProcessorAlone1280x720(benchmark::State& state) {
  const std::filesystem::path dir = scratch_folder();
  ::setenv("PARLUNE_RUNTIME_DIR", dir.c_str(), 1);
  // The library sends the controller's lines to its logger; here they go
  // nowhere, so neither side pays for a terminal.
  static std::ostream null_stream(nullptr);
  velmora::comms::set_comms_log_stream([]() -> std::ostream& { return null_stream; });
  const std::string exe = std::filesystem::canonical("/proc/self/exe").string();
  backdrop::ControllerOptions options = backdrop::options_for_executable(exe, dir.string());
  auto controller = velmora::control::VelmoraController::create(options);
  std::mutex mutex;
  std::condition_variable cond;
  std::uint64_t announced = 0;
  controller->set_composite_callback(
      [&](std::uint16_t) {
        {
          std::lock_guard lock(mutex);
          ++announced;
        }
        cond.notify_all();
      },
      0);
  if (controller->init() || controller->start(false)) {
    state.SkipWithError("controller start failed");
    return;
  }
  controller->wait_until_ready(10000);
  auto settings = controller->get_settings();
  settings->set_effects_stream(0);
  settings->set_model_quality(1);
  settings->set_vbr_mode(1);
  settings->set_blur_strength(4);
  settings->set_zrk_device(0);
  settings->set_gesture_mode(0);
  settings->set_inference_fps(24.0f);
  settings->set_render_fps(24.0f);
  settings->set_skip_frame(0);

  std::vector<unsigned char> frame = test_frame();
  auto one_frame = [&](bool& timed_out) {
    auto image = std::make_shared<velmora::control::Image>();
    image->details.width = kWidth;
    image->details.height = kHeight;
    image->details.format = velmora::comms::media::ImageFormat::I420;
    image->data = std::shared_ptr<unsigned char>(frame.data(), [](unsigned char*) {});
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(mutex);
      seen = announced;
    }
    if (controller->process_image(image)) return false;
    {
      std::unique_lock lock(mutex);
      timed_out = !cond.wait_for(lock, std::chrono::milliseconds(45), [&] { return announced != seen; });
    }
    auto result = controller->get_composite_result(0);
    if (result->error() || result->get() == nullptr) return false;
    const auto* composite = result->get();
    const std::size_t bytes = composite->details.width * composite->details.height * 3 / 2;
    if (bytes == frame.size()) std::memcpy(frame.data(), composite->data.get(), bytes);
    return true;
  };
  bool timed_out = false;
  for (int i = 0; i < 500 && !one_frame(timed_out); ++i) {
  }
  std::vector<double> latencies;
  int at_bound = 0;
  const Clock::time_point begin = Clock::now();
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    timed_out = false;
    benchmark::DoNotOptimize(one_frame(timed_out));
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (timed_out) ++at_bound;
  }
  report(state, latencies, at_bound, std::chrono::duration<double>(Clock::now() - begin).count());
  controller->shutdown();
  controller.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_DoVbgBlur1280x720)->Iterations(600)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProcessorAlone1280x720)->Iterations(600)->Unit(benchmark::kMillisecond)->UseRealTime();
PARLUNE_BENCHMARK_BASELINE(BM_DoVbgBlur1280x720, BM_ProcessorAlone1280x720);
