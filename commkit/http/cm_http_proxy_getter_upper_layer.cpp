/*
 * Answers proxy queries from lists the host application hands over at run time, and blocks a query
 * while the host is asked. A query files what is stored, calls the host's callback, sleeps on the
 * event, and after a wake-up files once more before returning. SetProxy stores a parsed list and
 * signals that event, while Close or a timeout sets the closed flag, which ends the query without
 * the second filing. Lists and cursors are guarded by the lock; the callback pointer and the flags
 * are atomics used outside it.
 */
#include "commkit/http/cm_http_proxy_getter_upper_layer.h"

#include <algorithm>
#include <string>

#include "commkit/core/cm_cleanup.h"
#include "commkit/core/cm_time_value.h"
#include "commkit/core/kvotrace.h"

namespace {

using Guard = CCmMutexGuardT<CCmMutexThreadRecursive>;

std::atomic<int64_t> g_answerWaitMs{120000};

}  // namespace

CCmHttpProxyInfoGetterByUpperLayer* CCmHttpProxyInfoGetterByUpperLayer::Instance() {
  return CCmSingletonT<CCmHttpProxyInfoGetterByUpperLayer>::Instance();
}

void CCmHttpProxyInfoGetterByUpperLayer::SetAnswerWaitLimitMs(int64_t aMs) { g_answerWaitMs.store(aMs); }

int64_t CCmHttpProxyInfoGetterByUpperLayer::GetAnswerWaitLimitMs() { return g_answerWaitMs.load(); }

CCmHttpProxyInfoGetterByUpperLayer::CCmHttpProxyInfoGetterByUpperLayer(ICmHttpProxySourceHost* aManager)
    : m_pManager(aManager) {}

CCmHttpProxyInfoGetterByUpperLayer::~CCmHttpProxyInfoGetterByUpperLayer() = default;

long CCmHttpProxyInfoGetterByUpperLayer::StartUp(const CCmString& /*aData*/) {
  Guard guard(m_Mutex);
  m_Entries.clear();
  return CM_OK;
}

int CCmHttpProxyInfoGetterByUpperLayer::Reset(const CCmString& aHost, unsigned short /*aPort*/) {
  Guard guard(m_Mutex);
  if (aHost == CCmString(kCmProxyAnyHost)) {
    m_Entries.clear();
    return 1;
  }
  // The entry is emptied but stays in m_Entries and still counts there: with ANY and h stored,
  // resetting h leaves two entries, so ANY still serves no other host.
  if (HostEntry* entry = Find_l(aHost)) {
    entry->m_List.clear();
    entry->m_nCursor = 0;
  }
  return 1;
}

// The pointer leads into the vector, so it holds only under the lock and until m_Entries grows or
// is cleared.
CCmHttpProxyInfoGetterByUpperLayer::HostEntry* CCmHttpProxyInfoGetterByUpperLayer::Find_l(const CCmString& aKey) {
  auto it = std::find_if(m_Entries.begin(), m_Entries.end(), [&](const HostEntry& e) { return e.m_strKey == aKey; });
  return it == m_Entries.end() ? nullptr : &*it;
}

bool CCmHttpProxyInfoGetterByUpperLayer::GetProxyList(const CCmString& aKey, HostEntry& aOut) {
  Guard guard(m_Mutex);
  const HostEntry* entry = Find_l(aKey);
  if (!entry) return false;
  aOut = *entry;
  return true;
}

void CCmHttpProxyInfoGetterByUpperLayer::RegisterProxyRequire(RequireCallback aCallback) {
  m_pfnRequire.store(aCallback);
}

void CCmHttpProxyInfoGetterByUpperLayer::UnRegisterProxyRequire() {
  m_pfnRequire.store(nullptr);
  Guard guard(m_Mutex);
  m_Entries.clear();
}

void CCmHttpProxyInfoGetterByUpperLayer::EnterCandidates_l(const CCmString& aHost, CCmHttpProxyInfo*& aOut) {
  HostEntry* entry = Find_l(aHost);
  // A host's own entry wins even when its list is empty. ANY's cursor is shared by the hosts it
  // serves.
  if (!entry && m_Entries.size() == 1) entry = Find_l(CCmString(kCmProxyAnyHost));
  if (!entry) return;
  ICmHttpProxySourceHost* manager = m_pManager ? m_pManager : CmHttpProxySourceHost();
  CM_ASSERTE_RETURN_VOID(manager);
  while (entry->m_nCursor < entry->m_List.size()) {
    const auto& [text, type] = entry->m_List[entry->m_nCursor];
    // Each filing hands back a counted record; only the last one is the
    // caller's.
    if (aOut) {
      aOut->ReleaseReference();
      aOut = nullptr;
    }
    // A result of 0 stops with the cursor on this candidate, so the next query starts from it
    // again; other results move past it. Three candidates answering 1, 1, 0 leave the cursor at 2.
    if (manager->CreateProxyInfo(aHost, text, type, aOut) == 0) break;
    ++entry->m_nCursor;
  }
}

