/*
 * Downloads a proxy script over HTTP or from a local file, evaluates it per destination and files
 * the proxies it names with the manager. StartUp opens a channel whose callbacks carry the body to
 * OnReceiveResonpse; a failed HTTP attempt comes back through OnDisconnect, which may call StartUp
 * again. The PAC source keeps the script under m_DataMutex and evaluates it on a snapshot, with
 * that lock released. The INS source reads the script's address out of its own download, starts an
 * inner PAC source on it and passes calls and notices through. StartUp has to succeed and the
 * download to end before an evaluation gives candidates.
 */
#include "commkit/http/cm_http_proxy_getter_file.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "commkit/core/cm_message_block.h"
#include "commkit/core/kvotrace.h"
#include "commkit/http/cm_channel_file.h"
#include "commkit/http/cm_channel_http_client.h"
#include "commkit/http/cm_http_interface.h"
#include "commkit/http/cm_http_js_engine.h"
#include "commkit/http/cm_http_pac_resolver.h"
#include "commkit/http/cm_http_url.h"

namespace {

using Guard = CCmMutexGuardT<CCmMutexThreadRecursive>;

// The topic handed to the observer with each notice. An INS source passes its inner source's topic
// on unchanged, so both kinds of source report under this one.
const char kTopic[] = "HttpProxyInfoGetterFile";

// These two reasons end the download at once: OnDisconnect makes no further attempt for them and
// records STATE_AUTH_FAILED instead of STATE_FAILED.
bool IsAuthReason(long aReason) {
  return aReason == CM_ERROR_HTTP_AUTH_GIVEN_UP || aReason == CM_ERROR_HTTP_AUTH_CANCELLED;
}

// What traces say of a downloaded text (a script, an INS file): its size
// and SHA-256, never the text, which may hold whatever a file held.
CCmString TextDigest(const CCmString& aText) {
  // Sized for the largest digest OpenSSL can give; length receives the bytes really written, 32
  // for SHA-256, and bounds the loop below.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  CCmString out = "size=" + std::to_string(aText.size()) + " sha256=";
  if (EVP_Digest(aText.data(), aText.size(), digest, &length, EVP_sha256(), nullptr) != 1) return out + "?";
  // Two hex digits and the terminating zero: the byte 10 becomes "0a", so each byte keeps its two
  // places.
  char hex[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out += hex;
  }
  return out;
}

// The client channel of a download: the body stops at the bound of a
// configuration file, and a body past it ends the channel with 10009.
class CCmConfigFileChannel final : public CCmChannelHttpClient {
 public:
  explicit CCmConfigFileChannel(CCmHttpUrl* aUrl) : CCmChannelHttpClient(aUrl, 0u) {
    m_Parser.SetMaxBodyLength(static_cast<std::size_t>(CCmHttpProxyInfoGetterFileBase::kMaxFileSize));
  }
  bool BodyTooLong() const { return m_bBodyTooLong; }

 protected:
  // The base class reports an overlong body with the same general failure as other errors. Asking
  // the parser tells the two apart, and the flag lets OnDisconnect recognise the case later from
  // the channel alone.
  CmResult ParserHttpProtocol_t(CCmMessageBlock& aData) override {
    const CmResult rv = CCmChannelHttpClient::ParserHttpProtocol_t(aData);
    if (rv == CM_ERROR_FAILURE && m_Parser.IsBodyTooLong()) {
      m_bBodyTooLong = true;
      return CM_ERROR_NOT_AVAILABLE;
    }
    return rv;
  }

 private:
  bool m_bBodyTooLong = false;
};

// Every HTTP channel of a source is a CCmConfigFileChannel.
bool BodyTooLong(ICmChannelHttpClient* aChannel) {
  return aChannel && static_cast<CCmConfigFileChannel*>(aChannel)->BodyTooLong();
}

// Complete is the default, so a caller that passes only NEXT_NONE gives a final answer, which
// FileAnswer reports as NEXT_NONE. Passing false makes the same answer count for one request only.
std::shared_ptr<const CmHttpScriptAnswer> MakeAnswer(ICmHttpProxyInfoGetter::NextReturn aAnswer, bool aComplete = true,
                                                     CCmString aList = CCmString()) {
  auto answer = std::make_shared<CmHttpScriptAnswer>();
  answer->m_Answer = aAnswer;
  answer->m_bComplete = aComplete;
  answer->m_strList = std::move(aList);
  return answer;
}

// The reader walks a private copy of the text, made with strdup because the reader releases it
// with free(). Null means the copy could not be made.
std::unique_ptr<CPacResultAnaly> ParsedAnswer(const CCmString& aList) {
  char* owned = strdup(aList.c_str());
  if (!owned) return nullptr;
  return std::make_unique<CPacResultAnaly>(owned, 1);
}

// An address that CreateUrl cannot turn into a URL counts as no file address. The URL's reference
// is given back once the scheme has been compared.
bool IsFileAddress(const CCmString& aAddress) {
  CCmHttpUrl* url = nullptr;
  if (CCmChannelManager::Instance()->CreateUrl(url, aAddress) != CM_OK || !url) return false;
  const bool file = url->GetScheme() == CCmHttpUrl::s_pszSchemeFile;
  url->ReleaseReference();
  return file;
}

}  // namespace

// The result can be null, since both allocations are nothrow, and no reference is added here. The
// address plays no part in the choice; only aIsIns does.
ICmHttpProxyInfoGetter* CmMakeHttpScriptSource(const CCmString& /*aAddress*/, int aIsIns, ICmObserver* aObserver,
                                               ICmHttpProxySourceHost* aManager) {
  if (aIsIns) return new (std::nothrow) CCmHttpProxyInfoGetterInsFile(aObserver, aManager);
  return new (std::nothrow) CCmHttpProxyInfoGetterPacFile(aObserver, aManager);
}

