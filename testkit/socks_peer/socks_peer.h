// A scripted SOCKS peer on 127.0.0.1 for tests. Each accepted connection
// takes the next script (in accept order) and runs on a thread of its own:
// every step gathers the bytes it expects, then answers whole or cut at
// offsets with pauses between the pieces, or stays silent, or closes. After
// the last step the connection echoes everything (the tunnel's far end is an
// echo origin) unless the script says otherwise. Every byte received is
// recorded per connection. With no script left a connection only records.
//
// Thread safety: all members may be called from any thread. The destructor
// closes every connection and joins the threads.
#ifndef TESTKIT_SOCKS_PEER_SOCKS_PEER_H_
#define TESTKIT_SOCKS_PEER_SOCKS_PEER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testkit/loopback_server/loopback_server.h"

namespace sockspeer {

struct Step {
  std::size_t expect = 0;         // bytes to gather, counted from the end of the last step's
  std::string reply;              // sent once they are in
  std::vector<std::size_t> cuts;  // offsets at which the reply is split
  int pauseMs = 20;               // before each piece after the first
  bool close = false;             // close after the reply
  bool silent = false;            // answer nothing and keep the connection
};

// A step that gathers n bytes, then answers (cut at the offsets).
inline Step Answer(std::size_t n, std::string reply, std::vector<std::size_t> cuts = {}) {
  Step step;
  step.expect = n;
  step.reply = std::move(reply);
  step.cuts = std::move(cuts);
  return step;
}
// The same, then the connection is closed.
inline Step AnswerThenClose(std::size_t n, std::string reply) {
  Step step = Answer(n, std::move(reply));
  step.close = true;
  return step;
}

struct Script {
  std::vector<Step> steps;
  bool echo = true;  // after the steps
};

class SocksPeer {
 public:
  SocksPeer();
  ~SocksPeer();
  SocksPeer(const SocksPeer&) = delete;
  SocksPeer& operator=(const SocksPeer&) = delete;

  uint16_t Port() const { return server_.Port(); }
  void Push(Script script);

  int Connections();
  // Bytes of connection i (0 first) so far.
  std::string Received(std::size_t i);
  // Waits (up to a generous bound) until pred holds; pred runs under the
  // peer's lock, so it must not call the peer.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds bound = std::chrono::seconds(10));
  bool WaitReceived(std::size_t i, std::size_t n) {
    return WaitFor([&] { return received_.size() > i && received_[i].size() >= n; });
  }
  bool WaitAllClosed() {
    return WaitFor([&] { return open_ == 0; });
  }

 private:
  std::function<void()> Admit(int fd);
  void Serve(int fd, std::size_t index, Script script, bool scripted);
  // Reads into the record of connection index; false at the end.
  bool ReadSome(int fd, std::size_t index, std::string* chunk);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Script> scripts_;
  std::vector<std::string> received_;
  int open_ = 0;

  testkit::LoopbackServer server_;
};

}  // namespace sockspeer

#endif  // TESTKIT_SOCKS_PEER_SOCKS_PEER_H_
