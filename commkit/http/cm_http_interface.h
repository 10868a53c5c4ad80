// The factory of HTTP client channels and parsed URLs. It has no state:
// every call makes a new object and hands the caller its first reference,
// which the caller gives back with ReleaseReference.
#ifndef COMMKIT_HTTP_CM_HTTP_INTERFACE_H_
#define COMMKIT_HTTP_CM_HTTP_INTERFACE_H_

#include <cstdint>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_string.h"
#include "commkit/http/cm_channel_interfaces.h"

class CCmHttpProxyInfo;
class CCmHttpUrl;

class CM_EXPORT CCmChannelManager {
 public:
  // Channel-type flags of CreateChannelHttpClient; the whole word is also
  // handed to the channel (bit 0: through the connection service; bit 1:
  // proxy allowed for http and https; bit 2: proxy allowed for https).
  enum : uint32_t { CFLAG_SELECTOR_PROXY = 2, CFLAG_SELECTOR_NO_PROXY = 4 };

  static CCmChannelManager* Instance();

  // 0; 10008 without a URL; 10007 out of memory. Flags holding 4 make a
  // selector without the 45-second direct start, else flags holding 2 a
  // selector with it; others a plain client.
  CmResult CreateChannelHttpClient(ICmChannelHttpClient*& aClient, CCmHttpUrl* aURL, uint32_t aFlag = 0);
  // A plain client through the proxy: the request line carries the whole
  // URL. 0 or 10007.
  CmResult CreateChannelHttpClientWithProxy(ICmChannelHttpClient*& aClient, CCmHttpUrl* aURL,
                                            CCmHttpProxyInfo* aProxy);
  // An HTTP acceptor (bit value 1 of the flags: the connection service's
  // no-partial-data listener); 0 with one reference for the caller, or
  // 10007.
  CmResult CreateHttpAcceptor(ICmChannelServerAcceptor*& aAcceptor, unsigned long aFlags = 0);
  // 0; 10001 for a text the URL refuses (aUrl untouched); 10007.
  CmResult CreateUrl(CCmHttpUrl*& aUrl, const CCmString& aText);

  CCmChannelManager(const CCmChannelManager&) = delete;
  CCmChannelManager& operator=(const CCmChannelManager&) = delete;

  static CCmChannelManager s_ChannelManagerSingleton;

 private:
  CCmChannelManager() = default;
};

#endif  // COMMKIT_HTTP_CM_HTTP_INTERFACE_H_
