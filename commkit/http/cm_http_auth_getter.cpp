/*
 * Finds the user name and password for a proxy or server that demands them, from an in-memory
 * cache first and otherwise from the host application or a prompt. Both sources note the question
 * as the current one and look in the cache, and a type of -1 stops there. The host application's
 * source raises an event on the main thread and blocks until an answer or an interrupt signals it.
 * The prompt source shows a dialog, and callers that arrive meanwhile are queued and answered
 * later through their own event queues. m_Mutex guards the cache and prompt state, while
 * m_AnswerMutex guards the held answer and the open questions.
 */
#include "commkit/http/cm_http_auth_getter.h"

#include <algorithm>
#include <cctype>
#include <new>

#include "commkit/core/cm_cleanup.h"
#include "commkit/core/cm_thread.h"
#include "commkit/core/cm_thread_manager.h"
#include "commkit/core/cm_time_value.h"
#include "commkit/core/kvotrace.h"
#include "commkit/http/cm_http_auth_saved.h"

namespace {

using Guard = CCmMutexGuardT<CCmMutexThreadRecursive>;

// Milliseconds, so the default wait is two minutes. A negative value makes GetAuthInfoBlocked pass
// no timeout to the wait.
std::atomic<int64_t> g_authAnswerWaitMs{120000};
std::atomic<void (*)()> g_afterPostHook{nullptr};
std::atomic<ICmProxyPrompter*> g_prompter{nullptr};
// Longest prompt field kept; Field cuts longer input instead of refusing it.
constexpr std::size_t kFieldMax = 1023;

// Moves both ends inward past white space, so " a b " ends with b = 1 and e = 4 and gives "a b".
// All-blank text gives an empty string. The casts matter because isspace is undefined for negative
// char values.
CCmString TrimAuthField(const std::string& text) {
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return CCmString(text.substr(b, e - b));
}

CCmString Field(const CCmString& text) { return text.size() > kFieldMax ? CCmString(text.substr(0, kFieldMax)) : text; }

// Tells the host's observer on the main thread.
class CAuthInfoGetterEvent : public ICmEvent {
 public:
  CAuthInfoGetterEvent(ICmObserver* aObserver, const char* aTopic, const CCmString& aShow)
      : m_pObserver(aObserver), m_pTopic(aTopic), m_strShow(aShow) {}
  CmResult OnEventFire() override {
    // Reachable: InterruptGetAuthInfoBlocked builds this event from m_pObserver without checking
    // it for null.
    if (!m_pObserver) {
      CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: m_pObserver");
      return CM_ERROR_FAILURE;
    }
    // The pointer leads into this event's own string, so an observer must copy whatever it wants
    // to keep after the call.
    m_pObserver->OnObserve(m_pTopic, const_cast<char*>(m_strShow.c_str()));
    return CM_OK;
  }

 private:
  ICmObserver* m_pObserver;
  // Not copied, so the topic must outlive the event; the callers here pass string literals.
  const char* m_pTopic;
  // The event's own text, because a caller whose wait timed out may be gone before the main thread
  // runs the event.
  CCmString m_strShow;
};

// A queued caller's answer, run on its own thread.
class CCmAuthInfoGetterWin32DialogResponseEvent : public ICmEvent {
 public:
  // Carries no credentials. DeliverResponse reads them from the getter when the event runs, and
  // uses the observer pointer only as a search key until it is found among the waiting callers.
  CCmAuthInfoGetterWin32DialogResponseEvent(CCmHttpAuthInfoGetterWin32* aGetter, ICmObserver* aObserver, int aResult)
      : m_pGetter(aGetter), m_pObserver(aObserver), m_nResult(aResult) {}
  CmResult OnEventFire() override { return m_pGetter->DeliverResponse(m_pObserver, m_nResult); }

 private:
  CCmHttpAuthInfoGetterWin32* m_pGetter;
  ICmObserver* m_pObserver;
  int m_nResult;
};

}  // namespace

