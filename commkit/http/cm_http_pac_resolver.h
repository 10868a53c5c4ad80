// Name look-ups for PAC scripts, bounded in time. The system's look-up
// blocks for as long as the name servers take (a server that never answers
// costs the resolver's whole time-out), so each name is looked up on a
// thread of its own, all of them at once, and the caller waits only until
// its deadline: a name that has not answered by then counts as one that does
// not resolve, and the call says it was not complete.
//
// At most kMaxPacLookupThreads look-ups run at once in the process; a name
// asked for beyond that waits for a look-up to end, until the deadline.
//
// A look-up that is still running at the deadline ends on its own when the
// system gives up; nobody joins it, so neither the process's exit nor the
// library's unloading waits for a name server. Such a thread owns a share of
// everything it touches, and once one exists the library stays loaded for
// the rest of the process (its code is what the thread returns into).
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
  // The name servers answered in time: the name resolved, or it does not
  // exist. False for a name not looked up for want of a free look-up, one
  // not answered by the deadline, and a failure that may pass (EAI_AGAIN).
  bool answered = false;
};

constexpr std::size_t kMaxPacLookupThreads = 32;

// Looks every name of aNames up (IPv4) and returns once all have answered
// or aClock reaches aDeadline, whichever comes first. True when every name
// was answered (CmPacLookup::answered).
CM_EXPORT bool CmPacResolveNames(std::vector<CmPacLookup>& aNames, platform::Clock::SteadyTime aDeadline,
                                 const platform::Clock& aClock = platform::Clock::real());

// Look-ups that have not ended yet (for tests).
CM_EXPORT std::size_t CmPacLookupsRunning();

#endif  // COMMKIT_HTTP_CM_HTTP_PAC_RESOLVER_H_
