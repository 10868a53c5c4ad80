/*
 * Writes a tinyproxy configuration, runs the program through LoopbackDaemon and reads its log back
 * from the same folder. Start hands the daemon a callback that turns a port into a configuration
 * file and a command line, and the returned Proxy owns the daemon.
 */
#include "testkit/tinyproxy/tinyproxy_launcher.h"

#include <fstream>
#include <sstream>
#include <vector>

namespace tinyproxy {

std::string Proxy::Program() {
  return testkit::LoopbackDaemon::FindProgram({"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"});
}

std::unique_ptr<Proxy> Proxy::Start(const std::filesystem::path& folder, const std::string& user,
                                    const std::string& password, std::string* error) {
  const std::string program = Program();
  if (program.empty()) {
    if (error) *error = "tinyproxy is not installed";
    return nullptr;
  }
  // The port is known only inside this call; a repeated call truncates the file and leaves just
  // the newer port.
  const auto prepare = [&](uint16_t port) {
    const std::filesystem::path conf = folder / "tinyproxy.conf";
    std::ofstream out(conf);
    out << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nLogFile \"" << (folder / "tinyproxy.log").string()
        << "\"\nLogLevel Info\nPidFile \"" << (folder / "tinyproxy.pid").string()
        << "\"\nMaxClients 50\nDisableViaHeader Yes\n";
    if (!user.empty()) out << "BasicAuth " << user << " " << password << "\n";
    // Returning destroys out, which flushes the file before the caller gets the command.
    return std::vector<std::string>{program, "-d", "-c", conf.string()};
  };
  auto daemon = testkit::LoopbackDaemon::Start("tinyproxy", prepare, folder / "tinyproxy.stdout", error);
  if (!daemon) return nullptr;
  // make_unique cannot reach the private constructor.
  return std::unique_ptr<Proxy>(new Proxy(std::move(daemon), folder));
}

std::string Proxy::Log() const {
  std::ifstream in(folder_ / "tinyproxy.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace tinyproxy
