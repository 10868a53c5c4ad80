/*
 * Serves loopback connections from queued scripts and records what each one sends. Admit claims a
 * record slot and the oldest script, and the callable it returns runs Serve, which gathers bytes
 * through ReadSome, replies step by step, then echoes or only reads. The scripts, records and open
 * count are shared under mu_, and changes to the records or the count notify cv_. A script has to
 * be pushed before its connection is admitted.
 */
#include "testkit/socks_peer/socks_peer.h"

#include <sys/socket.h>

#include <stdexcept>

namespace sockspeer {

SocksPeer::SocksPeer() {
  // Connections can arrive once this succeeds, so it runs after the members Admit uses are built.
  if (!server_.Start([this](int fd) { return Admit(fd); })) {
    throw std::runtime_error("socks_peer: cannot listen on loopback");
  }
}

// A connection's socket is shut down when its script is done; it is closed
// only here.
SocksPeer::~SocksPeer() { server_.Stop(); }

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

std::function<void()> SocksPeer::Admit(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  // The index stays valid because received_ only grows, while a reference could dangle when it
  // reallocates.
  const std::size_t index = received_.size();
  received_.emplace_back();
  ++open_;
  Script script;
  const bool scripted = !scripts_.empty();
  if (scripted) {
    script = std::move(scripts_.front());
    scripts_.pop_front();
  }
  cv_.notify_all();
  return [this, fd, index, script = std::move(script), scripted]() mutable {
    Serve(fd, index, std::move(script), scripted);
  };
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
  // With steps expecting 3 and 10 bytes, the second waits for a record of 13, so bytes that came
  // early still count.
  std::size_t consumed = 0;
  for (const Step& step : script.steps) {
    while (open && received() < consumed + step.expect) open = ReadSome(fd, index, nullptr);
    if (!open) break;
    consumed += step.expect;
    if (step.silent) {
      // With echo off, the loop below keeps reading and recording until the client ends.
      script.echo = false;
      break;
    }
    open = testkit::SendInPieces(step.reply, step.cuts, std::chrono::milliseconds(step.pauseMs), sendAll);
    if (step.close) open = false;
    if (!open) break;
  }
  std::string chunk;
  while (open && ReadSome(fd, index, &chunk)) {
    if (scripted && script.echo && !sendAll(chunk.data(), chunk.size())) break;
  }
  // The shutdown comes before the count drops, under one lock, so WaitAllClosed cannot succeed
  // while this socket is still open for traffic.
  std::lock_guard<std::mutex> lock(mu_);
  shutdown(fd, SHUT_RDWR);
  --open_;
  cv_.notify_all();
}

}  // namespace sockspeer