// The download machinery.

CCmHttpProxyInfoGetterFileBase::CCmHttpProxyInfoGetterFileBase(ICmObserver* aObserver, ICmHttpProxySourceHost* aManager)
    : m_pObserver(aObserver), m_pManager(aManager) {}

// The channels were opened with this object as their sink and the timer was scheduled on it, so
// all of them are stopped before the members go.
CCmHttpProxyInfoGetterFileBase::~CCmHttpProxyInfoGetterFileBase() {
  ReleaseChannel();
  if (m_pFileChannel) {
    m_pFileChannel->Disconnect(CM_OK);
    m_pFileChannel->ReleaseReference();
    m_pFileChannel = nullptr;
  }
  m_Timer.Cancel();
}

ICmHttpProxySourceHost* CCmHttpProxyInfoGetterFileBase::Manager() const {
  return m_pManager ? m_pManager : CmHttpProxySourceHost();
}

ICmHttpAuthInfoGetter* CCmHttpProxyInfoGetterFileBase::CredentialSource() const {
  // Without a manager of its own the source asks the installed one; it
  // never makes the process's manager from a channel callback.
  if (m_pManager) return m_pManager->GetHttpAuthInfoGetter();
  ICmHttpProxyProgress* progress = CmGetHttpProxyProgress();
  return progress ? progress->GetHttpAuthInfoGetter() : nullptr;
}

// Disconnects before giving up the reference and clears the pointer, so a second call does
// nothing. Once it is cleared, OnConnect and OnReceive ignore late calls from that channel.
void CCmHttpProxyInfoGetterFileBase::ReleaseChannel() {
  if (!m_pChannel) return;
  m_pChannel->Disconnect(CM_OK);
  m_pChannel->ReleaseReference();
  m_pChannel = nullptr;
}

// The observer is loaded once into a local, so the pointer tested is the pointer called even if
// the member is cleared meanwhile. The record is a member: the next notice overwrites it, so an
// observer must read it during the call.
void CCmHttpProxyInfoGetterFileBase::Notify(long aReason, int aSuccess) {
  ICmObserver* observer = m_pObserver.load();
  if (!observer) return;
  m_Notice.m_pSource = this;
  m_Notice.m_Reason = aReason;
  m_Notice.m_bSuccess = aSuccess;
  observer->OnObserve(kTopic, &m_Notice);
}

// Serves both the first attempt and the retries OnDisconnect makes. CM_OK means only that the
// opening was started, or that the download had already ended; the outcome arrives through the
// channel callbacks. An empty address, one that gives no URL, or a channel that cannot be made
// returns an error before the state becomes STATE_DOWNLOADING.
long CCmHttpProxyInfoGetterFileBase::StartUp(const CCmString& aData) {
  if (m_dwState.load() == STATE_DOWNLOADED) {
    CM_INFO_TRACE_THIS("CCmHttpProxyInfoGetterFileBase::StartUp already has been downloaded");
    return CM_OK;
  }
  CM_ASSERTE_RETURN(!aData.empty(), CM_ERROR_INVALID_ARG);
  CCmHttpUrl* url = nullptr;
  const CmResult made = CCmChannelManager::Instance()->CreateUrl(url, aData);
  if (made != CM_OK || !url) {
    CM_ERROR_TRACE_THIS("CCmHttpProxyInfoGetterFileBase::StartUp, wrong url=" << aData);
    return made != CM_OK ? made : CM_ERROR_FAILURE;
  }
  ICmChannel* channel = nullptr;
  if (url->GetScheme() == CCmHttpUrl::s_pszSchemeFile) {
    // A file channel opens its file once: every attempt gets its own.
    if (m_pFileChannel) {
      m_pFileChannel->Disconnect(CM_OK);
      m_pFileChannel->ReleaseReference();
      m_pFileChannel = nullptr;
    }
    auto* file = new (std::nothrow) CCmChannelFile();
    // The reference is taken before Init, so that the failure path can dispose of the channel with
    // ReleaseReference like any other holder.
    if (file) file->AddReference();
    if (!file || !file->Init(url)) {
      if (file) file->ReleaseReference();
      url->ReleaseReference();
      return CM_ERROR_FAILURE;
    }
    m_pFileChannel = file;
    channel = file;
  } else {
    // Drops the client of an earlier attempt before its pointer is overwritten, which would
    // otherwise lose the reference held on it.
    ReleaseChannel();
    // The plain client (no proxy racing, no browser proxy), bounded.
    auto* client = new (std::nothrow) CCmConfigFileChannel(url);
    if (!client) {
      url->ReleaseReference();
      return CM_ERROR_OUT_OF_MEMORY;
    }
    client->AddReference();
    m_pChannel = client;
    channel = m_pChannel;
    // Only a network download gets a time limit; the file branch schedules no timer. OnReceive and
    // OnDisconnect cancel it, and so does a failed open below.
    m_Timer.Schedule(this, CCmTimeValue(kDownloadTimeoutSeconds, 0), 1);
  }
  url->ReleaseReference();
  // Set before the channel is opened: a callback that arrives during AsyncOpen may already move
  // the state on, and storing it afterwards would overwrite that result.
  m_dwState.store(STATE_DOWNLOADING);
  const CmResult rv = channel->AsyncOpen(this);
  if (rv != CM_OK) {
    CM_ERROR_TRACE_THIS("CCmHttpProxyInfoGetterFileBase::StartUp, AsyncOpen() failed! aData=" << aData);
    m_dwState.store(STATE_FAILED);
    channel->Disconnect(rv);
    // Only the HTTP client is let go here. A file channel that failed to open is merely
    // disconnected and stays in m_pFileChannel until the next StartUp or the destructor releases
    // it.
    if (channel == m_pChannel) {
      m_pChannel->ReleaseReference();
      m_pChannel = nullptr;
    }
    m_Timer.Cancel();
  } else {
    CM_INFO_TRACE_THIS("CCmHttpProxyInfoGetterFileBase::StartUp, aData=" << aData << " pChannel="
                                                                         << static_cast<const void*>(channel));
  }
  // Kept for OnDisconnect, which hands this address back to StartUp for the next attempt.
  m_strUrl = aData;
  return rv;
}

