/*
 * Runs a child program on a free loopback port and ties its life to an object. Start picks a port,
 * lets the caller build the command line for it, spawns the program and polls until the port
 * accepts or the child has exited. The pid is the shared state: it becomes -1 once the child is
 * reaped, because the destructor signals and waits for a positive pid.
 */
#include "testkit/loopback_daemon/loopback_daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "testkit/wait/wait.h"

extern char** environ;

namespace testkit {
namespace {

uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  uint16_t port = 0;
  // The zeroed sin_port asks the system for a free port, which getsockname then reads back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

bool Accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

// True also means the child was reaped, so it comes once per pid: a later waitpid fails and gives
// false.
bool Exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

// Taken by value because argv points into these strings, which must stay alive and writable until
// posix_spawn returns.
pid_t Spawn(std::vector<std::string> args, const std::filesystem::path& output) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = output.string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  const int rv = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rv == 0 ? pid : -1;
}

}  // namespace

std::unique_ptr<LoopbackDaemon> LoopbackDaemon::Start(
    const std::string& name, const std::function<std::vector<std::string>(uint16_t port)>& prepare,
    const std::filesystem::path& output, std::string* error) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const uint16_t port = FreePort();
    if (port == 0) continue;
    const pid_t pid = Spawn(prepare(port), output);
    if (pid < 0) {
      if (error) *error = "cannot start " + name;
      return nullptr;
    }
    // Owned before the first poll, so a try that times out stops its child in the destructor
    // before the next port is tried.
    std::unique_ptr<LoopbackDaemon> daemon(new LoopbackDaemon(pid, port));
    // Polled: the program says nothing when it is up; the limit only ends a
    // start that never comes.
    bool up = false;
    testkit::wait_until([&] {
      up = Accepts(port);
      if (!up && Exited(pid)) daemon->pid_ = -1;
      return up || daemon->pid_ < 0;
    });
    if (up) return daemon;
  }
  if (error) *error = name + " did not come up";
  return nullptr;
}

LoopbackDaemon::~LoopbackDaemon() {
  // kill with -1 would signal every process this user may signal, so a reaped child must end here.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // A daemon that does not end on its own within the grace time is killed.
  if (testkit::wait_until([this] { return Exited(pid_); }, std::chrono::seconds(10))) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::string LoopbackDaemon::FindProgram(std::initializer_list<const char*> places) {
  for (const char* p : places) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

}  // namespace testkit
