/*
 * Writes an nginx configuration for a free loopback port, spawns nginx with it and waits until the
 * port accepts a connection. Each try goes through FreePort, the rewritten configuration, the
 * spawn and a poll of Accepts and Exited. The Server object owns the process from the moment it is
 * spawned, so leaving a try early also cleans up. Its pid must be -1 once Exited has reaped the
 * child, as the destructor acts on positive pids.
 */
#include "testkit/nginx/nginx_launcher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/clock.h"

extern char** environ;

namespace nginx {
namespace {

uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  uint16_t port = 0;
  // Binding with port 0 lets the system choose; getsockname fills in the number. On failure port
  // stays 0, which Start counts as a used-up try.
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

bool Exited(pid_t pid) {
  int status = 0;
  // WNOHANG gives 0 while the child runs and its pid once it has ended. That second result reaps
  // it, so the pid must not be signalled or waited for afterwards.
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

std::string Server::Program() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

std::unique_ptr<Server> Server::Start(const std::filesystem::path& folder, std::string* error) {
  const std::string program = Program();
  if (program.empty()) {
    if (error) *error = "nginx is not installed";
    return nullptr;
  }
  std::error_code ec;
  std::filesystem::create_directories(folder / "www", ec);
  std::filesystem::create_directories(folder / "temp", ec);
  // A port freed just now may be taken by someone else before nginx binds
  // it: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const uint16_t port = FreePort();
    if (port == 0) continue;
    const std::string dir = folder.string();
    const std::filesystem::path conf = folder / "nginx.conf";
    {
      // The inner block closes the stream, and so flushes the file, before nginx reads it. Opening
      // truncates, so a later try replaces the old port.
      std::ofstream out(conf);
      // With both switched off the spawned process itself serves. A daemon would fork and let the
      // first process exit, which the poll below would take for a failed start.
      out << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir << "/nginx.pid;\n"
          << "error_log " << dir << "/error.log warn;\n"
          << "events { worker_connections 256; }\n"
          << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  keepalive_requests 100000;\n"
          << "  client_body_temp_path " << dir << "/temp/body;\n  proxy_temp_path " << dir << "/temp/proxy;\n"
          << "  fastcgi_temp_path " << dir << "/temp/fastcgi;\n  uwsgi_temp_path " << dir << "/temp/uwsgi;\n"
          << "  scgi_temp_path " << dir << "/temp/scgi;\n"
          << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << dir << "/www;\n  }\n}\n";
    }
    // -e names the log nginx uses before it has read the configuration. argv points into args, so
    // args must outlive the spawn.
    std::vector<std::string> args{program, "-p", dir, "-c", conf.string(), "-e", dir + "/error.log"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = (folder / "nginx.stdout").string();
    // Output and error are opened separately on one file; O_APPEND keeps them from overwriting
    // each other and keeps the output of earlier tries.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    const int rv = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rv != 0) {
      if (error) *error = "cannot start nginx";
      return nullptr;
    }
    // If the 30 s run out, this object's destructor stops nginx before the next try reuses the
    // same folder.
    std::unique_ptr<Server> server(new Server(pid, port, folder));
    const auto end = platform::Clock::real().steady_now() + std::chrono::seconds(30);
    while (platform::Clock::real().steady_now() < end) {
      if (Accepts(port)) return server;
      if (Exited(pid)) {
        // Already reaped by Exited: the destructor must leave this pid alone.
        server->pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (error) *error = "nginx did not come up";
  return nullptr;
}

Server::~Server() {
  // A pid of -1 passed to kill would reach every process this user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto end = platform::Clock::real().steady_now() + std::chrono::seconds(10);
  while (platform::Clock::real().steady_now() < end) {
    if (Exited(pid_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be ignored, so this blocking wait ends, and it reaps the child.
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

}  // namespace nginx