// A connected HTTP channel still has to send its request, while a file channel needs nothing more.
// A failed connection, or a request that could not be sent, goes on to OnDisconnect and counts as
// a failed attempt.
void CCmHttpProxyInfoGetterFileBase::OnConnect(CmResult aReason, ICmChannel* aChannelId) {
  // A channel of an earlier attempt has been let go: it counts no more.
  if (!aChannelId || (aChannelId != m_pChannel && aChannelId != m_pFileChannel)) return;
  if (aReason == CM_OK && aChannelId == m_pChannel) {
    char none = 0;
    // The block has length zero, so the request carries no body. It refers to a byte on the stack,
    // which is why it is marked DONT_DELETE.
    CCmMessageBlock request(0, &none, CCmMessageBlock::DONT_DELETE, 0);
    aReason = m_pChannel->SendData(request);
    if (aReason == CM_OK || aReason == CM_ERROR_PARTIAL_DATA) return;  // 10013: queued
  } else if (aReason == CM_OK) {
    return;
  }
  OnDisconnect(aReason == CM_OK ? CM_ERROR_FAILURE : aReason, aChannelId);
}

// Takes the body of the current channel, ends the transfer and lets the subclass make use of the
// text. Failures found here are final: a server that answered wrongly or a body that cannot be
// used is not asked for again.
void CCmHttpProxyInfoGetterFileBase::OnReceive(CCmMessageBlock& aData, ICmTransport* aTrptId,
                                               CCmTransportParameter*) {
  // The observer told below may drop the last other reference.
  CCmComAutoPtr<CCmHttpProxyInfoGetterFileBase> hold(this);
  if (m_pChannel && aTrptId == m_pChannel) {
    int32_t status = 0;
    m_pChannel->GetResponseStatus(status);
    const uint32_t length = aData.GetChainedLength();
    CM_INFO_TRACE_THIS("CCmHttpProxyInfoGetterFileBase::OnReceive, len=" << length << " lState=" << status
                                                                         << " m_dwState=" << m_dwState.load());
    if (status != 200 || length == 0) {
      // OnDisconnect raises the count to 4 before comparing it with 3, so setting 3 here rules out
      // another attempt.
      m_dwRetryCount = 3;
      OnDisconnect(CM_ERROR_FAILURE, aTrptId);
      return;
    }
    ReleaseChannel();
    m_Timer.Cancel();
    // Credentials that got the download through are kept.
    if (ICmHttpAuthInfoGetter* getter = CredentialSource()) getter->SaveAuthInfo();
  } else if (m_pFileChannel && aTrptId == m_pFileChannel) {
    // The file channel is disconnected but keeps its reference, so aTrptId still matches
    // m_pFileChannel if the subclass rejects the body and OnDisconnect is called below.
    m_pFileChannel->Disconnect(CM_OK);
    m_Timer.Cancel();
  } else {
    return;  // a channel of an earlier attempt
  }
  // Downloaded once what the subclass makes of the body is in place (a PAC
  // source says so itself, before it tells its observer).
  const long result = OnReceiveResonpse(aData);
  if (result != CM_OK) {
    m_dwRetryCount = 3;
    OnDisconnect(result, aTrptId);
    return;
  }
  m_dwState.store(STATE_DOWNLOADED);
}

// The single place where a failed attempt ends, whether it was a refused connection, a bad
// response, a timeout or a rejected body. It clears channel and timer, then either starts again or
// records the failure and tells the observer.
void CCmHttpProxyInfoGetterFileBase::OnDisconnect(CmResult aReason, ICmTransport* aTrptId) {
  CCmComAutoPtr<CCmHttpProxyInfoGetterFileBase> hold(this);
  CM_INFO_TRACE_THIS("CCmHttpProxyInfoGetterFileBase::OnDisconnect, aReason=" << aReason << " m_dwState="
                                                                              << m_dwState.load()
                                                                              << " m_dwRetryCount=" << m_dwRetryCount);
  // The origin and the body check below are both settled before the channels are let go; after
  // ReleaseChannel, m_pChannel is null and can no longer be asked.
  const bool fromFile = aTrptId && aTrptId == m_pFileChannel;
  if (m_pChannel && aTrptId == m_pChannel && BodyTooLong(m_pChannel)) {
    // Like a file past the bound: no further attempt.
    CM_ERROR_TRACE_THIS("CCmHttpProxyInfoGetterFileBase::OnDisconnect, the file size must be less than 1M. url="
                        << m_strUrl);
    m_dwRetryCount = 3;
  }
  if (m_pFileChannel) m_pFileChannel->Disconnect(aReason);
  ReleaseChannel();
  m_Timer.Cancel();
  if (!fromFile) {
    // Counting from 0, the first three failures raise the count to 1, 2 and 3 and each starts the
    // download again; the fourth makes it 4 and ends it. That is four attempts at most. When
    // StartUp itself fails, the source gives up at once. A failed file read is not repeated.
    ++m_dwRetryCount;
    if (m_dwRetryCount <= 3 && !IsAuthReason(aReason) && StartUp(m_strUrl) == CM_OK) return;
  }
  m_dwState.store(IsAuthReason(aReason) ? STATE_AUTH_FAILED : STATE_FAILED);
  // The observer gets the reason of the attempt that failed, not the result of a StartUp that
  // could not begin the next one.
  Notify(aReason, 0);
}

