// velmora_soak: a client that plays 1280x720 I420 frames at 30 per second
// through the backdrop library for --duration-s seconds (default 600) while
// faults are injected into the processor on a schedule: kill -9, a SIGSTOP
// longer than the heartbeat time-out (runs of 60 s or more), SIGSTOP/SIGCONT
// bursts (a slow processor), a settings change and a background change.
//
// Prints frames offered, composites returned (and how many repeated the one
// before: the library answers with its latest composite), drops by reason
// (do_vbg's answer), processor relaunches by the fault that preceded them, the longest
// gap without a composite, the resident memory of client and processor at
// start and end, and what the run left in /dev/shm and the runtime folder.
// Exits 1 when a frame is unaccounted for (a do_vbg call that did not return
// within kHangLimit, or the count does not add up), something is left behind,
// or a processor outlives uninit_vbg.
//
// Runs from the client folder (the library finds the processor beside it).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libbackdrop/backdrop.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr auto kFramePeriod = std::chrono::microseconds(33333);
constexpr auto kHangLimit = std::chrono::seconds(60);   // one do_vbg call
constexpr auto kHeartbeatTimeout = std::chrono::seconds(10);  // the library's

// The text of /proc/<pid>/<name>, empty when the process is gone (also in
// the middle of the read: a stream would throw there).
std::string proc_text(pid_t pid, const char* name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

long resident_kb(pid_t pid) {
  std::istringstream status(proc_text(pid, "status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// The running processor started by this process, or 0.
pid_t find_processor() {
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  pid_t found = 0;
  while (dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
    if (pid <= 0) continue;
    const std::string text = proc_text(pid, "stat");
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos || text.find("(velmora_proces") == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    long parent = 0;
    rest >> state >> parent;
    if (parent == self && state != 'Z') found = pid;
  }
  ::closedir(proc);
  return found;
}

// The IPC topics on a processor's command line: every shared-memory name of
// the session holds one of them.
std::vector<std::string> topics_of(pid_t pid) {
  std::istringstream cmdline(proc_text(pid, "cmdline"));
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(cmdline, arg, '\0')) args.push_back(arg);
  std::vector<std::string> topics;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--ipc_send_topic" || args[i] == "--ipc_recv_topic") topics.push_back(args[i + 1]);
  }
  return topics;
}

// Everything but folders under `dir`: the folders the platform makes for its
// names (locks, say) stay, and are no leftover while empty.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
    names.push_back(fs::relative(it->path(), dir, ec).string());
  }
  return names;
}

struct Options {
  int duration_s = 600;
};

bool parse(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--duration-s=", 0) == 0) {
      char* end = nullptr;
      const long value = std::strtol(arg.c_str() + 13, &end, 10);
      if (*end != '\0' || value < 5 || value > 7 * 24 * 3600) {
        std::fprintf(stderr, "velmora_soak: --duration-s wants whole seconds from 5 on, not %s\n", arg.c_str() + 13);
        return false;
      }
      options->duration_s = static_cast<int>(value);
    } else {
      std::fprintf(stderr, "usage: velmora_soak [--duration-s=N]\n");
      return false;
    }
  }
  return true;
}

enum class Fault { kNone, kKill, kLongStop, kBursts, kSettings, kBackground };

const char* fault_name(Fault fault) {
  switch (fault) {
    case Fault::kNone:
      return "none";
    case Fault::kKill:
      return "kill -9";
    case Fault::kLongStop:
      return "SIGSTOP past the heartbeat time-out";
    case Fault::kBursts:
      return "SIGSTOP/SIGCONT bursts";
    case Fault::kSettings:
      return "settings change";
    case Fault::kBackground:
      return "background change";
  }
  return "?";
}

