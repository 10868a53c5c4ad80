// The listening half of a scripted TCP peer for tests, on 127.0.0.1 (the
// port chosen by the system): one thread accepts, and each connection the
// peer admits is served on a thread of its own. A connection's socket stays
// open until the peer closes it through Close or the server stops, so that
// its number is not reused while Stop may still shut it down.
//
// Thread safety: Close may be called from any thread (a connection's own
// included); Start, Port and Stop belong to the owner's thread. The peer's
// admit and serve functions run on the server's threads.
#ifndef TESTKIT_LOOPBACK_SERVER_LOOPBACK_SERVER_H_
#define TESTKIT_LOOPBACK_SERVER_LOOPBACK_SERVER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

class LoopbackServer {
 public:
  // Called on the acceptor thread with each accepted socket; returns the
  // work that serves it (run on a thread of its own), or nothing to have the
  // socket closed unserved (set SO_LINGER first for a reset).
  using Admit = std::function<std::function<void()>(int fd)>;

  LoopbackServer() = default;
  ~LoopbackServer() { Stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Listens and starts accepting; false, with nothing started, when no
  // loopback port can be had. REQUIRES: called once.
  bool Start(Admit admit);
  uint16_t Port() const { return port_; }

  // Closes the socket of a connection that is done with it.
  void Close(int fd);

  // Stops accepting, shuts every open connection down, joins the threads
  // (so the serving work must end once its socket is shut down) and closes
  // what is still open. Later calls do nothing.
  void Stop();

 private:
  void AcceptLoop();

  Admit admit_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;

  std::mutex mu_;
  std::vector<int> fds_;  // guarded by mu_; -1 once closed
  std::vector<std::thread> threads_;  // guarded by mu_
};

// Writes `bytes` in pieces cut at the offsets `cuts` (one out of order or
// past the end is passed over), the last piece ending at the end, waiting
// `pause` before each piece that does not begin at offset 0. False as soon
// as `write` fails.
bool SendInPieces(const std::string& bytes, const std::vector<std::size_t>& cuts, std::chrono::milliseconds pause,
                  const std::function<bool(const char* data, std::size_t size)>& write);

}  // namespace testkit

#endif  // TESTKIT_LOOPBACK_SERVER_LOOPBACK_SERVER_H_
