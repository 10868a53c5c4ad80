// The server side of HTTP: an acceptor that listens through a listener of
// the connection manager's kinds and turns each accepted connection into a
// server channel, and the channel that reads one request (head and body)
// and sends the user's response.
//
// A server channel parses exactly one request; what follows it on the
// connection reaches the user raw. The first SendData sends the status
// line and headers (Content-Length from the body unless option 311) with
// the body; later ones send bytes as they are. Status text and header
// names and values holding CR, LF or NUL are refused (10008). SendData
// answers 10013 when part of the data was queued (see the base); Disconnect
// sends what is queued before it closes the connection.
//
// The acceptor ignores an accepted-connection report that failed (it
// carries no connection).
//
// Thread rules: both live on the thread that runs the listener and its
// connections; no locks, counts not atomic.
#ifndef COMMKIT_HTTP_CM_CHANNEL_HTTP_SERVER_H_
#define COMMKIT_HTTP_CM_CHANNEL_HTTP_SERVER_H_

#include <cstdint>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_interfaces.h"
#include "commkit/core/cm_mutex.h"
#include "commkit/core/cm_timer_wrapper.h"
#include "commkit/http/cm_channel_http_base.h"
#include "commkit/http/cm_channel_interfaces.h"
#include "commkit/http/cm_http_head_parser.h"

class CCmInetAddr;

class CM_EXPORT CCmChannelHttpServer : public ICmChannelHttpServer,
                                       public CCmChannelHttpBase,
                                       public CCmReferenceControlTimerDeleteT<CCmMutexNullSingleThread> {
 public:
  explicit CCmChannelHttpServer(ICmTransport* aTransport);
  ~CCmChannelHttpServer() override;

  uint32_t AddReference() override;
  uint32_t ReleaseReference() override;

  CmResult OpenWithSink(ICmTransportSink* aSink) override;
  ICmTransportSink* GetSink() override;
  CmResult SendData(CCmMessageBlock& aData, CCmTransportParameter* aPara = nullptr) override;
  CmResult SetOption(uint32_t aCommand, void* aArg) override;
  CmResult GetOption(uint32_t aCommand, void* aArg) override;
  CmResult Disconnect(CmResult aReason) override;

  CmResult SetOrAddResponseHeader(const CCmString& aHeader, const CCmString& aValue) override;
  CmResult SetResponseStatus(uint32_t aStatus, const CCmString& aText) override;
  CmResult GetRequestMethod(CCmString& aMethod) override;
  CmResult GetRequestHeader(const CCmString& aHeader, CCmString& aValue) override;
  CmResult GetRequestPath(CCmString& aPath) override;
  ICmTransport* GetTcpTransport() override;

 protected:
  CmResult ParserHttpProtocol_t(CCmMessageBlock& aData) override;
  CmResult Close_t(CmResult aReason) override;

 private:
  CCmHttpParserT<CCmHttpRequestHead> m_Parser;
};

class CM_EXPORT CCmChannelHttpServerAcceptor : public ICmChannelServerAcceptor,
                                               public CCmReferenceControlT<CCmMutexNullSingleThread>,
                                               public ICmAcceptorConnectorSink {
 public:
  // Bit value 1: the connection service's no-partial-data listener instead
  // of plain TCP.
  explicit CCmChannelHttpServerAcceptor(unsigned long aFlags);
  ~CCmChannelHttpServerAcceptor() override;

  uint32_t AddReference() override;
  uint32_t ReleaseReference() override;

  CmResult StartListen(ICmChannelServerSink* aSink, const CCmInetAddr& aAddrListen, int aReuse) override;
  CmResult StopListen(CmResult aReason) override;

  void OnConnectIndication(CmResult aReason, ICmTransport* aTrpt, ICmAcceptorConnectorId* aRequestId) override;

 private:
  ICmChannelServerSink* m_pSink;
  ICmAcceptor* m_pAcceptor;
  unsigned long m_dwFlags;
};

#endif  // COMMKIT_HTTP_CM_CHANNEL_HTTP_SERVER_H_
