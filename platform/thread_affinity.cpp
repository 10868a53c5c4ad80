#include "platform/thread_affinity.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace platform::thread_affinity {

namespace {

// The processors the process was started on (its main thread's set when the
// library loads). A thread of the process may be pinned only within them, as
// a thread's set must lie within its process's; Linux would let a thread
// leave the set it was started with.
cpu_set_t read_process_processors() {
  cpu_set_t set;
  if (sched_getaffinity(::getpid(), sizeof(set), &set) != 0) {
    CPU_ZERO(&set);
    for (unsigned i = 0; i < CPU_SETSIZE; ++i) CPU_SET(i, &set);
  }
  return set;
}

const cpu_set_t g_process_processors = read_process_processors();

}  // namespace

int pin_current_thread(unsigned processor) {
  if (processor >= CPU_SETSIZE || !CPU_ISSET(processor, &g_process_processors)) return EINVAL;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(processor, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

unsigned allowed_processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

long current_thread_id() { return static_cast<long>(::syscall(SYS_gettid)); }

}  // namespace platform::thread_affinity
