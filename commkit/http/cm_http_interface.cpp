/*
 * Makes HTTP client channels, server acceptors and parsed URLs on the heap, behind one
 * process-wide manager object. An allocation that fails is reported as 10007, and the out
 * parameter is written only after the new object has been made, so a failed call leaves the
 * caller's pointer as it was.
 */
#include "commkit/http/cm_http_interface.h"

#include <new>

#include "commkit/core/kvotrace.h"
#include "commkit/http/cm_channel_http_client.h"
#include "commkit/http/cm_channel_http_client_selector.h"
#include "commkit/http/cm_channel_http_server.h"
#include "commkit/http/cm_http_proxy_info.h"
#include "commkit/http/cm_http_url.h"

CCmChannelManager CCmChannelManager::s_ChannelManagerSingleton;

CCmChannelManager* CCmChannelManager::Instance() { return &s_ChannelManagerSingleton; }

CmResult CCmChannelManager::CreateChannelHttpClient(ICmChannelHttpClient*& aClient, CCmHttpUrl* aURL,
                                                    uint32_t aFlag) {
  CM_INFO_TRACE("CCmChannelManager::CreateChannelHttpClient aURL = " << static_cast<const void*>(aURL)
                                                                     << " aFlag = " << aFlag << " this="
                                                                     << static_cast<const void*>(this));
  CM_ASSERTE_RETURN(aURL, CM_ERROR_INVALID_ARG);
  ICmChannelHttpClient* client = nullptr;
  // Bit 4 is tested first: a word holding both selector bits, such as 6, makes a selector with a
  // last argument of 1, while 2 alone passes 0 and a word with neither, such as 1, gives the plain
  // client.
  if (aFlag & CFLAG_SELECTOR_NO_PROXY) {
    client = new (std::nothrow) CCmChannelHttpClientSelector(aURL, aFlag, 1);
  } else if (aFlag & CFLAG_SELECTOR_PROXY) {
    client = new (std::nothrow) CCmChannelHttpClientSelector(aURL, aFlag, 0);
  } else {
    client = new (std::nothrow) CCmChannelHttpClient(aURL, aFlag);
  }
  if (!client) return CM_ERROR_OUT_OF_MEMORY;
  aClient = client;
  aClient->AddReference();
  return CM_OK;
}

CmResult CCmChannelManager::CreateChannelHttpClientWithProxy(ICmChannelHttpClient*& aClient, CCmHttpUrl* aURL,
                                                             CCmHttpProxyInfo* aProxy) {
  auto* client = new (std::nothrow) CCmChannelHttpClient(aURL, aProxy);
  if (!client) return CM_ERROR_OUT_OF_MEMORY;
  aClient = client;
  aClient->AddReference();
  return CM_OK;
}

CmResult CCmChannelManager::CreateHttpAcceptor(ICmChannelServerAcceptor*& aAcceptor, unsigned long aFlags) {
  auto* acceptor = new (std::nothrow) CCmChannelHttpServerAcceptor(aFlags);
  if (!acceptor) return CM_ERROR_OUT_OF_MEMORY;
  acceptor->AddReference();
  aAcceptor = acceptor;
  return CM_OK;
}

CmResult CCmChannelManager::CreateUrl(CCmHttpUrl*& aUrl, const CCmString& aText) {
  auto* url = new (std::nothrow) CCmHttpUrl();
  if (!url) return CM_ERROR_OUT_OF_MEMORY;
  // No reference has been taken on the URL yet, so a refused text is cleaned up with a plain
  // delete.
  if (!url->Init(aText)) {
    delete url;
    return CM_ERROR_FAILURE;
  }
  aUrl = url;
  aUrl->AddReference();
  return CM_OK;
}
