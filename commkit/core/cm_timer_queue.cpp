/*
 * Stores one timer per handler and fires it through OnTimeout, in two designs. The base class runs
 * scheduling and expiry by absolute time and leaves storage to the _l hooks, which the ordered
 * list fills with a sorted map plus an index by handler. The calendar instead turns an interval
 * into a distance in slots; TimerTick empties the current slot and moves on, while zero intervals
 * wait in a separate list for OnEventFire. In both designs a node is taken out, and placed again
 * or released, before its handler runs, so the handler can schedule or cancel timers itself.
 */
#include "commkit/core/cm_timer_queue.h"

#include <iterator>
#include <new>

#include "commkit/core/cm_clock.h"
#include "commkit/core/kvotrace.h"

namespace {

// Stored when the caller passes a count of 0. The firing code skips the decrement for this value,
// so it does not run down.
constexpr uint32_t kForever = 0xffffffffu;

}  // namespace

CCmTimeValue CmMonotonicTimeValue() {
  const int64_t us = CmMonotonicMicros();
  return CCmTimeValue(static_cast<int32_t>(us / 1000000), static_cast<int32_t>(us % 1000000));
}

// ------------------------------------------------------------ base

CCmTimerQueueBase::CCmTimerQueueBase(ICmObserver* aObserver) : m_pObserver(aObserver) {}

CCmTimerQueueBase::~CCmTimerQueueBase() = default;

CmResult CCmTimerQueueBase::ScheduleTimer(ICmTimerHandler* aEh, void* aToken, const CCmTimeValue& aInterval,
                                          uint32_t aCount) {
  m_Est.EnsureSingleThread();
  CM_ASSERTE_RETURN(aEh, CM_ERROR_INVALID_ARG);
  CM_ASSERTE_RETURN(aInterval > CCmTimeValue::s_tvZero || aCount == 1, CM_ERROR_INVALID_ARG);

  bool wasEmpty = false;
  int pushed;
  {
    CCmMutexGuardT<CCmMutexNullSingleThread> guard(m_Mutex);
    // Emptiness has to be read before the push. The observer hears only of a queue that was empty,
    // and is called after the guard's scope has closed.
    if (m_pObserver) {
      CCmTimeValue earliest;
      wasEmpty = GetEarliestTime_l(earliest) == -1;
    }
    CNode node;
    node.m_pEh = aEh;
    node.m_pToken = aToken;
    node.m_tvExpired = CmMonotonicTimeValue() + aInterval;
    node.m_tvInterval = aInterval;
    node.m_dwCount = aCount == 0 ? kForever : aCount;
    pushed = PushNode_l(node);
  }
  if (wasEmpty && m_pObserver) m_pObserver->OnObserve("TimerQueue", nullptr);
  if (pushed == 0) return CM_OK;
  if (pushed == 1) return CM_ERROR_FOUND;
  return CM_ERROR_FAILURE;
}

CmResult CCmTimerQueueBase::CancelTimer(ICmTimerHandler* aEh) {
  m_Est.EnsureSingleThread();
  CM_ASSERTE_RETURN(aEh, CM_ERROR_INVALID_ARG);
  CCmMutexGuardT<CCmMutexNullSingleThread> guard(m_Mutex);
  const int rv = EraseNode_l(aEh);
  if (rv == 0) return CM_OK;
  if (rv == 1) return CM_ERROR_NOT_FOUND;
  return CM_ERROR_FAILURE;
}

