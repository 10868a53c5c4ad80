/*
 * Holds one process-wide integer in an atomic; relaxed ordering suffices because the value stands
 * alone and publishes no other data.
 */
#include "commkit/transport/cm_net_priority.h"

#include <atomic>

#include "commkit/core/kvotrace.h"

namespace {

std::atomic<int> g_nNetPriority{CM_NET_PRIORITY_IPV6_FIRST};

}  // namespace

int GetNetPriority() { return g_nNetPriority.load(std::memory_order_relaxed); }

int SetNetPriority(int aPriority) {
  CM_INFO_TRACE("SetNetPriority: " << aPriority);
  g_nNetPriority.store(aPriority, std::memory_order_relaxed);
  return aPriority;
}
