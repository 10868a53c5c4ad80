// commkit: the networking library shared by the client's modules.
//
// This is the library's main header; every other header of the library
// includes it. It fixes the decisions that hold for the whole library:
//
// * 32-bit results and counts. The library's result codes, masks, sentinels
//   and counts are 32-bit values, as the library's interface has always
//   defined them. On this 64-bit platform `long` is 64 bits wide, so the
//   library never uses `long` for them: results are `CmResult` (int32_t),
//   unsigned counts, sizes, masks and ids are `uint32_t`, signed words are
//   `int32_t`. Values that wrap do so at 32 bits (a release below zero
//   reports 4294967295, tick intervals are computed modulo 2^32).
//
// * Virtual-table order. The interfaces declare their operations in the
//   library's documented slot order, and that declaration order is all that
//   is kept: the library is built from source with its users and makes no
//   promise of binary compatibility with any other compiler's layout.
//
// * Address families. At the library's interface IPv4 is family 2 and IPv6 is
//   family 23 (CM_AF_INET6), whatever the system's own value of AF_INET6 is;
//   the socket layer translates at the system boundary.
//
// * Trace. Every diagnostic is one trace line handed to the client's logger
//   "dvo.tlcpp" (kvotrace.h). Failed preconditions trace and return a code;
//   nothing in the library stops the process.
//
// * Exports. The library is built with hidden visibility; CM_EXPORT marks
//   what its users may call.
#ifndef COMMKIT_CORE_CM_DEFINES_H_
#define COMMKIT_CORE_CM_DEFINES_H_

#include <cstdint>

#define CM_EXPORT __attribute__((visibility("default")))

// Result of every operation: 0 success, 10001 and up failures.
using CmResult = int32_t;

#define CM_OK 0
#define CM_ERROR_FAILURE 10001          // failure
#define CM_ERROR_NOT_INITIALIZED 10002  // not initialised, or stopped
#define CM_ERROR_ALREADY_INITIALIZED 10003  // already initialised, or wrong state
#define CM_ERROR_NOT_IMPLEMENTED 10004  // not offered by this class
#define CM_ERROR_NULL_POINTER 10005     // a needed object (thread, queue, sink) is missing
#define CM_ERROR_UNEXPECTED 10006       // a system call failed
#define CM_ERROR_OUT_OF_MEMORY 10007
#define CM_ERROR_INVALID_ARG 10008
#define CM_ERROR_NOT_AVAILABLE 10009
#define CM_ERROR_WOULD_BLOCK 10010      // would block, or pending
#define CM_ERROR_NOT_FOUND 10011
#define CM_ERROR_FOUND 10012            // already exists (the change may still have been applied)
#define CM_ERROR_PARTIAL_DATA 10013     // a chained operation ran out of data or space after doing what it could
#define CM_ERROR_TIMEOUT 10014

#define CM_SUCCEEDED(rv) ((rv) == CM_OK)
#define CM_FAILED(rv) ((rv) != CM_OK)

// Address family values at the library's interface.
#define CM_AF_INET 2
#define CM_AF_INET6 23

// Handles (sockets, events) travel as void*; all bits set is "no handle".
using CM_HANDLE = void*;
#define CM_INVALID_HANDLE (reinterpret_cast<CM_HANDLE>(static_cast<intptr_t>(-1)))

// A descriptor as a handle and back; -1 and CM_INVALID_HANDLE map onto
// each other.
inline CM_HANDLE CmHandleOfFd(int aFd) { return reinterpret_cast<CM_HANDLE>(static_cast<intptr_t>(aFd)); }
inline int CmFdOfHandle(CM_HANDLE aHandle) { return static_cast<int>(reinterpret_cast<intptr_t>(aHandle)); }

#endif  // COMMKIT_CORE_CM_DEFINES_H_
