/*
 * Builds in-process events and semaphores from a mutex, a condition variable and a small shared
 * state. Constructors get that state through NamedState, which gives objects with the same
 * non-empty name one state per kind and unnamed objects a private one. Blocking calls go through
 * WaitFor with a predicate tested under the state's mutex, and the calls that release waiters
 * change the state under that mutex before they notify.
 */
#include "commkit/core/cm_event_thread.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "commkit/core/cm_time_value.h"
#include "commkit/core/kvotrace.h"
#include "platform/no_destructor.h"

struct CCmEventThread::State {
  std::mutex mutex;
  std::condition_variable cv;
  bool manual = false;
  bool signalled = false;
  // A pulse wakes the waiters that began before it: each waiter remembers
  // the generation it started in.
  uint64_t generation = 0;
  int waiters = 0;
  // Auto-reset pulses hand out one wake-up each, to a waiter of an earlier
  // generation.
  int pulse_tokens = 0;
};

struct CCmSemaphore::State {
  std::mutex mutex;
  std::condition_variable cv;
  int64_t count = 0;
  int64_t maximum = 0;
};

namespace {

constexpr int64_t kNoLimitMsec = 0xffffffffLL;

template <class S>
struct NamedTable {
  std::mutex mutex;
  // Weak pointers let a state die with its last object. The name stays in the map, and the next
  // creation under it fills the slot with a fresh state.
  std::map<std::string, std::weak_ptr<S>> objects;
};

// Returns the shared state of that name, making it with `init` when there is
// none alive. The table is never destroyed: named objects may be destroyed
// during exit.
template <class S, class Init>
std::shared_ptr<S> NamedState(const char* name, Init init) {
  if (!name || !*name) {
    auto s = std::make_shared<S>();
    init(*s);
    return s;
  }
  static parlune::NoDestructor<NamedTable<S>> table;
  std::lock_guard<std::mutex> lock(table->mutex);
  auto& slot = table->objects[name];
  // Lookup and creation share one hold of the table lock, so two threads creating the same name
  // can't end up with separate states.
  if (auto existing = slot.lock()) return existing;
  auto s = std::make_shared<S>();
  init(*s);
  slot = s;
  return s;
}

// Waits on `cv` until `ready()` or the limit; true when ready.
template <class Pred>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t ms, Pred ready) {
  if (ms < 0) {
    cv.wait(lock, ready);
    return true;
  }
  return cv.wait_for(lock, std::chrono::milliseconds(ms), ready);
}

}  // namespace

int64_t CmWaitLimitMsec(const CCmTimeValue* aTimeout) {
  if (!aTimeout) return -1;
  // Two seconds and 500000 microseconds give 2500. Anything below 1000 microseconds alone gives 0,
  // which polls once.
  int64_t ms = static_cast<int64_t>(aTimeout->GetSec()) * 1000 + aTimeout->GetUsec() / 1000;
  // Must come before the return, since WaitFor takes a negative limit as endless.
  if (ms < 0) ms = 0;
  if (ms >= kNoLimitMsec) return -1;
  return ms;
}

CCmEventThread::CCmEventThread(int aManualReset, int aInitialState, const char* aName) {
  m_Event = NamedState<State>(aName, [&](State& s) {
    s.manual = aManualReset != 0;
    s.signalled = aInitialState != 0;
  });
  if (!m_Event) CM_WARNING_TRACE_THIS("CCmEventThread::CCmEventThread, CreateEventA() failed! err=" << ENOMEM);
}

CCmEventThread::~CCmEventThread() = default;

CmResult CCmEventThread::Wait(CCmTimeValue* aTimeout) {
  if (!m_Event) {
    CM_WARNING_TRACE_THIS("CCmEventThread::Wait, WaitForSingleObject() failed! result=" << -1 << " err=" << EINVAL);
    return CM_ERROR_FAILURE;
  }
  State& s = *m_Event;
  const int64_t ms = CmWaitLimitMsec(aTimeout);
  std::unique_lock<std::mutex> lock(s.mutex);
  const uint64_t myGeneration = s.generation;
  bool pulsed = false;
  ++s.waiters;
  // The predicate also consumes: it takes a pulse token the moment it reports ready, under the
  // mutex, so one token can't release two waiters. A pulse given before this wait began doesn't
  // count, because myGeneration already includes it.
  const bool ready = WaitFor(s.cv, lock, ms, [&] {
    if (s.signalled) return true;
    if (s.generation != myGeneration) {
      if (s.manual) return pulsed = true;
      if (s.pulse_tokens > 0) {
        --s.pulse_tokens;
        return pulsed = true;
      }
    }
    return false;
  });
  --s.waiters;
  if (!ready) return CM_ERROR_TIMEOUT;
  if (!pulsed && !s.manual) s.signalled = false;  // auto reset: this waiter takes the signal
  return CM_OK;
}