int CCmTimerQueueBase::CheckExpire(CCmTimeValue* aRemainTime) {
  m_Est.EnsureSingleThread();
  // Read once for the whole call: a timer that falls due while handlers run stays queued until the
  // next call.
  const CCmTimeValue now = CmMonotonicTimeValue();
  int fired = 0;
  CCmMutexGuardT<CCmMutexNullSingleThread> guard(m_Mutex);
  CCmTimeValue earliest;
  while (GetEarliestTime_l(earliest) == 0) {
    if (earliest > now) {
      if (aRemainTime) *aRemainTime = earliest - now;
      return fired;
    }
    CNode node;
    if (PopFirstNode_l(node) != 0) break;
    if (node.m_dwCount != kForever) --node.m_dwCount;
    if (node.m_dwCount != 0 && node.m_tvInterval > CCmTimeValue::s_tvZero) {
      // Missed periods are skipped: the next expiry is the first after now.
      do {
        // Due at 10 s with an interval of 2 s and now at 15 s, the expiry steps through 12 and 14
        // to 16. The test for a positive interval above is what lets this loop end.
        node.m_tvExpired += node.m_tvInterval;
      } while (node.m_tvExpired <= now);
      // Queued again before the callback, so that a CancelTimer from inside OnTimeout finds the
      // timer and ends the repetition.
      RePushNode_l(node);
    }
    // The guard is open during the callback. The loop then asks for the earliest node afresh,
    // because the handler may have changed the queue.
    guard.UnLock();
    node.m_pEh->OnTimeout(now, node.m_pToken);
    ++fired;
    guard.Lock();
  }
  if (aRemainTime) *aRemainTime = CCmTimeValue::s_tvMax;
  return fired;
}

CCmTimeValue CCmTimerQueueBase::GetEarliestTime() {
  CCmMutexGuardT<CCmMutexNullSingleThread> guard(m_Mutex);
  CCmTimeValue earliest;
  if (GetEarliestTime_l(earliest) == -1) return CCmTimeValue::s_tvMax;
  return earliest;
}

// ------------------------------------------------------------ ordered list

void CCmTimerQueueOrderedList::Insert_l(const CNode& aNode) {
  // lower_bound: before the first node due at the same time or later.
  auto at = m_Nodes.emplace_hint(m_Nodes.lower_bound(aNode.m_tvExpired), aNode.m_tvExpired, aNode);
  // Multimap iterators stay valid while other nodes come and go, so they can be kept here. The
  // handler must have no node left at this point, or the old one would lose its index entry:
  // PushNode_l erases first, and RePushNode_l follows a pop.
  m_Index[aNode.m_pEh] = at;
}

// Returns 1 when an older timer of the handler was replaced, which ScheduleTimer reports as
// CM_ERROR_FOUND although the new timer is stored.
int CCmTimerQueueOrderedList::PushNode_l(const CNode& aNode) {
  const int erased = EraseNode_l(aNode.m_pEh) == 0 ? 1 : 0;
  Insert_l(aNode);
  return erased;
}

int CCmTimerQueueOrderedList::EraseNode_l(ICmTimerHandler* aEh) {
  auto found = m_Index.find(aEh);
  if (found == m_Index.end()) return 1;
  // The node goes first, because erasing the index entry invalidates found and the iterator it
  // holds.
  m_Nodes.erase(found->second);
  m_Index.erase(found);
  return 0;
}

int CCmTimerQueueOrderedList::RePushNode_l(const CNode& aNode) {
  Insert_l(aNode);
  return 0;
}

int CCmTimerQueueOrderedList::PopFirstNode_l(CNode& aNode) {
  CM_ASSERTE_RETURN(!m_Nodes.empty(), -1);
  auto first = m_Nodes.begin();
  // Copied out before the erase, which destroys the stored node.
  aNode = first->second;
  m_Index.erase(aNode.m_pEh);
  m_Nodes.erase(first);
  return 0;
}

int CCmTimerQueueOrderedList::GetEarliestTime_l(CCmTimeValue& aEarliest) const {
  if (m_Nodes.empty()) return -1;
  aEarliest = m_Nodes.begin()->first;
  return 0;
}

// ------------------------------------------------------------ calendar

