// The HTTP/1.1 client channel: one object carries requests to one URL over
// one connection and hands the responses to its user.
//
// The user sets method, path and headers, calls AsyncOpen, sends the
// request body with SendData once OnConnect(0) arrives, and receives each
// response body through OnReceive; a response that ends the exchange is
// followed by one OnDisconnect. With a proxy record the channel connects to
// the proxy and the request line carries the whole URL. After SetPath every
// further SendData is a complete request on the same connection.
//
// Redirections (300-303, 307) are followed by the channel itself: it drops
// the connection, opens one to the new target and sends the request again
// without the user (one OnConnect in all). Only http and https targets are
// followed, at most 9 in a channel's life; a relative location keeps the
// current scheme. When the scheme, host or port change, the Cookie header
// is dropped. A 303 turns any method but GET and HEAD into a GET without a
// body.
//
// A 401 or 407 is answered by the channel: the first challenge line with a
// scheme it knows (Basic, Digest, NTLM) wins; the credentials come from the
// side's record or from the proxy manager's credential source (now, or
// later through an "AuthInfoGetter" notice); the request goes out again,
// on the living connection or a new one. NTLM starts on a new connection
// and runs its later step on it; without a user name it first tries the
// logged-on user's credentials. Three tries per side: then 20019;
// a cancelled request for credentials gives 20020. Credentials live only in
// the side's record and in the header made from them.
//
// Text that ends up in the request head (header names and values, method,
// path) is refused with 10008 when it holds CR, LF or NUL, so no request
// carries a line of the caller's making. Cookies of a response go back in
// the next request of the channel as their name=value pairs only.
//
// Thread rules: a channel is used on one thread, the one its connector and
// transport call back on; its reference count is not atomic. Only the
// process-wide instance count and user agent are shared across threads.
#ifndef COMMKIT_HTTP_CM_CHANNEL_HTTP_CLIENT_H_
#define COMMKIT_HTTP_CM_CHANNEL_HTTP_CLIENT_H_

#include <atomic>
#include <cstdint>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_interfaces.h"
#include "commkit/core/cm_mutex.h"
#include "commkit/core/cm_timer_wrapper.h"
#include "commkit/http/cm_channel_http_base.h"
#include "commkit/http/cm_channel_interfaces.h"
#include "commkit/http/cm_http_head_parser.h"
#include "commkit/http/cm_http_proxy_info.h"
#include "commkit/http/cm_http_url.h"

class CCmInetAddr;

#define CM_OPT_CHANNEL_HTTP_LOCK_ADDRESS 315    // int
#define CM_OPT_CHANNEL_HTTP_CONNECT_TIMEOUT 316  // seconds, in the pointer argument itself
#define CM_TRANSPORT_KIND_HTTPS_CHANNEL 192

// Reason handed to the sink for a 501, 502, 503 or 505 response.
#define CM_ERROR_HTTP_SERVER_ERROR_STATUS 20008
// Reasons of an authentication exchange: tries used up; request for
// credentials cancelled.
#define CM_ERROR_HTTP_AUTH_GIVEN_UP 20019
#define CM_ERROR_HTTP_AUTH_CANCELLED 20020

class ACmHttpAuthenticator;