void CCmHttpProxyInfoGetterFileBase::OnTimer(CCmTimerWrapperID*) {
  CM_INFO_TRACE_THIS("CCmHttpProxyInfoGetterFileBase::OnTimeout()");
  ICmHttpAuthInfoGetter* getter = CredentialSource();
  if (getter && getter->DialogPopup()) {
    CM_INFO_TRACE_THIS(
        "CCmHttpProxyInfoGetterFileBase::OnTimeout() the auth dialog popup, waiting for user action");
    return;
  }
  // A timeout is handled as a lost connection, so it counts as one attempt and the download may
  // start again.
  OnDisconnect(CM_ERROR_TIMEOUT, m_pChannel);
}

// Turns an evaluation's text into the manager's candidate records, in the order the script listed
// them. On entry aOut must be null or hold a counted reference, because the loop releases whatever
// it finds there before each filing.
ICmHttpProxyInfoGetter::NextReturn CCmHttpProxyInfoGetterFileBase::FileAnswer(const CCmString& aHost,
                                                                               const CmHttpScriptAnswer& aAnswer,
                                                                               CCmHttpProxyInfo*& aOut) {
  if (aAnswer.m_Answer == NEXT_PENDING) return NEXT_PENDING;
  // An answer that is missing only for want of a name or an engine leaves the
  // source usable: nothing is filed for this request.
  if (aAnswer.m_Answer != NEXT_OK) return aAnswer.m_bComplete ? NEXT_NONE : NEXT_OK;
  ICmHttpProxySourceHost* manager = Manager();
  CM_ASSERTE_RETURN(manager, NEXT_NONE);
  std::unique_ptr<CPacResultAnaly> analy = ParsedAnswer(aAnswer.m_strList);
  if (!analy) return NEXT_NONE;
  CCmString text;
  CCmHttpProxyInfo::PROXY_TYPE type;
  while (analy->GetNextProxy(text, type)) {
    // Each filing hands back a counted record; only the last one is the
    // caller's. The script named these proxies, not the settings.
    if (aOut) {
      aOut->ReleaseReference();
      aOut = nullptr;
    }
    // A result of 0 ends the walk, and candidates filed before it stay with the manager. Other
    // results, errors included, go on to the next entry. The last argument marks the proxy as
    // named by a script.
    if (manager->CreateProxyInfo(aHost, text, type, aOut, 1) == 0) break;
  }
  return NEXT_OK;
}

// The PAC source.

CCmHttpProxyInfoGetterPacFile::CCmHttpProxyInfoGetterPacFile(ICmObserver* aObserver, ICmHttpProxySourceHost* aManager,
                                                             const platform::Clock& aClock)
    : CCmHttpProxyInfoGetterFileBase(aObserver, aManager), m_pClock(&aClock) {}

CCmHttpProxyInfoGetterPacFile::~CCmHttpProxyInfoGetterPacFile() = default;

// Prepares all that evaluations need outside the lock, then swaps it in under the lock in one
// step, so that no evaluation can pair one download's script with another's names or table.
long CCmHttpProxyInfoGetterPacFile::OnReceiveResonpse(CCmMessageBlock& aData) {
  CCmString script = aData.FlattenChained();
  const CCmString digest = TextDigest(script);
  // What every evaluation of this script shares is made once: the text the
  // engine gets, and the literal names it looks up.
  CCmString called;
  replaceGivingString("myIpAddress", "myIpAddress()", script.c_str(), called, 0);
  auto rewritten = std::make_shared<CCmString>();
  replaceGivingString("alert", "KVOAlert", called.c_str(), *rewritten, 1);
  called = CCmString();
  // Read from the script as downloaded, not from the rewritten text, and before the text is moved
  // into m_strPacFile. The engine limits bound how many names are looked up.
  std::vector<CCmString> names = CmPacLiteralNames(script.c_str(), CmGetPacEngineLimits().max_resolved_names);
  {
    Guard guard(m_DataMutex);
    m_strPacFile = std::move(script);
    m_strDigest = digest;
    // A new object for each download. Evaluations already running keep the old text alive through
    // their own pointer, and comparing pointers tells whether the script has changed since.
    m_pScript = std::move(rewritten);
    m_Names = std::move(names);
    // The table and the kept answers belong to the previous script and would be wrong for this
    // one.
    m_pNameTable.reset();
    m_Answers.clear();
  }
  // Stored after the script is in place, so a thread that sees STATE_DOWNLOADED finds a script to
  // evaluate.
  m_dwState.store(STATE_DOWNLOADED);
  CM_INFO_TRACE_THIS("CCmHttpProxyInfoGetterPacFile::OnReceiveResonpse, script " << digest);
  // Success is told once: the observer is forgotten first.
  if (m_pObserver.load()) {
    Notify(CM_OK, 1);
    m_pObserver.store(nullptr);
  }
  return CM_OK;
}

// The caller holds m_DataMutex, and the pointer is good only while it does and the list is
// unchanged. Of the port only "443 or not" counts, since the script sees no more of it: ports 80
// and 8080 of one host share an answer, port 443 has its own.
CCmHttpProxyInfoGetterPacFile::Answer* CCmHttpProxyInfoGetterPacFile::FindAnswer_l(const CCmString& aHost,
                                                                                  unsigned short aPort) {
  const bool secure = aPort == 443;
  for (Answer& answer : m_Answers) {
    if (answer.m_bSecure == secure && answer.m_strHost == aHost) return &answer;
  }
  return nullptr;
}

