/*
 * Keeps the table of resolver functions behind an atomic pointer and translates getaddrinfo
 * results to Winsock numbers. CmGetResolverFunctions returns a copy, so a caller allocates and
 * frees its list with the same table even when the pointer changes meanwhile.
 */
#include "commkit/transport/cm_dns_resolver.h"

#include <atomic>
#include <cerrno>

#include "commkit/transport/cm_socket.h"

namespace {

const CmResolverFunctions kSystemResolver = {&::getaddrinfo, &::freeaddrinfo, &::getnameinfo};
std::atomic<const CmResolverFunctions*> g_pResolver{&kSystemResolver};

}  // namespace

CmResolverFunctions CmGetResolverFunctions() { return *g_pResolver.load(std::memory_order_acquire); }

void CmSetResolverFunctionsForTesting(const CmResolverFunctions* aFunctions) {
  g_pResolver.store(aFunctions ? aFunctions : &kSystemResolver, std::memory_order_release);
}

int CmResolverErrorToSocketError(int aGaiError) {
  switch (aGaiError) {
    case 0:
      return 0;
    case EAI_NONAME:
      return CM_WSAHOST_NOT_FOUND;
    case EAI_AGAIN:
      return CM_WSATRY_AGAIN;
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return CM_WSANO_DATA;
    case EAI_MEMORY:
      return CM_WSAENOBUFS;
    case EAI_FAMILY:
      return CM_WSAEAFNOSUPPORT;
    case EAI_SYSTEM:
      // errno still has to be the one getaddrinfo left, so callers convert the result before any
      // other library call.
      return CmSocketErrorFromErrno(errno);
    default:
      return CM_WSANO_RECOVERY;
  }
}
