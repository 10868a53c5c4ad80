#include "testkit/nginx/nginx_launcher.h"

#include <fstream>
#include <vector>

namespace nginx {

std::string Server::Program() { return testkit::LoopbackDaemon::FindProgram({"/usr/sbin/nginx", "/usr/bin/nginx"}); }

std::unique_ptr<Server> Server::Start(const std::filesystem::path& folder, std::string* error) {
  const std::string program = Program();
  if (program.empty()) {
    if (error) *error = "nginx is not installed";
    return nullptr;
  }
  std::error_code ec;
  std::filesystem::create_directories(folder / "www", ec);
  std::filesystem::create_directories(folder / "temp", ec);
  const std::string dir = folder.string();
  const auto prepare = [&](uint16_t port) {
    const std::filesystem::path conf = folder / "nginx.conf";
    std::ofstream out(conf);
    out << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir << "/nginx.pid;\n"
        << "error_log " << dir << "/error.log warn;\n"
        << "events { worker_connections 256; }\n"
        << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  keepalive_requests 100000;\n"
        << "  client_body_temp_path " << dir << "/temp/body;\n  proxy_temp_path " << dir << "/temp/proxy;\n"
        << "  fastcgi_temp_path " << dir << "/temp/fastcgi;\n  uwsgi_temp_path " << dir << "/temp/uwsgi;\n"
        << "  scgi_temp_path " << dir << "/temp/scgi;\n"
        << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << dir << "/www;\n  }\n}\n";
    return std::vector<std::string>{program, "-p", dir, "-c", conf.string(), "-e", dir + "/error.log"};
  };
  auto daemon = testkit::LoopbackDaemon::Start("nginx", prepare, folder / "nginx.stdout", error);
  if (!daemon) return nullptr;
  return std::unique_ptr<Server>(new Server(std::move(daemon), folder));
}

}  // namespace nginx
