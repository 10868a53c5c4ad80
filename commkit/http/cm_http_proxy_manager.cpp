/*
 * Decides which proxy serves a host and remembers the answer per host. InitGetterArray turns the
 * settings into at most three sources, slots 0 and 1 for script addresses and slot 2 for the
 * manual list. A walk over them fills the host's cache entry with candidates, and a cursor in the
 * entry marks the one in use. When a source has to wait, the walk answers NEXT_PENDING and
 * OnObserve later tells the registered observers. Walks are serialized by m_WalkMutex, which is
 * taken before m_Mutex; scripts are evaluated under neither. Credential prompts and progress
 * records are handled here as well.
 */
#include "commkit/http/cm_http_proxy_manager.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "commkit/core/cm_cleanup.h"
#include "commkit/core/cm_thread.h"
#include "commkit/core/cm_thread_manager.h"
#include "commkit/core/cm_util.h"
#include "commkit/core/kvotrace.h"
#include "commkit/http/cm_http_auth_getter.h"
#include "commkit/http/cm_http_auth_saved.h"
#include "commkit/http/cm_http_auth_tovrik.h"
#include "commkit/http/cm_http_authenticator.h"
#include "commkit/http/cm_http_proxy_getter_file.h"

namespace {

// The PAC and INS file sources unless a test installs its own.
std::atomic<CmHttpScriptSourceFactory> g_scriptFactory{&CmMakeHttpScriptSource};
// Both hooks start out null and are loaded once per use, so they can be replaced while other
// threads run. They are called just before a pending answer is returned.
std::atomic<decltype(CmHttpProxyWaitNotices::pfnListWait)> g_listWait{nullptr};
std::atomic<decltype(CmHttpProxyWaitNotices::pfnScriptWait)> g_scriptWait{nullptr};

using Guard = CCmMutexGuardT<CCmMutexThreadRecursive>;

CCmHttpProxyManager::CredentialSources DefaultSources() {
  CCmHttpProxyManager::CredentialSources sources;
  sources.pfnRelay = &CmGetTovrikAuthInfoGetter;
  sources.pfnSaved = &CmGetSavedAuthInfoGetter;
  sources.pfnUpperLayer = &CmGetUpperLayerAuthInfoGetter;
  sources.pfnDialog = &CmGetDialogAuthInfoGetter;
  return sources;
}

// Strips every kind of white space, line feeds included, which the stored-credential lookup needs
// because its text can end in one. The cast to unsigned char matters: isspace is undefined for
// negative values, which bytes above 127 would give where char is signed.
CCmString Trim(const std::string& text) {
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

}  // namespace

void CmSetHttpScriptSourceFactory(CmHttpScriptSourceFactory aFactory) { g_scriptFactory.store(aFactory); }

// Static, so the choice is shared by all managers in the process. InitGetterArray reads it when it
// makes a settings reader, so a change takes effect at the next reload.
std::atomic<ICmHttpProxySetting::BrowseType> CCmHttpProxyManager::m_BrowserType{ICmHttpProxySetting::BROWSE_ASK};
const CCmString CCmHttpProxyManager::m_ProxyAny = kCmProxyAnyHost;

// Carries one completion to an observer on the thread it registered from.
class CCmHttpProxyManager::CObserverEvent : public ICmEvent {
 public:
  // Both pointers are plain and add no reference. The observer pointer may be stale when the event
  // fires; OnObserverEvent looks it up in the list before using it.
  CObserverEvent(CCmHttpProxyManager* aManager, ICmObserver* aObserver) : m_pT(aManager), m_pObserver(aObserver) {}
  CmResult OnEventFire() override {
    CM_ASSERTE_RETURN(m_pT, CM_ERROR_NULL_POINTER);
    return m_pT->OnObserverEvent(m_pObserver);
  }

