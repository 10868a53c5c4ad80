// The PAC source under load, through the proxy manager: new hosts asked for
// all at once, with a script whose top level takes 150 ms, against the same
// hosts asked one after another.
//
// A run makes a manager whose configured script is a file (a fresh manager
// and source per iteration, so that no host is cached), then asks for
// kHosts hosts it has not seen: all at once, each on a thread of its own
// (the iteration's time is the slowest caller's), or one after another on
// one thread. Names are answered at once by a resolver of the benchmark's own
// (no outside DNS), which also counts the evaluations: each evaluation
// looks its destination up once.
//
// Printed after the runs: the slowest caller's time at once against the
// time one after another (target: within 1.5x of kHosts x 150 ms divided by
// the number of engines alive at once, kMaxPacEngines); the evaluations
// against the hosts (target: no more); and the peak resident memory that
// kMemoryHosts evaluations asked for at once add, with a script that holds
// some 13 MiB of strings, against the engines' bound (kMaxPacEngines times
// the engine heap limit; target: within 1.5x of it, for what the allocator
// keeps per thread and the callers' threads).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commkit/core/bench/bench_main.h"
#include "commkit/http/cm_http_js_engine.h"
#include "commkit/http/cm_http_proxy_getter_file.h"
#include "commkit/http/cm_http_proxy_manager.h"
#include "commkit/http/testing/held_resolver.h"
#include "commkit/http/testing/registry_root.h"
#include "testkit/bench_ratio/ratio.h"
#include "testkit/temp_dir/temp_dir.h"

