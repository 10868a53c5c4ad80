/*
 * Accepts loopback connections on one thread and serves the admitted ones on threads of their own.
 * The socket and thread lists, both under mu_, keep their entries until Stop. Stop has to join the
 * acceptor first, since only that thread adds to the lists, and then shuts the sockets down to end
 * the serving work.
 */
#include "testkit/loopback_server/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace testkit {

bool LoopbackServer::Start(Admit admit) {
  admit_ = std::move(admit);
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&sin), len) != 0 || listen(listener_, 64) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
    return false;
  }
  port_ = ntohs(sin.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void LoopbackServer::Close(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  for (int& open : fds_) {
    if (open != fd) continue;
    // Cleared under the lock: the system may reuse the number at once, and Stop must not shut down
    // its new owner.
    open = -1;
    close(fd);
    return;
  }
}

void LoopbackServer::Stop() {
  if (stop_.exchange(true) || listener_ < 0) return;
  shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : fds_) {
      if (fd >= 0) shutdown(fd, SHUT_RDWR);
    }
    // Moved out so that the joins run without mu_, which a serving thread may need in Close.
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int& fd : fds_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }
  close(listener_);
  listener_ = -1;
}

void LoopbackServer::AcceptLoop() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::function<void()> serve = admit_(fd);
    if (!serve) {
      close(fd);
      continue;
    }
    // Held across both additions, so work that calls Close at once finds its socket listed.
    std::lock_guard<std::mutex> lock(mu_);
    fds_.push_back(fd);
    threads_.emplace_back(std::move(serve));
  }
}

bool SendInPieces(const std::string& bytes, const std::vector<std::size_t>& cuts, std::chrono::milliseconds pause,
                  const std::function<bool(const char* data, std::size_t size)>& write) {
  std::size_t at = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(bytes.size());
  for (std::size_t cut : ends) {
    // For 6 bytes and cuts {4, 2, 9}, ends is {4, 2, 9, 6}: 4 writes bytes 0 to 3, 2 and 9 are
    // skipped, 6 writes the last two.
    if (cut < at || cut > bytes.size()) continue;
    if (at > 0 && pause.count() > 0) std::this_thread::sleep_for(pause);
    if (cut > at && !write(bytes.data() + at, cut - at)) return false;
    at = cut;
  }
  return true;
}

}  // namespace testkit
