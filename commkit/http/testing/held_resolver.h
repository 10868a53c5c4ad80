// A resolver for tests (installed with CmSetResolverFunctionsForTesting):
// names that begin with "hang-" are asked of a name server that answers only
// once the test lets them go (and then says they do not exist), names given
// an address resolve to it, and no other name exists. Every question is
// counted.
//
// Its state is never destroyed: a look-up that nobody joins may still be
// inside it while the process exits.
//
// Thread safety: every function may be called from any thread.
#ifndef COMMKIT_HTTP_TESTING_HELD_RESOLVER_H_
#define COMMKIT_HTTP_TESTING_HELD_RESOLVER_H_

#include <netdb.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "commkit/http/testing/ipv4_addrinfo.h"
#include "commkit/transport/cm_dns_resolver.h"
#include "platform/no_destructor.h"

namespace cmtest {

class HeldResolver {
 public:
  // Forgets every answer, count and release, and installs the resolver.
  static void Install() {
    {
      State& s = Get();
      std::lock_guard<std::mutex> lock(s.mu);
      s.releasedAll = false;
      s.released.clear();
      s.asked.clear();
      s.addresses.clear();
    }
    static const CmResolverFunctions fns = {&GetAddrInfo, &FreeAddrInfo, &::getnameinfo};
    CmSetResolverFunctionsForTesting(&fns);
  }
  // Lets every held name go and puts the system's resolver back.
  static void Uninstall() {
    ReleaseAll();
    CmSetResolverFunctionsForTesting(nullptr);
  }
  static void SetAddress(const std::string& name, const std::string& address) {
    State& s = Get();
    std::lock_guard<std::mutex> lock(s.mu);
    s.addresses[name] = address;
  }
  // Lets the held questions for `name` (and later ones) be answered.
  static void Release(const std::string& name) {
    State& s = Get();
    {
      std::lock_guard<std::mutex> lock(s.mu);
      s.released.insert(name);
    }
    s.cv.notify_all();
  }
  static void ReleaseAll() {
    State& s = Get();
    {
      std::lock_guard<std::mutex> lock(s.mu);
      s.releasedAll = true;
    }
    s.cv.notify_all();
  }
  // Questions held now.
  static std::size_t Waiting() {
    State& s = Get();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.waiting;
  }
  static int Asked(const std::string& name) {
    State& s = Get();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.asked.find(name);
    return it == s.asked.end() ? 0 : it->second;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool releasedAll = false;
    std::set<std::string> released;
    std::size_t waiting = 0;
    std::map<std::string, int> asked;
    std::map<std::string, std::string> addresses;
  };
  static State& Get() {
    static parlune::NoDestructor<State> state;
    return *state;
  }
  static int GetAddrInfo(const char* node, const char*, const addrinfo*, addrinfo** res) {
    const std::string name = node ? node : "";
    State& s = Get();
    std::unique_lock<std::mutex> lock(s.mu);
    ++s.asked[name];
    if (name.rfind("hang-", 0) == 0) {
      ++s.waiting;
      s.cv.wait(lock, [&] { return s.releasedAll || s.released.count(name) != 0; });
      --s.waiting;
    }
    auto it = s.addresses.find(name);
    if (it == s.addresses.end()) return EAI_NONAME;
    *res = MakeIpv4AddrInfo(it->second.c_str());
    return *res != nullptr ? 0 : EAI_MEMORY;
  }
  static void FreeAddrInfo(addrinfo* list) { std::free(list); }
};

}  // namespace cmtest

#endif  // COMMKIT_HTTP_TESTING_HELD_RESOLVER_H_
