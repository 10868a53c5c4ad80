// A scriptable HTTP/1.1 server on 127.0.0.1 for tests: plain, or TLS with a
// certificate the test made. Each accepted connection runs on a thread of
// its own; every byte it receives is recorded per connection. Each complete
// request (head, then the body its Content-Length announces) takes the next
// reply of the script, across connections in the order they ask; a reply
// is sent whole or cut at offsets with pauses between the pieces, then the
// connection is kept open, half-closed or closed. With the script empty a
// connection only records what arrives.
//
// Thread safety: all members may be called from any thread. The destructor
// closes every connection and joins the threads.
#ifndef TESTKIT_HTTP_PEER_HTTP_PEER_H_
#define TESTKIT_HTTP_PEER_HTTP_PEER_H_

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testkit/loopback_server/loopback_server.h"

namespace httppeer {

struct Reply {
  enum End { kKeepOpen, kHalfClose, kClose };
  std::string bytes;
  std::vector<std::size_t> cuts;  // offsets at which the bytes are split
  int pauseMs = 0;                // before each piece after the first
  End end = kKeepOpen;
  // Answer as soon as the connection has sent anything, not a whole
  // request (for answers to broken or unfinished requests).
  bool early = false;
  // After the reply, echo every further byte (a tunnel behind CONNECT).
  bool echo = false;
  // Taken by its request, but sent only once the test calls ReleaseHeld
  // (a server that is slow to answer, for as long as the test wants).
  bool hold = false;
};

class HttpPeer {
 public:
  // Plain when cert or key is null; else TLS with them.
  explicit HttpPeer(X509* cert = nullptr, EVP_PKEY* key = nullptr);
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  uint16_t Port() const { return server_.Port(); }
  void Push(Reply reply);
  void Push(const std::string& bytes, Reply::End end = Reply::kKeepOpen);

  // The next n connections are reset as soon as they are accepted (a
  // refused attempt); they are not counted as connections.
  void RefuseNext(int n);
  // Lets the held replies go (those taken already and those to come).
  void ReleaseHeld();
  int Refused();

  int Connections();
  int Requests();
  // Bytes of connection i (0 first) so far; empty for an unknown one.
  std::string Received(std::size_t i);
  // Waits (up to a generous bound) until pred holds; pred runs under the
  // peer's lock, so it must not call the peer.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds bound = std::chrono::seconds(10));
  bool WaitRequests(int n) {
    return WaitFor([&] { return requests_ >= n; });
  }
  bool WaitConnections(int n) {
    return WaitFor([&] { return static_cast<int>(received_.size()) >= n; });
  }
  // Every connection has been closed by the client (or ended by the peer).
  bool WaitAllClosed() {
    return WaitFor([&] { return open_ == 0; });
  }

 private:
  struct Conn;
  std::function<void()> Admit(int fd);
  void Serve(int fd, std::size_t index);

  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> stop_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Reply> script_;
  std::vector<std::string> received_;
  int requests_ = 0;
  int open_ = 0;
  int refuse_ = 0;
  int refused_ = 0;
  bool released_ = false;

  testkit::LoopbackServer server_;
};

}  // namespace httppeer

#endif  // TESTKIT_HTTP_PEER_HTTP_PEER_H_
