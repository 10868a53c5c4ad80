/*
 * Runs each relay as one background thread that polls every socket, moves the bytes or datagrams,
 * and then runs the commands queued by other threads. Public methods that change or inspect relay
 * state hand a closure to `Loop::Run`, so connection tables and rules need no lock of their own;
 * only the TCP recordings are shared under `recMu`. A TCP byte goes from `Read` into the pending
 * buffer of its direction and leaves through `Write`, while `Settle` then passes on ends of stream
 * and carries out due cuts. The UDP side forwards each datagram at once or drops it by its index.
 */
#include "testkit/fault_relay/fault_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace faultrelay {
namespace {

// One read adds at most this much to a buffer that was below `kMaxPending` when polled, so a
// direction holds less than 64 + 256 = 320 KiB.
constexpr std::size_t kChunk = 64 * 1024;
// Bytes read and not yet written, per direction: beyond this the relay
// stops reading, so a slow receiver slows the sender as a link would.
constexpr std::size_t kMaxPending = 256 * 1024;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Sets `fd` to -1, so closing the same descriptor again does nothing. For a reset, linger is
// switched on with a zero timeout before the close: the kernel then discards unsent data and sends
// RST instead of FIN.
void CloseFd(int& fd, Cut how) {
  if (fd < 0) return;
  if (how == Cut::kReset) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  }
  ::close(fd);
  fd = -1;
}

// The loop thread, its wake-up pipe and the commands it runs between polls.
class Loop {
 public:
  // The iteration passed in must call `RunCommands`, or callers waiting in `Run` never wake. Both
  // pipe ends are non-blocking, so neither draining the pipe nor waking the loop can hang.
  void Start(std::function<void()> iteration) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
      wake_[0] = p[0];
      wake_[1] = p[1];
    }
    iteration_ = std::move(iteration);
    thread_ = std::thread([this] {
      while (!stop_) iteration_();
    });
  }
  // The flag is set through `Run`, so the loop thread itself writes it and needs no atomic. The
  // join must precede the closing of the pipe, which the thread still polls until it ends.
  void Stop() {
    Run([this] { stop_ = true; });
    if (thread_.joinable()) thread_.join();
    for (int& fd : wake_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  // Runs fn on the loop thread and waits for it.
  void Run(std::function<void()> fn) {
    // Without a running thread nobody would take the command, and on the loop thread waiting would
    // deadlock, so both cases call `fn` directly. This also lets commands work on a relay that
    // failed to listen.
    if (!thread_.joinable() || std::this_thread::get_id() == thread_.get_id()) {
      fn();
      return;
    }
    std::unique_lock<std::mutex> lock(mu_);
    // Tickets follow queue order because both change under the same lock. The third command ever
    // queued gets ticket 3 and returns once `done_` has reached 3.
    const uint64_t ticket = ++queued_;
    commands_.push_back(std::move(fn));
    const char b = 1;
    // The result may be ignored: a full pipe is readable already, and the poll in each iteration
    // times out after 200 ms anyway.
    [[maybe_unused]] ssize_t w = ::write(wake_[1], &b, 1);
    done_cv_.wait(lock, [&] { return done_ >= ticket; });
  }
  int WakeFd() const { return wake_[0]; }
  // On the loop thread, after its poll.
  void RunCommands() {
    char buf[64];
    // The pipe is emptied before the queue is taken. A command queued in between leaves its byte
    // behind or is picked up by the swap below; the reverse order could swallow the byte of a
    // command still waiting.
    while (::read(wake_[0], buf, sizeof(buf)) > 0) {
    }
    std::deque<std::function<void()>> todo;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Taking the whole queue lets the commands run without `mu_`, so other threads can go on
      // queueing meanwhile.
      todo.swap(commands_);
    }
    for (auto& fn : todo) fn();
    std::lock_guard<std::mutex> lock(mu_);
    // Counted only after the batch has run. The closures capture the callers' locals by reference,
    // so no caller may return before its own command is finished.
    done_ += todo.size();
    done_cv_.notify_all();
  }

 private:
  std::thread thread_;
  std::function<void()> iteration_;
  int wake_[2] = {-1, -1};
  bool stop_ = false;  // loop thread only
  std::mutex mu_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> commands_;
  uint64_t queued_ = 0;
  uint64_t done_ = 0;
};

}  // namespace

