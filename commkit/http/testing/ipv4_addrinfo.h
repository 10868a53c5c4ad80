// The answer a test's resolver function gives for a name that resolves: one
// IPv4 stream entry, freed with std::free (the test's freeaddrinfo).
#ifndef COMMKIT_HTTP_TESTING_IPV4_ADDRINFO_H_
#define COMMKIT_HTTP_TESTING_IPV4_ADDRINFO_H_

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdlib>

namespace cmtest {

inline addrinfo* MakeIpv4AddrInfo(const char* aAddress) {
  auto* ai = static_cast<addrinfo*>(std::calloc(1, sizeof(addrinfo) + sizeof(sockaddr_in)));
  if (ai == nullptr) return nullptr;
  auto* sin = reinterpret_cast<sockaddr_in*>(ai + 1);
  sin->sin_family = AF_INET;
  inet_pton(AF_INET, aAddress, &sin->sin_addr);
  ai->ai_family = AF_INET;
  ai->ai_socktype = SOCK_STREAM;
  ai->ai_addrlen = sizeof(sockaddr_in);
  ai->ai_addr = reinterpret_cast<sockaddr*>(sin);
  return ai;
}

}  // namespace cmtest

#endif  // COMMKIT_HTTP_TESTING_IPV4_ADDRINFO_H_
