// Proxy sources: what every source of proxy candidates offers the proxy
// manager, the manual server list with its bypass rules, and the reader of
// PAC answers that the script sources share.
//
// A source never returns a candidate by value: it files each one with its
// manager's CreateProxyInfo, which enters it into the manager's per-host
// cache and hands it back through the out-pointer. Sources have no lock of
// their own; the manager calls them under its lock.
#ifndef COMMKIT_HTTP_CM_HTTP_PROXY_GETTER_H_
#define COMMKIT_HTTP_CM_HTTP_PROXY_GETTER_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_mutex.h"
#include "commkit/core/cm_reference_control.h"
#include "commkit/core/cm_string.h"
#include "commkit/http/cm_http_proxy_info.h"

class ICmHttpAuthInfoGetter;

// The key under which a host-supplied list serves every host
// (CCmHttpProxyManager::m_ProxyAny).
inline constexpr char kCmProxyAnyHost[] = "ANY";

// What a source needs of the manager that holds it: the manager makes the
// candidate records a source answers with (one record per proxy, entered
// into its per-host cache) and holds the credential source a script
// download may use. CCmHttpProxyManager is the one implementation; a
// source made without one uses the process's manager.
class CM_EXPORT ICmHttpProxySourceHost {
 public:
  // 1 with aOut set (one reference for the caller), 0 nothing filed, 10007.
  // aByScript: a proxy script named the proxy.
  virtual int CreateProxyInfo(const CCmString& szHost, const CCmString& proxy, CCmHttpProxyInfo::PROXY_TYPE type,
                              CCmHttpProxyInfo*& out, int aByScript = 0) = 0;
  // Null without a credential source.
  virtual ICmHttpAuthInfoGetter* GetHttpAuthInfoGetter() = 0;

 protected:
  virtual ~ICmHttpProxySourceHost() = default;
};

// The process's manager (CCmHttpProxyManager::Instance), made on first use;
// null when it cannot be made.
CM_EXPORT ICmHttpProxySourceHost* CmHttpProxySourceHost();

class CM_EXPORT ICmHttpProxyInfoGetter : public ICmReferenceControl {
 public:
  enum NextReturn { NEXT_OK = 0, NEXT_NONE = 1, NEXT_PENDING = 2 };

  ~ICmHttpProxyInfoGetter() override = default;
  // Prepares the source with its text (a URL, a server list); 0 success.
  virtual long StartUp(const CCmString& aData) = 0;
  virtual int Reset(const CCmString& aHost, unsigned short aPort) = 0;
  // Files the destination's candidates with the manager.
  virtual NextReturn GetNextProxyInfo(const CCmString& aHost, unsigned short aPort, CCmHttpProxyInfo*& aOut) = 0;
  virtual int ParserScript(const CCmString& aHost, unsigned short aPort, CCmString& aResult) = 0;
  virtual NextReturn GetProxyScript(CCmString& aScript) = 0;
};

// What a script source's evaluation for one destination gave.
struct CmHttpScriptAnswer {
  // NEXT_OK: m_strList holds the script's answer (a direct connection last);
  // NEXT_NONE: nothing (no script, or it failed); NEXT_PENDING: the script
  // is still downloading.
  ICmHttpProxyInfoGetter::NextReturn m_Answer = ICmHttpProxyInfoGetter::NEXT_NONE;
  // No name the script needed was refused or late, and an engine was free in
  // time: the answer may stand for the destination. An incomplete one serves
  // only the request at hand.
  bool m_bComplete = true;
  CCmString m_strList;
};

// A source that evaluates a script per destination. The proxy manager has
// it evaluate with no lock held and hands the answer to the walk that files
// it, so that a walk never evaluates.
class CM_EXPORT ICmHttpScriptEvaluator {
 public:
  // The evaluation for the destination (never null). An evaluation for the
  // same destination already under way is waited for, not repeated.
  virtual std::shared_ptr<const CmHttpScriptAnswer> Evaluate(const CCmString& aHost, unsigned short aPort) = 0;
  // Files aAnswer's candidates with the manager, as GetNextProxyInfo does:
  // NEXT_OK (an incomplete answer without candidates too: nothing is filed,
  // and the source stays usable), NEXT_NONE, NEXT_PENDING.
  virtual ICmHttpProxyInfoGetter::NextReturn FileAnswer(const CCmString& aHost, const CmHttpScriptAnswer& aAnswer,
                                                        CCmHttpProxyInfo*& aOut) = 0;