 private:
  CCmHttpProxyManager* m_pT;
  ICmObserver* m_pObserver;
};

// Each call also makes sure that the manager is the installed progress receiver, replacing another
// one if need be. CmGetOrMakeHttpProxyProgress differs: it leaves an installed receiver alone and
// comes here only when there is none.
CCmHttpProxyManager* CCmHttpProxyManager::Instance() {
  CCmHttpProxyManager* manager = CCmSingletonT<CCmHttpProxyManager>::Instance();
  if (manager && CmGetHttpProxyProgress() != manager) CmSetHttpProxyProgress(manager);
  return manager;
}

void CmSetHttpProxyWaitNotices(const CmHttpProxyWaitNotices& aNotices) {
  g_listWait.store(aNotices.pfnListWait);
  g_scriptWait.store(aNotices.pfnScriptWait);
}

ICmHttpProxySourceHost* CmHttpProxySourceHost() { return CCmHttpProxyManager::Instance(); }

ICmHttpProxyProgress* CmGetOrMakeHttpProxyProgress() {
  if (ICmHttpProxyProgress* installed = CmGetHttpProxyProgress()) return installed;
  return CCmHttpProxyManager::Instance();
}

void CCmHttpProxyManager::Deleter::operator()(CCmHttpProxyManager* aManager) const { delete aManager; }

std::unique_ptr<CCmHttpProxyManager, CCmHttpProxyManager::Deleter> CCmHttpProxyManager::MakeForTesting(
    const CredentialSources& aSources) {
  return std::unique_ptr<CCmHttpProxyManager, Deleter>(new CCmHttpProxyManager(aSources));
}

// The settings are read during construction, so the sources are given a pointer to this object at
// that time. The other constructor reads nothing: its slots are filled only once InitGetterArray
// is called.
CCmHttpProxyManager::CCmHttpProxyManager() : m_Sources(DefaultSources()) { InitGetterArray(1); }

CCmHttpProxyManager::CCmHttpProxyManager(const CredentialSources& aSources) : m_Sources(aSources) {}

CCmHttpProxyManager::~CCmHttpProxyManager() {
  // The progress pointer is taken back first, and only if it is still this object, so that nobody
  // who asks for the receiver is handed a manager that is being torn down.
  if (CmGetHttpProxyProgress() == this) CmSetHttpProxyProgress(nullptr);
  Guard guard(m_Mutex);
  m_pSetting.reset();
  ClearProxyInfoCaches();
  for (CCmHttpProxyInfo* record : m_WwwAuthInfos) record->ReleaseReference();
  m_WwwAuthInfos.clear();
  m_Observers.clear();
  m_Progress.clear();
  for (auto& getter : m_pGetters) getter = nullptr;
}

// Blanks around the address are ignored and case does not matter: " setup.INS " counts. A bare
// ".ins" does not, since at least one character must come before the ending.
bool CCmHttpProxyManager::IsInsAddress(const CCmString& aAddress) {
  const std::size_t first = aAddress.find_first_not_of(' ');
  if (first == CCmString::npos) return false;
  const std::size_t last = aAddress.find_last_not_of(' ');
  const CCmString trimmed = aAddress.substr(first, last - first + 1);
  return trimmed.size() > 4 && strcasecmp(trimmed.c_str() + trimmed.size() - 4, ".ins") == 0;
}

// With bReload set, the cached hosts and all sources are dropped and built anew. Without it, a
// manager that already has a settings reader only rewinds its cursors, and one that has none does
// the full read. A source that fails to start does not make the call fail; CM_OK then only means
// that the settings were read.
long CCmHttpProxyManager::InitGetterArray(int bReload) {
  CM_INFO_TRACE_THIS("CCmHttpProxyManager::InitGetterArray bReload = " << bReload);
  // The sources are replaced between walks, never during one; the settings
  // are read without either lock (the reader may wait for the main thread).
  if (bReload) {
    Guard walk(m_WalkMutex);
    ClearProxyInfoCaches();
    Guard guard(m_Mutex);
    m_pSetting.reset();
    for (int i = 0; i < 3; ++i) {
      if (m_pGetters[i].Get()) {
        m_pGetters[i] = nullptr;
        // DONE makes walks pass over the slot in the time between this block and the one that
        // installs the new sources, when both locks are free.
        m_nState[i] = SOURCE_DONE;
      }
    }
  } else {
    bool haveReader = false;
    {
      Guard guard(m_Mutex);
      haveReader = m_pSetting != nullptr;
    }
    if (haveReader) {
      Rewind();
      return CM_OK;
    }
  }
  auto* reader = new (std::nothrow) CCmHttpProxySettingWin32(m_BrowserType.load());
  if (!reader) return CM_ERROR_UNEXPECTED;
  CCmString address[3];
  CCmString bypass;
  ICmHttpProxySetting::BrowseType type = m_BrowserType.load();
  const int read = reader->GetProxySetting(address[0], address[1], address[2], bypass, type);
  // The type was passed to the reader as a variable, so what it holds after the read is stored for
  // GetBrowerType and for later reads.
  m_BrowserType.store(type);
  Guard walk(m_WalkMutex);
  Guard guard(m_Mutex);
  // The reader is kept even when the read failed. From then on a call without bReload just
  // rewinds; only a reload tries the settings again.
  m_pSetting.reset(reader);
  if (read == 0) {
    CM_WARNING_TRACE_THIS("CCmHttpProxyManager::InitGetterArray, GetProxySetting() failed!");
    return CM_ERROR_FAILURE;
  }
  for (int i = 0; i < 3; ++i) m_strAddress[i] = address[i];
  m_strByPass = bypass;
  CM_INFO_TRACE_THIS("CCmHttpProxyManager::InitGetterArray, 0=" << m_strAddress[0] << " 1=" << m_strAddress[1]
                                                                << " 2=" << m_strAddress[2] << " bypass=" << m_strByPass
                                                                << " type=" << static_cast<int>(type));
  const CmHttpScriptSourceFactory factory = g_scriptFactory.load();
  bool noFactory[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    if (m_strAddress[i].empty()) continue;
    ICmHttpProxyInfoGetter* source =
        factory ? factory(m_strAddress[i], IsInsAddress(m_strAddress[i]) ? 1 : 0, this, this) : nullptr;
    // Remembered because an empty slot alone does not tell which error applies: a script slot
    // without a source reports CM_ERROR_NOT_IMPLEMENTED, the manual slot CM_ERROR_OUT_OF_MEMORY.
    // The difference shows only in the trace, as both end up DONE.
    noFactory[i] = source == nullptr;
    m_pGetters[i] = source;
  }
  if (!m_strAddress[2].empty()) {
    auto* manual = new (std::nothrow) CCmHttpProxyInfoGetterManual(this);
    if (manual) manual->SetByPass(m_strByPass, static_cast<int>(type));
    m_pGetters[2] = manual;
  }
  for (int i = 0; i < 3; ++i) {
    // Set before StartUp and not touched after a successful start, so a restart notice that
    // arrives from within StartUp is not overwritten.
    m_nState[i] = SOURCE_READY;
    if (m_strAddress[i].empty()) {
      m_nState[i] = SOURCE_DONE;
      continue;
    }
    // A script address without a script source, or a source that cannot be
    // made, fails to start like one whose StartUp fails.
    const long rv = m_pGetters[i].Get() ? m_pGetters[i]->StartUp(m_strAddress[i])
                                        : (i < 2 && noFactory[i] ? CM_ERROR_NOT_IMPLEMENTED : CM_ERROR_OUT_OF_MEMORY);
    if (rv != CM_OK) {
      CM_WARNING_TRACE_THIS("CCmHttpProxyManager::InitGetterArray, StartUp() failed! i=" << i << " rv=" << rv);
      m_pGetters[i] = nullptr;
      m_nState[i] = SOURCE_DONE;
    }
  }
  return CM_OK;
}

// Matches the host byte for byte and takes no account of the port. The caller must hold m_Mutex,
// and the iterator is void once an entry is added to m_Cache or the cache is cleared.
std::vector<CCmHttpProxyManager::HostEntry>::iterator CCmHttpProxyManager::GetProxyInfoIterator(const CCmString& aHost) {
  auto it = std::find_if(m_Cache.begin(), m_Cache.end(), [&](const HostEntry& e) { return e.m_strHost == aHost; });
  if (it != m_Cache.end()) CM_INFO_TRACE_THIS("get proxy for host: " << aHost);
  return it;
}

// The return value says whether the cache settles the question, not whether there is a proxy: true
// with NEXT_NONE means that the host is known and has no candidate left to offer. On NEXT_OK the
// caller owns one reference to aPi. The caller holds m_Mutex.
bool CCmHttpProxyManager::GetCachedProxyInfo_l(const CCmString& aHost, CCmHttpProxyInfo*& aPi, NextReturn& aAnswer,
                                               const ScriptAnswers* aFiledFrom) {
  auto it = GetProxyInfoIterator(aHost);
  if (it == m_Cache.end()) return false;
  // An entry built from incomplete script answers counts only for an asker that holds the very
  // same answer objects. Anyone else gets false and evaluates again, since a later evaluation may
  // find more.
  if (it->m_bPartial && !(aFiledFrom && it->m_Partial == *aFiledFrom)) return false;
  aAnswer = ICmHttpProxyInfoGetter::NEXT_NONE;
  // The cursor rests past the end after ClearCacheProxy has used up the list. The host then
  // answers NEXT_NONE from the cache, without a new walk, until the cursor is set back, for
  // example by Rewind.
  if (it->m_nCursor >= it->m_Candidates.size()) return true;
  CCmHttpProxyInfo* pi = it->m_Candidates[it->m_nCursor];
  CM_INFO_TRACE_THIS("CCmHttpProxyManager::GetProxyInfo, aPi = " << (pi ? pi->GetHostName() : CCmString(" NULL")));
  if (!pi) return true;
  pi->AddReference();
  aPi = pi;
  aAnswer = ICmHttpProxyInfoGetter::NEXT_OK;
  return true;
}

// Answers from the cache if it can. Otherwise the scripts are evaluated, each source that is not
// DONE files its candidates, and the answer is read from the host's cache entry rather than from
// what the sources return. On NEXT_OK the caller must release aPi; on NEXT_PENDING it has to ask
// again later.
CCmHttpProxyManager::NextReturn CCmHttpProxyManager::GetProxyInfo(const CCmString& aHost, unsigned short aPort,
                                                                  CCmHttpProxyInfo*& aPi) {
  CM_INFO_TRACE_THIS("CCmHttpProxyManager::GetProxyInfo aHost = " << aHost << " aPort = " << aPort);
  NextReturn cached = ICmHttpProxyInfoGetter::NEXT_NONE;
  {
    Guard guard(m_Mutex);
    if (GetCachedProxyInfo_l(aHost, aPi, cached)) return cached;
  }
  // A script source evaluates its script for the host in Reset, which may
  // take up to the script's time limit (its look-ups included): the script
  // sources are reset first, without either lock, so that several hosts are
  // evaluated at once. The walk itself (one at a time, without the manager's
  // lock) then files what they found.
  Guard walk(m_WalkMutex);
  ScriptAnswers answers;
  // Filed by a walk that ended meanwhile (from the same answers, when they
  // were incomplete: an asker that waited for the same evaluation).
  if (!PrepareWalk(aHost, aPort, false, walk, answers,
                   [&](const ScriptAnswers& a) { return GetCachedProxyInfo_l(aHost, aPi, cached, &a); })) {
    return cached;
  }
  {
    // Must come before the first source files anything, or candidates from an earlier incomplete
    // evaluation would stay mixed with the new ones.
    Guard guard(m_Mutex);
    BeginFiling_l(aHost, answers);
  }
  // A NEXT_OK does not end the loop: the remaining slots are still asked, so the entry can hold
  // candidates from several sources as fallbacks.
  for (int j = 0; j < 3; ++j) {
    // A counted pointer, so that the source can be called after m_Mutex is given up even if its
    // slot is emptied meanwhile.
    CCmComAutoPtr<ICmHttpProxyInfoGetter> hold;
    {
      Guard guard(m_Mutex);
      ICmHttpProxyInfoGetter* source = m_pGetters[j].Get();
      if (m_nState[j] == SOURCE_DONE || !source) continue;
      // OnObserve left this mark. The source is started again here and the walk stops with
      // NEXT_PENDING; since the state is READY by then, the next walk has it evaluated in
      // PrepareWalk like the others.
      if (m_nState[j] == SOURCE_RESTART) {
        m_nState[j] = SOURCE_READY;
        const long rv = source->StartUp(m_strAddress[j]);
        if (rv != CM_OK) {
          CM_WARNING_TRACE_THIS("CCmHttpProxyManager::GetProxyInfo, StartUp() failed! proxy = "
                                << m_strAddress[j] << " j =" << j << " rv=" << rv);
          m_pGetters[j] = nullptr;
          m_nState[j] = SOURCE_DONE;
          return ICmHttpProxyInfoGetter::NEXT_NONE;
        }
        return ICmHttpProxyInfoGetter::NEXT_PENDING;
      }
      hold = source;
    }
    // A script source has evaluated for the host above: the walk files what
    // it found.
    CCmHttpProxyInfo* c = nullptr;
    ICmHttpScriptEvaluator* evaluator = j < 2 ? dynamic_cast<ICmHttpScriptEvaluator*>(hold.Get()) : nullptr;
    NextReturn answer;
    if (evaluator && answers[j]) {
      answer = evaluator->FileAnswer(aHost, *answers[j], c);
    } else {
      // PrepareWalk has reset slots 0 and 1 only, so the manual source gets its reset here, under
      // the walk lock.
      if (j == 2) hold->Reset(aHost, aPort);
      answer = hold->GetNextProxyInfo(aHost, aPort, c);
    }
    // Only the reference is given back. The candidate itself is not used, because the choice is
    // made from the cache entry once all sources have filed.
    if (c) c->ReleaseReference();
    if (answer == ICmHttpProxyInfoGetter::NEXT_PENDING) return ICmHttpProxyInfoGetter::NEXT_PENDING;
    // A source without an answer is marked DONE for the whole manager, not just for this host.
    // Later walks skip it until OnObserve marks it for restart or the settings are read again.
    if (answer != ICmHttpProxyInfoGetter::NEXT_OK) {
      Guard guard(m_Mutex);
      // Unless the settings were read again meanwhile.
      if (m_pGetters[j].Get() == hold.Get()) m_nState[j] = SOURCE_DONE;
    }
  }
  Guard guard(m_Mutex);
  EndFiling_l(aHost, answers);
  auto it = GetProxyInfoIterator(aHost);
  if (it == m_Cache.end()) {
    CM_INFO_TRACE_THIS("CCmHttpProxyManager::GetProxyInfo,that has no proxy for the host");
    return ICmHttpProxyInfoGetter::NEXT_NONE;
  }
  // An entry can be present and empty when BeginFiling_l cleared it and the new evaluation filed
  // nothing. It stays in the cache, whereas a host without an entry is walked again at the next
  // call.
  if (it->m_Candidates.empty()) {
    CM_INFO_TRACE_THIS("CCmHttpProxyManager::GetProxyInfo, it should be a DIRECT connection for the host");
    return ICmHttpProxyInfoGetter::NEXT_NONE;
  }
  // The proxies now in use for hosts cached earlier are added as last resorts. If host A is at p1
  // and host B was just filed with p2, B ends up with p2, p1. They go to the end so that the
  // host's own candidates are tried first, and each gets a reference of its own because every
  // entry releases what it lists.
  for (auto earlier = m_Cache.begin(); earlier != it; ++earlier) {
    if (earlier->m_nCursor >= earlier->m_Candidates.size()) continue;
    CCmHttpProxyInfo* current = earlier->m_Candidates[earlier->m_nCursor];
    if (!current) continue;
    const bool listed = std::any_of(it->m_Candidates.begin(), it->m_Candidates.end(),
                                    [&](CCmHttpProxyInfo* c) { return c && c->Equal(*current); });
    if (!listed) {
      current->AddReference();
      it->m_Candidates.push_back(current);
    }
  }
  if (it->m_nCursor >= it->m_Candidates.size() || !it->m_Candidates[it->m_nCursor]) {
    CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: aPi");
    return ICmHttpProxyInfoGetter::NEXT_NONE;
  }
  aPi = it->m_Candidates[it->m_nCursor];
  aPi->AddReference();
  return ICmHttpProxyInfoGetter::NEXT_OK;
}

// Evaluates the script sources with no lock held, then takes the walk lock and checks that the
// result still fits the slots. aWalk must come in locked. On true it is locked again and aAnswers
// is ready for filing; on false aDone_l has settled the matter and it is unlocked.
bool CCmHttpProxyManager::PrepareWalk(const CCmString& aHost, unsigned short aPort, bool aAlsoRestarting,
                                      CCmMutexGuardT<CCmMutexThreadRecursive>& aWalk, ScriptAnswers& aAnswers,
                                      const std::function<bool(const ScriptAnswers&)>& aDone_l) {
  aWalk.UnLock();
  for (;;) {
    CCmComAutoPtr<ICmHttpProxyInfoGetter> prepared[2];
    {
      Guard guard(m_Mutex);
      ScriptSources_l(aAlsoRestarting, prepared);
    }
    for (int j = 0; j < 2; ++j) {
      // Cleared on each round, so a slot that dropped out since the last round does not keep an
      // answer from a replaced source.
      aAnswers[j] = nullptr;
      if (!prepared[j].Get()) continue;
      if (auto* evaluator = dynamic_cast<ICmHttpScriptEvaluator*>(prepared[j].Get())) {
        aAnswers[j] = evaluator->Evaluate(aHost, aPort);
      } else {
        prepared[j]->Reset(aHost, aPort);
      }
    }
    aWalk.Lock();
    Guard guard(m_Mutex);
    // Asked again under both locks, because another walk may have filed this host while the
    // evaluation ran. aDone_l can therefore read the cache directly.
    if (aDone_l(aAnswers)) {
      aWalk.UnLock();
      return false;
    }
    if (SameScriptSources_l(aAlsoRestarting, prepared)) return true;
    // The sources were read again or started again meanwhile.
    guard.UnLock();
    aWalk.UnLock();
  }
}

// Empties the host's entry if it rests on incomplete answers other than the ones about to be
// filed. Final entries and entries from the same answers are left as they are, so candidates a
// concurrent asker has already been given keep their place. The caller holds m_Mutex.
void CCmHttpProxyManager::BeginFiling_l(const CCmString& aHost, const ScriptAnswers& aAnswers) {
  auto it = GetProxyInfoIterator(aHost);
  if (it == m_Cache.end() || !it->m_bPartial || it->m_Partial == aAnswers) return;
  CM_INFO_TRACE_THIS("CCmHttpProxyManager::GetProxyInfo, host = " << aHost
                                                                  << " evaluated again: its candidates were not final");
  for (CCmHttpProxyInfo* c : it->m_Candidates) {
    if (c) c->ReleaseReference();
  }
  it->m_Candidates.clear();
  it->m_nCursor = 0;
}

// Marks the entry as partial if any script answer was incomplete, and then keeps those answers for
// the comparison in GetCachedProxyInfo_l. For a final entry an empty set is stored, so the answer
// objects are not held longer than needed.
void CCmHttpProxyManager::EndFiling_l(const CCmString& aHost, const ScriptAnswers& aAnswers) {
  auto it = GetProxyInfoIterator(aHost);
  if (it == m_Cache.end()) return;
  it->m_bPartial = std::any_of(aAnswers.begin(), aAnswers.end(), [](const auto& a) { return a && !a->m_bComplete; });
  it->m_Partial = it->m_bPartial ? aAnswers : ScriptAnswers();
}

// Picks the script sources that a walk would ask, leaving null for the rest. aAlsoRestarting adds
// those waiting for a restart: GetProxyInfoList asks them as they are, while GetProxyInfo starts
// them again first.
void CCmHttpProxyManager::ScriptSources_l(bool aAlsoRestarting, CCmComAutoPtr<ICmHttpProxyInfoGetter> (&aSources)[2]) {
  for (int j = 0; j < 2; ++j) {
    const bool asked = m_nState[j] == SOURCE_READY || (aAlsoRestarting && m_nState[j] == SOURCE_RESTART);
    aSources[j] = asked ? m_pGetters[j].Get() : nullptr;
  }
}

// Compares by address. This is sound because aPrepared still holds its references: a replaced
// source cannot be freed and its address reused by the new one meanwhile.
bool CCmHttpProxyManager::SameScriptSources_l(bool aAlsoRestarting,
                                              const CCmComAutoPtr<ICmHttpProxyInfoGetter> (&aPrepared)[2]) {
  CCmComAutoPtr<ICmHttpProxyInfoGetter> now[2];
  ScriptSources_l(aAlsoRestarting, now);
  // A source that is no longer asked is skipped by the walk.
  for (int j = 0; j < 2; ++j) {
    if (now[j].Get() && now[j].Get() != aPrepared[j].Get()) return false;
  }
  return true;
}

// Steps to the host's next candidate using the cache alone; it starts no walk. With p1, p2 and the
// cursor on p1, the first call gives p2 and the second gives NEXT_NONE and puts the cursor back on
// p1, so a new round can begin.
CCmHttpProxyManager::NextReturn CCmHttpProxyManager::GetNextProxyInfo(const CCmString& aHost, unsigned short aPort,
                                                                      CCmHttpProxyInfo*& aPi) {
  CM_INFO_TRACE_THIS("Begin CCmHttpProxyManager::GetNextProxyInfo aHost = " << aHost << " aPort = " << aPort);
  Guard guard(m_Mutex);
  auto it = GetProxyInfoIterator(aHost);
  if (it == m_Cache.end()) return ICmHttpProxyInfoGetter::NEXT_NONE;
  if (it->m_nCursor < it->m_Candidates.size()) ++it->m_nCursor;
  if (it->m_nCursor < it->m_Candidates.size()) {
    CCmHttpProxyInfo* pi = it->m_Candidates[it->m_nCursor];
    CM_INFO_TRACE_THIS("CCmHttpProxyManager::GetNextProxyInfo, aPi = " << (pi ? pi->GetHostName() : CCmString(" NULL")));
    if (!pi) return ICmHttpProxyInfoGetter::NEXT_NONE;
    pi->AddReference();
    aPi = pi;
    return ICmHttpProxyInfoGetter::NEXT_OK;
  }
  it->m_nCursor = 0;
  return ICmHttpProxyInfoGetter::NEXT_NONE;
}

int CCmHttpProxyManager::GetProxyInfo(const CCmString& aHost, uint16_t aPort, CCmComAutoPtr<CCmHttpProxyInfo>& aInfo) {
  CCmHttpProxyInfo* pi = nullptr;
  const NextReturn answer = GetProxyInfo(aHost, aPort, pi);
  // The smart pointer takes its own reference before the one from the inner call is released; the
  // other order could destroy the record in between. A null pi empties aInfo.
  aInfo = pi;
  if (pi) pi->ReleaseReference();
  return answer;
}

int CCmHttpProxyManager::GetNextProxyInfo(const CCmString& aHost, uint16_t aPort,
                                          CCmComAutoPtr<CCmHttpProxyInfo>& aInfo) {
  CCmHttpProxyInfo* pi = nullptr;
  const NextReturn answer = GetNextProxyInfo(aHost, aPort, pi);
  aInfo = pi;
  if (pi) pi->ReleaseReference();
  return answer;
}

// Despite its name it erases nothing: it gives up the current candidate by moving the cursor on.
// With p1, p2 the first call returns CM_ERROR_FOUND, meaning p2 is left to try, and the second
// CM_ERROR_NOT_FOUND. Unlike GetNextProxyInfo it leaves the cursor at the end, so the host has no
// proxy until it is set back.
long CCmHttpProxyManager::ClearCacheProxy(const CCmString& aHost, unsigned short /*aPort*/) {
  Guard guard(m_Mutex);
  auto it = GetProxyInfoIterator(aHost);
  if (it == m_Cache.end()) {
    CM_INFO_TRACE_THIS("CCmHttpProxyManager::ClearCacheProxy have no item for the host [" << aHost << "]");
    return CM_ERROR_NOT_FOUND;
  }
  if (it->m_nCursor != it->m_Candidates.size()) ++it->m_nCursor;
  if (it->m_nCursor < it->m_Candidates.size()) {
    CM_INFO_TRACE_THIS("CCmHttpProxyManager::ClearCacheProxy found idx = " << it->m_nCursor
                                                                           << ", size = " << it->m_Candidates.size());
    return CM_ERROR_FOUND;
  }
  CM_INFO_TRACE_THIS("CCmHttpProxyManager::ClearCacheProxy already reach tail, size = " << it->m_Candidates.size());
  return CM_ERROR_NOT_FOUND;
}

// Makes each known host start over with its first candidate, including hosts whose list was used
// up. The candidates stay as filed; no script is evaluated.
void CCmHttpProxyManager::Rewind() {
  Guard guard(m_Mutex);
  CM_INFO_TRACE_THIS("CCmHttpProxyManager::Rewind(), cache item size = " << m_Cache.size());
  for (HostEntry& e : m_Cache) {
    CM_INFO_TRACE_THIS("CCmHttpProxyManager::Rewind() host = " << e.m_strHost
                                                               << ", proxy item number = " << e.m_Candidates.size());
    e.m_nCursor = 0;
  }
}

// Gives up the one reference each entry holds per candidate. A record that a caller still holds
// lives on, only no longer listed.
void CCmHttpProxyManager::ClearProxyInfoCaches() {
  Guard guard(m_Mutex);
  CM_INFO_TRACE_THIS("CCmHttpProxyManager::ClearCache(), cache item size = " << m_Cache.size());
  for (HostEntry& e : m_Cache) {
    CM_INFO_TRACE_THIS("CCmHttpProxyManager::ClearCache() host = " << e.m_strHost
                                                                   << ", proxy item number = " << e.m_Candidates.size());
    for (CCmHttpProxyInfo* c : e.m_Candidates) {
      if (c) c->ReleaseReference();
    }
    e.m_Candidates.clear();
  }
  m_Cache.clear();
}

// Files a candidate for szHost, or, when proxy is empty, looks up the first one already filed. On
// 1 the caller owns a reference to out. On 0 for a proxy text that Init rejects out is null, but
// on 0 for an empty proxy it is left untouched.
int CCmHttpProxyManager::CreateProxyInfo(const CCmString& szHost, const CCmString& proxy,
                                         CCmHttpProxyInfo::PROXY_TYPE type, CCmHttpProxyInfo*& out, int aByScript) {
  Guard guard(m_Mutex);
  CM_INFO_TRACE_THIS("CCmHttpProxyManager::CreateProxyInfo szHost = " << szHost << ", proxy = " << proxy);
  auto it = GetProxyInfoIterator(szHost);
  if (proxy.empty()) {
    if (it != m_Cache.end() && !it->m_Candidates.empty()) {
      it->m_nCursor = 0;
      out = it->m_Candidates.front();
      out->AddReference();
      return 1;
    }
    return 0;
  }
  auto* record = new (std::nothrow) CCmHttpProxyInfo();
  CM_ASSERTE_RETURN(record, CM_ERROR_OUT_OF_MEMORY);
  if (record->Init(proxy, type) != CM_OK) {
    CM_WARNING_TRACE_THIS("CCmHttpProxyManager::CreateProxyInfo, Init() failed!");
    // Nobody has taken a reference yet, so the record is deleted directly. The same holds for a
    // duplicate further down.
    delete record;
    out = nullptr;
    return 0;
  }
  record->SetNamedByScript(aByScript);
  CCmHttpProxyInfo* chosen = record;
  if (it == m_Cache.end()) {
    HostEntry entry;
    entry.m_strHost = szHost;
    // This reference belongs to the cache entry. The caller's own is added at the end, so a newly
    // filed record leaves with two.
    record->AddReference();
    entry.m_Candidates.push_back(record);
    m_Cache.push_back(std::move(entry));
  } else {
    auto found = std::find_if(it->m_Candidates.begin(), it->m_Candidates.end(),
                              [&](CCmHttpProxyInfo* c) { return c && c->Equal(*record); });
    if (found != it->m_Candidates.end()) {
      delete record;
      chosen = *found;
      // A proxy that a setting named stays trusted when a script names it too.
      if (!aByScript) chosen->SetNamedByScript(0);
      // Naming a known proxy makes it the current one: with p1, p2 filed, p2 moves the cursor to
      // 1. A proxy new to the list is appended instead and the cursor returns to 0, so the first
      // one filed stays preferred.
      it->m_nCursor = static_cast<uint32_t>(found - it->m_Candidates.begin());
    } else {
      record->AddReference();
      it->m_Candidates.push_back(record);
      it->m_nCursor = 0;
    }
  }
  chosen->AddReference();
  out = chosen;
  return 1;
}

// Collects all candidates for a host instead of one. The walk is always made, even for a cached
// host, and each record is added to aList with its own reference. aList is not cleared first, so
// entries already in it count for the result.
CCmHttpProxyManager::NextReturn CCmHttpProxyManager::GetProxyInfoList(
    const char* aHost, unsigned short aPort, std::vector<CCmComAutoPtr<CCmHttpProxyInfo>>& aList, int& aPending) {
  const CCmString host = aHost ? aHost : "";
  CM_INFO_TRACE_THIS("CCmHttpProxyManager::GetProxyInfoList Host = " << host);
  aPending = 0;
  // The script sources evaluate first, without either lock; the walk then
  // runs without the manager's lock, one walk at a time (as in GetProxyInfo).
  Guard walk(m_WalkMutex);
  ScriptAnswers answers;
  // The callback refuses every time, so the call returns only with the walk lock held and answers
  // that match the slots.
  PrepareWalk(host, aPort, true, walk, answers, [](const ScriptAnswers&) { return false; });
  {
    Guard guard(m_Mutex);
    BeginFiling_l(host, answers);
  }
  // The sources file every candidate they find but hand out only one per
  // call (the manual source its last, then nothing): the host's cache
  // entry holds them all, in the order the connectors use.
  auto collect = [&] {
    Guard guard(m_Mutex);
    EndFiling_l(host, answers);
    auto it = GetProxyInfoIterator(host);
    if (it == m_Cache.end()) return;
    for (CCmHttpProxyInfo* c : it->m_Candidates) {
      if (c) aList.emplace_back(c);
    }
  };
  // The opposite of GetProxyInfo's order: in a new entry the manual candidates are filed ahead of
  // those from the scripts.
  for (int slot : {2, 1, 0}) {
    CCmComAutoPtr<ICmHttpProxyInfoGetter> source;
    {
      Guard guard(m_Mutex);
      if (!m_pGetters[slot].Get() || m_nState[slot] == SOURCE_DONE) continue;
      source = m_pGetters[slot].Get();
    }
    ICmHttpScriptEvaluator* evaluator = slot < 2 ? dynamic_cast<ICmHttpScriptEvaluator*>(source.Get()) : nullptr;
    if (evaluator && answers[slot]) {
      // The evaluated answer is filed whole.
      CCmHttpProxyInfo* c = nullptr;
      const NextReturn answer = evaluator->FileAnswer(host, *answers[slot], c);
      if (c) c->ReleaseReference();
      if (answer == ICmHttpProxyInfoGetter::NEXT_PENDING) {
        aPending = 1;
        // What has been filed so far is handed over even though the answer is pending, and the
        // entry is marked if the answers were incomplete.
        collect();
        // The notice runs without m_Mutex but with the walk lock still held, so other threads
        // cannot walk until it returns.
        if (auto wait = g_listWait.load()) wait(*this, host, aPort);
        return ICmHttpProxyInfoGetter::NEXT_PENDING;
      }
      continue;
    }
    if (slot == 2) source->Reset(host, aPort);
    std::vector<CCmHttpProxyInfo*> handed;
    for (;;) {
      CCmHttpProxyInfo* c = nullptr;
      const NextReturn answer = source->GetNextProxyInfo(host, aPort, c);
      if (answer == ICmHttpProxyInfoGetter::NEXT_PENDING) {
        if (c) c->ReleaseReference();
        aPending = 1;
        collect();
        if (auto wait = g_listWait.load()) wait(*this, host, aPort);
        return ICmHttpProxyInfoGetter::NEXT_PENDING;
      }
      if (answer != ICmHttpProxyInfoGetter::NEXT_OK || !c) {
        if (c) c->ReleaseReference();
        break;
      }
      // A source that keeps handing out the same candidate has no more.
      const bool again = std::find(handed.begin(), handed.end(), c) != handed.end();
      c->ReleaseReference();
      if (again) break;
      // The reference has already been released, so these pointers serve for comparison only and
      // must not be followed.
      handed.push_back(c);
    }
    if (slot == 2) source->Reset("", 0);
  }
  collect();
  return aList.empty() ? ICmHttpProxyInfoGetter::NEXT_NONE : ICmHttpProxyInfoGetter::NEXT_OK;
}

// The first script slot that holds a source decides, whatever it answers; slot 1 is asked only if
// slot 0 is empty. Without any script source the result is NEXT_OK and aScript stays as the caller
// left it.
CCmHttpProxyManager::NextReturn CCmHttpProxyManager::GetProxyScript(CCmString& aScript) {
  CM_INFO_TRACE_THIS("CCmHttpProxyManager::GetProxyScript");
  Guard guard(m_Mutex);
  for (int slot : {0, 1}) {
    ICmHttpProxyInfoGetter* source = m_pGetters[slot].Get();
    if (!source) continue;
    CM_INFO_TRACE_THIS("CCmHttpProxyManager::GetProxyScript, GetterArray Index = " << slot);
    const NextReturn answer = source->GetProxyScript(aScript);
    if (answer == ICmHttpProxyInfoGetter::NEXT_PENDING) {
      if (auto wait = g_scriptWait.load()) wait(*this);
    }
    return answer;
  }
  return ICmHttpProxyInfoGetter::NEXT_OK;
}

// Looks at the slots, not at their states: a source that is DONE because it had no answer still
// counts, while one that failed to start has been removed and does not.
int CCmHttpProxyManager::IsBrowerProxySet() {
  Guard guard(m_Mutex);
  for (const auto& getter : m_pGetters) {
    if (getter.Get()) return 1;
  }
  return 0;
}

void CCmHttpProxyManager::SetBrowserType(ICmHttpProxySetting::BrowseType aType) { m_BrowserType.store(aType); }

ICmHttpProxySetting::BrowseType CCmHttpProxyManager::GetBrowerType() { return m_BrowserType.load(); }

int CCmHttpProxyManager::GetSourceState(int aSlot) {
  Guard guard(m_Mutex);
  return aSlot >= 0 && aSlot < 3 ? m_nState[aSlot] : -1;
}

ICmHttpProxyInfoGetter* CCmHttpProxyManager::GetSource(int aSlot) {
  Guard guard(m_Mutex);
  return aSlot >= 0 && aSlot < 3 ? m_pGetters[aSlot].Get() : nullptr;
}

CCmString CCmHttpProxyManager::GetSourceAddress(int aSlot) {
  Guard guard(m_Mutex);
  return aSlot >= 0 && aSlot < 3 ? m_strAddress[aSlot] : CCmString();
}

// Searches by itself instead of through GetProxyInfoIterator, which would write a trace line. A
// null candidate is listed as an empty name so that aCursor still points to the right element. If
// the host is unknown, neither output is changed.
bool CCmHttpProxyManager::GetCacheEntry(const CCmString& aHost, std::vector<CCmString>& aCandidates,
                                        uint32_t& aCursor) {
  Guard guard(m_Mutex);
  auto it = std::find_if(m_Cache.begin(), m_Cache.end(), [&](const HostEntry& e) { return e.m_strHost == aHost; });
  if (it == m_Cache.end()) return false;
  aCandidates.clear();
  for (CCmHttpProxyInfo* c : it->m_Candidates) aCandidates.push_back(c ? c->GetHostName() : CCmString());
  aCursor = it->m_nCursor;
  return true;
}

std::size_t CCmHttpProxyManager::GetCacheSize() {
  Guard guard(m_Mutex);
  return m_Cache.size();
}

// Progress.

void CCmHttpProxyManager::UpdateProxyProgress(const CCmString& aProxy, ICmHttpProxyProgress::PROCESS_STATUS aStatus,
                                              void* aHandle) {
  UpdateProxyProgressStatus(aProxy, static_cast<PROCESS_STATUS>(aStatus), aHandle);
}

// There is one record per pair of handle and proxy. A known pair is updated in place, which keeps
// the order that GetProxyProgress depends on.
void CCmHttpProxyManager::UpdateProxyProgressStatus(const CCmString& aProxy, PROCESS_STATUS aStatus, void* aHandle) {
  Guard guard(m_Mutex);
  for (ProgressRecord& r : m_Progress) {
    if (r.m_pHandle == aHandle && r.m_strProxy == aProxy) {
      CM_INFO_TRACE_THIS("CCmHttpProxyManager::UpdateProxyProgress aProxy = "
                         << aProxy << ", Active Proxy = " << r.m_strProxy << ", pre status = " << r.m_Status
                         << ", now status = " << aStatus << ", Handle = " << aHandle);
      r.m_Status = aStatus;
      return;
    }
  }
  CM_INFO_TRACE_THIS("CCmHttpProxyManager::UpdateProxyProgress aProxy = " << aProxy << ", new Active Proxy, status = "
                                                                          << aStatus << ", Handle = " << aHandle);
  m_Progress.push_back(ProgressRecord{aHandle, aProxy, aStatus});
}

// The handle plays no part: the oldest record for the proxy wins. If handles A and B both reported
// on p, in that order, A's status is returned even after B's changed, until RemoveProxyAccess
// drops A.
CCmHttpProxyManager::PROCESS_STATUS CCmHttpProxyManager::GetProxyProgress(const CCmString& aProxy, void* /*aHandle*/) {
  Guard guard(m_Mutex);
  for (const ProgressRecord& r : m_Progress) {
    if (r.m_strProxy == aProxy) {
      CM_INFO_TRACE_THIS("CCmHttpProxyManager::GetProxyProgress aProxy = " << aProxy << ", Active Proxy = "
                                                                           << r.m_strProxy << ", status = " << r.m_Status);
      return r.m_Status;
    }
  }
  CM_INFO_TRACE_THIS("CCmHttpProxyManager::GetProxyProgress aProxy = " << aProxy << ", has no find Active Proxy");
  return PROCESS_NONE;
}

// One handle may have records for several proxies, so the loop runs to the end. It continues from
// what erase returns, as the old iterator is void by then.
void CCmHttpProxyManager::RemoveProxyAccess(void* aHandle) {
  Guard guard(m_Mutex);
  CM_INFO_TRACE_THIS("CCmHttpProxyManager::RemoveProcssAccess handle = " << aHandle);
  for (auto it = m_Progress.begin(); it != m_Progress.end();) {
    if (it->m_pHandle == aHandle) {
      CM_INFO_TRACE_THIS("CCmHttpProxyManager::RemoveProcssAccess handle = " << aHandle << ", Proxy = " << it->m_strProxy
                                                                             << ", status = " << it->m_Status);
      it = m_Progress.erase(it);
    } else {
      ++it;
    }
  }
}

// Observers.

long CCmHttpProxyManager::AddObserver(ICmObserver* aObserver) {
  CM_ASSERTE_RETURN(aObserver, CM_ERROR_INVALID_ARG);
  CCmThreadManager* threads = CCmThreadManager::InstanceIfExists();
  // The observer is tied to the calling thread, so this must be called on the thread where the
  // completion is wanted. Registering again returns CM_ERROR_FOUND and leaves the first thread in
  // place.
  ACmThread* thread = threads ? threads->GetThread(CCmThreadManager::TT_CURRENT) : nullptr;
  Guard guard(m_Mutex);
  for (const ObserverRecord& r : m_Observers) {
    if (r.m_pObserver == aObserver) return CM_ERROR_FOUND;
  }
  m_Observers.push_back(ObserverRecord{aObserver, thread, CCmThreadManager::GetThreadSelfId()});
  return CM_OK;
}

long CCmHttpProxyManager::RemoveObserver(ICmObserver* aObserver) {
  CM_ASSERTE_RETURN(aObserver, CM_ERROR_INVALID_ARG);
  Guard guard(m_Mutex);
  auto it = std::find_if(m_Observers.begin(), m_Observers.end(),
                         [&](const ObserverRecord& r) { return r.m_pObserver == aObserver; });
  if (it == m_Observers.end()) return CM_ERROR_NOT_FOUND;
  m_Observers.erase(it);
  return CM_OK;
}

// Runs on the observer's thread when the posted event fires. The pointer is used only if it was
// still registered, so an observer removed in the meantime is not called. Being removed first also
// means that it is told once and has to register again for the next completion.
long CCmHttpProxyManager::OnObserverEvent(ICmObserver* aObserver) {
  const long rv = RemoveObserver(aObserver);
  if (rv == CM_OK) aObserver->OnObserve("HttpProxyManager", nullptr);
  return rv;
}

// Receives a source's notice, marks that source for restart if the reason calls for it, and then
// tells the registered observers: those of the current thread at once, the others through their
// thread's event queue.
void CCmHttpProxyManager::OnObserve(const char* aTopic, void* aData) {
  auto* notice = static_cast<CCmHttpProxyGetterNotice*>(aData);
  const bool restart = notice && (notice->m_Reason == 20019 || notice->m_Reason == 20020);
  if (restart) {
    CM_INFO_TRACE_THIS("CCmHttpProxyManager::OnObserve topic = " << (aTopic ? aTopic : "") << " aData = " << aData);
    Guard guard(m_Mutex);
    for (int i = 0; i < 3; ++i) {
      // Compared by address, so a late notice from a source that a reload has replaced changes no
      // slot. The restart itself is left to the next GetProxyInfo walk.
      if (notice->m_pSource && m_pGetters[i].Get() == notice->m_pSource) m_nState[i] = SOURCE_RESTART;
    }
  } else {
    CM_WARNING_TRACE_THIS("CCmHttpProxyManager::OnObserve topic = " << (aTopic ? aTopic : "") << " aData = " << aData);
  }
  std::vector<ObserverRecord> copy;
  {
    Guard guard(m_Mutex);
    // The observers are called from a copy, without m_Mutex, so that they can add or remove
    // observers without disturbing this loop.
    copy = m_Observers;
  }
  if (!notice) CM_INFO_TRACE_THIS("CCmHttpProxyManager::OnObserve, no data: every observer is told without a result");
  const uint32_t self = CCmThreadManager::GetThreadSelfId();
  for (const ObserverRecord& r : copy) {
    // A thread the thread manager does not know has no queue: its observer
    // is told here rather than never.
    ICmEventQueue* queue = r.m_pThread ? r.m_pThread->GetEventQueue() : nullptr;
    if (r.m_nThreadId == self || !queue) {
      // The copy may be out of date, so a successful removal is what permits the call. If another
      // thread took the observer off the list first, it is not touched.
      if (RemoveObserver(r.m_pObserver) == CM_OK) {
        r.m_pObserver->OnObserve("HttpProxyManager", notice ? static_cast<void*>(&notice->m_Reason) : nullptr);
      }
      continue;
    }
    // The observer stays registered until the event fires. Two notices in quick succession can
    // therefore post two events; the first removes and tells the observer, the second finds
    // nothing and does nothing. If posting fails it remains on the list for a later notice.
    auto* event = new (std::nothrow) CObserverEvent(this, r.m_pObserver);
    if (event && queue->PostEvent(event) != CM_OK) {
      CM_WARNING_TRACE_THIS("CCmHttpProxyManager::OnObserve, PostEvent failed, observer = "
                            << static_cast<const void*>(r.m_pObserver));
    }
  }
}

// Credentials.

CCmString CCmHttpProxyManager::GetSchemeFromChallenge(const CCmString& aChallenge) {
  // The scheme word by the one rule the authenticators use, so that the
  // dialog is asked for exactly the schemes a channel would answer.
  CCmString scheme = ACmHttpAuthenticator::GetSchemeFromChallenge(aChallenge);
  CM_INFO_TRACE("CCmHttpProxyManager::GetSchemeFromChallenge aChallenge = " << aChallenge
                                                                            << " strScheme = " << scheme);
  return scheme;
}

// Gets a user name and password for aPi, from the stored sources if allowed and otherwise from the
// prompt, and writes them into aPi on success only. Schemes other than Basic, Digest and NTLM fail
// at once, without asking anyone. GETTER_PENDING is passed on and leaves the popup flag set.
int CCmHttpProxyManager::GetAuthInfoFromDialog(const CCmString& aChallenge, CCmHttpProxyInfo* aPi,
                                               ICmObserver* aObserver, int trySavedFirst) {
  CM_ASSERTE_RETURN(aPi, ICmHttpAuthInfoGetter::GETTER_FAILED);
  const CCmString scheme = GetSchemeFromChallenge(aChallenge);
  int type = 0;
  if (strcasecmp(scheme.c_str(), "Basic") == 0 || strcasecmp(scheme.c_str(), "Digest") == 0) {
    type = 0;
  } else if (strcasecmp(scheme.c_str(), "NTLM") == 0) {
    type = 1;
  } else {
    return ICmHttpAuthInfoGetter::GETTER_FAILED;
  }
  char port[8];
  std::snprintf(port, sizeof(port), "%hu", aPi->GetPort());
  CCmString show = aPi->GetHostName() + ":" + port + "\n";
  if (const char* realm = CM_strcaserstr(aChallenge.c_str(), "realm=")) {
    // Skips the six characters of "realm=". A quoted realm runs to the closing quote, so "Staff
    // area" is kept whole; an unquoted one ends at the next blank or at the end of the text. For
    // port 8080 the prompt then reads "proxy:8080", a line feed and the realm.
    const char* begin = realm + 6;
    const char* end = nullptr;
    if (*begin == '"') {
      ++begin;
      end = std::strchr(begin, '"');
    }
    if (!end) end = std::strchr(begin, ' ');
    if (!end) end = begin + std::strlen(begin);
    show.append(begin, static_cast<std::size_t>(end - begin));
  }
  CCmString user;
  CCmString password;
  int result = ICmHttpAuthInfoGetter::GETTER_FAILED;
  bool answered = false;
  // The relay and the saved store hold proxy credentials: they answer only
  // a proxy that the settings, the host or the caller named. A server's 401
  // and a proxy that only a script named (a PAC or INS file may come from
  // the network) go to the prompt, which shows who asks, or to what was
  // given for that very host and port.
  const bool storedMayAnswer =
      aPi->GetProxyType() != CCmHttpProxyInfo::PROXY_WWW_AUTH && !aPi->IsNamedByScript();
  if (trySavedFirst && !storedMayAnswer) {
    CM_INFO_TRACE_THIS("CCmHttpProxyManager::GetAuthInfoFromDialog, stored proxy credentials not offered to "
                       << aPi->GetHostName() << ":" << aPi->GetPort() << " type=" << aPi->GetProxyType()
                       << " by script=" << aPi->IsNamedByScript());
  }
  if (trySavedFirst && storedMayAnswer) {
    const std::size_t lf = show.find('\n');
    // For Basic and Digest the key is just "proxy:8080". For NTLM it is the whole text, realm
    // included; without a realm Trim removes the trailing line feed and the key is the same.
    const CCmString firewall = type == 0 && lf != CCmString::npos ? Trim(show.substr(0, lf)) : Trim(show);
    // The relay first; when it has nothing (a caller off the main thread
    // gets an empty name from it), the saved store.
    ICmHttpAuthInfoGetter* const stored[2] = {m_Sources.pfnRelay ? m_Sources.pfnRelay() : nullptr,
                                              m_Sources.pfnSaved ? m_Sources.pfnSaved() : nullptr};
    for (ICmHttpAuthInfoGetter* source : stored) {
      if (!source || answered) continue;
      user.clear();
      password.clear();
      result = source->GetAuthInfoBlocked(firewall, type, user, password, aObserver);
      // A success with an empty user name does not count as an answer, so the next source, and
      // after it the prompt, still gets its turn.
      answered = result == ICmHttpAuthInfoGetter::GETTER_SUCCESS && !user.empty();
    }
  }
  if (!answered) {
    ICmHttpAuthInfoGetter* active = m_pHttpAuthInfoGetter.load();
    if (!active) {
      // The choice between upper layer and dialog is made only while no getter is stored. Once one
      // is, changing the flag no longer affects which getter is asked.
      auto pick = m_bGetAuthFromUpper.load() == 1 ? m_Sources.pfnUpperLayer : m_Sources.pfnDialog;
      ICmHttpAuthInfoGetter* made = pick ? pick() : nullptr;
      ICmHttpAuthInfoGetter* expected = nullptr;
      // Two threads may get here together. The exchange lets one getter win, and the loser finds
      // the winner in expected and uses that, so both ask the same one and ClearActiveAuthInfo
      // reaches it.
      if (made && !m_pHttpAuthInfoGetter.compare_exchange_strong(expected, made)) made = expected;
      active = made;
    }
    if (!active) {
      CM_ERROR_TRACE_THIS("CCmHttpProxyManager::GetAuthInfoFromDialog, can't init dialog.");
      return ICmHttpAuthInfoGetter::GETTER_FAILED;
    }
    {
      Guard guard(m_Mutex);
      // Locked just for the flag: holding m_Mutex through the blocking call below would stop every
      // other user of the manager while the prompt is open.
      m_bDialogPopup = 1;
    }
    user.clear();
    password.clear();
    result = active->GetAuthInfoBlocked(show, type, user, password, aObserver);
    // A pending prompt is still open, so the flag stays set until ClearAuthDialogFlag is called.
    if (result != ICmHttpAuthInfoGetter::GETTER_PENDING) {
      Guard guard(m_Mutex);
      m_bDialogPopup = 0;
    }
  }
  CM_INFO_TRACE_THIS("CCmHttpProxyManager::GetAuthInfoFromUser, wr = " << result);
  if (result == ICmHttpAuthInfoGetter::GETTER_SUCCESS) {
    aPi->SetUserName(user);
    aPi->SetPasswd(password);
  }
  return result;
}

// Returns the one record kept per server host and port, so credentials stored in it are found
// again at the next request. The list holds one reference until the manager goes away and the
// caller gets another. These records are kept apart from m_Cache, and a reload does not drop them.
CmResult CCmHttpProxyManager::CreateWwwAuthenticateInfo(const CCmString& aHost, CCmHttpProxyInfo*& aOut) {
  Guard guard(m_Mutex);
  auto* record = new (std::nothrow) CCmHttpProxyInfo();
  if (!record || record->Init(aHost, CCmHttpProxyInfo::PROXY_WWW_AUTH) != CM_OK) {
    CM_ERROR_TRACE_THIS("CCmHttpProxyManager::CreateWwwAuthenticateInfo, Init() failed!");
    delete record;
    aOut = nullptr;
    return CM_ERROR_FAILURE;
  }
  auto found = std::find_if(m_WwwAuthInfos.begin(), m_WwwAuthInfos.end(),
                            [&](CCmHttpProxyInfo* r) { return r->Equal(*record); });
  CCmHttpProxyInfo* chosen = record;
  if (found != m_WwwAuthInfos.end()) {
    delete record;
    chosen = *found;
  } else {
    record->AddReference();
    m_WwwAuthInfos.push_back(record);
  }
  chosen->AddReference();
  aOut = chosen;
  return CM_OK;
}

// Returns 1 only for a host that the bypass list names; with no list the answer is 0. The list is
// copied under the lock and evaluated outside it.
int CCmHttpProxyManager::MayUseLogonCredentials(const CCmString& aHost, uint16_t aPort) {
  CCmString bypass;
  {
    Guard guard(m_Mutex);
    bypass = m_strByPass;
  }
  if (bypass.empty()) return 0;
  // The rules the manual source applies, whether or not a manual list is set.
  CCmComAutoPtr<CCmHttpProxyInfoGetterManual> rules(new (std::nothrow) CCmHttpProxyInfoGetterManual(this));
  if (!rules.Get()) return 0;
  rules->SetByPass(bypass, static_cast<int>(m_BrowserType.load()));
  const int named = rules->IsByPass(aHost, aPort) ? 1 : 0;
  CM_INFO_TRACE_THIS("CCmHttpProxyManager::MayUseLogonCredentials host = " << aHost << ":" << aPort
                                                                          << " named = " << named);
  return named;
}

// Reaches only a getter that has already been stored. If none was ever asked there is nothing to
// clear, and none is made for the purpose.
void CCmHttpProxyManager::ClearActiveAuthInfo() {
  ICmHttpAuthInfoGetter* active = m_pHttpAuthInfoGetter.load();
  CM_INFO_TRACE_THIS("CCmHttpProxyManager::ClearActiveAuthInfo() m_pHttpAuthInfoGetter = "
                     << static_cast<const void*>(active));
  if (active) active->ClearCurrentAuthInfo();
}

void CCmHttpProxyManager::ClearAuthDialogFlag() {
  Guard guard(m_Mutex);
  CM_INFO_TRACE_THIS("CCmHttpProxyManager::ClearAuthDialogFlag() m_bDialogPopup = " << m_bDialogPopup);
  m_bDialogPopup = 0;
}

int CCmHttpProxyManager::IsAuthDialogPopup() {
  Guard guard(m_Mutex);
  CM_INFO_TRACE_THIS("CCmHttpProxyManager::IsAuthDialogPopup() m_bDialogPopup = " << m_bDialogPopup);
  return m_bDialogPopup;
}

// Only the value 1 selects the upper layer; GetAuthInfoFromDialog takes any other value, nonzero
// ones included, as a request for the dialog.
void CCmHttpProxyManager::SetGetAuthFromUpper(int bAuth) {
  CM_INFO_TRACE_THIS("CCmHttpProxyManager::SetGetAuthFromUpper() bAuth = " << bAuth);
  m_bGetAuthFromUpper.store(bAuth);
}

ICmHttpAuthInfoGetter* CCmHttpProxyManager::GetHttpAuthInfoGetter() { return m_pHttpAuthInfoGetter.load(); }
