/*
 * Plays a script of replies to whichever connections send requests. The server's callback goes
 * through Admit, which either turns the connection down or reserves a slot in received_ and hands
 * back a job that runs Serve on it. Serve records what it reads, cuts requests out of the stream
 * and takes one reply from script_ for each. The script, counters and recordings are shared under
 * mu_, and changes to them are announced on cv_, which WaitFor and held replies sleep on. Push a
 * reply before its request arrives, since Serve looks at the script only after a read.
 */
#include "testkit/http_peer/http_peer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdlib>
#include <utility>

namespace httppeer {

namespace {

// The length a complete request at the front of buf takes, or 0 while it
// is not complete. A request whose Content-Length cannot be read counts
// with no body.
std::size_t CompleteRequest(const std::string& buf) {
  const std::size_t headEnd = buf.find("\r\n\r\n");
  if (headEnd == std::string::npos) return 0;
  std::size_t body = 0;
  std::size_t pos = 0;
  while (pos < headEnd) {
    std::size_t eol = buf.find("\r\n", pos);
    if (eol == std::string::npos || eol > headEnd) eol = headEnd;
    const std::string line = buf.substr(pos, eol - pos);
    static const char kName[] = "content-length:";
    // sizeof counts the closing NUL, so the compared prefix is 15 characters, colon included. The
    // size test skips a line with nothing after the colon.
    if (line.size() > sizeof kName - 1 && strncasecmp(line.c_str(), kName, sizeof kName - 1) == 0) {
      body = std::strtoul(line.c_str() + sizeof kName - 1, nullptr, 10);
    }
    pos = eol + 2;
  }
  // The 4 is the blank line's "\r\n\r\n". With "POST / HTTP/1.1" and "Content-Length: 5", headEnd
  // is 34 and total 43, so 41 buffered bytes still give 0.
  const std::size_t total = headEnd + 4 + body;
  return buf.size() >= total ? total : 0;
}

}  // namespace

// One connection's byte stream, plain or TLS.
struct HttpPeer::Conn {
  int fd;
  SSL* ssl = nullptr;
  int Read(char* buf, int len) {
    if (ssl) return SSL_read(ssl, buf, len);
    return static_cast<int>(recv(fd, buf, static_cast<std::size_t>(len), 0));
  }
  bool Write(const char* buf, std::size_t len) {
    // Either call may take only part of the bytes, so the loop goes on from where the last one
    // stopped. MSG_NOSIGNAL turns a vanished client into a failed send instead of a SIGPIPE.
    while (len > 0) {
      const int n = ssl ? SSL_write(ssl, buf, static_cast<int>(len))
                        : static_cast<int>(send(fd, buf, len, MSG_NOSIGNAL));
      if (n <= 0) return false;
      buf += n;
      len -= static_cast<std::size_t>(n);
    }
    return true;
  }
};

HttpPeer::HttpPeer(X509* cert, EVP_PKEY* key) {
  if (cert && key) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    // The context takes its own references, so the caller still owns cert and key and frees them.
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
  }
  // Started last, because connection threads read ctx_ to choose between plain and TLS.
  if (!server_.Start([this](int fd) { return Admit(fd); })) {
    std::abort();  // tests only: no loopback port to be had
  }
}

HttpPeer::~HttpPeer() {
  {
    // Under the lock, so that a held reply's wait cannot miss it.
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  // Called with mu_ released, since each Serve needs the lock to finish. The context goes only
  // after that, as Serve makes its SSL objects from it.
  server_.Stop();
  if (ctx_) SSL_CTX_free(ctx_);
}

void HttpPeer::Push(Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  script_.push_back(std::move(reply));
  cv_.notify_all();
}

void HttpPeer::Push(const std::string& bytes, Reply::End end) {
  Reply r;
  r.bytes = bytes;
  r.end = end;
  Push(std::move(r));
}

void HttpPeer::RefuseNext(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces what is left of an earlier call rather than adding to it: 2, then 1, refuses one.
  refuse_ = n;
}

void HttpPeer::ReleaseHeld() {
  std::lock_guard<std::mutex> lock(mu_);
  // Never set back, so later replies with hold go out at once.
  released_ = true;
  cv_.notify_all();
}

int HttpPeer::Refused() {
  std::lock_guard<std::mutex> lock(mu_);
  return refused_;
}

int HttpPeer::Connections() {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(received_.size());
}

int HttpPeer::Requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::string HttpPeer::Received(std::size_t i) {
  std::lock_guard<std::mutex> lock(mu_);
  return i < received_.size() ? received_[i] : std::string();
}

bool HttpPeer::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, bound, pred);
}