 protected:
  virtual ~ICmHttpScriptEvaluator() = default;
};

// What a source sends its observer (the manager) when its work ends: which
// source, why, and whether it succeeded. Every source sends this record; the
// manager never reads anything else out of a notice.
struct CCmHttpProxyGetterNotice {
  ICmHttpProxyInfoGetter* m_pSource = nullptr;
  long m_Reason = 0;  // 0, or the failure: 20019 and 20020 restart the source
  int m_bSuccess = 0;
};

class CM_EXPORT CCmHttpProxyInfoGetterManual : public CCmReferenceControlT<CCmMutexThread>,
                                               public ICmHttpProxyInfoGetter {
 public:
  struct CByPassEntry {
    CCmString m_strPattern;
    uint16_t m_wPort = 0;  // 0: any port
  };

  // aManager files the candidates; null: the process's manager.
  explicit CCmHttpProxyInfoGetterManual(ICmHttpProxySourceHost* aManager = nullptr);
  ~CCmHttpProxyInfoGetterManual() override;

  uint32_t AddReference() override { return CCmReferenceControlT<CCmMutexThread>::AddReference(); }
  uint32_t ReleaseReference() override { return CCmReferenceControlT<CCmMutexThread>::ReleaseReference(); }

  // 10008 for an empty list, else 0.
  long StartUp(const CCmString& aData) override;
  // aMode 1: the glob rule; any other value: the suffix and network rule.
  void SetByPass(const CCmString& aText, int aMode);
  int Reset(const CCmString& aHost, unsigned short aPort) override;
  NextReturn GetNextProxyInfo(const CCmString& aHost, unsigned short aPort, CCmHttpProxyInfo*& aOut) override;
  int ParserScript(const CCmString&, unsigned short, CCmString&) override { return 0; }
  NextReturn GetProxyScript(CCmString& aScript) override {
    aScript.clear();
    return NEXT_OK;
  }

  const std::vector<CByPassEntry>& GetByPassEntries() const { return m_ByPass; }
  // The bypass rules on their own (mode as SetByPass).
  static bool GlobMatch(const CCmString& aPattern, const CCmString& aHost);
  static bool SuffixOrNetworkMatch(const CByPassEntry& aEntry, const CCmString& aHost, unsigned short aPort);
  // Whether the bypass rules name the host.
  bool IsByPass(const CCmString& aHost, unsigned short aPort) const;

 private:
  // The next value of the list walk and its type; empty when it is over.
  CCmString GetNextServer(CCmHttpProxyInfo::PROXY_TYPE& aType);

  ICmHttpProxySourceHost* m_pManager;
  std::vector<CByPassEntry> m_ByPass;
  int m_nWalkState = 1;
  CCmString m_strServers;
  CCmString m_strByPass;
  int m_nByPassMode = 0;
};

// Reads the entries of a PAC answer ("PROXY h:p; SOCKS h:p; DIRECT").
class CM_EXPORT CPacResultAnaly {
 public:
  // aOwn: the text is freed with free() when the reader goes.
  CPacResultAnaly(char* aText, int aOwn);
  virtual ~CPacResultAnaly();
  CPacResultAnaly(const CPacResultAnaly&) = delete;
  CPacResultAnaly& operator=(const CPacResultAnaly&) = delete;

  // The next usable entry; false when none is left.
  bool GetNextProxy(CCmString& aHost, CCmHttpProxyInfo::PROXY_TYPE& aType);

 private:
  char* m_pText;
  char* m_pCursor;
  int m_bOwn;
};

#endif  // COMMKIT_HTTP_CM_HTTP_PROXY_GETTER_H_
