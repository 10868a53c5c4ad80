// Timer queues: the timers of one thread, fired when the owner asks.
//
// A handler identifies its timer: a queue holds at most one timer per
// handler, and scheduling it again replaces its timer. Expiry times are taken
// from the monotonic clock (CmMonotonicTimeValue), so stepping the system
// clock neither stalls nor fires timers; the `now` handed to OnTimeout is
// that monotonic time.
//
// CCmTimerQueueOrderedList (every reactor and task thread) is a sorted list
// and belongs to its owning thread (its lock locks nothing).
// CCmTimerQueueCalendar is a timing wheel of fixed slots, advanced one slot
// per Tick(); its users serialise every call with a mutex of their own. Its
// nodes come from blocks it owns and are found by handler through an
// intrusive index, so scheduling, cancelling and firing cost a few pointer
// steps each and no allocation once the wheel has warmed up.
#ifndef COMMKIT_CORE_CM_TIMER_QUEUE_H_
#define COMMKIT_CORE_CM_TIMER_QUEUE_H_

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_interfaces.h"
#include "commkit/core/cm_mutex.h"
#include "commkit/core/cm_thread_flags.h"
#include "commkit/core/cm_time_value.h"

// The monotonic clock as a time value.
CM_EXPORT CCmTimeValue CmMonotonicTimeValue();

class CM_EXPORT CCmTimerQueueBase : public ICmTimerQueue {
 public:
  struct CNode {
    ICmTimerHandler* m_pEh = nullptr;
    void* m_pToken = nullptr;
    CCmTimeValue m_tvExpired;
    CCmTimeValue m_tvInterval;
    uint32_t m_dwCount = 0;  // remaining firings; 0xffffffff: without end
  };

  explicit CCmTimerQueueBase(ICmObserver* aObserver = nullptr);
  ~CCmTimerQueueBase() override;

  // 0 new, 10012 replaced, 10008 rejected argument (null handler, or a
  // non-positive interval with a count other than 1), 10001 otherwise.
  // A count of 0 repeats without end.
  CmResult ScheduleTimer(ICmTimerHandler* aEh, void* aToken, const CCmTimeValue& aInterval, uint32_t aCount) override;
  // 0 removed, 10011 none, 10008 null handler.
  CmResult CancelTimer(ICmTimerHandler* aEh) override;

  // Fires every due timer (missed periods are skipped: one firing for them)
  // and returns how many fired; aRemainTime receives the time until the next
  // expiry, s_tvMax when none is left.
  int CheckExpire(CCmTimeValue* aRemainTime = nullptr);
  // The absolute (monotonic) expiry of the earliest timer, s_tvMax for none.
  CCmTimeValue GetEarliestTime();

 protected:
  virtual int PushNode_l(const CNode& aNode) = 0;
  virtual int EraseNode_l(ICmTimerHandler* aEh) = 0;
  virtual int RePushNode_l(const CNode& aNode) = 0;
  virtual int PopFirstNode_l(CNode& aNode) = 0;
  virtual int GetEarliestTime_l(CCmTimeValue& aEarliest) const = 0;

  CCmEnsureSingleThread m_Est;
  CCmMutexNullSingleThread m_Mutex;
  ICmObserver* m_pObserver;
};

class CM_EXPORT CCmTimerQueueOrderedList : public CCmTimerQueueBase {
 public:
  explicit CCmTimerQueueOrderedList(ICmObserver* aObserver = nullptr) : CCmTimerQueueBase(aObserver) {}
  ~CCmTimerQueueOrderedList() override = default;

  size_t GetNodeCount() const { return m_Nodes.size(); }

 protected:
  int PushNode_l(const CNode& aNode) override;
  int EraseNode_l(ICmTimerHandler* aEh) override;
  int RePushNode_l(const CNode& aNode) override;
  int PopFirstNode_l(CNode& aNode) override;
  int GetEarliestTime_l(CCmTimeValue& aEarliest) const override;

 private:
  void Insert_l(const CNode& aNode);
  // Sorted by expiry, earliest first; a new node goes before the nodes of
  // the same expiry (among equal expiries the one stored last fires first).
  // Kept in a tree rather than a list so that 100,000 timers cost
  // O(log n) each, with the same order.
  using NodesType = std::multimap<CCmTimeValue, CNode>;
  NodesType m_Nodes;
  // Where each handler's node is, so that replacing and cancelling a timer
  // do not walk the nodes.
  std::unordered_map<ICmTimerHandler*, NodesType::iterator> m_Index;
};

