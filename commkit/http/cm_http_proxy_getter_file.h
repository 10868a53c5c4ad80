// The proxy sources that answer from a configuration file they download
// first: a PAC script (CCmHttpProxyInfoGetterPacFile) or an INS file that
// names one (CCmHttpProxyInfoGetterInsFile). The proxy manager makes them
// for the detected and the configured script addresses.
//
// A download is one HTTP client channel per attempt (120-second time-out,
// at most four attempts over the source's life) or, for a "file" URL, one
// file channel read. Either way a file holds at most kMaxFileSize bytes: a
// larger one ends the download at once with 10009, without a retry. When it ends for good the observer is told with topic
// "HttpProxyInfoGetterFile" and a CCmHttpProxyGetterNotice: a failure
// carries its reason (20019 and 20020: authentication refused or cancelled,
// after which the manager starts the source again); a received PAC script
// is told once, with m_bSuccess 1.
//
// A PAC script is untrusted: every evaluation runs in a fresh engine bounded
// in time and heap (CmPacEngineLimits; at most kMaxPacEngines alive in the
// process), and a script that cannot be loaded or evaluated answers
// NEXT_NONE for that destination. The names an evaluation looks up (the
// script's literal names, the destination, this machine) are looked up at
// once; the look-ups and the wait for an engine end within the evaluation's
// time limit. An evaluation that had to go without a name (refused or late)
// or found no engine in time is incomplete (CmHttpScriptAnswer): it serves
// the request at hand only. The literal names' answers are kept with the
// script once all of them were answered, so they are looked up once per
// downloaded script, not once per destination.
//
// Thread rules: StartUp, the channel callbacks and the timer run on one
// thread with a reactor and a timer queue (the network thread); the query
// operations (Evaluate, Reset, GetNextProxyInfo, GetProxyScript,
// ParserScript) may run on any thread, for several destinations at once: an
// evaluation holds no lock, one destination is evaluated once at a time
// (later askers wait for that evaluation), and what Reset evaluated is kept
// per destination until that destination's GetNextProxyInfo files it (an
// incomplete answer is filed once). The downloaded text and the answers are
// guarded by the source's own lock; the state is atomic.
// The last reference should be released on the download's thread.
#ifndef COMMKIT_HTTP_CM_HTTP_PROXY_GETTER_FILE_H_
#define COMMKIT_HTTP_CM_HTTP_PROXY_GETTER_FILE_H_

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_interfaces.h"
#include "commkit/core/cm_mutex.h"
#include "commkit/core/cm_reference_control.h"
#include "commkit/core/cm_string.h"
#include "commkit/core/cm_timer_wrapper.h"
#include "commkit/http/cm_channel_interfaces.h"
#include "commkit/http/cm_http_proxy_getter.h"
#include "platform/clock.h"

class CCmChannelFile;
class ICmHttpAuthInfoGetter;