// Keeps the bare pointer without taking ownership, so the prompter must outlive its use here. With
// null set, the prompt source answers GETTER_FAILED.
void CmSetHttpProxyPrompter(ICmProxyPrompter* aPrompter) { g_prompter.store(aPrompter); }

// Separates the host from the realm. With type 0, "proxy:8080\nStaff" gives the firewall
// "proxy:8080" and the realm "Staff". With another type, or without a line feed, the whole trimmed
// text is the firewall and the realm is emptied.
void CCmHttpAuthInfoGetter::SplitShow(const CCmString& aShow, int aType, CCmString& aFirewall, CCmString& aRealm) {
  const std::size_t lf = aShow.find('\n');
  if (aType == 0 && lf != CCmString::npos) {
    aFirewall = TrimAuthField(aShow.substr(0, lf));
    aRealm = TrimAuthField(aShow.substr(lf + 1));
  } else {
    aFirewall = TrimAuthField(aShow);
    aRealm.clear();
  }
}

bool CCmHttpAuthInfoGetter::GetAuthInfo(const CCmString& aShow, CCmString& aUserName, CCmString& aPassword) {
  CCmString firewall;
  CCmString realm;
  // Type 0 is used whatever the caller's own type, so the realm never becomes part of the cache
  // key and all realms of one host share an entry. On a miss the output arguments stay untouched.
  SplitShow(aShow, 0, firewall, realm);
  Guard guard(m_Mutex);
  for (const auto& entry : m_Cache) {
    if (entry.first == firewall) {
      aUserName = entry.second.first;
      aPassword = entry.second.second;
      return true;
    }
  }
  CM_INFO_TRACE("CCmHttpAuthInfoGetter::GetAuthInfo proxy = " << firewall << ", has not in the cache");
  return false;
}

// Drops the cache entry of the host last asked about, so that the next question for it is not
// answered with the same credentials again. The saved store is not touched.
void CCmHttpAuthInfoGetter::ClearCurrentAuthInfo() {
  Guard guard(m_Mutex);
  CCmString firewall;
  CCmString realm;
  SplitShow(m_strCurrent, 0, firewall, realm);
  auto it = std::find_if(m_Cache.begin(), m_Cache.end(), [&](const auto& e) { return e.first == firewall; });
  if (it != m_Cache.end()) {
    m_Cache.erase(it);
    CM_INFO_TRACE("CCmHttpAuthInfoGetter::ClearCurrentAuthInfo aShow = " << firewall << ", found it and erase");
  } else {
    CM_INFO_TRACE("CCmHttpAuthInfoGetter::ClearCurrentAuthInfo aShow = " << firewall << ", not found it");
  }
}

void CCmHttpAuthInfoGetter::SetUserNameAndPassword(const CCmString& aHostPort, const CCmString& aUserName,
                                                   const CCmString& aPassword, int bSave) {
  Guard guard(m_Mutex);
  CCmString key;
  CCmString realm;
  // Without a host the answer is filed under the question asked last. The class for the host
  // application works out the host itself before it calls this, so it does not rely on that
  // fallback.
  SplitShow(aHostPort.empty() ? m_strCurrent : aHostPort, 0, key, realm);
  CM_INFO_TRACE("CCmHttpAuthInfoGetter::::SetUserNameAndPassword proxy = " << key << ", User = **, Password = **"
                                                                            << ", save flag = " << bSave);
  // An empty name means no credentials were given; the cache entry and the saved store stay as
  // they are.
  if (aUserName.empty()) return;
  auto it = std::find_if(m_Cache.begin(), m_Cache.end(), [&](const auto& e) { return e.first == key; });
  if (it != m_Cache.end()) {
    // Replaced in place, since GetAuthInfo returns the first match and a second entry for the same
    // host would never be seen.
    it->second = {aUserName, aPassword};
  } else {
    m_Cache.push_back({key, {aUserName, aPassword}});
  }
  CHttpAuthInfoGetterFromSaved* store = CHttpAuthInfoGetterFromSaved::Instance();
  if (!store) {
    CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: pGetter");
    return;
  }
  if (bSave == 1) {
    store->SaveAuthInfo(key, 0, aUserName, aPassword);
  } else {
    // Any flag but 1 still calls the store, with an empty name and password under the same key,
    // rather than leaving its entry alone.
    store->SaveAuthInfo(key, 0, CCmString(), CCmString());
  }
}

