// The system's tinyproxy as a test's proxy: started in the foreground from a
// configuration written into the given folder (Listen 127.0.0.1, a free
// port, BasicAuth with the given user and password unless the user is empty,
// log and pid files in the folder) and stopped (SIGTERM, then SIGKILL) when the object goes.
#ifndef TESTKIT_TINYPROXY_TINYPROXY_LAUNCHER_H_
#define TESTKIT_TINYPROXY_TINYPROXY_LAUNCHER_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "testkit/loopback_daemon/loopback_daemon.h"

namespace tinyproxy {

class Proxy {
 public:
  // Null (with *error set) when tinyproxy is missing or does not come up.
  static std::unique_ptr<Proxy> Start(const std::filesystem::path& folder, const std::string& user,
                                      const std::string& password, std::string* error = nullptr);
  ~Proxy() = default;
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  uint16_t Port() const { return daemon_->Port(); }
  // The proxy's log so far.
  std::string Log() const;
  // The program, from the usual places; empty when it is not installed.
  static std::string Program();

 private:
  Proxy(std::unique_ptr<testkit::LoopbackDaemon> daemon, std::filesystem::path folder)
      : daemon_(std::move(daemon)), folder_(std::move(folder)) {}
  std::unique_ptr<testkit::LoopbackDaemon> daemon_;
  std::filesystem::path folder_;
};

}  // namespace tinyproxy

#endif  // TESTKIT_TINYPROXY_TINYPROXY_LAUNCHER_H_
