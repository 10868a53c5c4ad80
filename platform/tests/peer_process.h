// Starts a helper program of the platform tests and waits for its exit code.
#ifndef PLATFORM_TESTS_PEER_PROCESS_H_
#define PLATFORM_TESTS_PEER_PROCESS_H_

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace platform::testing {

inline std::string helper_path(const std::string& name) {
  const char* dir = std::getenv("PARLUNE_TEST_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/" + name;
}

// Starts `program` with `args`; returns its pid, or -1.
inline pid_t start_helper(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> all{helper_path(program)};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Waits for the helper; its exit code, or -1 when it did not exit normally.
inline int wait_helper(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline int run_helper(const std::string& program, const std::vector<std::string>& args) {
  const pid_t pid = start_helper(program, args);
  return pid < 0 ? -1 : wait_helper(pid);
}

// A name no other test or run uses.
inline std::string unique_name(const std::string& stem) {
  static int counter = 0;
  return "ptest_" + stem + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

}  // namespace platform::testing

#endif  // PLATFORM_TESTS_PEER_PROCESS_H_