class CM_EXPORT CCmHttpProxyInfoGetterFileBase : public CCmReferenceControlT<CCmMutexThread>,
                                                 public ICmChannelSink,
                                                 public CCmTimerWrapperIDSink,
                                                 public ICmHttpProxyInfoGetter,
                                                 public ICmHttpScriptEvaluator {
 public:
  // m_dwState values.
  enum { STATE_NONE = 0, STATE_DOWNLOADED = 1, STATE_FAILED = 2, STATE_DOWNLOADING = 3, STATE_AUTH_FAILED = 4 };
  static constexpr int kDownloadTimeoutSeconds = 120;
  // The largest configuration file (PAC script or INS file) a source takes.
  static constexpr long kMaxFileSize = 1048576;

  uint32_t AddReference() override { return CCmReferenceControlT<CCmMutexThread>::AddReference(); }
  uint32_t ReleaseReference() override { return CCmReferenceControlT<CCmMutexThread>::ReleaseReference(); }

  // Starts the download of the URL aData: 0 when it is under way or done
  // already; 10008 for an empty URL; the URL's failure for one that cannot
  // be parsed; 10001 for a file the file channel refuses; else the channel's.
  long StartUp(const CCmString& aData) override;

  void OnConnect(CmResult aReason, ICmChannel* aChannelId) override;
  void OnReceive(CCmMessageBlock& aData, ICmTransport* aTrptId, CCmTransportParameter* aPara = nullptr) override;
  void OnSend(ICmTransport*, CCmTransportParameter* = nullptr) override {}
  void OnDisconnect(CmResult aReason, ICmTransport* aTrptId) override;
  void OnTimer(CCmTimerWrapperID* aId) override;

  // Files the candidates of an answer with the manager (the script named
  // them, not the settings).
  NextReturn FileAnswer(const CCmString& aHost, const CmHttpScriptAnswer& aAnswer, CCmHttpProxyInfo*& aOut) override;

  int GetState() const { return m_dwState.load(); }
  int GetRetryCount() const { return m_dwRetryCount; }
  // Nobody is told any more.
  void ForgetObserver() { m_pObserver.store(nullptr); }

 protected:
  // aManager: where candidates are filed and whose credential source is
  // consulted; null: the process's manager, looked up when needed.
  CCmHttpProxyInfoGetterFileBase(ICmObserver* aObserver, ICmHttpProxySourceHost* aManager);
  ~CCmHttpProxyInfoGetterFileBase() override;

  // The downloaded body; 0 when it is usable, else the failure that ends
  // the download.
  virtual long OnReceiveResonpse(CCmMessageBlock& aData) = 0;
  ICmHttpProxySourceHost* Manager() const;
  ICmHttpAuthInfoGetter* CredentialSource() const;
  void Notify(long aReason, int aSuccess);
  // The address the download was started with (on the network thread).
  const CCmString& GetAddress() const { return m_strUrl; }

  std::atomic<ICmObserver*> m_pObserver;
  ICmHttpProxySourceHost* m_pManager;
  std::atomic<int> m_dwState{STATE_NONE};
  // The source's own lock: the downloaded text and what is made of it.
  mutable CCmMutexThreadRecursive m_DataMutex;

 private:
  void ReleaseChannel();

  ICmChannelHttpClient* m_pChannel = nullptr;
  CCmTimerWrapperID m_Timer;
  int m_dwRetryCount = 0;
  CCmString m_strUrl;
  CCmChannelFile* m_pFileChannel = nullptr;  // one reference held
  CCmHttpProxyGetterNotice m_Notice;
};

class CM_EXPORT CCmHttpProxyInfoGetterPacFile : public CCmHttpProxyInfoGetterFileBase {
 public:
  // aClock: what an evaluation's time limit is measured on (the engine's
  // own limits are always real time).
  explicit CCmHttpProxyInfoGetterPacFile(ICmObserver* aObserver, ICmHttpProxySourceHost* aManager = nullptr,
                                         const platform::Clock& aClock = platform::Clock::real());

  std::shared_ptr<const CmHttpScriptAnswer> Evaluate(const CCmString& aHost, unsigned short aPort) override;
  // Evaluates the script for the destination: 1 with its answer kept for the
  // destination, 0 when nothing is downloaded or the script fails (that too
  // is kept).
  int Reset(const CCmString& aHost, unsigned short aPort) override;
  NextReturn GetNextProxyInfo(const CCmString& aHost, unsigned short aPort, CCmHttpProxyInfo*& aOut) override;
  int ParserScript(const CCmString&, unsigned short, CCmString&) override { return 0; }
  NextReturn GetProxyScript(CCmString& aScript) override;

 protected:
  ~CCmHttpProxyInfoGetterPacFile() override;
  long OnReceiveResonpse(CCmMessageBlock& aData) override;