// The host application's source.

CCmHttpAuthInfoGetterByUpperLayer* CCmHttpAuthInfoGetterByUpperLayer::Instance() {
  return CCmSingletonT<CCmHttpAuthInfoGetterByUpperLayer>::Instance();
}

ICmHttpAuthInfoGetter* CmGetUpperLayerAuthInfoGetter() { return CCmHttpAuthInfoGetterByUpperLayer::Instance(); }

void CCmHttpAuthInfoGetterByUpperLayer::SetAnswerWaitLimitMs(int64_t aMs) { g_authAnswerWaitMs.store(aMs); }

void CCmHttpAuthInfoGetterByUpperLayer::SetAfterPostHookForTesting(void (*aHook)()) { g_afterPostHook.store(aHook); }

// Copies the held answer only if it was given for the host in aShow. On a mismatch both outputs
// are emptied, which GetAuthInfoBlocked reports as cancelled.
void CCmHttpAuthInfoGetterByUpperLayer::TakeAnswer(const CCmString& aShow, CCmString& aUserName,
                                                   CCmString& aPassword) {
  CCmString firewall;
  CCmString realm;
  SplitShow(aShow, 0, firewall, realm);
  CCmMutexGuardT<CCmMutexThread> guard(m_AnswerMutex);
  if (m_strAnsFor != firewall) {
    // Given for another host (an earlier request, or credentials set for a
    // proxy): never handed to this one.
    if (!m_strAnsUser.empty()) {
      CM_INFO_TRACE("CCmHttpAuthInfoGetterByUpperLayer::GetAuthInfoBlocked, the answer held is for "
                    << m_strAnsFor << ", not for " << firewall);
    }
    aUserName.clear();
    aPassword.clear();
    return;
  }
  aUserName = m_strAnsUser;
  aPassword = m_strAnsPassword;
}