CmResult CCmEventThread::Signal() {
  if (!m_Event) {
    CM_WARNING_TRACE_THIS("CCmEventThread::Signal, SetEvent failed! err=" << EINVAL);
    return CM_ERROR_FAILURE;
  }
  State& s = *m_Event;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.signalled = true;
  }
  // The reset mode is written only while the state is being made, so it can be read here without
  // the lock.
  if (s.manual) {
    s.cv.notify_all();
  } else {
    s.cv.notify_one();
  }
  return CM_OK;
}

CmResult CCmEventThread::Pulse() {
  if (!m_Event) {
    CM_WARNING_TRACE_THIS("CCmEventThread::Pulse, PulseEvent failed! err=" << EINVAL);
    return CM_ERROR_FAILURE;
  }
  State& s = *m_Event;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.signalled = false;
    // With nobody waiting, a pulse only clears the signal and leaves nothing for later waiters.
    if (s.waiters > 0) {
      ++s.generation;
      // Tokens are added only while there are fewer than waiters: with two waiting, three pulses
      // in a row leave two tokens.
      if (!s.manual && s.pulse_tokens < s.waiters) ++s.pulse_tokens;
    }
  }
  // Auto reset needs notify_all too. A single notification could go to a waiter that began after
  // the pulse, which would sleep again while the entitled one stays blocked.
  s.cv.notify_all();
  return CM_OK;
}

CmResult CCmEventThread::Reset() {
  if (!m_Event) {
    CM_WARNING_TRACE_THIS("CCmEventThread::Reset, Reset() failed! err=" << EINVAL);
    return CM_ERROR_FAILURE;
  }
  std::lock_guard<std::mutex> lock(m_Event->mutex);
  m_Event->signalled = false;
  return CM_OK;
}

CCmSemaphore::CCmSemaphore(int32_t aInitialCount, const char* aName, int32_t aMaximumCount) {
  // Bad arguments leave m_Semaphore null, and the later calls then report failure.
  if (aMaximumCount <= 0 || aInitialCount < 0 || aInitialCount > aMaximumCount) {
    CM_WARNING_TRACE_THIS("CCmSemaphore::CCmSemaphore, CreateSemaphoreA() failed! err=" << EINVAL);
    return;
  }
  m_Semaphore = NamedState<State>(aName, [&](State& s) {
    s.count = aInitialCount;
    s.maximum = aMaximumCount;
  });
}

CCmSemaphore::~CCmSemaphore() = default;

CmResult CCmSemaphore::Lock() {
  if (!m_Semaphore) {
    CM_WARNING_TRACE_THIS("CCmSemaphore::Lock, WaitForSingleObject() failed! dwRet=" << -1 << " err=" << EINVAL);
    return CM_ERROR_FAILURE;
  }
  return LockTimed(-1);
}

CmResult CCmSemaphore::LockTimed(int64_t aMilliseconds) {
  if (!m_Semaphore) return CM_ERROR_FAILURE;
  State& s = *m_Semaphore;
  std::unique_lock<std::mutex> lock(s.mutex);
  // A successful wait returns with the mutex held, so the decrement below can't take the count
  // under zero.
  if (!WaitFor(s.cv, lock, aMilliseconds, [&] { return s.count > 0; })) return CM_ERROR_TIMEOUT;
  --s.count;
  return CM_OK;
}

CmResult CCmSemaphore::PostN(int32_t aCount) {
  if (!m_Semaphore || aCount <= 0) {
    CM_WARNING_TRACE_THIS("CCmSemaphore::UnLock, ReleaseSemaphore() failed! err=" << EINVAL);
    return CM_ERROR_FAILURE;
  }
  State& s = *m_Semaphore;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // The sum is 64-bit and can't wrap. With a count of 3 and a maximum of 5, posting 3 gives 6,
    // fails and leaves 3.
    if (s.count + aCount > s.maximum) {
      CM_WARNING_TRACE_THIS("CCmSemaphore::UnLock, ReleaseSemaphore() failed! err=" << EOVERFLOW);
      return CM_ERROR_FAILURE;
    }
    s.count += aCount;
  }
  if (aCount == 1) {
    s.cv.notify_one();
  } else {
    s.cv.notify_all();
  }
  return CM_OK;
}