ICmHttpProxyInfoGetter::NextReturn CCmHttpProxyInfoGetterByUpperLayer::GetNextProxyInfo(const CCmString& aHost,
                                                                                         unsigned short aPort,
                                                                                         CCmHttpProxyInfo*& aOut) {
  bool asked = false;
  for (;;) {
    CM_INFO_TRACE_THIS("CCmHttpProxyInfoGetterByUpperLayer::GetNextProxyInfo aHost = " << aHost
                                                                                        << ", aPort = " << aPort);
    {
      // The lock ends with this block, since SetProxy on another thread needs it to deliver the
      // answer awaited below.
      Guard guard(m_Mutex);
      if (!m_Entries.empty()) EnterCandidates_l(aHost, aOut);
    }
    // Loaded once, so the null check and the call use the same pointer even if
    // UnRegisterProxyRequire runs in between.
    const RequireCallback callback = m_pfnRequire.load();
    if (!callback) return NEXT_NONE;
    if (asked) return NEXT_OK;
    asked = true;
    // The host may keep nothing of the text past its call.
    std::string name(aHost);
    callback(name.data());
    m_bClosed.store(0);
    m_bPending.store(1);
    const int64_t limit = g_answerWaitMs.load();
    // Fractional seconds: 1500 ms gives 1.5. A negative limit passes null instead.
    CCmTimeValue timeout(static_cast<double>(limit) / 1000.0);
    const CmResult waited = m_WakeUp.Wait(limit < 0 ? nullptr : &timeout);
    m_bPending.store(0);
    if (waited != CM_OK) {
      // A host that never answers ends the query as its Close would.
      CM_WARNING_TRACE_THIS("CCmHttpProxyInfoGetterByUpperLayer::GetNextProxyInfo, no answer within "
                            << limit << " ms, aHost = " << aHost);
      // A late Close then finds the flag set and sends no signal.
      m_bClosed.store(1);
    }
    if (m_bClosed.load()) {
      CM_INFO_TRACE_THIS("CCmHttpProxyInfoGetterByUpperLayer::GetNextProxyInfo close and end");
      return NEXT_OK;
    }
  }
}

void CCmHttpProxyInfoGetterByUpperLayer::SetProxy(const CCmString& aHost, const CCmString& aList) {
  CM_INFO_TRACE_THIS("CCmHttpProxyInfoGetterByUpperLayer::SetProxy Host = " << aHost << ", list = " << aList);
  Guard guard(m_Mutex);
  const CCmString key = aHost.empty() ? CCmString(kCmProxyAnyHost) : aHost;
  HostEntry* entry = Find_l(key);
  if (entry) {
    entry->m_nCursor = 0;
    entry->m_List.clear();
  } else {
    HostEntry fresh;
    fresh.m_strKey = key;
    m_Entries.push_back(std::move(fresh));
    // Looked up again because push_back may have moved the entries.
    entry = Find_l(key);
    if (!entry) {
      CM_ERROR_TRACE_THIS("CCmHttpProxyInfoGetterByUpperLayer::SetProxy, that is unbelievable");
      CM_ASSERTE_RETURN_VOID(entry);
    }
  }
  // The reader only reads the text.
  std::string text(aList);
  CPacResultAnaly reader(text.data(), 0);
  CCmString item;
  CCmHttpProxyInfo::PROXY_TYPE type;
  while (reader.GetNextProxy(item, type)) {
    CM_INFO_TRACE_THIS("CCmHttpProxyInfoGetterByUpperLayer::SetProxy proxy item = " << item << " type = " << type);
    entry->m_List.emplace_back(item, type);
  }
  const bool direct = std::any_of(entry->m_List.begin(), entry->m_List.end(),
                                  [](const auto& p) { return p.second == CCmHttpProxyInfo::PROXY_DIRECT; });
  if (!direct) entry->m_List.emplace_back("DIRECT", CCmHttpProxyInfo::PROXY_DIRECT);
  // Candidates other hosts still wait to file become further fallbacks.
  for (const HostEntry& other : m_Entries) {
    // Only entries stored before this one contribute, each with just the candidate at its cursor.
    // If b still waits to file "PROXY q:80", a new list "PROXY p:80" for a becomes p, DIRECT, q.
    if (&other == entry) break;
    if (other.m_nCursor >= other.m_List.size()) continue;
    const auto& candidate = other.m_List[other.m_nCursor];
    if (std::find(entry->m_List.begin(), entry->m_List.end(), candidate) != entry->m_List.end()) {
      CM_INFO_TRACE_THIS("CCmHttpProxyInfoGetterByUpperLayer::SetProxy proxy "
                         << candidate.first << ", type " << candidate.second << " already be avaliable");
      continue;
    }
    entry->m_List.push_back(candidate);
  }
  m_WakeUp.Signal();
}

void CCmHttpProxyInfoGetterByUpperLayer::Close() {
  // The flag is set before the signal so the woken query sees it, and of several calls during one
  // wait just the first signals.
  if (m_bClosed.exchange(1)) {
    CM_INFO_TRACE_THIS("CCmHttpProxyInfoGetterByUpperLayer::Close() event has not in waiting status");
    return;
  }
  m_WakeUp.Signal();
}