// ------------------------------------------------------------------ TCP

struct TcpRelay::Impl {
  struct Side {
    std::string pending;      // read from the source, not yet written
    uint64_t accepted = 0;    // bytes taken for forwarding
    uint64_t held = 0;        // bytes read and thrown away under a rule
    bool eof = false;
    bool shut = false;        // the destination's sending side shut down
  };
  // `fd[1]` stays -1 for a swallowed connection, which has no server side. `fd[d]` is the source
  // of direction `d` and `fd[1 - d]` its destination.
  struct Conn {
    int fd[2] = {-1, -1};     // 0 client, 1 server
    Side side[2];             // 0 client to server, 1 server to client
    std::optional<CutRule> rule;
    bool cutPending = false;
    bool swallowed = false;
    bool live = true;
  };

  uint16_t target = 0;
  uint16_t port = 0;
  int listenFd = -1;
  bool refuse = false;
  bool swallow = false;
  bool stall = false;
  // Entries are never erased, only marked as not live, because the position in this vector is the
  // connection number the test uses.
  std::vector<Conn> conns;                 // loop thread only
  // Keyed by the future connection number; `Accept` moves a rule out of here when that connection
  // arrives.
  std::map<std::size_t, CutRule> armed;    // for connections not accepted yet
  mutable std::mutex recMu;
  std::vector<std::string> rec[2];         // guarded by recMu
  Loop loop;