CCmTimerQueueCalendar::CCmTimerQueueCalendar(uint32_t aSlotIntervalMs, uint32_t aMaxTimeMs,
                                             ICmEventQueue* aEventQueue)
    : m_dwInterval(aSlotIntervalMs < 10 ? 10 : aSlotIntervalMs), m_pEventQueue(aEventQueue) {
  // This is the highest slot index, not the slot count: 7200000 ms at 10 ms per slot gives 719999,
  // hence 720000 slots. The minimum of 10 below means at least 11 slots.
  m_dwMaxSlotNumber = aMaxTimeMs >= m_dwInterval ? aMaxTimeMs / m_dwInterval - 1 : 0;
  if (m_dwMaxSlotNumber < 10) m_dwMaxSlotNumber = 10;
  m_ppSlots.assign(static_cast<size_t>(m_dwMaxSlotNumber) + 1, nullptr);
  m_nIndexBits = 6;
  // Starts with 64 buckets. The size must stay 1 << m_nIndexBits, since Bucket_i shifts by the one
  // and masks with the other.
  m_IndexBuckets.assign(size_t{1} << m_nIndexBits, nullptr);
}

// Nodes still in the slots or the zero-delay list live in the blocks: they
// go with them, without firing.
CCmTimerQueueCalendar::~CCmTimerQueueCalendar() = default;

void CCmTimerQueueCalendar::InsertUnique_i(const CCmTimeValue& aInterval, CNode* aNode, bool aFromTick) {
  const uint32_t ms = static_cast<uint32_t>(aInterval.GetTotalInMsec());
  // Rounded up to whole slots: at 10 ms per slot, 20 ms is 2 slots and 25 ms is 3. The current
  // slot is still to be processed, so a 25 ms timer set between ticks fires on the fourth tick.
  uint32_t distance = ms / m_dwInterval;
  if (ms % m_dwInterval) ++distance;
  if (distance > m_dwMaxSlotNumber - 1) {
    CM_ERROR_TRACE_THIS("CCmTimerQueueCalendar::InsertUnique_i, exceed max interval. interval_s="
                        << aInterval.GetSec() << " interval_us=" << aInterval.GetUsec() << " dwDistance=" << distance
                        << " m_dwMaxSlotNumber=" << m_dwMaxSlotNumber);
    // A longer distance would wrap past the current slot, so the interval is cut to the farthest
    // slot and the timer comes earlier than asked.
    distance = m_dwMaxSlotNumber;
  }
  // Placed again from a tick, a distance of 0 would land in the slot being
  // processed and fire again in the same tick without end: one slot at least.
  if (aFromTick && distance == 0) distance = 1;
  // With 719999 as the highest index, slot 719995 plus 10 is 720005, which wraps to slot 5. One
  // subtraction is enough because neither term exceeds the highest index.
  uint32_t slot = m_dwCurrentSlot + distance;  // both at most m_dwMaxSlotNumber
  if (slot > m_dwMaxSlotNumber) slot -= m_dwMaxSlotNumber + 1;
  CNode*& head = m_ppSlots[slot];
  aNode->m_pPrev = nullptr;
  aNode->m_pNext = head;
  if (head) head->m_pPrev = aNode;
  // New nodes go to the front, so within a slot the node placed last fires first.
  head = aNode;
  // Unlink_i needs the slot number to find the list head when the node has no predecessor.
  aNode->m_dwSlot = slot;
}

