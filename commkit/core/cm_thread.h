// Library threads.
//
// ACmThread starts an operating-system thread (or, for the main thread,
// adopts the caller's), waits up to 5 s for it to initialise and registers
// it with the thread manager under its type. Kinds: CCmThreadReactor (one
// reactor: the main and the network thread), CCmThreadTaskWithEventQueueOnly
// (an event queue: the name-resolution threads), CCmThreadTask (events and
// timers: user task threads), CCmThreadDummy (an existing thread registered
// once more under another type).
//
// End of life: a thread object is deleted by whichever comes second of its
// thread's end and Destory(), so Destory() never frees an object whose
// thread still runs. Join() never kills a thread: it waits, and a thread that
// does not end in time is traced and left running. No thread is detached:
// one still running when its object is destroyed leaves its handle in a
// process-wide list that is never freed, and is joined there once its run
// function has returned (JoinEndedThreads, also called by Create, Destory and
// the thread manager's shut-down).
#ifndef COMMKIT_CORE_CM_THREAD_H_
#define COMMKIT_CORE_CM_THREAD_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_event_queue.h"
#include "commkit/core/cm_event_thread.h"
#include "commkit/core/cm_interfaces.h"
#include "commkit/core/cm_mutex.h"
#include "commkit/core/cm_thread_flags.h"
#include "commkit/core/cm_timer_queue.h"
#include "platform/clock.h"

class CM_EXPORT ACmThread {
 public:
  ACmThread();

  // 10003 when created before, 10008 for type -1, 10007/10006 when the
  // thread cannot be started, the registration's error otherwise.
  virtual CmResult Create(int aType, int aFlag);
  virtual CmResult Stop(CCmTimeValue* aTimeout = nullptr);
  virtual void OnThreadInit() {}
  virtual void OnThreadRun() = 0;
  virtual ICmReactor* GetReactor() { return nullptr; }
  virtual ICmEventQueue* GetEventQueue() { return nullptr; }
  virtual ICmTimerQueue* GetTimerQueue() { return nullptr; }
  virtual void SetStop() { m_bStopFlag.store(1); }
  virtual int GetStopFlag() { return m_bStopFlag.load(); }

  // Ends the registration and releases the caller's hold (see above).
  CmResult Destory(CmResult aReason);
  // 0 when the thread ended, 10014 when it did not within the join limit on
  // aClock (it keeps running), 10001 when called on the thread itself. Real
  // time by default: a clock a test installs for the library may stand still.
  CmResult Join(const platform::Clock& aClock = platform::Clock::real());
  // Marks the thread as ended for the library; the thread itself is not
  // touched.
  void Terminate();

  uint32_t GetThreadId() const { return m_Tid.load(); }
  int GetThreadType() const { return m_Type; }
  int GetThreadFlag() const { return m_Flag; }
  bool IsRegistered() const { return m_bRegistered != 0; }

  // How long Join waits for a thread to end (default 5 s).
  static void SetJoinLimitForTesting(int aMilliseconds);
  // Joins every left thread whose run function has returned; the number
  // still running. Any thread but a left one itself.
  static size_t JoinEndedThreads();

 protected:
  virtual ~ACmThread();
  static void ThreadProc(ACmThread* aThread);
  // Leaves the still joinable thread to the process-wide list.
  void LeaveThread();
  // After the stop flag was set: wakes Join at once instead of at its next
  // look.
  void WakeJoiners_i();

  std::atomic<uint32_t> m_Tid{0};
  int m_Type = -1;
  int m_Flag = 0;
  CCmEventThread* m_pEvent4Start = nullptr;  // guarded by m_Mutex4Start
  CCmMutexThread m_Mutex4Start;
  int m_bRegistered = 0;
  // Holds released: the thread's end and Destory(); the second deletes.
  std::atomic<int> m_nDeletions{0};
  std::atomic<int> m_bStopFlag{0};
  // What Join waits on for the stop flag; the thread notifies under the
  // mutex after setting it, so no wake-up falls between a check and a wait.
  std::mutex m_EndMutex;
  std::condition_variable m_EndCv;
  std::thread m_Thread;
  // Set by the thread as the last step of its run: shared with the list
  // that may hold the thread after the object is gone.
  std::shared_ptr<std::atomic<bool>> m_pEnded;
  std::atomic<bool> m_bJoined{false};
};

class CM_EXPORT CCmThreadReactor : public ACmThread {
 public:
  CCmThreadReactor() = default;

  CmResult Init(ICmReactor* aReactor);
  CmResult Create(int aType, int aFlag) override;
  CmResult Stop(CCmTimeValue* aTimeout = nullptr) override;
  void OnThreadInit() override;
  void OnThreadRun() override;
  ICmReactor* GetReactor() override { return m_pReactor; }
  ICmEventQueue* GetEventQueue() override { return m_pReactor; }
  ICmTimerQueue* GetTimerQueue() override { return m_pReactor; }

 protected:
  ~CCmThreadReactor() override;

 private:
  ICmReactor* m_pReactor = nullptr;  // owned
};

class CM_EXPORT CCmThreadTaskWithEventQueueOnly : public ACmThread, public CCmStopFlag {
 public:
  CCmThreadTaskWithEventQueueOnly() = default;

  // Posts a stop event and closes the queue to later posts.
  CmResult Stop(CCmTimeValue* aTimeout = nullptr) override;
  void OnThreadInit() override;
  void OnThreadRun() override;
  ICmEventQueue* GetEventQueue() override { return &m_EventQueue; }

 protected:
  ~CCmThreadTaskWithEventQueueOnly() override;
  CCmEventQueueUsingConditionVariable m_EventQueue;
};

class CM_EXPORT CCmThreadTask : public CCmThreadTaskWithEventQueueOnly {
 public:
  CCmThreadTask() = default;

  void OnThreadInit() override;
  void OnThreadRun() override;
  ICmTimerQueue* GetTimerQueue() override { return m_pTimerQueue; }

 protected:
  ~CCmThreadTask() override;

 private:
  CCmTimerQueueOrderedList* m_pTimerQueue = nullptr;  // owned, made on the thread
};

class CM_EXPORT CCmThreadDummy : public ACmThread {
 public:
  CCmThreadDummy() = default;

  CmResult Init(ACmThread* aThread, int aType);
  CmResult Create(int, int) override { return CM_ERROR_NOT_IMPLEMENTED; }
  CmResult Stop(CCmTimeValue* aTimeout = nullptr) override;
  void OnThreadRun() override {}
  ICmReactor* GetReactor() override { return m_pActualThread ? m_pActualThread->GetReactor() : nullptr; }
  ICmEventQueue* GetEventQueue() override {
    return m_pActualThread ? m_pActualThread->GetEventQueue() : nullptr;
  }
  ICmTimerQueue* GetTimerQueue() override {
    return m_pActualThread ? m_pActualThread->GetTimerQueue() : nullptr;
  }

 protected:
  ~CCmThreadDummy() override = default;

 private:
  ACmThread* m_pActualThread = nullptr;
};

#endif  // COMMKIT_CORE_CM_THREAD_H_