// Puts an answer by for TakeAnswer. A destination already listed has its answer replaced and keeps
// its place in the queue.
void CCmHttpProxyInfoGetterPacFile::KeepAnswer(const CCmString& aHost, unsigned short aPort,
                                               std::shared_ptr<const CmHttpScriptAnswer> aAnswer) {
  Guard guard(m_DataMutex);
  if (Answer* old = FindAnswer_l(aHost, aPort)) {
    old->m_pAnswer = std::move(aAnswer);
    return;
  }
  // At the bound the entry that was added first makes room, however recently it was used.
  if (m_Answers.size() >= kKeptAnswers) m_Answers.pop_front();
  Answer answer;
  answer.m_strHost = aHost;
  answer.m_bSecure = aPort == 443;
  answer.m_pAnswer = std::move(aAnswer);
  m_Answers.push_back(std::move(answer));
}

// Hands out the answer an earlier Reset kept, or null. A complete answer stays in the list and
// serves later requests for the destination too.
std::shared_ptr<const CmHttpScriptAnswer> CCmHttpProxyInfoGetterPacFile::TakeAnswer(const CCmString& aHost,
                                                                                   unsigned short aPort) {
  Guard guard(m_DataMutex);
  const bool secure = aPort == 443;
  for (auto it = m_Answers.begin(); it != m_Answers.end(); ++it) {
    if (it->m_bSecure != secure || it->m_strHost != aHost) continue;
    // The copy keeps the answer alive when its list entry is erased below.
    std::shared_ptr<const CmHttpScriptAnswer> answer = it->m_pAnswer;
    // Made without a name it needed: for the request it was made for only.
    if (answer && !answer->m_bComplete) m_Answers.erase(it);
    return answer;
  }
  return nullptr;
}

// Lets one caller do the work for a destination while others asking for the same thing wait for
// its result. The answer is returned but not kept; only Reset puts it by.
std::shared_ptr<const CmHttpScriptAnswer> CCmHttpProxyInfoGetterPacFile::Evaluate(const CCmString& aHost,
                                                                                 unsigned short aPort) {
  const int state = m_dwState.load();
  if (state == STATE_DOWNLOADING) return MakeAnswer(NEXT_PENDING);
  if (state != STATE_DOWNLOADED) return MakeAnswer(NEXT_NONE);
  const bool secure = aPort == 443;
  std::shared_ptr<Flight> flight;
  {
    Guard guard(m_DataMutex);
    if (!m_pScript) return MakeAnswer(NEXT_NONE);
    for (const std::shared_ptr<Flight>& f : m_Flights) {
      // The script is compared by pointer, so a caller that comes after a new download does not
      // join an evaluation of the old text.
      if (f->m_bSecure == secure && f->m_strHost == aHost && f->m_pScript == m_pScript) {
        flight = f;
        break;
      }
    }
    if (flight) {
      // The lock must go before the wait: the evaluation waited for takes m_DataMutex itself, both
      // for its snapshot and to leave the list.
      guard.UnLock();
      return AwaitFlight(*flight);
    }
    flight = std::make_shared<Flight>();
    flight->m_strHost = aHost;
    flight->m_bSecure = secure;
    flight->m_pScript = m_pScript;
    m_Flights.push_back(flight);
  }
  // Runs without the lock, since look-ups and script may take long. The entry in m_Flights stands
  // for the work meanwhile.
  std::shared_ptr<const CmHttpScriptAnswer> answer = EvaluateNow(aHost, aPort);
  {
    Guard guard(m_DataMutex);
    // Taken off the list before the answer is published. Callers already waiting hold their own
    // pointer to the flight; later ones start a new evaluation.
    m_Flights.erase(std::find(m_Flights.begin(), m_Flights.end(), flight));
  }
  {
    // Set under the mutex the waiters use, so that a waiter cannot test the condition, miss the
    // change and then sleep through the notification.
    std::lock_guard<std::mutex> lock(flight->m_Mutex);
    flight->m_pAnswer = answer;
  }
  flight->m_Done.notify_all();
  return answer;
}

std::shared_ptr<const CmHttpScriptAnswer> CCmHttpProxyInfoGetterPacFile::AwaitFlight(Flight& aFlight) {
  // The evaluation under way ends within its time limits: its waits, then
  // its script's run and call.
  const auto limit = 2 * std::chrono::milliseconds(CmGetPacEngineLimits().exec_timeout_ms);
  std::unique_lock<std::mutex> lock(aFlight.m_Mutex);
  m_pClock->wait_until(lock, aFlight.m_Done, m_pClock->deadline_after(limit),
                       [&] { return aFlight.m_pAnswer != nullptr; });
  if (aFlight.m_pAnswer) return aFlight.m_pAnswer;
  CM_WARNING_TRACE_THIS("CCmHttpProxyInfoGetterPacFile::Evaluate, host = " << aFlight.m_strHost
                                                                          << " not evaluated in time");
  // Incomplete, so that being late does not count against the source: FileAnswer then files
  // nothing and returns NEXT_OK.
  return MakeAnswer(NEXT_NONE, false);
}