 private:
  // The answer of the last Reset for one destination (the scheme counts:
  // port 443 is https).
  struct Answer {
    CCmString m_strHost;
    bool m_bSecure = false;
    std::shared_ptr<const CmHttpScriptAnswer> m_pAnswer;
  };
  // Answers kept at most; the oldest goes first.
  static constexpr std::size_t kKeptAnswers = 16;
  // An evaluation under way, which later askers of its destination wait for.
  struct Flight {
    CCmString m_strHost;
    bool m_bSecure = false;
    std::shared_ptr<const CCmString> m_pScript;
    std::mutex m_Mutex;
    std::condition_variable m_Done;
    std::shared_ptr<const CmHttpScriptAnswer> m_pAnswer;  // guarded by m_Mutex; set when it ends
  };

  // The destination's answer; null without one.
  Answer* FindAnswer_l(const CCmString& aHost, unsigned short aPort);
  void KeepAnswer(const CCmString& aHost, unsigned short aPort, std::shared_ptr<const CmHttpScriptAnswer> aAnswer);
  // The kept answer, which an incomplete one leaves; null without one.
  std::shared_ptr<const CmHttpScriptAnswer> TakeAnswer(const CCmString& aHost, unsigned short aPort);
  // One evaluation of the script for the destination.
  std::shared_ptr<const CmHttpScriptAnswer> EvaluateNow(const CCmString& aHost, unsigned short aPort);
  std::shared_ptr<const CmHttpScriptAnswer> AwaitFlight(Flight& aFlight);

  const platform::Clock* m_pClock;
  // All guarded by m_DataMutex.
  CCmString m_strPacFile;                        // as downloaded
  CCmString m_strDigest;                         // what traces say of it
  std::shared_ptr<const CCmString> m_pScript;    // rewritten for the engine
  std::vector<CCmString> m_Names;                // the script's literal names
  std::shared_ptr<const CCmString> m_pNameTable;  // their answers, once all were answered
  std::deque<Answer> m_Answers;
  std::vector<std::shared_ptr<Flight>> m_Flights;
};

class CM_EXPORT CCmHttpProxyInfoGetterInsFile : public CCmHttpProxyInfoGetterFileBase, public ICmObserver {
 public:
  explicit CCmHttpProxyInfoGetterInsFile(ICmObserver* aObserver, ICmHttpProxySourceHost* aManager = nullptr);

  // The inner PAC source's evaluation.
  std::shared_ptr<const CmHttpScriptAnswer> Evaluate(const CCmString& aHost, unsigned short aPort) override;

  int Reset(const CCmString& aHost, unsigned short aPort) override;
  NextReturn GetNextProxyInfo(const CCmString& aHost, unsigned short aPort, CCmHttpProxyInfo*& aOut) override;
  int ParserScript(const CCmString& aHost, unsigned short aPort, CCmString& aResult) override;
  NextReturn GetProxyScript(CCmString& aScript) override;
  // The inner PAC source's notices, passed on as this source's own.
  void OnObserve(const char* aTopic, void* aData) override;

  // The value after the first "aName=" in aText, up to the line's end
  // (without a CR before the LF): 0, or 10011 when the name is missing.
  static long GetInsValue(const CCmString& aText, const CCmString& aName, CCmString& aValue);
  // The inner PAC source (no reference added); null until the file names one.
  CCmHttpProxyInfoGetterPacFile* GetInnerSource();

 protected:
  ~CCmHttpProxyInfoGetterInsFile() override;
  long OnReceiveResonpse(CCmMessageBlock& aData) override;

 private:
  CCmComAutoPtr<CCmHttpProxyInfoGetterPacFile> m_pProxyInfoGetterPacFile;  // guarded by m_DataMutex
  CCmHttpProxyGetterNotice m_PassedOn;
};

// The script-source factory the proxy manager uses unless a test installs
// its own: an INS source for INS addresses, else a PAC source.
CM_EXPORT ICmHttpProxyInfoGetter* CmMakeHttpScriptSource(const CCmString& aAddress, int aIsIns,
                                                         ICmObserver* aObserver, ICmHttpProxySourceHost* aManager);

#endif  // COMMKIT_HTTP_CM_HTTP_PROXY_GETTER_FILE_H_