  // With port 0 the system chooses, and `port` then records the real number. `Refuse(false)`
  // passes that number back in to reopen the same port; SO_REUSEADDR allows this while earlier
  // connections on it still linger. On failure `port` keeps its old value.
  bool Listen(uint16_t p) {
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a = Loopback(p);
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listenFd, 64) != 0) {
      ::close(listenFd);
      listenFd = -1;
      return false;
    }
    socklen_t len = sizeof(a);
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return true;
  }

  void Kill(Conn& c, Cut how) {
    CloseFd(c.fd[0], how);
    CloseFd(c.fd[1], how);
    c.live = false;
  }

  // A cut whose forwarded bytes have all been written happens now.
  void CheckCut(Conn& c) {
    if (!c.live || !c.cutPending || !c.rule) return;
    if (!c.side[static_cast<int>(c.rule->dir)].pending.empty()) return;
    Kill(c, c.rule->how);
  }

  // A rule armed late counts what was already forwarded: with 10 bytes accepted, offset 3 and hold
  // 0, the cut is due now. With a nonzero hold it waits for further bytes to be read, since
  // earlier ones were not held back.
  void ApplyRule(Conn& c, CutRule r) {
    c.rule = r;
    const Side& s = c.side[static_cast<int>(r.dir)];
    if (s.accepted >= r.offset && r.hold == 0) c.cutPending = true;
    CheckCut(c);
  }

  void Accept() {
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    Conn c;
    c.fd[0] = fd;
    if (swallow) {
      c.swallowed = true;
    } else {
      const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = Loopback(target);
      // The socket is still blocking here, so the outcome is known before the connection is
      // entered. When the target refuses, the client gets a reset.
      if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(up);
        CloseFd(c.fd[0], Cut::kReset);
        c.live = false;
      } else {
        SetNonBlocking(up);
        c.fd[1] = up;
      }
    }
    {
      std::lock_guard<std::mutex> lock(recMu);
      // Added for failed and swallowed connections too, so that the recordings and `conns` keep
      // the same numbering.
      rec[0].emplace_back();
      rec[1].emplace_back();
    }
    conns.push_back(std::move(c));
    const std::size_t index = conns.size() - 1;
    auto it = armed.find(index);
    if (it != armed.end()) {
      const CutRule r = it->second;
      armed.erase(it);
      ApplyRule(conns.back(), r);
    }
  }

  // Records the bytes first, then decides how many go on. With offset 3 and hold 4, a first read
  // of 10 bytes gives room 3: 7 bytes count as held, 3 go to `pending`, and the cut becomes due
  // because 3 >= 3 and 7 >= 4. The kill itself waits until `pending` has been written.
  void Read(std::size_t index, int d) {
    Conn& c = conns[index];
    char buf[kChunk];
    const ssize_t n = ::recv(c.fd[d], buf, sizeof(buf), 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      Kill(c, Cut::kReset);  // a reset passes on as a reset
      return;
    }
    Side& s = c.side[d];
    if (n == 0) {
      // Only noted here, since bytes read earlier may still be pending; `Settle` passes the end on
      // after them.
      s.eof = true;
      return;
    }
    {
      std::lock_guard<std::mutex> lock(recMu);
      rec[d][index].append(buf, static_cast<std::size_t>(n));
    }
    // Leaves before the accounting, so `accepted` stays 0 and a rule with a nonzero offset or hold
    // never becomes due on a swallowed connection.
    if (c.swallowed) return;
    std::size_t take = static_cast<std::size_t>(n);
    if (c.rule && static_cast<int>(c.rule->dir) == d) {
      if (c.cutPending) return;  // everything after the cut point is lost
      const uint64_t room = c.rule->offset > s.accepted ? c.rule->offset - s.accepted : 0;
      if (take > room) {
        s.held += take - room;
        take = static_cast<std::size_t>(room);
      }
      // Both conditions must hold. With hold 0 the cut is due as soon as exactly `offset` bytes
      // are taken, without waiting for one more.
      if (s.accepted + take >= c.rule->offset && s.held >= c.rule->hold) c.cutPending = true;
    }
    s.pending.append(buf, take);
    s.accepted += take;
  }

  void Write(Conn& c, int d) {
    Side& s = c.side[d];
    // MSG_NOSIGNAL turns a write to a closed peer into an error return, where SIGPIPE would end
    // the test process. A partial send is normal; the rest stays at the front of `pending`.
    const ssize_t n = ::send(c.fd[1 - d], s.pending.data(), s.pending.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      Kill(c, Cut::kReset);
      return;
    }
    s.pending.erase(0, static_cast<std::size_t>(n));
  }

  // The cut is checked before the ends of stream, so a due reset is not preceded by an orderly
  // shutdown. Otherwise each direction ends on its own: the destination sees the end only after
  // the last pending byte, and the other direction keeps flowing until it ends too.
  void Settle(Conn& c) {
    CheckCut(c);
    if (!c.live) return;
    if (c.swallowed) {
      if (c.side[0].eof) Kill(c, Cut::kClose);
      return;
    }
    for (int d = 0; d < 2; ++d) {
      Side& s = c.side[d];
      if (s.eof && s.pending.empty() && !s.shut) {
        ::shutdown(c.fd[1 - d], SHUT_WR);
        s.shut = true;
      }
    }
    if (c.side[0].shut && c.side[1].shut) Kill(c, Cut::kClose);
  }

  // One round: build the poll set, serve the ready sockets, settle all connections, run commands.
  // `who` runs parallel to `fds` and holds indexes, not references, because `Accept` may
  // reallocate `conns`.
  void Iteration() {
    std::vector<pollfd> fds;
    std::vector<std::pair<std::size_t, int>> who;  // (connection, fd index); listener and wake: npos
    fds.push_back({loop.WakeFd(), POLLIN, 0});
    who.emplace_back(SIZE_MAX, 0);
    if (listenFd >= 0) {
      fds.push_back({listenFd, POLLIN, 0});
      who.emplace_back(SIZE_MAX, 1);
    }
    for (std::size_t i = 0; i < conns.size(); ++i) {
      Conn& c = conns[i];
      if (!c.live) continue;
      for (int f = 0; f < 2; ++f) {
        if (c.fd[f] < 0) continue;
        short ev = 0;
        // fd f is the source of direction f and the destination of 1 - f.
        if (!stall && !c.side[f].eof && c.side[f].pending.size() < kMaxPending) ev |= POLLIN;
        if (!c.side[1 - f].pending.empty()) ev |= POLLOUT;
        fds.push_back({c.fd[f], ev, 0});
        who.emplace_back(i, f);
      }
    }
    ::poll(fds.data(), fds.size(), 200);
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (!fds[k].revents) continue;
      // SIZE_MAX marks the wake pipe (0) and the listener (1); other entries give a connection and
      // its side.
      const auto [i, f] = who[k];
      if (i == SIZE_MAX) {
        if (f == 1 && listenFd >= 0) Accept();
        continue;
      }
      Conn& c = conns[i];
      // Serving one side may have killed the connection earlier in this round, while its other
      // descriptor is still in the poll set.
      if (!c.live || c.fd[f] < 0) continue;
      // Poll reports a hangup or error even when not asked to, so the requested events are checked
      // as well; otherwise a stalled or full direction would be read after all.
      if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) && (fds[k].events & POLLIN)) Read(i, f);
      if (c.live && c.fd[f] >= 0 && (fds[k].revents & POLLOUT)) Write(c, 1 - f);
      // No read was requested that would pick up the error, so the connection is reset here.
      if (c.live && (fds[k].revents & POLLERR) && !(fds[k].events & POLLIN)) Kill(c, Cut::kReset);
    }
    for (Conn& c : conns) Settle(c);
    loop.RunCommands();
  }
};

