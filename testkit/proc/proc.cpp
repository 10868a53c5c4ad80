/*
 * Reads process and thread states and parent ids from the kernel's stat files under /proc, all
 * through read_stat, whose state 0 for a file that cannot be read or parsed is what the callers
 * take as no such process.
 */
#include "testkit/proc/proc.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace testkit::proc {
namespace {

struct Stat {
  char state = 0;
  pid_t parent = 0;
};

// Fields 3 and 4 of a stat file; state 0 when it cannot be read.
Stat read_stat(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  Stat stat;
  if (!std::getline(file, line)) return stat;
  const std::size_t close = line.rfind(')');
  // For "7 (a) b) S 1" close is 7, and close + 2 steps over the bracket and the space to "S 1". A
  // line that stops at the name leaves the zeros.
  if (close == std::string::npos || close + 2 >= line.size()) return stat;
  std::istringstream rest(line.substr(close + 2));
  char state = 0;
  pid_t parent = 0;
  if (rest >> state >> parent) stat = Stat{state, parent};
  return stat;
}

}  // namespace

char state(pid_t pid) { return read_stat("/proc/" + std::to_string(pid) + "/stat").state; }

char thread_state(pid_t pid, pid_t tid) {
  return read_stat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat").state;
}

bool ended(pid_t pid) {
  const char now = state(pid);
  return now == 0 || now == 'Z';
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // /proc also holds entries such as "self" and "meminfo"; those named by digits alone are
    // processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and the read: it is then no child.
    const Stat stat = read_stat(entry.path() / "stat");
    if (stat.state != 0 && stat.parent == parent) found.push_back(static_cast<pid_t>(std::atol(name.c_str())));
  }
  return found;
}

}  // namespace testkit::proc