ICmHttpAuthInfoGetter::GETTER_RESULT CCmHttpAuthInfoGetterByUpperLayer::GetAuthInfoBlocked(
    const CCmString& aShow, int aType, CCmString& aUserName, CCmString& aPassword, ICmObserver* /*aObserver*/) {
  CM_INFO_TRACE("CCmHttpAuthInfoGetterByUpperLayer::GetAuthInfoBlocked, aShow=" << aShow << " aType=" << aType);
  {
    Guard guard(m_Mutex);
    // Noted before the cache lookup, because ClearCurrentAuthInfo and the interrupt event both
    // work on the question stored here.
    m_strCurrent = aShow;
  }
  CCmString user;
  CCmString password;
  const bool cached = GetAuthInfo(aShow, user, password);
  // Type -1 is a cache-only probe: a miss fails at once, without asking anyone.
  if (aType == -1 && !cached) return GETTER_FAILED;
  if (cached) {
    if (aType != -1) {
      CM_INFO_TRACE("CCmHttpAuthInfoGetterByUpperLayer::GetAuthInfoBlocked, from cache aShow="
                    << aShow << " aType=" << aType << " aUserName = " << user);
    }
    aUserName = user;
    aPassword = password;
    return GETTER_SUCCESS;
  }
  // With no observer registered nobody is asked, and only an answer already held for this host can
  // succeed below.
  if (ICmObserver* host = m_pObserver.load()) {
    // Asked from here until the wait is over: an answer that names no host
    // may be meant for this question (see SetUserNameAndPassword).
    CAsking asking(*this, aShow);
    CCmThreadManager* threads = CCmThreadManager::InstanceIfExists();
    ACmThread* main = threads ? threads->GetThread(CCmThreadManager::TT_MAIN) : nullptr;
    ICmEventQueue* queue = main ? main->GetEventQueue() : nullptr;
    if (!queue) {
      CM_ERROR_TRACE("CCmHttpAuthInfoGetterByUpperLayer::GetAuthInfoBlocked, main thread cannot got");
      return GETTER_CANCELLED;
    }
    // Waiting here would block the very thread that has to run the event, so it is fired directly.
    // The observer must then supply its answer before it returns, as TakeAnswer runs straight
    // afterwards.
    if (main->GetThreadId() == CCmThreadManager::GetThreadSelfId()) {
      m_bNeedInterrupt = 0;
      CAuthInfoGetterEvent event(host, "HttpAuthInfoGetterByUpperLayer_g", aShow);
      event.OnEventFire();
    } else {
      // Clears a signal left from an earlier question, which would end this wait at once. It is
      // skipped while another caller waits, so that caller's signal is not wiped out. Both this
      // and the flag come before the post: the answer may arrive right after it, and an interrupt
      // does nothing while the flag is 0.
      if (m_bNeedInterrupt.load() == 0) m_AnswerEvent.Reset();
      m_bNeedInterrupt = 1;
      auto* event = new (std::nothrow) CAuthInfoGetterEvent(host, "HttpAuthInfoGetterByUpperLayer_g", aShow);
      if (!event || queue->PostEvent(event) != CM_OK) {
        m_bNeedInterrupt = 0;
        CM_ERROR_TRACE("CCmHttpAuthInfoGetterByUpperLayer::GetAuthInfoBlocked, request not posted");
        return GETTER_CANCELLED;
      }
      if (void (*hook)() = g_afterPostHook.load()) hook();
      const int64_t limit = g_authAnswerWaitMs.load();
      // Milliseconds become seconds, so 120000 gives 120.0.
      CCmTimeValue timeout(static_cast<double>(limit) / 1000.0);
      const CmResult waited = m_AnswerEvent.Wait(limit < 0 ? nullptr : &timeout);
      m_bNeedInterrupt = 0;
      if (waited != CM_OK) {
        CM_WARNING_TRACE("CCmHttpAuthInfoGetterByUpperLayer::GetAuthInfoBlocked, no answer within "
                         << limit << " ms, aShow=" << aShow);
        // The outputs are left untouched. An answer that arrives later and names its host still
        // enters the cache, where the next question for that host finds it.
        return GETTER_CANCELLED;
      }
    }
  }
  // Waking up proves only that something signalled: an answer for this host, one for another host,
  // or an interrupt. The host check in TakeAnswer tells them apart, and an empty user name is how
  // the host application declines.
  TakeAnswer(aShow, aUserName, aPassword);
  return aUserName.empty() ? GETTER_CANCELLED : GETTER_SUCCESS;
}

// Stores the answer, files it in the cache, then wakes the waiting caller. The signal must come
// last, or the caller could read the held answer before it is there. A refused answer returns
// early without a signal, so the wait goes on.
void CCmHttpAuthInfoGetterByUpperLayer::SetUserNameAndPassword(const CCmString& aHostPort, const CCmString& aUserName,
                                                               const CCmString& aPassword, int bSave) {
  CM_INFO_TRACE("CCmHttpAuthInfoGetterByUpperLayer::SetUserNameAndPassword, aHostPort = "
                << aHostPort << ", aUserName = " << aUserName << ", Password =** , bSave = " << bSave);
  CCmString key;
  CCmString realm;
  SplitShow(aHostPort, 0, key, realm);
  {
    CCmMutexGuardT<CCmMutexThread> guard(m_AnswerMutex);
    if (key.empty()) {
      // No host named: the answer is for the one host being asked about.
      // With none, or with several at once (a proxy's 407 and a server's
      // 401), nobody can tell whose it is, and it is not filed under the
      // host asked last: one host's password would reach another.
      if (m_Asking.empty() ||
          std::any_of(m_Asking.begin(), m_Asking.end(), [&](const CCmString& a) { return a != m_Asking.front(); })) {
        CM_WARNING_TRACE("CCmHttpAuthInfoGetterByUpperLayer::SetUserNameAndPassword, an answer without host:port "
                         "refused, questions waiting = "
                         << m_Asking.size());
        return;
      }
      // All open questions name the same host by now, so the first stands for them all. Two
      // questions for "proxy:8080" pass, while "proxy:8080" together with "server:443" is refused
      // above.
      key = m_Asking.front();
    }
    m_strAnsUser = aUserName;
    m_strAnsPassword = aPassword;
    m_strAnsFor = key;
  }
  // Called after m_AnswerMutex is released, as the base method takes m_Mutex; the two are not held
  // together here. The key is passed instead of aHostPort, so the host worked out above is the one
  // filed.
  CCmHttpAuthInfoGetter::SetUserNameAndPassword(key, aUserName, aPassword, bSave);
  m_AnswerEvent.Signal();
}