// Does one evaluation from start to end: snapshot under the lock, name look-ups, the name table
// for the script, an engine, the run, the call. Failures come back as NEXT_NONE, with the complete
// flag saying whether that may stand for the destination.
std::shared_ptr<const CmHttpScriptAnswer> CCmHttpProxyInfoGetterPacFile::EvaluateNow(const CCmString& aHost,
                                                                                    unsigned short aPort) {
  const CmPacEngineLimits limits = CmGetPacEngineLimits();
  // One time limit for the look-ups and the wait for an engine; the script
  // then has one of its own.
  const platform::Clock::SteadyTime deadline =
      m_pClock->deadline_after(std::chrono::milliseconds(limits.exec_timeout_ms));
  std::shared_ptr<const CCmString> script;
  std::shared_ptr<const CCmString> table;
  std::vector<CmPacLookup> lookups;
  CCmString digest;
  {
    Guard guard(m_DataMutex);
    script = m_pScript;
    table = m_pNameTable;
    digest = m_strDigest;
    if (!table) {
      // The script's literal names are looked up only while no table has been kept; later
      // evaluations ask for the destination and the local name alone.
      for (const CCmString& name : m_Names) lookups.push_back(CmPacLookup{name, CCmString(), false, false});
    }
  }
  if (!script) return MakeAnswer(NEXT_NONE);
  CM_INFO_TRACE_THIS("CCmHttpProxyInfoGetterPacFile::Reset, host = " << aHost << " script " << digest);
  // The number of literals is also the index of the destination. With three literal names the
  // destination is lookups[3] and the local name lookups[4]; with a kept table they are 0 and 1.
  const std::size_t literals = lookups.size();
  lookups.push_back(CmPacLookup{aHost, CCmString(), false, false});
  const CCmString localName = CmPacLocalHostName();
  if (!localName.empty()) lookups.push_back(CmPacLookup{localName, CCmString(), false, false});
  // The look-ups end at the earlier of the two limits. With 5000 ms in all and 2000 ms for names,
  // about 3000 ms or more remain for getting an engine.
  bool complete = CmPacResolveNames(
      lookups, std::min(deadline, m_pClock->deadline_after(std::chrono::milliseconds(limits.name_timeout_ms))),
      *m_pClock);
  if (!table) {
    auto built = std::make_shared<CCmString>();
    bool answered = true;
    for (std::size_t i = 0; i < literals; ++i) {
      // Answered and resolved differ: a name answered without an address adds nothing to the
      // table, yet does not prevent the table from being kept.
      answered = answered && lookups[i].answered;
      if (!lookups[i].resolved) continue;
      if (!built->empty()) *built += ",";
      *built += bind_host_address(lookups[i].name.c_str(), lookups[i].address.c_str());
    }
    // Kept for the script once every name was answered (a name refused or
    // late is asked again next time); unless the script was downloaded again
    // meanwhile, or another evaluation kept its table first.
    if (answered) {
      Guard guard(m_DataMutex);
      if (m_pScript == script && !m_pNameTable) m_pNameTable = built;
    }
    // This evaluation goes on with the table it built, even when that one was not kept for others.
    table = std::move(built);
  }
  // A copy, because the destination's own entry is added below and must not enter the table that
  // other evaluations share.
  CCmString mapping = *table;
  const CmPacLookup& destination = lookups[literals];
  if (destination.resolved) {
    if (!mapping.empty()) mapping += ",";
    mapping += bind_host_address(aHost.c_str(), destination.address.c_str());
  } else {
    CM_WARNING_TRACE_THIS("dns_resolve: can't resolve host_name: " << aHost << ", will use hostname directly");
  }
  CM_INFO_TRACE_THIS("CCmHttpProxyInfoGetterPacFile::Reset,DNS resolve result = "
                     << mapping << ", result length = " << mapping.size());
  if (!complete) {
    CM_WARNING_TRACE_THIS("CCmHttpProxyInfoGetterPacFile::Reset, host = "
                          << aHost << ": names not answered, the answer serves this request only");
  }
  // The last look-up is the local name only when there is one; otherwise it is the destination,
  // whose address must not pass for the local one. Without a local address the script gets
  // 127.0.0.1.
  const bool localResolved = !localName.empty() && lookups.back().resolved;
  CKvoAutoConfigJSParser parser;
  // The wait for an engine uses what the look-ups left of the first time limit.
  parser.SetEngineWait(*m_pClock, deadline);
  parser.SetLocalAddress(localResolved ? lookups.back().address : CCmString("127.0.0.1"));
  if (parser.Initialize() != 0) {
    CM_ERROR_TRACE_THIS("CCmHttpProxyInfoGetterPacFile::Reset, jsParser.SetPacScript failed!");
    // Running out of time for an engine makes the answer incomplete, so the source stays usable.
    // Another failure to initialize counts as final if the names were all answered.
    return MakeAnswer(NEXT_NONE, complete && !parser.EngineWaitTimedOut());
  }
  // The run and the call share the script's time limit, counted from the
  // moment the evaluation has its engine.
  parser.LimitRunAndCall(std::chrono::milliseconds(limits.exec_timeout_ms));
  if (parser.SetPacScript(script->c_str(), mapping.c_str()) != 0) {
    CM_ERROR_TRACE_THIS("CCmHttpProxyInfoGetterPacFile::Reset, jsParser.SetPacScript failed!");
    return MakeAnswer(NEXT_NONE, complete);
  }
  const CCmString url = CCmString(aPort == 443 ? "https://" : "http://") + aHost;
  char* answer = nullptr;
  if (parser.FindProxyFromURL(aHost.c_str(), url.c_str(), &answer) != 0 || !answer) {
    CM_ERROR_TRACE_THIS("CCmHttpProxyInfoGetterPacFile::Reset, FindProxyFromURL failed! strUrl=" << url);
    delete[] answer;
    return MakeAnswer(NEXT_NONE, complete);
  }
  // Copied so that the array the engine handed over can be released with delete[] before the text
  // is used.
  CCmString list = answer;
  delete[] answer;
  CM_INFO_TRACE_THIS("CCmHttpProxyInfoGetterPacFile::Reset, proxy list = " << list);
  // A direct connection always remains as the last candidate.
  list += ";DIRECT";
  CM_INFO_TRACE_THIS("CCmHttpProxyInfoGetterPacFile::Reset after add direct, proxy list = " << list);
  return MakeAnswer(NEXT_OK, complete, std::move(list));
}

