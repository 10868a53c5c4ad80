// The system's nginx as a loopback peer: started in the foreground as one
// process (no master, no workers of other users) from a configuration
// written into the given folder, serving the files of `folder/www` on
// 127.0.0.1 at a free port, with keep-alive; logs, pid and temporary files
// stay in the folder. Stopped (SIGTERM, then SIGKILL) when the object goes.
#ifndef TESTKIT_NGINX_NGINX_LAUNCHER_H_
#define TESTKIT_NGINX_NGINX_LAUNCHER_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "testkit/loopback_daemon/loopback_daemon.h"

namespace nginx {

class Server {
 public:
  // Null (with *error set) when nginx is missing or does not come up.
  static std::unique_ptr<Server> Start(const std::filesystem::path& folder, std::string* error = nullptr);
  ~Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const { return daemon_->Port(); }
  // The folder whose files are served at "/".
  std::filesystem::path Root() const { return folder_ / "www"; }
  // The program, from the usual places; empty when it is not installed.
  static std::string Program();

 private:
  Server(std::unique_ptr<testkit::LoopbackDaemon> daemon, std::filesystem::path folder)
      : daemon_(std::move(daemon)), folder_(std::move(folder)) {}
  std::unique_ptr<testkit::LoopbackDaemon> daemon_;
  std::filesystem::path folder_;
};

}  // namespace nginx

#endif  // TESTKIT_NGINX_NGINX_LAUNCHER_H_