// Raw BGRA 1280x720 backgrounds of one colour each, for set_vbg_background.
fs::path write_background(const fs::path& dir, const char* name, unsigned char b, unsigned char g, unsigned char r) {
  const fs::path path = dir / name;
  std::vector<unsigned char> pixels(static_cast<std::size_t>(kWidth) * kHeight * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = b;
    pixels[i + 1] = g;
    pixels[i + 2] = r;
    pixels[i + 3] = 255;
  }
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(pixels.data()),
                                              static_cast<std::streamsize>(pixels.size()));
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, &options)) return 2;

  char dir_template[] = "/tmp/velmora_soak_XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) {
    std::perror("velmora_soak: mkdtemp");
    return 2;
  }
  const fs::path work = dir_template;
  const fs::path runtime = work / "runtime";
  fs::create_directories(runtime);
  ::setenv("PARLUNE_RUNTIME_DIR", runtime.c_str(), 1);
  // The library writes lines of its own to standard output and its log to
  // DVOLOG_FILE: both go to the run's folder, the report to the terminal.
  std::fflush(stdout);
  const int terminal = ::dup(STDOUT_FILENO);
  FILE* report = terminal >= 0 ? ::fdopen(terminal, "w") : nullptr;
  if (report == nullptr || std::freopen((work / "library_stdout.txt").c_str(), "w", stdout) == nullptr) {
    std::perror("velmora_soak: standard output");
    return 2;
  }
  ::setenv("DVOLOG_FILE", (work / "backdrop.log").c_str(), 0);
  const fs::path first_background = write_background(work, "green.bgra", 40, 200, 40);
  const fs::path second_background = write_background(work, "red.bgra", 40, 40, 200);

  char err[256] = {};
  if (init_vbg(err) != 0 || set_vbg_log_dir((work / "logs").c_str(), err) != 0 ||
      set_vbg_background(first_background.c_str(), err) != 0 || set_vbg_mode(5, err) != 0 || start_vbg(err) != 0) {
    std::fprintf(report, "velmora_soak: set-up failed: %s (logs in %s)\n", err, work.c_str());
    uninit_vbg();
    return 1;
  }

  const long client_rss_start = resident_kb(::getpid());
  pid_t processor = find_processor();
  const long processor_rss_start = processor ? resident_kb(processor) : -1;
  // Each processor's resident memory 10 s (300 frames) after it was first
  // seen and at its last look: growth within one run is what a leak shows.
  struct Memory {
    long long seen_at = 0;  // frames offered when first seen
    long warm_kb = -1;
    long last_kb = -1;
    long long last_at = 0;
  };
  std::map<pid_t, Memory> memory;
  std::vector<pid_t> processors_in_order;
  std::set<pid_t> processors;
  std::set<std::string> topics;
  if (processor) {
    processors.insert(processor);
    processors_in_order.push_back(processor);
    memory[processor] = Memory{};
    for (const std::string& t : topics_of(processor)) topics.insert(t);
  }

  // The schedule, as fractions of the run.
  struct Planned {
    double at;
    Fault fault;
  };
  std::vector<Planned> plan = {{0.15, Fault::kKill}, {0.35, Fault::kBursts}, {0.55, Fault::kSettings},
                               {0.70, Fault::kBackground}};
  if (options.duration_s >= 60) plan.push_back({0.85, Fault::kLongStop});
  std::sort(plan.begin(), plan.end(), [](const Planned& a, const Planned& b) { return a.at < b.at; });

  std::vector<unsigned char> frame(static_cast<std::size_t>(kWidth) * kHeight * 3 / 2);
  std::map<int, long long> drops;  // by do_vbg's answer
  std::map<std::string, long long> drop_texts;
  std::map<std::string, long long> relaunches;  // by the last fault before them
  long long offered = 0, composites = 0, unaccounted = 0;
  long long repeated = 0;  // composites equal to the one returned before
  int last_grey = -1;
  Fault last_fault = Fault::kNone;
  std::atomic<bool> fault_running{false};  // a stop or burst thread is running
  std::thread fault_thread;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(options.duration_s);
  auto last_composite = start;
  double longest_gap_s = 0;
  std::size_t next_fault = 0;

  // Faults that take time run beside the frame loop.
  const auto run_fault = [&](Fault fault) {
    last_fault = fault;
    const pid_t target = find_processor();
    std::fprintf(report, "%7.1f s: %s (processor %d)\n", std::chrono::duration<double>(Clock::now() - start).count(),
                fault_name(fault), static_cast<int>(target));
    std::fflush(report);
    switch (fault) {
      case Fault::kKill:
        if (target) ::kill(target, SIGKILL);
        break;
      case Fault::kLongStop:
      case Fault::kBursts:
        if (!target) break;
        if (fault_thread.joinable()) fault_thread.join();
        fault_running = true;
        fault_thread = std::thread([target, fault, &fault_running] {
          if (fault == Fault::kLongStop) {
            ::kill(target, SIGSTOP);
            std::this_thread::sleep_for(kHeartbeatTimeout + std::chrono::seconds(2));
            ::kill(target, SIGCONT);
          } else {
            for (int i = 0; i < 20; ++i) {
              ::kill(target, SIGSTOP);
              std::this_thread::sleep_for(std::chrono::milliseconds(150));
              ::kill(target, SIGCONT);
              std::this_thread::sleep_for(std::chrono::milliseconds(150));
            }
          }
          fault_running = false;
        });
        break;
      case Fault::kSettings: {
        char e[256] = {};
        if (set_vbg_mode(2, e) != 0) std::fprintf(report, "  set_vbg_mode(2): %s\n", e);
        break;
      }
      case Fault::kBackground: {
        char e[256] = {};
        if (set_vbg_background(second_background.c_str(), e) != 0 || set_vbg_mode(11, e) != 0) {
          std::fprintf(report, "  background change: %s\n", e);
        }
        break;
      }
      case Fault::kNone:
        break;
    }
  };

  for (auto due = start; due < end; due += kFramePeriod) {
    std::this_thread::sleep_until(due);
    while (next_fault < plan.size() &&
           Clock::now() - start >= std::chrono::duration<double>(plan[next_fault].at * options.duration_s)) {
      run_fault(plan[next_fault++].fault);
    }
    // Each frame a different grey, so that a composite can be told apart.
    std::memset(frame.data(), 40 + static_cast<int>(offered % 160), static_cast<std::size_t>(kWidth) * kHeight);
    std::memset(frame.data() + kWidth * kHeight, 128, frame.size() - static_cast<std::size_t>(kWidth) * kHeight);
    ++offered;
    auto call = std::async(std::launch::async, [&frame] {
      char e[256] = {};
      const int rc = do_vbg(frame.data(), kWidth, kHeight, frame.data(), static_cast<int>(frame.size()), e);
      return std::make_pair(rc, std::string(e));
    });
    if (call.wait_for(kHangLimit) != std::future_status::ready) {
      // The call still uses the frame and the library's lock: nothing more
      // can be offered; the run ends as a hang.
      ++unaccounted;
      std::fprintf(report, "do_vbg did not return within %lld s: a hang\n",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kHangLimit).count()));
      std::fflush(report);
      std::_Exit(1);
    }
    const auto [rc, text] = call.get();
    const auto now = Clock::now();
    if (rc == 0) {
      ++composites;
      // The library answers with its latest composite: one of an earlier
      // frame shows that frame's grey (the blur keeps a uniform grey).
      const int grey = frame[static_cast<std::size_t>(kHeight / 2) * kWidth + kWidth / 2];
      if (grey == last_grey) ++repeated;
      last_grey = grey;
      longest_gap_s = std::max(longest_gap_s, std::chrono::duration<double>(now - last_composite).count());
      last_composite = now;
    } else {
      ++drops[rc];
      ++drop_texts[std::to_string(rc) + " " + text];
    }
    if (offered % 30 == 0) {
      const pid_t current = find_processor();
      if (current && processors.insert(current).second) {
        ++relaunches[fault_name(last_fault)];
        for (const std::string& t : topics_of(current)) topics.insert(t);
        processors_in_order.push_back(current);
        memory[current] = Memory{offered};
      }
      if (current) {
        // The warm figure once the graph has run for a while (right after a
        // start the processor has not touched its frame buffers yet).
        Memory& m = memory[current];
        const long kb = resident_kb(current);
        if (kb >= 0) {
          if (m.warm_kb < 0 && offered - m.seen_at >= 300) m.warm_kb = kb;
          m.last_kb = kb;
          m.last_at = offered;
        }
      }
      if (current) processor = current;
    }
  }
  longest_gap_s =
      std::max(longest_gap_s, std::chrono::duration<double>(Clock::now() - last_composite).count());
  if (fault_thread.joinable()) fault_thread.join();

  const long client_rss_end = resident_kb(::getpid());
  const pid_t last_processor = find_processor();
  const long processor_rss_end = last_processor ? resident_kb(last_processor) : -1;
  uninit_vbg();

  // What is left once the library has ended its processor.
  const auto settle_until = Clock::now() + std::chrono::seconds(10);
  while (find_processor() != 0 && Clock::now() < settle_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const bool processor_left = find_processor() != 0;
  std::vector<std::string> shm_left;
  for (const std::string& name : entries("/dev/shm")) {
    for (const std::string& t : topics) {
      if (name.find(t) != std::string::npos) {
        shm_left.push_back(name);
        break;
      }
    }
  }
  const std::vector<std::string> runtime_left = entries(runtime);

  long long dropped = 0;
  for (const auto& [rc, n] : drops) dropped += n;
  if (composites + dropped != offered) unaccounted += offered - composites - dropped;

  std::fprintf(report,
               "duration: %d s; frames offered: %lld; composites returned: %lld (%lld of them the previous one "
               "again); unaccounted for: %lld\n",
               options.duration_s, offered, composites, repeated, unaccounted);
  std::fprintf(report, "drops by reason:%s\n", drop_texts.empty() ? " none" : "");
  for (const auto& [reason, n] : drop_texts) std::fprintf(report, "  %lld  %s\n", n, reason.c_str());
  long long relaunched = 0;
  for (const auto& [cause, n] : relaunches) relaunched += n;
  std::fprintf(report, "relaunches: %lld%s\n", relaunched, relaunched ? " (by the fault before them)" : "");
  for (const auto& [cause, n] : relaunches) std::fprintf(report, "  %lld  after %s\n", n, cause.c_str());
  std::fprintf(report, "longest gap without a composite: %.2f s\n", longest_gap_s);
  std::fprintf(report, "resident memory, client: %ld kB at start, %ld kB at end\n", client_rss_start, client_rss_end);
  std::fprintf(report, "resident memory, processor: %ld kB at start, %ld kB at end (pid %d)\n",
               processor_rss_start, processor_rss_end, static_cast<int>(last_processor));
  for (const pid_t pid : processors_in_order) {
    const Memory& m = memory[pid];
    if (m.warm_kb < 0) {
      std::fprintf(report, "  pid %d: ran less than 10 s\n", static_cast<int>(pid));
      continue;
    }
    std::fprintf(report, "  pid %d: %ld kB 10 s after start, %ld kB %lld s later\n", static_cast<int>(pid),
                 m.warm_kb, m.last_kb, (m.last_at - m.seen_at - 300) / 30);
  }
  std::fprintf(report, "left in /dev/shm: %zu%s\n", shm_left.size(), shm_left.empty() ? "" : ":");
  for (const std::string& name : shm_left) std::fprintf(report, "  %s\n", name.c_str());
  std::fprintf(report, "left in the runtime folder %s: %zu%s\n", runtime.c_str(), runtime_left.size(),
              runtime_left.empty() ? "" : ":");
  for (const std::string& name : runtime_left) std::fprintf(report, "  %s\n", name.c_str());
  if (processor_left) std::fprintf(report, "a processor is still running after uninit_vbg\n");

  const bool clean = unaccounted == 0 && shm_left.empty() && runtime_left.empty() && !processor_left;
  std::error_code ignored;
  if (clean) fs::remove_all(work, ignored);
  else std::fprintf(report, "logs kept in %s\n", (work / "logs").c_str());
  return clean ? 0 : 1;
}