// Evaluates ahead of time and keeps the answer for the next GetNextProxyInfo. 1 means the script
// gave a list. A failed evaluation is kept as well, so the next request does not repeat it.
int CCmHttpProxyInfoGetterPacFile::Reset(const CCmString& aHost, unsigned short aPort) {
  if (m_dwState.load() != STATE_DOWNLOADED) return 0;
  std::shared_ptr<const CmHttpScriptAnswer> answer = Evaluate(aHost, aPort);
  // Read before the answer is moved away in the next statement.
  const int rv = answer->m_Answer == NEXT_OK ? 1 : 0;
  KeepAnswer(aHost, aPort, std::move(answer));
  return rv;
}

// Prefers the answer a Reset put by and evaluates only without one. An evaluation made here is not
// kept, so the next call without a kept answer evaluates again.
ICmHttpProxyInfoGetter::NextReturn CCmHttpProxyInfoGetterPacFile::GetNextProxyInfo(const CCmString& aHost,
                                                                                    unsigned short aPort,
                                                                                    CCmHttpProxyInfo*& aOut) {
  const int state = m_dwState.load();
  if (state == STATE_DOWNLOADING) return NEXT_PENDING;
  if (state == STATE_FAILED) return NEXT_NONE;
  std::shared_ptr<const CmHttpScriptAnswer> answer = TakeAnswer(aHost, aPort);
  if (!answer) answer = Evaluate(aHost, aPort);
  return FileAnswer(aHost, *answer, aOut);
}

ICmHttpProxyInfoGetter::NextReturn CCmHttpProxyInfoGetterPacFile::GetProxyScript(CCmString& aScript) {
  const int state = m_dwState.load();
  CM_INFO_TRACE_THIS(" CCmHttpProxyInfoGetterPacFile::GetProxyScript, state = " << state);
  if (state == STATE_DOWNLOADING) return NEXT_PENDING;
  if (state != STATE_DOWNLOADED) return NEXT_NONE;
  Guard guard(m_DataMutex);
  // Hands out the text as it was downloaded, not the rewritten form the engine gets.
  aScript = m_strPacFile;
  return NEXT_OK;
}

// The INS source.

CCmHttpProxyInfoGetterInsFile::CCmHttpProxyInfoGetterInsFile(ICmObserver* aObserver, ICmHttpProxySourceHost* aManager)
    : CCmHttpProxyInfoGetterFileBase(aObserver, aManager) {}

CCmHttpProxyInfoGetterInsFile::~CCmHttpProxyInfoGetterInsFile() {
  // A holder of the inner source must not tell this one any more.
  if (m_pProxyInfoGetterPacFile.Get()) m_pProxyInfoGetterPacFile->ForgetObserver();
}

CCmHttpProxyInfoGetterPacFile* CCmHttpProxyInfoGetterInsFile::GetInnerSource() {
  Guard guard(m_DataMutex);
  return m_pProxyInfoGetterPacFile.Get();
}

// Finds the first "name=" in the text and takes the rest of that line. In "AutoConfig=1\r\n" the
// value begins at 11, the newline is at 13 and the carriage return before it is dropped, which
// leaves "1". An empty value is still CM_OK. The equals sign belongs to the search, so
// "AutoConfig" does not match "AutoConfigJSURL=".
long CCmHttpProxyInfoGetterInsFile::GetInsValue(const CCmString& aText, const CCmString& aName, CCmString& aValue) {
  const std::size_t at = aText.find(aName + "=");
  if (at == CCmString::npos) return CM_ERROR_NOT_FOUND;
  const std::size_t begin = at + aName.size() + 1;
  std::size_t end = aText.find('\n', begin);
  if (end == CCmString::npos) {
    end = aText.size();
  } else if (end > begin && aText[end - 1] == '\r') {
    --end;
  }
  aValue = aText.substr(begin, end - begin);
  return CM_OK;
}

// Reads the script's address from the INS text and starts an inner PAC source on it. Success means
// only that the second download has begun: this source then counts as downloaded, while the inner
// one answers NEXT_PENDING until its script is there. An error makes the base class end the
// download without a retry.
long CCmHttpProxyInfoGetterInsFile::OnReceiveResonpse(CCmMessageBlock& aData) {
  const CCmString ins = aData.FlattenChained();
  CM_INFO_TRACE_THIS("CCmHttpProxyInfoGetterInsFile::OnReceiveResonpse, INS file " << TextDigest(ins));
  CCmString value;
  if (GetInsValue(ins, "AutoConfig", value) != CM_OK) {
    CM_ERROR_TRACE_THIS("CCmHttpProxyInfoGetterInsFile::OnReceiveResonpse, can't find AutoConfig. INS file "
                        << TextDigest(ins));
    return CM_ERROR_NOT_FOUND;
  }
  // Text that begins with no number gives 0 and is refused like any other value but 1.
  const long autoConfig = std::strtol(value.c_str(), nullptr, 10);
  if (autoConfig != 1) {
    CM_ERROR_TRACE_THIS("CCmHttpProxyInfoGetterInsFile::OnReceiveResonpse, nAutoConfig=" << autoConfig);
    return CM_ERROR_INVALID_ARG;
  }
  CCmString scriptUrl;
  if (GetInsValue(ins, "AutoConfigJSURL", scriptUrl) != CM_OK) {
    CM_ERROR_TRACE_THIS("CCmHttpProxyInfoGetterInsFile::OnReceiveResonpse, can't find AutoConfigJSURL. INS file "
                        << TextDigest(ins));
    return CM_ERROR_NOT_FOUND;
  }
  // An INS file from the network names no local file: the script comes from
  // a file only when the configured address is itself a file.
  if (IsFileAddress(scriptUrl) && !IsFileAddress(GetAddress())) {
    CM_ERROR_TRACE_THIS("CCmHttpProxyInfoGetterInsFile::OnReceiveResonpse, a file script refused for the INS file at "
                        << GetAddress());
    return CM_ERROR_INVALID_ARG;
  }
  // This object is the inner source's observer, so the end of the script download arrives in
  // OnObserve. The manager pointer may be null; the inner source then falls back as this one does.
  CCmComAutoPtr<CCmHttpProxyInfoGetterPacFile> inner(
      new (std::nothrow) CCmHttpProxyInfoGetterPacFile(this, m_pManager));
  CM_ASSERTE_RETURN(inner.Get(), CM_ERROR_OUT_OF_MEMORY);
  {
    Guard guard(m_DataMutex);
    // Installed before it starts, so that calls arriving during StartUp find it. StartUp itself
    // runs without the lock.
    m_pProxyInfoGetterPacFile = inner;
  }
  const long rv = inner->StartUp(scriptUrl);
  if (rv != CM_OK) {
    Guard guard(m_DataMutex);
    // Removes the inner source only if it is still the one started here, so one installed
    // meanwhile is left alone.
    if (m_pProxyInfoGetterPacFile.Get() == inner.Get()) m_pProxyInfoGetterPacFile = nullptr;
  }
  return rv;
}