TcpRelay::TcpRelay(uint16_t target_port) : impl_(new Impl) {
  impl_->target = target_port;
  // Leaves `port` at 0 and the loop not started, which `Loop::Run` copes with by running commands
  // inline.
  if (!impl_->Listen(0)) return;
  impl_->loop.Start([this] { impl_->Iteration(); });
}

TcpRelay::~TcpRelay() {
  // Must come first: once the thread is joined, the destructor may touch the connections directly.
  impl_->loop.Stop();
  for (Impl::Conn& c : impl_->conns) impl_->Kill(c, Cut::kClose);
  if (impl_->listenFd >= 0) ::close(impl_->listenFd);
}

uint16_t TcpRelay::Port() const { return impl_->port; }

std::size_t TcpRelay::Connections() const {
  std::lock_guard<std::mutex> lock(impl_->recMu);
  return impl_->rec[0].size();
}

std::size_t TcpRelay::LiveConnections() const {
  std::size_t n = 0;
  impl_->loop.Run([&] {
    for (const Impl::Conn& c : impl_->conns) n += c.live ? 1 : 0;
  });
  return n;
}

void TcpRelay::CutAll(Cut how) {
  impl_->loop.Run([&] {
    for (Impl::Conn& c : impl_->conns) {
      if (c.live) impl_->Kill(c, how);
    }
  });
}

void TcpRelay::ArmCut(std::size_t conn, CutRule rule) {
  // The comparison runs on the loop thread, so the connection cannot be accepted between the test
  // and the arming. A rule for a connection that is no longer live is ignored; a second rule for a
  // future one replaces the first.
  impl_->loop.Run([&] {
    if (conn < impl_->conns.size()) {
      if (impl_->conns[conn].live) impl_->ApplyRule(impl_->conns[conn], rule);
    } else {
      impl_->armed[conn] = rule;
    }
  });
}

void TcpRelay::Refuse(bool on) {
  impl_->loop.Run([&] {
    impl_->refuse = on;
    if (on && impl_->listenFd >= 0) {
      ::close(impl_->listenFd);
      impl_->listenFd = -1;
    } else if (!on && impl_->listenFd < 0) {
      impl_->Listen(impl_->port);
    }
  });
}

void TcpRelay::Swallow(bool on) {
  impl_->loop.Run([&] { impl_->swallow = on; });
}

void TcpRelay::Stall(bool on) {
  impl_->loop.Run([&] { impl_->stall = on; });
}

std::string TcpRelay::Sent(std::size_t conn, Dir dir) const {
  std::lock_guard<std::mutex> lock(impl_->recMu);
  const auto& r = impl_->rec[static_cast<int>(dir)];
  return conn < r.size() ? r[conn] : std::string();
}

// ------------------------------------------------------------------ UDP

