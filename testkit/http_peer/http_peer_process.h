// Runs the http_peer program (http_peer_main.cpp) as a child process for a
// test: writes the script, starts it on loopback, reads its port and its
// "request <n>" lines, and can kill it mid-exchange.
//
// Thread safety: all members may be called from any thread; the destructor
// ends the child (closing its input, then killing it if it lingers).
#ifndef TESTKIT_HTTP_PEER_HTTP_PEER_PROCESS_H_
#define TESTKIT_HTTP_PEER_HTTP_PEER_PROCESS_H_

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "testkit/http_peer/http_peer.h"

namespace httppeer {

class HttpPeerProcess {
 public:
  // program: the http_peer executable; dir: a folder of the test's own for
  // the script and the recorded connections.
  HttpPeerProcess(const std::filesystem::path& program, const std::filesystem::path& dir,
                  const std::vector<Reply>& script);
  ~HttpPeerProcess();
  HttpPeerProcess(const HttpPeerProcess&) = delete;
  HttpPeerProcess& operator=(const HttpPeerProcess&) = delete;

  // 0 when the program did not start or printed no port.
  uint16_t Port() const { return port_; }
  int Pid() const;
  // Waits (up to a generous bound) until the peer reported n requests.
  bool WaitRequests(int n);
  // SIGKILL: its sockets are closed by the system, as when a server dies.
  void Kill();
  // Closes its input and waits for it to end; then Recorded(i) holds the
  // bytes connection i received. False when it did not end in time.
  bool Finish();
  std::string Recorded(std::size_t i) const;

 private:
  void Read();

  std::filesystem::path dir_;
  std::unique_ptr<platform::process::Child> child_;
  std::unique_ptr<platform::process::PipeWriter> stdin_;
  std::unique_ptr<platform::process::PipeReader> stdout_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  uint16_t port_ = 0;
};

}  // namespace httppeer

#endif  // TESTKIT_HTTP_PEER_HTTP_PEER_PROCESS_H_
