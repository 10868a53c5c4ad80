// The host-supplied proxy source: the host application decides the proxies
// itself. Asked about a destination it has nothing for, the source calls the
// host's callback with the host name and blocks the asking thread until the
// host answers with a list (SetProxy) or gives up (Close). Lists are PAC
// answer texts ("PROXY h:p; SOCKS h:p; DIRECT") kept per destination host;
// the key "ANY" (kCmProxyAnyHost) serves every host while it is the only
// list. What the source finds it files with the proxy manager, which then
// serves that host from its cache.
//
// The wait is bounded (SetAnswerWaitLimitMs, two minutes by default): a
// host that never answers ends the query as a Close would, so a network
// thread is never held for ever.
//
// Thread rules: the host entries are guarded by one recursive lock, which
// is never held while the callback runs or while a query waits; any thread
// may call SetProxy and Close while another waits in GetNextProxyInfo. The
// callback runs on the asking thread.
#ifndef COMMKIT_HTTP_CM_HTTP_PROXY_GETTER_UPPER_LAYER_H_
#define COMMKIT_HTTP_CM_HTTP_PROXY_GETTER_UPPER_LAYER_H_

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_event_thread.h"
#include "commkit/core/cm_interfaces.h"
#include "commkit/core/cm_mutex.h"
#include "commkit/core/cm_string.h"
#include "commkit/http/cm_http_proxy_getter.h"
#include "commkit/http/cm_http_proxy_info.h"

class CM_EXPORT CCmHttpProxyInfoGetterByUpperLayer : public ICmHttpProxyInfoGetter {
 public:
  struct HostEntry {
    CCmString m_strKey;    // a destination host name, or "ANY"
    uint32_t m_nCursor = 0;  // first candidate not yet filed with the manager
    std::vector<std::pair<CCmString, CCmHttpProxyInfo::PROXY_TYPE>> m_List;
  };
  using RequireCallback = void (*)(char*);

  // The process's source, made on first use; null when it cannot be made.
  static CCmHttpProxyInfoGetterByUpperLayer* Instance();

  // aManager files the candidates; null: the process's manager, looked up
  // when a candidate is filed.
  explicit CCmHttpProxyInfoGetterByUpperLayer(ICmHttpProxySourceHost* aManager = nullptr);
  ~CCmHttpProxyInfoGetterByUpperLayer() override;
  CCmHttpProxyInfoGetterByUpperLayer(const CCmHttpProxyInfoGetterByUpperLayer&) = delete;
  CCmHttpProxyInfoGetterByUpperLayer& operator=(const CCmHttpProxyInfoGetterByUpperLayer&) = delete;

  // Whoever holds the source owns it: nothing is counted.
  uint32_t AddReference() override { return 1; }
  uint32_t ReleaseReference() override { return 1; }

  // Removes every host entry, whatever aData holds; 0.
  long StartUp(const CCmString& aData) override;
  // "ANY" removes every entry; another host's entry is emptied. 1.
  int Reset(const CCmString& aHost, unsigned short aPort) override;
  // Files the host's candidates; with a callback registered and nothing
  // filed, asks the host and waits (bounded) for its answer. NEXT_NONE
  // without a callback, else NEXT_OK.
  NextReturn GetNextProxyInfo(const CCmString& aHost, unsigned short aPort, CCmHttpProxyInfo*& aOut) override;
  int ParserScript(const CCmString&, unsigned short, CCmString&) override { return 0; }
  NextReturn GetProxyScript(CCmString& aScript) override {
    aScript.clear();
    return NEXT_OK;
  }

  // The host's callback; it is called with the destination host's name,
  // which it must not keep past the call.
  void RegisterProxyRequire(RequireCallback aCallback);
  // Clears the callback and every entry. A query already waiting is not
  // woken (its wait still ends at the limit).
  void UnRegisterProxyRequire();
  // Kept for the host; this source never notifies it.
  void RegisterNotifaction(ICmObserver* aObserver) { m_pObserver.store(aObserver); }
  ICmObserver* GetNotifaction() const { return m_pObserver.load(); }
  // Stores the list for aHost ("ANY" when empty), ends it with "DIRECT" and
  // the candidates other hosts still wait to file, and wakes the waiter.
  void SetProxy(const CCmString& aHost, const CCmString& aList);
  // Wakes the waiter without a list.
  void Close();
  // 1 exactly while a query waits for the host.
  int GetPending() const { return m_bPending.load(); }
  // A copy of the first entry whose key is aKey byte for byte; false when
  // there is none.
  bool GetProxyList(const CCmString& aKey, HostEntry& aOut);

  // How long a query waits for the host's answer (milliseconds, default two
  // minutes; negative: no limit). Read at the start of each wait.
  static void SetAnswerWaitLimitMs(int64_t aMs);
  static int64_t GetAnswerWaitLimitMs();

 private:
  // Files the candidates of aHost's entry (or of "ANY") from its cursor on.
  void EnterCandidates_l(const CCmString& aHost, CCmHttpProxyInfo*& aOut);
  HostEntry* Find_l(const CCmString& aKey);

  ICmHttpProxySourceHost* m_pManager;
  std::atomic<ICmObserver*> m_pObserver{nullptr};
  std::vector<HostEntry> m_Entries;  // guarded by m_Mutex
  std::atomic<RequireCallback> m_pfnRequire{nullptr};
  CCmEventThread m_WakeUp{0, 0};
  CCmMutexThreadRecursive m_Mutex;
  std::atomic<int> m_bClosed{0};
  std::atomic<int> m_bPending{0};
};

#endif  // COMMKIT_HTTP_CM_HTTP_PROXY_GETTER_UPPER_LAYER_H_