class CM_EXPORT CCmChannelHttpClient : public ICmChannelHttpClient,
                                       public CCmChannelHttpBase,
                                       public CCmReferenceControlTimerDeleteT<CCmMutexNullSingleThread>,
                                       public ICmAcceptorConnectorSink {
 public:
  static constexpr int32_t kDefaultConnectTimeout = 60;
  static constexpr int32_t kProxyConnectTimeout = 120;

  CCmChannelHttpClient(CCmHttpUrl* aUrl, uint32_t aFlags);
  CCmChannelHttpClient(CCmHttpUrl* aUrl, CCmHttpProxyInfo* aProxy);
  ~CCmChannelHttpClient() override;

  uint32_t AddReference() override;
  uint32_t ReleaseReference() override;

  CmResult OpenWithSink(ICmTransportSink* aSink) override;
  ICmTransportSink* GetSink() override;
  CmResult SendData(CCmMessageBlock& aData, CCmTransportParameter* aPara = nullptr) override;
  CmResult SetOption(uint32_t aCommand, void* aArg) override;
  CmResult GetOption(uint32_t aCommand, void* aArg) override;
  CmResult Disconnect(CmResult aReason) override;

  CmResult AsyncOpen(ICmChannelSink* aSink) override;
  CmResult GetUrl(CCmHttpUrl*& aUrl) override;

  CmResult SetOrAddRequestHeader(const CCmString& aHeader, const CCmString& aValue) override;
  CmResult SetRequestMethod(const CCmString& aMethod) override;
  CmResult SetPath(const CCmString& aPath) override;
  CmResult GetRequestMethod(CCmString& aMethod) override;
  CmResult GetResponseStatus(int32_t& aStatus) override;
  CmResult GetResponseHeader(const CCmString& aHeader, CCmString& aValue) override;

  // Hands the connected transport to the caller with a new reference; the
  // channel no longer sends on it or closes it. The caller sets its own sink
  // on it. Null without a transport.
  void TransferTransport(ICmTransport*& aTransport);
  // Option 106 of the transport; 0 without one.
  int IsTransportAlive();

  void OnConnectIndication(CmResult aReason, ICmTransport* aTrpt, ICmAcceptorConnectorId* aRequestId) override;
  void OnDisconnect(CmResult aReason, ICmTransport* aTrptId) override;

  // One side of the authentication: the proxy's or the server's.
  class CAuth : public ICmObserver {
   public:
    CAuth(CCmChannelHttpClient* aChannel, const CCmHttpAtom& aCredential, const CCmHttpAtom& aChallenge,
          CCmHttpProxyInfo* aRecord);
    ~CAuth() override;
    CAuth(const CAuth&) = delete;
    CAuth& operator=(const CAuth&) = delete;

    // The credential source's late answer ("AuthInfoGetter").
    void OnObserve(const char* aTopic, void* aData) override;
    // One step: 0 (header written), 10010 (answer awaited), 20019, 20020,
    // 10011 (no known scheme) or 10001.
    CmResult ProcessAuthorization();
    // 10011 also for Basic on a side that refuses it (below).
    CmResult SetCredentialHeader(const CCmString& aChallenge);
    // The proxy side of a proxy that only a proxy script named (a PAC or
    // INS file may come from the network): Basic, which carries the
    // password in the clear, is never answered or sent there.
    bool RefusesBasic() const;
    void ReleaseAuthenticator();
    void RemoveCredentialHeader();
    // Takes a reference on the record (null: the side is not in use).
    void SetRecord(CCmHttpProxyInfo* aRecord);
    // Empties the record's user name and password.
    void WipeCredentials();

    CCmChannelHttpClient* m_pChannel;
    ACmHttpAuthenticator* m_pAuthenticator;
    int m_nTriesLeft;
    int m_bDialogPending;
    CCmString m_strChallenge;
    int m_bTryLogonCredentials;
    CCmHttpProxyInfo* m_pProxyInfo;
    CCmHttpAtom m_atomCredential;
    CCmHttpAtom m_atomChallenge;
  };

  // Channels made and not yet disconnected, process-wide.
  static long GetInstanceCount();
  // The agent channels made from now on send; null or empty text, or text
  // holding CR, LF or NUL, leaves it unchanged.
  static void SetUserAgent(const char* aAgent);
  static CCmString GetUserAgent();

  // Only the name=value pairs of a merged Set-Cookie text, joined by "; ".
  static CCmString CookiePairs(const CCmString& aSetCookie);
  // The head as traced: cred= values and credential or cookie header values
  // replaced by "******".
  static CCmString MaskForTrace(const CCmString& aHead);

  // Joins a relative location to the directory aBasePath and removes "."
  // and ".." segments; the text in aResult and a pointer to it. Null (and
  // aResult empty) for a null input or when ".." climbs above the start.
  static const char* ParsePath(const char* aBasePath, const char* aInputPath, CCmString& aResult);

 protected:
  CmResult ParserHttpProtocol_t(CCmMessageBlock& aData) override;
  CmResult Close_t(CmResult aReason) override;
  CmResult Connect_i(const CCmInetAddr& aAddr);
  CmResult SetRequestMethod_i(const CCmHttpAtom& aMethod);
  // Follows the response's Location: 0 once the new connection is started,
  // 10001 when it cannot be followed, or the open's own failure.
  CmResult ProcessRedirection_i(long aStatus);
  // Answers the current 401 or 407: 10013 when the request went out again
  // or an answer is awaited, else the failure.
  virtual CmResult Authenticate();
  // Sends the request again with the new credential header.
  CmResult DoAuthorizationOpen_i();
  // Drops the connector and the transport (a new connection follows).
  void DropConnection_i();

  CCmHttpUrl* m_pUrl;
  ICmConnector* m_pConnector;
  CCmHttpParserT<CCmHttpResponseHead> m_Parser;
  ICmChannelSink* m_pChannelSink;
  uint32_t m_dwFlags;
  CCmString m_strRequestBody;
  uint32_t m_dwRedirectionCount;
  int32_t m_dwConnectTimeout;
  CCmHttpProxyInfo* m_pProxyInfo;  // counted; null for a direct connection
  int m_bLockAddress;
  int m_bCountDropped;
  CAuth m_ProxyAuth;
  CAuth m_WwwAuth;
  int m_bSaveAuthInfo;

 private:
  void Init_i();
  // The new URL for a Location text (trimmed, not empty); null on a refusal.
  CCmHttpUrl* RedirectionUrl_i(const CCmString& aLocation, long aStatus);
  // A redirection left for another scheme, host or port: what belongs to
  // the old one is not sent there.
  void OnOriginChanged_i();
  static bool IsRedirection(int32_t aStatus) {
    return (aStatus >= 300 && aStatus <= 303) || aStatus == 307;
  }
  CmResult SendHead_i(CCmMessageBlock* aBody);

  static std::atomic<long> m_nInstanceCount;
};

// Replaces the process-wide user agent (see CCmChannelHttpClient).
extern "C" CM_EXPORT void SetHttpUserAgent(const char* aAgent);

#endif  // COMMKIT_HTTP_CM_CHANNEL_HTTP_CLIENT_H_
