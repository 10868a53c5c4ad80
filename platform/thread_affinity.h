// Thread affinity: binding the calling thread to one processor.
//
// Thread safety: acts on the calling thread only; may be called from any
// thread at once.
#ifndef PLATFORM_THREAD_AFFINITY_H_
#define PLATFORM_THREAD_AFFINITY_H_

namespace platform::thread_affinity {

// Lets the calling thread run on `processor` only, for the rest of its life
// or until changed. Returns 0, or the system's error number when the set is
// refused: EINVAL for a processor outside those the process was started on
// (or one that does not exist).
int pin_current_thread(unsigned processor);

// How many processors the calling thread may run on (its affinity set, which
// taskset or a container narrows below the machine's count); at least 1. A
// pool sized from this never has more workers than it may run at once.
unsigned allowed_processors();

// The calling thread's identifier as the system shows it (for log lines).
long current_thread_id();

}  // namespace platform::thread_affinity

#endif  // PLATFORM_THREAD_AFFINITY_H_
