// Helpers of the connector and listener tests: a recording connect sink, a
// scripted resolver with delays and failures per family, plain loopback
// peers (listeners, a listener that never answers) and a descriptor count.
#ifndef COMMKIT_TRANSPORT_TESTS_CONNECTOR_TEST_SUPPORT_H_
#define COMMKIT_TRANSPORT_TESTS_CONNECTOR_TEST_SUPPORT_H_

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commkit/core/cm_clock.h"
#include "commkit/core/cm_interfaces.h"
#include "commkit/core/cm_thread_manager.h"
#include "commkit/core/tests/test_support.h"
#include "commkit/transport/cm_dns_resolver.h"
#include "commkit/transport/cm_inet_addr.h"
#include "commkit/transport/tests/transport_test_support.h"
#include "platform/clock.h"
#include "testkit/wait/wait.h"

namespace cmtest {

using SteadyTime = platform::Clock::SteadyTime;
// The library's monotonic clock (a test's fake one when it installed one).
inline SteadyTime SteadyNow() { return SteadyTime(std::chrono::microseconds(CmMonotonicMicros())); }

inline int64_t MsSince(SteadyTime t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyNow() - t0).count();
}

// Runs fn on the network thread and waits for it.
inline CmResult OnNet(std::function<CmResult()> fn) {
  return CCmThreadManager::Instance()
      ->GetThreadEventQueue(CCmThreadManager::TT_NETWORK)
      ->SendEvent(new FnEvent(std::move(fn)));
}

inline ICmReactor* NetReactor() {
  return CCmThreadManager::Instance()->GetThreadReactor(CCmThreadManager::TT_NETWORK);
}

// Records every OnConnectIndication (on the network thread) and keeps a
// reference to each transport until Release() (call it on the network
// thread).
struct ConnectSink : ICmAcceptorConnectorSink {
  struct Entry {
    CmResult reason;
    ICmTransport* transport;
    ICmAcceptorConnectorId* id;
    int64_t atMs;
  };
  void OnConnectIndication(CmResult reason, ICmTransport* t, ICmAcceptorConnectorId* id) override {
    if (t) t->AddReference();
    if (onIndication) onIndication(reason, t);
    std::lock_guard<std::mutex> lock(mu);
    entries.push_back({reason, t, id, MsSince(start)});
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return entries.size();
  }
  Entry At(size_t i) {
    std::lock_guard<std::mutex> lock(mu);
    return entries.at(i);
  }
  bool WaitCount(size_t n) {
    return testkit::wait_until([&] { return Count() >= n; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& e : entries) {
      if (e.transport) {
        e.transport->Disconnect(0);
        e.transport->ReleaseReference();
        e.transport = nullptr;
      }
    }
  }
  std::mutex mu;
  std::vector<Entry> entries;
  SteadyTime start = SteadyNow();
  std::function<void(CmResult, ICmTransport*)> onIndication;
};

// A resolver answering from a table: per host, the addresses of each family,
// a delay before answering (a slow name server) and a failure flag per
// family, or a hold until the test releases the host's look-ups. Records
// when each family of a host was asked.
struct ScriptedResolver {
  struct Host {
    std::vector<std::string> v4, v6;
    int delay4Ms = 0, delay6Ms = 0;
    bool fail4 = false, fail6 = false;
    bool hold4 = false, hold6 = false;
  };
  static inline std::mutex mu;
  static inline std::condition_variable released;
  static inline std::map<std::string, Host> hosts;
  static inline std::map<std::string, std::vector<std::pair<int, SteadyTime>>> asked;

  static int GetAddrInfo(const char* node, const char*, const addrinfo* hints, addrinfo** res) {
    Host h;
    {
      std::unique_lock<std::mutex> lock(mu);
      auto it = hosts.find(node);
      if (it == hosts.end()) return EAI_NONAME;
      asked[node].emplace_back(hints ? hints->ai_family : AF_UNSPEC, SteadyNow());
      const bool v6 = hints && hints->ai_family == AF_INET6;
      released.wait(lock, [&] { return !(v6 ? it->second.hold6 : it->second.hold4); });
      h = it->second;
    }
    const bool v6 = hints && hints->ai_family == AF_INET6;
    const int delay = v6 ? h.delay6Ms : h.delay4Ms;
    // A slow name server, in real time.
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (v6 ? h.fail6 : h.fail4) return EAI_NONAME;
    std::vector<std::string> all = h.v4;
    all.insert(all.end(), h.v6.begin(), h.v6.end());
    return MakeAddrInfoList(all, hints ? hints->ai_family : AF_UNSPEC, 0, res);
  }
  static void FreeAddrInfo(addrinfo* list) { FreeAddrInfoList(list); }

