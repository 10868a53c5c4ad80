// A program of the system run as a loopback peer of a test or benchmark: it
// is given a free port of 127.0.0.1, started with its standard output and
// error appended to one file, and taken as up once that port accepts a
// connection. A port freed just before the program binds it may be taken by
// someone else, so a start tries a few ports. Stopped with SIGTERM (SIGKILL
// after 10 s) when the object goes.
//
// Thread safety: an object belongs to one thread at a time.
#ifndef TESTKIT_LOOPBACK_DAEMON_LOOPBACK_DAEMON_H_
#define TESTKIT_LOOPBACK_DAEMON_LOOPBACK_DAEMON_H_

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace testkit {

class LoopbackDaemon {
 public:
  // For each port tried, `prepare` writes what the program needs for that
  // port (its configuration) and returns its command line, the program
  // first. Null (with *error set: "cannot start <name>", "<name> did not
  // come up") when no try came up within 30 s.
  static std::unique_ptr<LoopbackDaemon> Start(const std::string& name,
                                               const std::function<std::vector<std::string>(uint16_t port)>& prepare,
                                               const std::filesystem::path& output, std::string* error);
  ~LoopbackDaemon();
  LoopbackDaemon(const LoopbackDaemon&) = delete;
  LoopbackDaemon& operator=(const LoopbackDaemon&) = delete;

  uint16_t Port() const { return port_; }

  // The first of `places` that is an executable file; empty when none is.
  static std::string FindProgram(std::initializer_list<const char*> places);

 private:
  LoopbackDaemon(pid_t pid, uint16_t port) : pid_(pid), port_(port) {}
  pid_t pid_;
  uint16_t port_;
};

}  // namespace testkit

#endif  // TESTKIT_LOOPBACK_DAEMON_LOOPBACK_DAEMON_H_
