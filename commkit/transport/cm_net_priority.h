// The process-wide network priority: which address families a host name is
// resolved and connected for. 2 IPv4 only, 4 IPv6 only, 3 IPv6 first, any
// other value IPv4 first; 3 until the host sets another.
//
// Plain exported functions with undecorated names, callable from any thread.
#ifndef COMMKIT_TRANSPORT_CM_NET_PRIORITY_H_
#define COMMKIT_TRANSPORT_CM_NET_PRIORITY_H_

#include "commkit/core/cm_defines.h"

#define CM_NET_PRIORITY_IPV4_ONLY 2
#define CM_NET_PRIORITY_IPV6_FIRST 3
#define CM_NET_PRIORITY_IPV6_ONLY 4

extern "C" {
CM_EXPORT int GetNetPriority();
// Stores the value (any value; see above for the meaning) and returns it.
CM_EXPORT int SetNetPriority(int aPriority);
}

#endif  // COMMKIT_TRANSPORT_CM_NET_PRIORITY_H_
