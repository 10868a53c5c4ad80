/*
 * Starts an external opener program for an address and keeps the child process object until the
 * child has ended. A program set explicitly wins over the PATH search. The shared state sits
 * behind one mutex, which is not held during the search or the launch.
 */
#include "platform/url_open.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/no_destructor.h"
#include "platform/process.h"

namespace platform::url_open {
namespace {

struct State {
  std::mutex mutex;
  std::filesystem::path program;                        // guarded by mutex
  std::vector<std::unique_ptr<process::Child>> running;  // guarded by mutex
};

State& state() {
  static parlune::NoDestructor<State> s;
  return *s;
}

std::filesystem::path searchPath() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::string folders = path;
  std::size_t start = 0;
  // The <= admits the empty entry after a trailing colon; it is skipped like other empty or
  // relative entries.
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    std::string folder = folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty entry would mean the working folder: never searched.
    if (!folder.empty() && folder[0] == '/') {
      std::filesystem::path candidate = std::filesystem::path(folder) / "xdg-open";
      if (process::is_executable_file(candidate)) return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

}  // namespace

void set_opener(const std::filesystem::path& program) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().program = program;
}

std::filesystem::path opener() {
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    if (!state().program.empty()) return state().program;
  }
  return searchPath();
}

bool open(const std::string& url) {
  // Must come before the lock below: opener() takes the same non-recursive mutex.
  std::filesystem::path program = opener();
  if (program.empty() || url.empty()) return false;
  process::LaunchOptions options;
  options.program = program;
  options.argv = {program.string(), url};
  std::error_code ec;
  auto child = process::Child::launch(options, ec);
  // Success means that the child was started, not that it handled the address.
  if (!child || ec) return false;
  std::lock_guard<std::mutex> lock(state().mutex);
  auto& running = state().running;
  // Drops the children whose wait(0) yields a result; erase returns the next position, so none is
  // skipped.
  for (auto it = running.begin(); it != running.end();) {
    it = (*it)->wait(0).has_value() ? running.erase(it) : it + 1;
  }
  running.push_back(std::move(child));
  return true;
}

}  // namespace platform::url_open