namespace pac_bench {
namespace {

using Clock = std::chrono::steady_clock;
using cmtest::HeldResolver;

constexpr int kHosts = 200;
constexpr int kMemoryHosts = 64;
constexpr int kScriptMs = 150;
const char kSettings[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

const std::string kSlowScript =
    "var begun = Date.now();\n"
    "while (Date.now() - begun < " + std::to_string(kScriptMs) + ") {}\n"
    "function FindProxyForURL(url, host) { return \"PROXY p1:8080\"; }\n";
// As kSlowScript, holding 13 MiB of strings while it runs.
const std::string kLargeScript =
    "var piece = \"x\";\n"
    "for (var i = 0; i < 20; i++) piece = piece + piece;\n"
    "var kept = [];\n"
    "for (var j = 0; j < 13; j++) kept.push(piece + j);\n"
    "piece = null;\n" + kSlowScript;

// What the runs found, for the lines printed after them.
struct Figures {
  std::mutex mu;
  double evaluations = 0;  // per iteration, the most seen
  double hosts = 0;
  double peakMiB = 0;
  double boundMiB = 0;
  std::string error;
};
Figures& Found() {
  static Figures figures;
  return figures;
}

std::string HostName(int run, int i) { return "h" + std::to_string(i) + "-" + std::to_string(run) + ".bench"; }

// A manager whose configured script is the file `script`, downloaded.
class ScriptedManager {
 public:
  explicit ScriptedManager(const std::string& script) {
    const std::string path = (dir_.path() / "bench.pac").string();
    std::ofstream(path, std::ios::binary) << script;
    cmtest::RegistryRoot::SetString(platform::registry::Hive::kCurrentUser, kSettings, "AutoConfigURL",
                                    "file://" + path);
    CCmHttpProxyManager::SetBrowserType(ICmHttpProxySetting::BROWSE_IE);
    manager_ = CCmHttpProxyManager::MakeForTesting({});
    long init = -1;
    cmbench::OnNetwork([&] { init = manager_->InitGetterArray(1); });
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (init == 0 && Clock::now() < until) {
      auto* source = static_cast<CCmHttpProxyInfoGetterFileBase*>(manager_->GetSource(1));
      if (source && source->GetState() == CCmHttpProxyInfoGetterFileBase::STATE_DOWNLOADED) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~ScriptedManager() {
    cmbench::OnNetwork([&] { manager_.reset(); });
  }
  bool Ready() const { return ready_; }
  bool Ask(const std::string& host) {
    CCmHttpProxyInfo* pi = nullptr;
    const auto rv = manager_->GetProxyInfo(host, 80, pi);
    const bool ok = rv == ICmHttpProxyInfoGetter::NEXT_OK && pi && pi->GetHostName() == "p1";
    if (pi) pi->ReleaseReference();
    return ok;
  }

 private:
  cmtest::RegistryRoot root_;
  testkit::TempDir dir_;
  std::unique_ptr<CCmHttpProxyManager, CCmHttpProxyManager::Deleter> manager_;
  bool ready_ = false;
};

// Every host asked at once, each on a thread of its own; the slowest
// caller's time, or a negative one when a caller got no proxy.
double AskAtOnce(ScriptedManager& manager, int run, int hosts) {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::atomic<bool> failed{false};
  std::vector<double> times(static_cast<std::size_t>(hosts));
  std::vector<std::thread> threads;
  for (int i = 0; i < hosts; ++i) {
    threads.emplace_back([&, i] {
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return go; });
      }
      const auto begun = Clock::now();
      if (!manager.Ask(HostName(run, i))) failed = true;
      times[static_cast<std::size_t>(i)] = std::chrono::duration<double>(Clock::now() - begun).count();
    });
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    go = true;
  }
  cv.notify_all();
  for (std::thread& t : threads) t.join();
  return failed ? -1 : *std::max_element(times.begin(), times.end());
}

// One iteration's manager with `script`, made outside the timing, and the
// number of its run; null (the benchmark stopped) when the script was not
// downloaded.
std::unique_ptr<ScriptedManager> NextManager(benchmark::State& state, const std::string& script, int& run) {
  state.PauseTiming();
  auto manager = std::make_unique<ScriptedManager>(script);
  ++run;
  state.ResumeTiming();
  if (manager->Ready()) return manager;
  state.SkipWithError("the script was not downloaded");
  return nullptr;
}

int Evaluations(int run, int hosts) {
  int evaluations = 0;
  for (int i = 0; i < hosts; ++i) evaluations += HeldResolver::Asked(HostName(run, i));
  return evaluations;
}

// Script and names as a run needs them: no time limit that a wait for an
// engine could reach (the figure is the time, not what times out).
void Prepare() {
  HeldResolver::Install();
  CmPacEngineLimits limits;
  limits.exec_timeout_ms = 600000;
  CmSetPacEngineLimits(limits);
}

void BM_PacHostsAtOnce(benchmark::State& state) {
  Prepare();
  static int run = 0;
  for (auto _ : state) {
    auto manager = NextManager(state, kSlowScript, run);
    if (!manager) break;
    const double slowest = AskAtOnce(*manager, run, kHosts);
    if (slowest < 0) {
      state.SkipWithError("a caller got no proxy");
      break;
    }
    state.SetIterationTime(slowest);
    const int evaluations = Evaluations(run, kHosts);
    state.counters["evaluations"] = evaluations;
    Figures& found = Found();
    std::lock_guard<std::mutex> lock(found.mu);
    found.evaluations = std::max(found.evaluations, static_cast<double>(evaluations));
    found.hosts = kHosts;
  }
  HeldResolver::Uninstall();
}

void BM_PacHostsOneAfterAnother(benchmark::State& state) {
  Prepare();
  static int run = 1000000;
  for (auto _ : state) {
    auto manager = NextManager(state, kSlowScript, run);
    if (!manager) break;
    const auto begun = Clock::now();
    for (int i = 0; i < kHosts; ++i) {
      if (!manager->Ask(HostName(run, i))) {
        state.SkipWithError("a caller got no proxy");
        break;
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begun).count());
    state.counters["evaluations"] = Evaluations(run, kHosts);
  }
  HeldResolver::Uninstall();
}

// VmHWM and VmRSS of /proc/self/status, in KiB (0 when absent).
long StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return 0;
}

void BM_PacPeakMemoryAtOnce(benchmark::State& state) {
  Prepare();
  static int run = 2000000;
  for (auto _ : state) {
    auto manager = NextManager(state, kLargeScript, run);
    if (!manager) break;
    state.PauseTiming();
    // The peak is counted from here (writing 5 resets VmHWM to VmRSS).
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = StatusKiB("VmRSS");
    state.ResumeTiming();
    const double slowest = AskAtOnce(*manager, run, kMemoryHosts);
    state.PauseTiming();
    const double peak = static_cast<double>(StatusKiB("VmHWM") - before) / 1024.0;
    state.ResumeTiming();
    if (slowest < 0) {
      state.SkipWithError("a caller got no proxy");
      break;
    }
    state.counters["peak_MiB"] = peak;
    Figures& found = Found();
    std::lock_guard<std::mutex> lock(found.mu);
    found.peakMiB = std::max(found.peakMiB, peak);
    found.boundMiB =
        static_cast<double>(kMaxPacEngines * CmGetPacEngineLimits().heap_limit_bytes) / (1024.0 * 1024.0);
  }
  HeldResolver::Uninstall();
}

BENCHMARK(BM_PacHostsAtOnce)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PacHostsOneAfterAnother)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PacPeakMemoryAtOnce)->Unit(benchmark::kMillisecond)->Iterations(1);
PARLUNE_BENCHMARK_BASELINE(BM_PacHostsAtOnce, BM_PacHostsOneAfterAnother,
                           {.name = "200 new hosts at once (slowest caller) vs one after another",
                            .min_speed = static_cast<double>(kMaxPacEngines) / 1.5});

void PrintFigures() {
  Figures& found = Found();
  std::lock_guard<std::mutex> lock(found.mu);
  parlune::bench::Ratio evaluations;
  evaluations.name = "PAC evaluations for 200 new hosts at once vs hosts";
  evaluations.ours = found.evaluations;
  evaluations.baseline = found.hosts;
  evaluations.unit = "evaluations";
  evaluations.better = parlune::bench::Better::kLower;
  evaluations.min_speed = 1;
  if (found.hosts == 0) evaluations.error = "not run";
  parlune::bench::PrintRatio(evaluations);
  parlune::bench::Ratio memory;
  memory.name = "peak memory of 64 PAC evaluations at once vs engines x heap limit";
  memory.ours = found.peakMiB;
  memory.baseline = found.boundMiB;
  memory.unit = "MiB";
  memory.better = parlune::bench::Better::kLower;
  memory.min_speed = parlune::bench::TimeAtMost(1.5);
  if (found.boundMiB == 0) memory.error = "not run";
  parlune::bench::PrintRatio(memory);
}

}  // namespace
}  // namespace pac_bench

int main(int argc, char** argv) {
  const int rv = cmbench::Run(argc, argv);
  pac_bench::PrintFigures();
  return rv;
}