// Registers an open question for as long as the object lives, so every return from
// GetAuthInfoBlocked withdraws it. Questions for the same host are entered once each.
CCmHttpAuthInfoGetterByUpperLayer::CAsking::CAsking(CCmHttpAuthInfoGetterByUpperLayer& aSource, const CCmString& aShow)
    : m_Source(aSource) {
  CCmString realm;
  SplitShow(aShow, 0, m_strFirewall, realm);
  CCmMutexGuardT<CCmMutexThread> guard(m_Source.m_AnswerMutex);
  m_Source.m_Asking.push_back(m_strFirewall);
}

CCmHttpAuthInfoGetterByUpperLayer::CAsking::~CAsking() {
  CCmMutexGuardT<CCmMutexThread> guard(m_Source.m_AnswerMutex);
  auto& asking = m_Source.m_Asking;
  const auto it = std::find(asking.begin(), asking.end(), m_strFirewall);
  // Removes a single entry, so another caller still asking about the same host stays registered.
  if (it != asking.end()) asking.erase(it);
}

void CCmHttpAuthInfoGetterByUpperLayer::InterruptGetAuthInfoBlocked(ICmObserver* aObserver, int bCancelDialog) {
  CM_INFO_TRACE("CCmHttpAuthInfoGetterByUpperLayer::InterruptGetAuthInfoBlocked aObserver = "
                << static_cast<const void*>(aObserver) << ", bCancelDialog = " << bCancelDialog
                << ", m_bNeedInterrupt = " << m_bNeedInterrupt.load());
  // The flag is set only while a caller waits off the main thread; a question fired directly on
  // the main thread cannot be interrupted here.
  if (!m_bNeedInterrupt.load() || !bCancelDialog) return;
  CCmThreadManager* threads = CCmThreadManager::InstanceIfExists();
  ICmEventQueue* queue = threads ? threads->GetThreadEventQueue(CCmThreadManager::TT_MAIN) : nullptr;
  CCmString current;
  {
    Guard guard(m_Mutex);
    // Copied so that m_Mutex is not held while the event is posted.
    current = m_strCurrent;
  }
  if (queue) {
    if (auto* event = new (std::nothrow)
            CAuthInfoGetterEvent(m_pObserver.load(), "HttpAuthInfoGetterByUpperLayer_i", current)) {
      queue->PostEvent(event);
    }
  }
  // Signalled even if no event could be posted, so the waiting caller does not sit out its full
  // time limit.
  m_AnswerEvent.Signal();
}

// The user's prompt.

CCmHttpAuthInfoGetterWin32* CCmHttpAuthInfoGetterWin32::Instance() {
  return CCmSingletonT<CCmHttpAuthInfoGetterWin32>::Instance();
}

ICmHttpAuthInfoGetter* CmGetDialogAuthInfoGetter() { return CCmHttpAuthInfoGetterWin32::Instance(); }

