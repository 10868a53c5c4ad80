// The system resolver functions the name resolvers call, behind one seam so
// that tests answer look-ups themselves (no outside DNS), and the mapping of
// resolver failures to the Winsock numbers of the library's interface.
#ifndef COMMKIT_TRANSPORT_CM_DNS_RESOLVER_H_
#define COMMKIT_TRANSPORT_CM_DNS_RESOLVER_H_

#include <netdb.h>
#include <sys/socket.h>

#include "commkit/core/cm_defines.h"

// Resolver failures at the library's interface.
#define CM_WSAHOST_NOT_FOUND 11001
#define CM_WSATRY_AGAIN 11002
#define CM_WSANO_RECOVERY 11003
#define CM_WSANO_DATA 11004

#ifndef CM_ERROR_NETWORK_DNS_FAILURE
#define CM_ERROR_NETWORK_DNS_FAILURE 20007
#endif

struct CmResolverFunctions {
  int (*getaddrinfo)(const char* aNode, const char* aService, const addrinfo* aHints, addrinfo** aResult);
  void (*freeaddrinfo)(addrinfo* aList);
  int (*getnameinfo)(const sockaddr* aAddr, socklen_t aLength, char* aHost, socklen_t aHostLength, char* aServ,
                     socklen_t aServLength, int aFlags);
};

// The functions in use: the system's unless a test replaced them.
CM_EXPORT CmResolverFunctions CmGetResolverFunctions();
// Replaces the functions (null restores the system's). The table must outlive
// its use; look-ups already running keep the functions they started with.
CM_EXPORT void CmSetResolverFunctionsForTesting(const CmResolverFunctions* aFunctions);

// The Winsock number of a getaddrinfo result (EAI_*); EAI_SYSTEM maps errno.
CM_EXPORT int CmResolverErrorToSocketError(int aGaiError);

#endif  // COMMKIT_TRANSPORT_CM_DNS_RESOLVER_H_
