#include "testkit/socks_peer/socks_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace sockspeer {

SocksPeer::SocksPeer() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sin);
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&sin), len) != 0 || listen(listener_, 64) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    throw std::runtime_error("socks_peer: cannot listen on loopback");
  }
  port_ = ntohs(sin.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

SocksPeer::~SocksPeer() {
  stop_ = true;
  shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : fds_) {
      if (fd >= 0) shutdown(fd, SHUT_RDWR);
    }
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  std::lock_guard<std::mutex> lock(mu_);
  for (int fd : fds_) {
    if (fd >= 0) close(fd);
  }
  close(listener_);
}

void SocksPeer::Push(Script script) {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_.push_back(std::move(script));
}

int SocksPeer::Connections() {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(received_.size());
}

std::string SocksPeer::Received(std::size_t i) {
  std::lock_guard<std::mutex> lock(mu_);
  return i < received_.size() ? received_[i] : std::string();
}

bool SocksPeer::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, bound, pred);
}

void SocksPeer::AcceptLoop() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    const std::size_t index = received_.size();
    received_.emplace_back();
    fds_.push_back(fd);
    ++open_;
    Script script;
    const bool scripted = !scripts_.empty();
    if (scripted) {
      script = std::move(scripts_.front());
      scripts_.pop_front();
    }
    threads_.emplace_back([this, fd, index, script = std::move(script), scripted]() mutable {
      Serve(fd, index, std::move(script), scripted);
    });
    cv_.notify_all();
  }
}

bool SocksPeer::ReadSome(int fd, std::size_t index, std::string* chunk) {
  char buf[16384];
  const ssize_t n = recv(fd, buf, sizeof(buf), 0);
  if (n <= 0) return false;
  std::lock_guard<std::mutex> lock(mu_);
  received_[index].append(buf, static_cast<std::size_t>(n));
  if (chunk) chunk->assign(buf, static_cast<std::size_t>(n));
  cv_.notify_all();
  return true;
}

void SocksPeer::Serve(int fd, std::size_t index, Script script, bool scripted) {
  auto received = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    return received_[index].size();
  };
  auto sendAll = [fd](const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  };
  bool open = true;
  std::size_t consumed = 0;
  for (const Step& step : script.steps) {
    while (open && received() < consumed + step.expect) open = ReadSome(fd, index, nullptr);
    if (!open) break;
    consumed += step.expect;
    if (step.silent) {
      script.echo = false;
      break;
    }
    std::size_t at = 0;
    std::vector<std::size_t> cuts = step.cuts;
    cuts.push_back(step.reply.size());
    for (std::size_t cut : cuts) {
      if (cut < at || cut > step.reply.size()) continue;
      if (at > 0 && step.pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(step.pauseMs));
      if (!sendAll(step.reply.data() + at, cut - at)) open = false;
      at = cut;
    }
    if (step.close) open = false;
    if (!open) break;
  }
  std::string chunk;
  while (open && ReadSome(fd, index, &chunk)) {
    if (scripted && script.echo && !sendAll(chunk.data(), chunk.size())) break;
  }
  std::lock_guard<std::mutex> lock(mu_);
  shutdown(fd, SHUT_RDWR);
  --open_;
  cv_.notify_all();
}

}  // namespace sockspeer