std::function<void()> HttpPeer::Admit(int fd) {
  int one = 1;
  // Without this the kernel could merge small pieces of a cut reply while it waits for
  // acknowledgements.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::lock_guard<std::mutex> lock(mu_);
  if (stop_) return nullptr;
  if (refuse_ > 0) {
    --refuse_;
    ++refused_;
    // Lingering for zero seconds makes the close send a reset instead of an orderly end.
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    cv_.notify_all();
    return nullptr;
  }
  const std::size_t index = received_.size();
  received_.emplace_back();
  ++open_;
  cv_.notify_all();
  // Passes the index, not a reference, because a later emplace_back may move the strings of
  // received_.
  return [this, fd, index] { Serve(fd, index); };
}

void HttpPeer::Serve(int fd, std::size_t index) {
  Conn conn{fd};
  bool ok = true;
  if (ctx_) {
    conn.ssl = SSL_new(ctx_);
    SSL_set_fd(conn.ssl, fd);
    ok = SSL_accept(conn.ssl) == 1;
  }
  std::string pending;
  bool echo = false;
  bool answering = true;
  char buf[16384];
  while (ok && !stop_) {
    const int n = conn.Read(buf, sizeof buf);
    if (n <= 0) break;
    Reply reply;
    bool haveReply = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the request is counted, so a test woken by WaitRequests already finds
      // these bytes in Received.
      received_[index].append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
    if (echo) {
      if (!conn.Write(buf, static_cast<std::size_t>(n))) break;
      continue;
    }
    // After a half-close the loop keeps reading, so the client's further bytes are still recorded.
    if (!answering) continue;
    pending.append(buf, static_cast<std::size_t>(n));
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        haveReply = false;
        if (script_.empty()) break;
        // An early reply takes everything pending. That leaves nothing for a second early reply,
        // which waits for new bytes because used is then 0.
        std::size_t used = script_.front().early ? pending.size() : CompleteRequest(pending);
        if (used == 0) break;
        pending.erase(0, used);
        ++requests_;
        reply = std::move(script_.front());
        script_.pop_front();
        haveReply = true;
        cv_.notify_all();
      }
      if (reply.hold) {
        std::unique_lock<std::mutex> lock(mu_);
        // Stopping ends the wait too, or the destructor would hang on this thread.
        cv_.wait(lock, [&] { return released_ || stop_.load(); });
      }
      ok = testkit::SendInPieces(reply.bytes, reply.cuts, std::chrono::milliseconds(reply.pauseMs),
                                 [&conn](const char* data, std::size_t size) { return conn.Write(data, size); });
      if (!ok) break;
      if (reply.end == Reply::kClose) {
        // The break leaves only the inner loop; clearing ok ends the outer one.
        ok = false;
        break;
      }
      if (reply.end == Reply::kHalfClose) {
        // The TLS closing alert has to go out before the socket's sending side is shut.
        if (conn.ssl) SSL_shutdown(conn.ssl);
        shutdown(fd, SHUT_WR);
        answering = false;
        break;
      }
      if (reply.echo) {
        echo = true;
        // Bytes that came in the same read as the request already belong to the tunnel, so they
        // are echoed first.
        if (!pending.empty() && !conn.Write(pending.data(), pending.size())) ok = false;
        pending.clear();
        break;
      }
    }
    (void)haveReply;
  }
  if (conn.ssl) SSL_free(conn.ssl);
  ERR_clear_error();
  // Comes before open_ drops, so WaitAllClosed cannot return ahead of this call.
  server_.Close(fd);
  std::lock_guard<std::mutex> lock(mu_);
  --open_;
  cv_.notify_all();
}

}  // namespace httppeer