ICmHttpAuthInfoGetter::GETTER_RESULT CCmHttpAuthInfoGetterWin32::GetAuthInfoBlocked(const CCmString& aShow, int aType,
                                                                                    CCmString& aUserName,
                                                                                    CCmString& aPassword,
                                                                                    ICmObserver* aObserver) {
  CM_INFO_TRACE("CCmHttpAuthInfoGetterWin32::GetAuthInfoBlocked, aShow=" << aShow << " aType=" << aType
                                                                        << " aObserver = "
                                                                        << static_cast<const void*>(aObserver));
  {
    Guard guard(m_Mutex);
    m_strCurrent = aShow;
  }
  CCmString user;
  CCmString password;
  const bool cached = GetAuthInfo(aShow, user, password);
  if (aType == -1 && !cached) return GETTER_FAILED;
  if (cached) {
    if (aType != -1) {
      CM_INFO_TRACE("CCmHttpAuthInfoGetterWin32::GetAuthInfoBlocked, from cache aShow=" << aShow << " aType=" << aType
                                                                                        << " aUserName = " << user);
    }
    aUserName = user;
    aPassword = password;
    return GETTER_SUCCESS;
  }
  // GETTER_PENDING comes back only when a prompt is already showing; any other result means this
  // caller's own attempt is over.
  const GETTER_RESULT result = DoGetAuthInfo_i(aShow, aType);
  if (result == GETTER_PENDING) {
    CCmThreadManager* threads = CCmThreadManager::InstanceIfExists();
    ACmThread* self = threads ? threads->GetThread(CCmThreadManager::TT_CURRENT) : nullptr;
    ICmEventQueue* queue = self ? self->GetEventQueue() : nullptr;
    // A caller without an event queue could never hear the answer.
    if (!queue || !aObserver) {
      CM_WARNING_TRACE("CCmHttpAuthInfoGetterWin32::GetAuthInfoBlocked, busy and no queue for the answer, aObserver="
                       << static_cast<const void*>(aObserver));
      return GETTER_FAILED;
    }
    CM_INFO_TRACE("CCmHttpAuthInfoGetterWin32::GetAuthInfoBlocked put into waiting queue. aObserver="
                  << static_cast<const void*>(aObserver));
    CCmString firewall;
    CCmString realm;
    // Split with the caller's own type, as DoGetAuthInfo_i does for the prompt, so that
    // DeliverResponse can compare the two hosts.
    SplitShow(aShow, aType, firewall, realm);
    Guard guard(m_Mutex);
    // One entry per observer, because DeliverResponse finds and removes entries by the observer
    // alone. An observer that asks again while queued keeps its first entry and host.
    if (std::none_of(m_Waiting.begin(), m_Waiting.end(), [&](const auto& w) { return w.m_pObserver == aObserver; })) {
      m_Waiting.push_back(CWaiting{aObserver, queue, firewall});
    }
    return GETTER_PENDING;
  }
  Guard guard(m_Mutex);
  // Queued callers hear of every outcome, including a cancelled or failed one. Their entries stay
  // listed until DeliverResponse takes them out, so an interrupt can still withdraw a caller whose
  // event is already posted.
  for (const auto& waiting : m_Waiting) {
    if (auto* event = new (std::nothrow) CCmAuthInfoGetterWin32DialogResponseEvent(this, waiting.m_pObserver, result)) {
      waiting.m_pQueue->PostEvent(event);
    }
  }
  // Filled whatever the result, possibly with remembered values after a cancel, so callers must go
  // by the result first.
  aUserName = m_strUserName;
  aPassword = m_strPassword;
  return result;
}

