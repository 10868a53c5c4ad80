#include "platform/thread_affinity.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace platform::thread_affinity {

int pin_current_thread(unsigned processor) {
  if (processor >= CPU_SETSIZE) return EINVAL;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(processor, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

long current_thread_id() { return static_cast<long>(::syscall(SYS_gettid)); }

}  // namespace platform::thread_affinity