// Hands out a freed node if there is one, else the next unused node of the last block, else the
// first of a new block; null when memory runs out. A reused node still carries its old values, so
// the caller must set its fields.
CCmTimerQueueCalendar::CNode* CCmTimerQueueCalendar::NewNode_i() {
  if (!m_FreeNodes.empty()) {
    CNode* node = m_FreeNodes.back();
    m_FreeNodes.pop_back();
    // The next one is wanted soon for writing: start fetching it now.
    if (!m_FreeNodes.empty()) __builtin_prefetch(m_FreeNodes.back(), 1);
    return node;
  }
  constexpr size_t kBlockNodes = 1024;
  if (m_NodeBlocks.empty() || m_nBlockUsed == kBlockNodes) {
    std::unique_ptr<CNode[]> block(new (std::nothrow) CNode[kBlockNodes]);
    if (!block) return nullptr;
    try {
      // Reserving for all blocks, 3072 pointers when the third is made, happens before any node of
      // the new block is handed out, so a failure here leaves the calendar's nodes as they were.
      m_FreeNodes.reserve((m_NodeBlocks.size() + 1) * kBlockNodes);
      m_NodeBlocks.push_back(std::move(block));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    m_nBlockUsed = 0;
  }
  return &m_NodeBlocks.back()[m_nBlockUsed++];
}

void CCmTimerQueueCalendar::FreeNode_i(CNode* aNode) {
  // Room for every node handed out is reserved when its block is made, so
  // this never allocates.
  m_FreeNodes.push_back(aNode);
}

// For slot nodes only. A null m_pPrev is taken to mean the head of slot m_dwSlot, whereas nodes in
// the singly linked zero-delay list also have a null m_pPrev and would overwrite a slot head.
void CCmTimerQueueCalendar::Unlink_i(CNode* aNode) {
  if (aNode->m_pPrev) {
    aNode->m_pPrev->m_pNext = aNode->m_pNext;
  } else {
    m_ppSlots[aNode->m_dwSlot] = aNode->m_pNext;
  }
  if (aNode->m_pNext) aNode->m_pNext->m_pPrev = aNode->m_pPrev;
  aNode->m_pNext = aNode->m_pPrev = nullptr;
}

void CCmTimerQueueCalendar::DropZeroDelay_i(ICmTimerHandler* aEh) {
  // Walking the links rather than the nodes treats the head like any other node. The first match
  // is the only one, since ScheduleTimer removes a handler's earlier node before it adds another
  // here.
  for (CNode** link = &m_pZeroDelayHead; *link; link = &(*link)->m_pNext) {
    if ((*link)->m_pEh == aEh) {
      CNode* zero = *link;
      *link = zero->m_pNext;
      FreeNode_i(zero);
      return;
    }
  }
}

size_t CCmTimerQueueCalendar::Bucket_i(const ICmTimerHandler* aEh) const {
  // The address in 16-byte units, its higher bits folded onto the lower
  // ones so that addresses a multiple of the table's reach apart still
  // land in different buckets.
  const uint64_t x = reinterpret_cast<uintptr_t>(aEh) >> 4;
  // Shifting a 64-bit value by 64 or more is undefined, hence the test.
  const uint64_t far = 2 * m_nIndexBits < 64 ? x >> (2 * m_nIndexBits) : 0;
  // With 6 bits, handlers at 0x1000 and 0x2000 give x = 0x100 and 0x200, whose low six bits are
  // both zero; the fold sends them to buckets 4 and 8.
  return static_cast<size_t>(x ^ (x >> m_nIndexBits) ^ far) & (m_IndexBuckets.size() - 1);
}

CCmTimerQueueCalendar::CNode* CCmTimerQueueCalendar::IndexFind_i(const ICmTimerHandler* aEh) const {
  CNode* node = m_IndexBuckets[Bucket_i(aEh)];
  while (node && node->m_pEh != aEh) node = node->m_pHashNext;
  return node;
}

bool CCmTimerQueueCalendar::IndexInsert_i(CNode* aNode, const ICmTimerHandler* aEh) {
  if (m_nIndexed >= m_IndexBuckets.size()) {
    // At most one node per bucket on average: double and redistribute.
    std::vector<CNode*> old;
    try {
      // The larger table is allocated before anything changes, so on failure the index is intact
      // and the new node is not in it.
      old.assign(m_IndexBuckets.size() * 2, nullptr);
    } catch (const std::bad_alloc&) {
      return false;
    }
    old.swap(m_IndexBuckets);
    // Bucket_i reads both the table and the bit count, so both must be switched before the first
    // node is placed again. The 65th node takes the table from 64 buckets and 6 bits to 128 and 7.
    ++m_nIndexBits;
    for (CNode* chain : old) {
      while (chain) {
        // Saved first, because the link is overwritten when the node joins its new chain.
        CNode* next = chain->m_pHashNext;
        CNode*& head = m_IndexBuckets[Bucket_i(chain->m_pEh)];
        chain->m_pHashNext = head;
        head = chain;
        chain = next;
      }
    }
  }
  // aEh, not aNode->m_pEh: the node has just been written and may not be
  // in the cache yet; reading it back would wait for it.
  CNode*& head = m_IndexBuckets[Bucket_i(aEh)];
  aNode->m_pHashNext = head;
  head = aNode;
  ++m_nIndexed;
  return true;
}

CCmTimerQueueCalendar::CNode* CCmTimerQueueCalendar::IndexTake_i(const ICmTimerHandler* aEh) {
  for (CNode** link = &m_IndexBuckets[Bucket_i(aEh)]; *link; link = &(*link)->m_pHashNext) {
    CNode* node = *link;
    if (node->m_pEh == aEh) {
      *link = node->m_pHashNext;
      node->m_pHashNext = nullptr;
      --m_nIndexed;
      return node;
    }
  }
  return nullptr;
}

// Finds the chain through the node's own m_pEh, which therefore must not change while the node is
// indexed.
void CCmTimerQueueCalendar::IndexErase_i(CNode* aNode) {
  for (CNode** link = &m_IndexBuckets[Bucket_i(aNode->m_pEh)]; *link; link = &(*link)->m_pHashNext) {
    if (*link == aNode) {
      *link = aNode->m_pHashNext;
      aNode->m_pHashNext = nullptr;
      --m_nIndexed;
      return;
    }
  }
}

// The returned node belongs to neither slot nor index any more; the caller must reuse it or pass
// it to FreeNode_i.
CCmTimerQueueCalendar::CNode* CCmTimerQueueCalendar::RemoveUnique_i(ICmTimerHandler* aEh) {
  CNode* node = IndexTake_i(aEh);
  if (!node) {
    // Only zero-delay nodes are not in the index: such a node is dropped.
    if (m_pZeroDelayHead) DropZeroDelay_i(aEh);
    return nullptr;
  }
  Unlink_i(node);
  return node;
}

int64_t CCmTimerQueueCalendar::GetSlotOf(ICmTimerHandler* aEh) const {
  const CNode* node = IndexFind_i(aEh);
  return node ? int64_t{node->m_dwSlot} : -1;
}

CmResult CCmTimerQueueCalendar::ScheduleTimer(ICmTimerHandler* aEh, void* aToken, const CCmTimeValue& aInterval,
                                              uint32_t aCount) {
  CM_ASSERTE_RETURN(aEh, CM_ERROR_INVALID_ARG);
  const uint32_t count = aCount == 0 ? kForever : aCount;

  if (aInterval == CCmTimeValue::s_tvZero) {
    // A timer waiting in the wheel gives up its node for reuse here, so a handler is never in a
    // slot and in the zero-delay list at once.
    CNode* node = RemoveUnique_i(aEh);
    const bool existed = node != nullptr;
    if (!node) {
      node = NewNode_i();
      if (!node) return CM_ERROR_OUT_OF_MEMORY;
    }
    node->m_pEh = aEh;
    node->m_pToken = aToken;
    node->m_tvInterval = aInterval;
    node->m_dwCount = count;
    // One event delivers the whole list, so only the node that ends its emptiness posts one; later
    // nodes rely on the event already under way.
    const bool wasEmpty = m_pZeroDelayHead == nullptr;
    node->m_pPrev = nullptr;
    node->m_pNext = m_pZeroDelayHead;
    m_pZeroDelayHead = node;
    if (!wasEmpty) return existed ? CM_ERROR_FOUND : CM_OK;
    const CmResult rv =
        m_pEventQueue ? m_pEventQueue->PostEvent(this, ICmEventQueue::EPRIORITY_NORMAL) : CM_ERROR_NULL_POINTER;
    if (CM_FAILED(rv)) {
      // The node must come out again when the post fails. Left in, it would make the list look
      // served, and later zero-delay timers would post no event.
      m_pZeroDelayHead = node->m_pNext;
      FreeNode_i(node);
      return rv;
    }
    return CM_OK;
  }

  CNode* node = IndexFind_i(aEh);
  const bool existed = node != nullptr;
  if (existed) {
    Unlink_i(node);  // stays in the index: same handler, same node
  } else {
    if (m_pZeroDelayHead) DropZeroDelay_i(aEh);
    node = NewNode_i();
    if (!node) return CM_ERROR_OUT_OF_MEMORY;
    node->m_pEh = aEh;
    if (!IndexInsert_i(node, aEh)) {
      FreeNode_i(node);
      return CM_ERROR_OUT_OF_MEMORY;
    }
  }
  node->m_pEh = aEh;
  node->m_pToken = aToken;
  node->m_tvInterval = aInterval;
  node->m_dwCount = count;
  InsertUnique_i(aInterval, node, false);
  return existed ? CM_ERROR_FOUND : CM_OK;
}

CmResult CCmTimerQueueCalendar::CancelTimer(ICmTimerHandler* aEh) {
  CM_ASSERTE_RETURN(aEh, CM_ERROR_INVALID_ARG);
  CNode* node = RemoveUnique_i(aEh);
  if (!node) return CM_ERROR_NOT_FOUND;
  FreeNode_i(node);
  return CM_OK;
}

// Handles the current slot until it is empty, rereading the head each time because a handler may
// cancel or add nodes in this very slot.
void CCmTimerQueueCalendar::TimerTick() {
  const CCmTimeValue now = CmMonotonicTimeValue();
  CNode*& head = m_ppSlots[m_dwCurrentSlot];
  while (CNode* node = head) {
    // The nodes of a slot lie anywhere in memory: start loading the next one
    // and this one's handler while this one is unlinked and placed.
    if (node->m_pNext) __builtin_prefetch(node->m_pNext, 1);
    ICmTimerHandler* eh = node->m_pEh;
    __builtin_prefetch(eh);
    if (node->m_dwCount == 1) __builtin_prefetch(&m_IndexBuckets[Bucket_i(eh)], 1);  // it leaves the index
    // Handler and token are copied while the node is still ours; once freed, it may be handed out
    // again by a ScheduleTimer call in the callback.
    void* token = node->m_pToken;
    Unlink_i(node);
    if (node->m_dwCount != kForever) --node->m_dwCount;
    if (node->m_dwCount == 0) {
      IndexErase_i(node);
      FreeNode_i(node);
    } else {
      InsertUnique_i(node->m_tvInterval, node, true);  // its index entry stays
    }
    eh->OnTimeout(now, token);
  }
  // Advanced after the handlers have run, so intervals they schedule are counted from the slot
  // being processed.
  m_dwCurrentSlot = m_dwCurrentSlot >= m_dwMaxSlotNumber ? 0 : m_dwCurrentSlot + 1;
}

// Each node is delivered once and freed, whatever its count. A handler that schedules a zero
// interval again may post a further event, though this loop already delivers the node; that event
// then finds the list empty and does nothing.
CmResult CCmTimerQueueCalendar::OnEventFire() {
  // Held across the handler calls too, so no other user of the mutex changes the lists during
  // delivery.
  if (m_pEventMutex) m_pEventMutex->Lock();
  const CCmTimeValue now = CmMonotonicTimeValue();
  while (CNode* node = m_pZeroDelayHead) {
    m_pZeroDelayHead = node->m_pNext;
    ICmTimerHandler* eh = node->m_pEh;
    void* token = node->m_pToken;
    FreeNode_i(node);
    eh->OnTimeout(now, token);
  }
  if (m_pEventMutex) m_pEventMutex->UnLock();
  return CM_OK;
}