  // When the family (AF_INET, AF_INET6) of the host was first asked.
  static bool AskedAt(const std::string& host, int family, SteadyTime& at) {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& [f, t] : asked[host]) {
      if (f == family) {
        at = t;
        return true;
      }
    }
    return false;
  }
  static void Set(const std::string& name, const Host& h) {
    std::lock_guard<std::mutex> lock(mu);
    hosts[name] = h;
  }
  // Lets the held look-ups of every host go on (and those to come).
  static void ReleaseAll() {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& [name, h] : hosts) h.hold4 = h.hold6 = false;
    released.notify_all();
  }
  static void Install() {
    static const CmResolverFunctions fns = {&GetAddrInfo, &FreeAddrInfo, &::getnameinfo};
    CmSetResolverFunctionsForTesting(&fns);
  }
};

// A host name no other test uses, so no resolver cache answers it.
inline std::string UniqueHost(const char* tag) {
  static std::atomic<int> n{0};
  return std::string(tag) + "-" + std::to_string(getpid()) + "-" + std::to_string(++n) + ".test";
}

// A plain listening socket on loopback of the family (AF_INET, AF_INET6);
// port 0 picks one. -1 when the port is taken.
inline int PlainListen(int family, uint16_t& port, int backlog = 128) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    len = sizeof *a;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                  : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

// Listeners on 127.0.0.1 and ::1 with one port (either may be left closed).
struct DualListen {
  explicit DualListen(bool want4 = true, bool want6 = true) {
    for (int tries = 0; tries < 50; ++tries) {
      uint16_t p = 0;
      int a = PlainListen(AF_INET6, p);
      if (a < 0) continue;
      int b = PlainListen(AF_INET, p);
      if (b < 0) {
        close(a);
        continue;
      }
      port = p;
      fd6 = a;
      fd4 = b;
      break;
    }
    if (!want4 && fd4 >= 0) {
      close(fd4);
      fd4 = -1;
    }
    if (!want6 && fd6 >= 0) {
      close(fd6);
      fd6 = -1;
    }
  }
  ~DualListen() {
    if (fd4 >= 0) close(fd4);
    if (fd6 >= 0) close(fd6);
    for (int fd : accepted) close(fd);
  }
  // A connection waiting on the listener (non-blocking look), or -1.
  int Accept(int fd, int waitMs) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) return -1;
    int c = accept(fd, nullptr, nullptr);
    if (c >= 0) accepted.push_back(c);
    return c;
  }
  uint16_t port = 0;
  int fd4 = -1, fd6 = -1;
  std::vector<int> accepted;
};

// A loopback listener whose backlog is full, so that a later connect to it
// never completes (its SYN is dropped).
struct SilentPeer {
  SilentPeer() {
    fd = PlainListen(AF_INET, port, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    for (int i = 0; i < 64; ++i) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      clients.push_back(c);
      pollfd p{c, POLLOUT, 0};
      if (poll(&p, 1, 300) == 0) {
        // This one hangs: the queue is full.
        full = true;
        break;
      }
    }
  }
  ~SilentPeer() {
    for (int c : clients) close(c);
    close(fd);
  }
  int fd = -1;
  uint16_t port = 0;
  bool full = false;
  std::vector<int> clients;
};

// The port of a loopback address that nothing listens on (bound, not
// listening, so that no one else takes it meanwhile).
struct ClosedPort {
  explicit ClosedPort(int family) {
    fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~ClosedPort() { close(fd); }
  int fd;
  uint16_t port = 0;
};

inline int OpenFdCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// A resolved address from numeric text, without any resolver (IPv6 short
// forms would otherwise go to the scripted one).
inline CCmInetAddr Numeric(const char* ip, uint16_t port) {
  sockaddr_storage ss{};
  int len;
  if (inet_pton(AF_INET6, ip, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr) == 1) {
    ss.ss_family = AF_INET6;
    reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  } else {
    ss.ss_family = AF_INET;
    inet_pton(AF_INET, ip, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr);
    reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  }
  CCmInetAddr a;
  a.SetIpAddrPortBySock(&ss, len);
  return a;
}

// An unresolved address for a host name, without starting a look-up.
inline CCmInetAddr Named(const std::string& host, uint16_t port) {
  CCmInetAddr a;
  a.SetHostName(host);
  a.SetPort(port);
  a.SetResolve(0);
  return a;
}

}  // namespace cmtest

#endif  // COMMKIT_TRANSPORT_TESTS_CONNECTOR_TEST_SUPPORT_H_