ICmHttpAuthInfoGetter::GETTER_RESULT CCmHttpAuthInfoGetterWin32::DoGetAuthInfo_i(const CCmString& aShow, int aType) {
  ICmProxyPrompter* prompter = g_prompter.load();
  if (!prompter) {
    CM_WARNING_TRACE("CCmHttpAuthInfoGetterWin32::GetAuthInfoBlocked, nDlg=-1 err=no prompter");
    return GETTER_FAILED;
  }
  if (m_bShowing.load()) {
    CM_WARNING_TRACE("CCmHttpAuthInfoGetterWin32::DoGetAuthInfo_i, dialog is popuping, m_pDlgHwnd=1");
    return GETTER_PENDING;
  }
  CCmProxyPrompt prompt;
  {
    Guard guard(m_Mutex);
    m_nLastType = aType;
    m_nTemplate = aType != 0 ? CCmProxyPrompt::TEMPLATE_DOMAIN : CCmProxyPrompt::TEMPLATE_REALM;
    SplitShow(aShow, aType, m_strFirewall, m_strRealm);
    // Zero means no prompt has yet ended in OK or cancel, and only then are saved credentials
    // consulted. Afterwards the password is emptied, so a new prompt does not offer the previous
    // one again, while the last user name stays as a suggestion.
    if (m_nLastResponse != 0) {
      m_strPassword.clear();
    } else {
      CCmString user;
      CCmString password;
      CHttpAuthInfoGetterFromSaved* store = CHttpAuthInfoGetterFromSaved::Instance();
      if (store && store->GetAuthInfoBlocked(m_strFirewall, aType, user, password, nullptr) == GETTER_SUCCESS) {
        m_strUserName = user;
        m_strPassword = password;
        m_bSave = 1;
      } else {
        m_strUserName.clear();
        m_strPassword.clear();
        m_bSave = 0;
        if (store) store->SaveAuthInfo(m_strFirewall, aType, CCmString(), CCmString());
      }
    }
    prompt.m_nTemplate = m_nTemplate;
    prompt.m_strFirewall = m_strFirewall;
    prompt.m_bSave = m_bSave;
    if (m_nTemplate == CCmProxyPrompt::TEMPLATE_DOMAIN) {
      // The domain template has separate boxes, so "CORP\\ann" is shown as the domain "CORP" and
      // the user "ann". A name without a backslash goes whole into the user box.
      const std::size_t slash = m_strUserName.find('\\');
      if (slash != CCmString::npos) {
        prompt.m_strDomain = m_strUserName.substr(0, slash);
        prompt.m_strUserName = m_strUserName.substr(slash + 1);
      } else {
        prompt.m_strUserName = m_strUserName;
      }
    } else {
      prompt.m_strRealm = m_strRealm;
      prompt.m_strUserName = m_strUserName;
    }
    prompt.m_strPassword = m_strPassword;
    // Set before the lock is released; from here on other callers get GETTER_PENDING and queue up.
    m_bShowing = 1;
  }
  int answer = ICmProxyPrompter::PROMPT_CANCEL;
  for (;;) {
    // Run writes the user's entries into its argument, so each round works on a new copy of the
    // prepared values. The mutex is not held while it runs, which lets other callers use the cache
    // and join the queue.
    CCmProxyPrompt shown = prompt;
    answer = prompter->Run(shown);
    if (answer == ICmProxyPrompter::PROMPT_OK && Field(shown.m_strUserName).empty()) continue;  // stays open
    if (answer == ICmProxyPrompter::PROMPT_OK) {
      CCmString user = Field(shown.m_strUserName);
      const CCmString domain = Field(shown.m_strDomain);
      // Joins the two boxes again, "CORP" and "ann" becoming "CORP\\ann", the form that the split
      // above expects next time.
      if (m_nTemplate == CCmProxyPrompt::TEMPLATE_DOMAIN && !domain.empty()) user = domain + "\\" + user;
      Guard guard(m_Mutex);
      m_nLastResponse = 1;
      m_strUserName = user;
      m_strPassword = Field(shown.m_strPassword);
      m_bSave = shown.m_bSave ? 1 : 0;
    } else if (answer != ICmProxyPrompter::PROMPT_INTERRUPTED) {
      // Every value other than OK and interrupted counts as a cancel. An interrupted prompt leaves
      // m_nLastResponse alone, since the user gave no answer.
      answer = ICmProxyPrompter::PROMPT_CANCEL;
      Guard guard(m_Mutex);
      m_nLastResponse = 2;
    }
    break;
  }
  m_bShowing = 0;
  if (answer == ICmProxyPrompter::PROMPT_OK) {
    CCmString user;
    CCmString password;
    {
      Guard guard(m_Mutex);
      user = m_strUserName;
      password = m_strPassword;
    }
    // The save flag is 0 whatever the user ticked. The tick waits in m_bSave until SaveAuthInfo is
    // called.
    SetUserNameAndPassword(aShow, user, password, 0);
    return GETTER_SUCCESS;
  }
  return answer == ICmProxyPrompter::PROMPT_INTERRUPTED ? GETTER_INTERRUPTED : GETTER_CANCELLED;
}

