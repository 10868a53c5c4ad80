// Name look-ups for PAC scripts, bounded in time. The system's look-up
// blocks for as long as the name servers take (a server that never answers
// costs the resolver's whole time-out), so each name is looked up on a
// thread of its own, all of them at once, and the caller waits only until
// its deadline: a name that has not answered by then counts as one that does
// not resolve. Its thread ends when the system gives up; the reaper joins it.
//
// At most kMaxPacLookupThreads look-ups run at once in the process; a name
// asked for beyond that is not looked up (it does not resolve).
//
// Thread safety: every function may be called from any thread at once. The
// look-ups use the library's resolver functions (CmGetResolverFunctions) as
// they were when the call began.
#ifndef COMMKIT_HTTP_CM_HTTP_PAC_RESOLVER_H_
#define COMMKIT_HTTP_CM_HTTP_PAC_RESOLVER_H_

#include <cstddef>
#include <vector>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_string.h"
#include "platform/clock.h"

struct CmPacLookup {
  CCmString name;
  // The first IPv4 address in dotted form; set only when resolved.
  CCmString address;
  bool resolved = false;
};

constexpr std::size_t kMaxPacLookupThreads = 32;

// Looks every name of aNames up (IPv4) and returns once all have answered
// or aClock reaches aDeadline, whichever comes first.
CM_EXPORT void CmPacResolveNames(std::vector<CmPacLookup>& aNames, platform::Clock::SteadyTime aDeadline,
                                 const platform::Clock& aClock = platform::Clock::real());

// Look-ups that have not ended yet (for tests).
CM_EXPORT std::size_t CmPacLookupsRunning();

#endif  // COMMKIT_HTTP_CM_HTTP_PAC_RESOLVER_H_