// Passes the inner source's notice on under this source's name, because the observer knows only
// the INS source. Reason and success are copied; a missing notice is reported as reason 0 without
// success.
void CCmHttpProxyInfoGetterInsFile::OnObserve(const char* aTopic, void* aData) {
  ICmObserver* observer = m_pObserver.load();
  if (!observer) return;
  const auto* notice = static_cast<const CCmHttpProxyGetterNotice*>(aData);
  m_PassedOn.m_pSource = this;
  m_PassedOn.m_Reason = notice ? notice->m_Reason : 0;
  m_PassedOn.m_bSuccess = notice ? notice->m_bSuccess : 0;
  observer->OnObserve(aTopic, &m_PassedOn);
}

std::shared_ptr<const CmHttpScriptAnswer> CCmHttpProxyInfoGetterInsFile::Evaluate(const CCmString& aHost,
                                                                                 unsigned short aPort) {
  const int state = m_dwState.load();
  if (state == STATE_DOWNLOADING) return MakeAnswer(NEXT_PENDING);
  if (state == STATE_FAILED) return MakeAnswer(NEXT_NONE);
  // The local counted pointer keeps the inner source alive through the evaluation, even if the
  // member is replaced meanwhile.
  CCmComAutoPtr<CCmHttpProxyInfoGetterPacFile> inner(GetInnerSource());
  return inner.Get() ? inner->Evaluate(aHost, aPort) : MakeAnswer(NEXT_NONE);
}

// The answer is kept by the inner source, where GetNextProxyInfo finds it. 0 is returned until the
// INS file has been downloaded and names a script.
int CCmHttpProxyInfoGetterInsFile::Reset(const CCmString& aHost, unsigned short aPort) {
  CCmComAutoPtr<CCmHttpProxyInfoGetterPacFile> inner(GetInnerSource());
  if (m_dwState.load() != STATE_DOWNLOADED || !inner.Get()) return 0;
  return inner->Reset(aHost, aPort);
}

ICmHttpProxyInfoGetter::NextReturn CCmHttpProxyInfoGetterInsFile::GetNextProxyInfo(const CCmString& aHost,
                                                                                    unsigned short aPort,
                                                                                    CCmHttpProxyInfo*& aOut) {
  const int state = m_dwState.load();
  if (state == STATE_DOWNLOADING) return NEXT_PENDING;
  // Other states go on to the inner source, which judges by its own state; without one the result
  // is NEXT_NONE.
  if (state == STATE_FAILED) return NEXT_NONE;
  CCmComAutoPtr<CCmHttpProxyInfoGetterPacFile> inner(GetInnerSource());
  return inner.Get() ? inner->GetNextProxyInfo(aHost, aPort, aOut) : NEXT_NONE;
}

ICmHttpProxyInfoGetter::NextReturn CCmHttpProxyInfoGetterInsFile::GetProxyScript(CCmString& aScript) {
  const int state = m_dwState.load();
  CCmComAutoPtr<CCmHttpProxyInfoGetterPacFile> inner(GetInnerSource());
  CM_INFO_TRACE_THIS(" CCmHttpProxyInfoGetterInsFile::GetProxyScript, state = "
                     << state << " m_pProxyInfoGetterPacFile = " << static_cast<const void*>(inner.Get()));
  if (state == STATE_DOWNLOADING) return NEXT_PENDING;
  if (state != STATE_DOWNLOADED) return NEXT_NONE;
  CM_ASSERTE_RETURN(inner.Get(), NEXT_NONE);
  // The inner source may still be downloading, in which case the caller gets NEXT_PENDING although
  // this source is already downloaded.
  return inner->GetProxyScript(aScript);
}

// Without a downloaded INS file and an inner source the result is 0 and aResult is left untouched.
int CCmHttpProxyInfoGetterInsFile::ParserScript(const CCmString& aHost, unsigned short aPort, CCmString& aResult) {
  const int state = m_dwState.load();
  CCmComAutoPtr<CCmHttpProxyInfoGetterPacFile> inner(GetInnerSource());
  CM_INFO_TRACE_THIS("CCmHttpProxyInfoGetterInsFile::::ParserScript Host = "
                     << aHost << " port = " << aPort << " state = " << state
                     << " PacFile = " << static_cast<const void*>(inner.Get()));
  if (state == STATE_DOWNLOADED && inner.Get()) return inner->ParserScript(aHost, aPort, aResult);
  return 0;
}
