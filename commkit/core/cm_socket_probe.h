// Probes of what the socket layer offers. Each answer is computed on the
// first call and kept for the life of the process (concurrent first callers
// may both compute it; they write the same answer).
#ifndef COMMKIT_CORE_CM_SOCKET_PROBE_H_
#define COMMKIT_CORE_CM_SOCKET_PROBE_H_

#include "commkit/core/cm_defines.h"

// 1 when a datagram socket of that family can be created, else 0.
CM_EXPORT int ipv4_enabled();
CM_EXPORT int ipv6_enabled();
// 1 when the resolver functions for both families (getaddrinfo,
// freeaddrinfo, getnameinfo) are available. Traces its answer at info level
// on every call.
CM_EXPORT int ipv6_dns_resolve();

#endif  // COMMKIT_CORE_CM_SOCKET_PROBE_H_