struct UdpRelay::Impl {
  // Each client address gets its own socket connected to the target, so the socket on which a
  // reply arrives tells which client it belongs to.
  struct Peer {
    sockaddr_in addr{};
    int up = -1;
  };
  uint16_t target = 0;
  uint16_t port = 0;
  int front = -1;
  std::vector<Peer> peers;  // loop thread only
  std::set<uint64_t> drop[2];
  uint64_t count[2] = {0, 0};
  uint64_t dropped[2] = {0, 0};
  Loop loop;

  // Every datagram uses up an index, dropped or not. With {1} chosen, the datagrams a, b, c get
  // indexes 0, 1, 2 and only b is lost.
  bool Drop(int d) {
    const uint64_t index = count[d]++;
    if (!drop[d].count(index)) return false;
    ++dropped[d];
    return true;
  }

  void Iteration() {
    std::vector<pollfd> fds;
    fds.push_back({loop.WakeFd(), POLLIN, 0});
    if (front >= 0) fds.push_back({front, POLLIN, 0});
    for (const Peer& p : peers) fds.push_back({p.up, POLLIN, 0});
    ::poll(fds.data(), fds.size(), 200);
    // Larger than any IPv4 UDP payload, so no datagram is truncated, and kept off the stack. Each
    // relay thread has its own copy.
    static thread_local char buf[65536];
    // Entry 0 is the wake pipe, which `RunCommands` drains.
    for (std::size_t k = 1; k < fds.size(); ++k) {
      if (!(fds[k].revents & POLLIN)) continue;
      if (fds[k].fd == front) {
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        const ssize_t n = ::recvfrom(front, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        Peer* peer = nullptr;
        for (Peer& p : peers) {
          if (p.addr.sin_port == from.sin_port && p.addr.sin_addr.s_addr == from.sin_addr.s_addr) peer = &p;
        }
        if (!peer) {
          Peer p;
          p.addr = from;
          p.up = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
          sockaddr_in t = Loopback(target);
          ::connect(p.up, reinterpret_cast<sockaddr*>(&t), sizeof(t));
          // May move the other peers, so the pointer is taken afterwards; the poll set holds
          // descriptor numbers and is unaffected.
          peers.push_back(p);
          peer = &peers.back();
        }
        if (!Drop(0)) ::send(peer->up, buf, static_cast<std::size_t>(n), 0);
      } else {
        const ssize_t n = ::recv(fds[k].fd, buf, sizeof(buf), 0);
        if (n < 0) continue;
        for (const Peer& p : peers) {
          if (p.up != fds[k].fd) continue;
          if (!Drop(1)) {
            ::sendto(front, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&p.addr),
                     sizeof(p.addr));
          }
        }
      }
    }
    loop.RunCommands();
  }
};

UdpRelay::UdpRelay(uint16_t target_port) : impl_(new Impl) {
  impl_->target = target_port;
  impl_->front = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a = Loopback(0);
  if (::bind(impl_->front, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(impl_->front);
    impl_->front = -1;
    return;
  }
  socklen_t len = sizeof(a);
  ::getsockname(impl_->front, reinterpret_cast<sockaddr*>(&a), &len);
  impl_->port = ntohs(a.sin_port);
  impl_->loop.Start([this] { impl_->Iteration(); });
}

UdpRelay::~UdpRelay() {
  impl_->loop.Stop();
  for (Impl::Peer& p : impl_->peers) ::close(p.up);
  if (impl_->front >= 0) ::close(impl_->front);
}

uint16_t UdpRelay::Port() const { return impl_->port; }

void UdpRelay::Drop(Dir dir, std::set<uint64_t> indexes) {
  // Replaces the earlier set. Indexes already passed have no effect, as the count never restarts.
  impl_->loop.Run([&] { impl_->drop[static_cast<int>(dir)] = std::move(indexes); });
}

uint64_t UdpRelay::Count(Dir dir) const {
  uint64_t n = 0;
  impl_->loop.Run([&] { n = impl_->count[static_cast<int>(dir)]; });
  return n;
}

uint64_t UdpRelay::Dropped(Dir dir) const {
  uint64_t n = 0;
  impl_->loop.Run([&] { n = impl_->dropped[static_cast<int>(dir)]; });
  return n;
}

}  // namespace faultrelay