// A timing wheel: `m_dwInterval` ms per slot, m_dwMaxSlotNumber + 1 slots.
// Zero-interval timers are delivered through the event queue given at
// construction (the calendar posts itself there as an event).
class CM_EXPORT CCmTimerQueueCalendar : public ICmTimerQueue, public ICmEvent {
 public:
  CCmTimerQueueCalendar(uint32_t aSlotIntervalMs, uint32_t aMaxTimeMs, ICmEventQueue* aEventQueue);
  ~CCmTimerQueueCalendar() override;

  CmResult ScheduleTimer(ICmTimerHandler* aEh, void* aToken, const CCmTimeValue& aInterval, uint32_t aCount) override;
  CmResult CancelTimer(ICmTimerHandler* aEh) override;

  // A mutex the calendar takes while it delivers zero-interval timers on
  // its event queue's thread (its users' mutex around every other call).
  void SetEventMutex(CCmMutexThread* aMutex) { m_pEventMutex = aMutex; }

  // Processes the current slot and advances by one.
  void TimerTick();

  // Delivers the zero-interval timers.
  CmResult OnEventFire() override;
  // The calendar is posted again and again; it is never released this way.
  void OnDestorySelf() override {}

  uint32_t GetSlotInterval() const { return m_dwInterval; }
  uint32_t GetMaxSlotNumber() const { return m_dwMaxSlotNumber; }
  uint32_t GetCurrentSlot() const { return m_dwCurrentSlot; }
  // The slot that holds the handler's timer, or -1.
  int64_t GetSlotOf(ICmTimerHandler* aEh) const;

 private:
  // One timer. A node in a slot is also in the handler index (chained
  // through m_pHashNext); a zero-delay node is only in the zero-delay list.
  struct CNode {
    CNode* m_pNext = nullptr;
    CNode* m_pPrev = nullptr;  // slot lists are doubly linked: O(1) removal
    CNode* m_pHashNext = nullptr;
    ICmTimerHandler* m_pEh = nullptr;
    void* m_pToken = nullptr;
    CCmTimeValue m_tvInterval;
    uint32_t m_dwCount = 0;
    uint32_t m_dwSlot = 0;
  };

  // Places the node in its slot; the handler's index entry is the caller's.
  void InsertUnique_i(const CCmTimeValue& aInterval, CNode* aNode, bool aFromTick);
  // Takes the handler's node out of its slot and the index; a zero-delay
  // node of the handler is dropped instead (and null returned).
  CNode* RemoveUnique_i(ICmTimerHandler* aEh);
  // Drops the handler's zero-delay node, if it has one.
  void DropZeroDelay_i(ICmTimerHandler* aEh);
  void Unlink_i(CNode* aNode);
  CNode* NewNode_i();
  void FreeNode_i(CNode* aNode);

  // The handler index: a power-of-two array of chains of nodes. Handlers
  // that lie near one another in memory (one owner's, one array's) fall into
  // neighbouring buckets, so that walking them touches few cache lines.
  size_t Bucket_i(const ICmTimerHandler* aEh) const;
  CNode* IndexFind_i(const ICmTimerHandler* aEh) const;
  bool IndexInsert_i(CNode* aNode, const ICmTimerHandler* aEh);  // false when growing failed
  CNode* IndexTake_i(const ICmTimerHandler* aEh);
  void IndexErase_i(CNode* aNode);

  CCmEnsureSingleThread m_Est;
  uint32_t m_dwInterval;
  std::vector<CNode*> m_ppSlots;
  uint32_t m_dwMaxSlotNumber;
  uint32_t m_dwCurrentSlot = 0;
  ICmEventQueue* m_pEventQueue;
  CNode* m_pZeroDelayHead = nullptr;
  std::vector<CNode*> m_IndexBuckets;
  unsigned m_nIndexBits = 0;
  size_t m_nIndexed = 0;
  // Nodes come from blocks owned by the calendar and live as long as it.
  // Freed nodes are reused first; they are kept in an array rather than
  // chained through themselves, so that taking one does not read it.
  std::vector<std::unique_ptr<CNode[]>> m_NodeBlocks;
  size_t m_nBlockUsed = 0;  // nodes handed out of the last block
  std::vector<CNode*> m_FreeNodes;
  CCmMutexThread* m_pEventMutex = nullptr;
};

#endif  // COMMKIT_CORE_CM_TIMER_QUEUE_H_
