/*
 * Each public probe hands a test function and its own atomic cell to Cached(), which runs the test
 * while the cell is still negative and returns the stored answer afterwards.
 */
#include "commkit/core/cm_socket_probe.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "commkit/core/kvotrace.h"

namespace {

// -1 means not probed yet; 0 is a final answer too, so a failed probe is not repeated.
std::atomic<int> g_ipv4_enabled{-1};
std::atomic<int> g_ipv6_enabled{-1};
std::atomic<int> g_ipv6_resolve{-1};

int ProbeFamily(int family) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  ::close(fd);
  return 1;
}

int Cached(std::atomic<int>& cache, int (*probe)()) {
  int v = cache.load(std::memory_order_acquire);
  if (v < 0) {
    v = probe();
    cache.store(v, std::memory_order_release);
  }
  return v;
}

}  // namespace

int ipv4_enabled() {
  return Cached(g_ipv4_enabled, [] { return ProbeFamily(AF_INET); });
}

int ipv6_enabled() {
  return Cached(g_ipv6_enabled, [] { return ProbeFamily(AF_INET6); });
}

int ipv6_dns_resolve() {
  // The C library always carries the three functions; the check keeps the
  // answer honest should a build ever lack one.
  const int v = Cached(g_ipv6_resolve, [] {
    using GetAddrInfo = decltype(&::getaddrinfo);
    using FreeAddrInfo = decltype(&::freeaddrinfo);
    using GetNameInfo = decltype(&::getnameinfo);
    // Reading the addresses through volatile variables keeps the compiler from settling the null
    // test at build time.
    volatile GetAddrInfo a = &::getaddrinfo;
    volatile FreeAddrInfo f = &::freeaddrinfo;
    volatile GetNameInfo n = &::getnameinfo;
    return (a && f && n) ? 1 : 0;
  });
  CM_INFO_TRACE("g_support_ipv6_resolve = " << v);
  return v;
}
