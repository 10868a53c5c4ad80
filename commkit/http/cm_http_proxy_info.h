// One proxy candidate: where to connect (host and port), how (the proxy
// kind), and the credentials and authentication scheme the HTTP layer
// learns while it talks through that proxy.
//
// Reference counted so that a cache, a connector and a channel can hold the
// same candidate. Only the count is safe across threads: the record is
// filled by Init before it is published, and the credential setters are
// called by the thread that runs the HTTP exchange. A copy starts without
// references (it is a new object; its creator takes the first one).
#ifndef COMMKIT_HTTP_CM_HTTP_PROXY_INFO_H_
#define COMMKIT_HTTP_CM_HTTP_PROXY_INFO_H_

#include <atomic>
#include <cstdint>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_mutex.h"
#include "commkit/core/cm_reference_control.h"
#include "commkit/core/cm_string.h"

class CM_EXPORT CCmHttpProxyInfo : public CCmReferenceControlT<CCmMutexThread> {
 public:
  enum PROXY_TYPE : int32_t {
    PROXY_HTTP = 1,
    PROXY_HTTPS = 2,
    PROXY_SOCKS4 = 3,
    PROXY_SOCKS5 = 4,
    PROXY_FTP = 5,
    PROXY_GOPHER = 6,
    PROXY_WWW_AUTH = 7,
    PROXY_DIRECT = 8,
  };

  CCmHttpProxyInfo();
  CCmHttpProxyInfo(const CCmHttpProxyInfo& other);
  CCmHttpProxyInfo& operator=(const CCmHttpProxyInfo& other);
  ~CCmHttpProxyInfo() override;

  // 0, or 10008 for a host that is empty once its spaces are trimmed (the
  // host is then empty, port and type unchanged). A direct candidate keeps
  // the host as given. Port 0 becomes 80 for http and https, 1080 for the
  // others. Empties the auth scheme; credentials and the first-try flag
  // stay.
  CmResult Init(const CCmString& aHost, uint16_t aPort, PROXY_TYPE aType);
  // "host" or "host:port" (split at the first ':'); a direct candidate is
  // "DIRECT" port 0 whatever the text. 10008 for an empty text.
  CmResult Init(const CCmString& aHostAndPort, PROXY_TYPE aType);

  // 1 when other is this record, or host (byte for byte), port and type are
  // equal.
  int Equal(const CCmHttpProxyInfo& other) const;

  CCmString GetHostName() const { return m_strHostName; }
  CCmString GetUserName() const { return m_strUserName; }
  CCmString GetPasswd() const { return m_strPasswd; }
  CCmString GetAuthScheme() const { return m_strAuthScheme; }
  uint16_t GetPort() const { return m_wPort; }
  PROXY_TYPE GetProxyType() const { return m_Type; }

  void SetUserName(const CCmString& aUserName);
  void SetPasswd(const CCmString& aPasswd);
  void SetAuthScheme(const CCmString& aScheme);

  void SetFirstTryedWithoutUserName() { m_bFirstTryWithoutUserName = 0; }
  int IsFirstTryWithoutUserName() const { return m_bFirstTryWithoutUserName; }

  // 1 for a proxy that only a proxy script (PAC or INS file, possibly from
  // the network) named, not the settings, the host application or the
  // caller: stored proxy credentials never answer it and Basic never goes
  // to it. Set by the proxy manager under its lock; any thread may read.
  void SetNamedByScript(int aByScript) { m_bNamedByScript.store(aByScript ? 1 : 0); }
  int IsNamedByScript() const { return m_bNamedByScript.load(); }

 private:
  CCmString m_strUserName;
  CCmString m_strPasswd;
  CCmString m_strAuthScheme;
  CCmString m_strHostName;
  uint16_t m_wPort;
  int m_bFirstTryWithoutUserName;
  PROXY_TYPE m_Type;
  std::atomic<int> m_bNamedByScript{0};
};

#endif  // COMMKIT_HTTP_CM_HTTP_PROXY_INFO_H_