// Runs from the queued caller's event and hands over the outcome of the prompt. The credentials go
// along only if the caller waited for the same host: one queued for "b:80" while the prompt showed
// "a:80" gets GETTER_FAILED in place of success, with empty fields.
CmResult CCmHttpAuthInfoGetterWin32::DeliverResponse(ICmObserver* aObserver, int aResult) {
  CCmHttpAuthInfoAnswer answer;
  {
    Guard guard(m_Mutex);
    auto it =
        std::find_if(m_Waiting.begin(), m_Waiting.end(), [&](const auto& w) { return w.m_pObserver == aObserver; });
    // The caller was withdrawn after its event was posted, so its observer may no longer exist and
    // must not be called.
    if (it == m_Waiting.end()) return CM_ERROR_NOT_FOUND;
    // Compared before the erase, which invalidates the iterator.
    const bool sameHost = it->m_strFirewall == m_strFirewall;
    m_Waiting.erase(it);
    answer.m_Result = aResult;
    if (sameHost) {
      answer.m_strUserName = m_strUserName;
      answer.m_strPassword = m_strPassword;
    } else if (aResult == GETTER_SUCCESS) {
      // Typed for the host the prompt showed, not for this caller's.
      CM_INFO_TRACE("CCmHttpAuthInfoGetterWin32::DeliverResponse, the prompt answered " << m_strFirewall
                                                                                        << ", not this caller's host");
      answer.m_Result = GETTER_FAILED;
    }
  }
  // Called with the lock released, so the observer may ask the getter again from inside. The
  // answer lives on this stack frame and must be copied to be kept.
  aObserver->OnObserve("AuthInfoGetter", &answer);
  return CM_OK;
}

// Takes the observer out of the queue in any case, and ends the showing prompt only when
// bCancelDialog is set. A null observer removes nobody.
void CCmHttpAuthInfoGetterWin32::InterruptGetAuthInfoBlocked(ICmObserver* aObserver, int bCancelDialog) {
  {
    Guard guard(m_Mutex);
    m_Waiting.erase(std::remove_if(m_Waiting.begin(), m_Waiting.end(),
                                   [&](const auto& w) { return aObserver && w.m_pObserver == aObserver; }),
                    m_Waiting.end());
  }
  if (m_bShowing.load() && bCancelDialog) {
    CM_INFO_TRACE("CCmHttpAuthInfoGetterWin32::InterruptGetAuthInfoBlocked.");
    if (ICmProxyPrompter* prompter = g_prompter.load()) prompter->End(ICmProxyPrompter::PROMPT_INTERRUPTED);
  }
}

// Carries out the user's save choice from the last prompt, separately from the prompt itself, so
// the caller decides when credentials reach the store.
void CCmHttpAuthInfoGetterWin32::SaveAuthInfo() {
  Guard guard(m_Mutex);
  CM_INFO_TRACE("CCmHttpAuthInfoGetterWin32::SaveAuthInfo, save proxy = " << m_strFirewall
                                                                          << " save flag = " << m_bSave);
  CHttpAuthInfoGetterFromSaved* store = CHttpAuthInfoGetterFromSaved::Instance();
  // Only a prompt that ended in OK counts; after a cancel, or before the first answer, the store
  // is left as it is.
  if (!store || m_nLastResponse != 1) return;
  if (m_bSave) {
    store->SaveAuthInfo(m_strFirewall, m_nLastType, m_strUserName, m_strPassword);
  } else {
    // With the box unticked the store gets empty strings under the same host and type, rather than
    // no call.
    store->SaveAuthInfo(m_strFirewall, m_nLastType, CCmString(), CCmString());
  }
}
