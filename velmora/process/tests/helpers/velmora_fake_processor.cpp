// A stand-in for the effects processor in the process management tests. It
// reads the flags the process manager passes, takes the instance lock named
// after "--ipc_recv_topic" plus ".lock" and writes "<folder>/locked_<topic>",
// where <folder> is the folder of this program. Then:
//   - hold mode (no "--crash_dump_path"): holds the lock until killed or until
//     the file "<folder>/release" appears, then exits with 0;
//   - otherwise waits for "<folder>/crash_now", writes the crash report (the
//     crash-dump path with the extension ".txt"), keeps the lock 300 ms more,
//     writes "<folder>/exiting" and exits with 5.
// In either mode "<folder>/vanish" makes it remove that file and end at once
// with 3, the lock still held, as a killed processor would.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "velmora/utils/lock_file/exclusive_lock_file.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  std::string topic, crash_path;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--ipc_recv_topic") topic = argv[i + 1];
    if (flag == "--crash_dump_path") crash_path = argv[i + 1];
  }
  const fs::path folder = fs::path(argv[0]).parent_path();
  velmora::exclusive_lock_file lock(topic + ".lock");
  std::ofstream(folder / ("locked_" + topic)) << (lock.owned() ? "owned" : "not owned");
  const fs::path trigger = folder / (crash_path.empty() ? "release" : "crash_now");
  while (!fs::exists(trigger)) {
    if (fs::remove(folder / "vanish")) std::_Exit(3);
    // This program plays the processor: it looks for its trigger files now
    // and then, as a peer that takes its time would.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (crash_path.empty()) return 0;
  fs::path report(crash_path);
  report.replace_extension(".txt");
  std::ofstream(report) << "crash report";
  // A slow processor's end: the lock stays held a while after the report.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::ofstream(folder / "exiting") << "bye";
  return 5;
}
