// Connector and acceptor adapters: the connection manager hands framed
// connections out through the same ICmConnector and ICmAcceptor interfaces
// as plain transports.
//
// CConnConnectorT<T> wraps the plain connector of the base type and makes a
// new connection T for every connect; T receives the plain connector's
// indication and reports to the user through GetConnectorSink().
// CConnAcceptorT<T> wraps the plain listener; its CConnAcceptorSinkT<T>
// makes a T over every accepted transport, which reports to the user
// through GetAcceptorSink().
//
// Lifetime: a connector adapter holds one reference to its plain connector
// and to the connection of the current connect. An acceptor adapter and its
// sink hold each other from StartListen on; StopListen breaks the pair.
//
// Thread safety: network thread only (the connector adapter's count is
// atomic, the others are plain).
#ifndef COMMKIT_CONNSVC_CS_ADAPTERS_H_
#define COMMKIT_CONNSVC_CS_ADAPTERS_H_

#include <cstdint>
#include <new>
#include <vector>

#include "commkit/core/cm_interfaces.h"
#include "commkit/core/cm_mutex.h"
#include "commkit/core/cm_reference_control.h"
#include "commkit/core/cm_tick_policy.h"
#include "commkit/core/kvotrace.h"
#include "commkit/transport/cm_inet_addr.h"

// What a connection sees of the adapter that made it.
class CCsConnectorAdapter {
 public:
  virtual ICmAcceptorConnectorSink* GetConnectorSink() = 0;
  virtual ICmAcceptorConnectorId* GetRequestId() = 0;
  // For connections that reconnect through the adapter's inner connector.
  virtual uint32_t AddReference() = 0;
  virtual uint32_t ReleaseReference() = 0;
  virtual void CancelConnect(CmResult aReason) = 0;
  virtual ICmConnector* GetTPConnector() const = 0;
  virtual CCmInetAddr GetPeerAddr() const = 0;

 protected:
  virtual ~CCsConnectorAdapter() = default;
};

class CCsAcceptorAdapter {
 public:
  virtual ICmAcceptorConnectorSink* GetAcceptorSink() = 0;
  virtual ICmAcceptorConnectorId* GetRequestId() = 0;
  virtual uint32_t AddReference() = 0;
  virtual uint32_t ReleaseReference() = 0;

 protected:
  virtual ~CCsAcceptorAdapter() = default;
};

template <class T>
class CConnConnectorT : public ICmConnector,
                        public CCsConnectorAdapter,
                        public CCmReferenceControlT<CCmMutexThread> {
 public:
  // Holds a reference to aLow.
  CConnConnectorT(ICmConnector* aLow, int aNeedKeepAlive) : m_pLowConnector(aLow), m_bNeedKeepAlive(aNeedKeepAlive) {
    if (m_pLowConnector) m_pLowConnector->AddReference();
    CM_INFO_TRACE("CConnConnectorT::CConnConnectorT() connector = " << static_cast<const void*>(aLow)
                                                                    << " this=" << static_cast<const void*>(this));
  }
  ~CConnConnectorT() override {
    CM_INFO_TRACE("CConnConnectorT::~CConnConnectorT()"
                  << " this=" << static_cast<const void*>(this));
    if (m_pLowConnector) m_pLowConnector->ReleaseReference();
    if (m_pConn) m_pConn->ReleaseReference();
  }

  uint32_t AddReference() override { return CCmReferenceControlT<CCmMutexThread>::AddReference(); }
  uint32_t ReleaseReference() override { return CCmReferenceControlT<CCmMutexThread>::ReleaseReference(); }
  int IsConnector() override { return 1; }

  void AsycConnect(ICmAcceptorConnectorSink* aSink, const CCmInetAddr& aAddrPeer, CCmTimeValue* aTimeout = nullptr,
                   CCmInetAddr* aAddrLocal = nullptr) override {
    m_pConnectorSink = aSink;
    m_addrPeer = aAddrPeer;
    T* conn = new (std::nothrow) T();
    if (!conn) {
      if (aSink) aSink->OnConnectIndication(CM_ERROR_OUT_OF_MEMORY, nullptr, this);
      return;
    }
    conn->AddReference();
    if (m_pConn) m_pConn->ReleaseReference();
    m_pConn = conn;
    conn->NeedKeepAlive(m_bNeedKeepAlive);
    conn->SetConnConnector(this);
    if (m_pLowConnector) {
      m_pLowConnector->AsycConnect(static_cast<ICmAcceptorConnectorSink*>(conn), m_addrPeer, aTimeout, aAddrLocal);
    }
  }

  void CancelConnect(CmResult aReason) override {
    if (m_pConn) {
      m_pConn->CancelHandShake();
      T* conn = m_pConn;
      m_pConn = nullptr;
      conn->ReleaseReference();
    }
    if (m_pLowConnector) m_pLowConnector->CancelConnect(aReason);
  }

  ICmAcceptorConnectorSink* GetConnectorSink() override { return m_pConnectorSink; }
  ICmAcceptorConnectorId* GetRequestId() override { return this; }
  ICmConnector* GetTPConnector() const override { return m_pLowConnector; }
  CCmInetAddr GetPeerAddr() const override { return m_addrPeer; }
  T* GetConn() const { return m_pConn; }

 private:
  ICmAcceptorConnectorSink* m_pConnectorSink = nullptr;
  T* m_pConn = nullptr;
  ICmConnector* m_pLowConnector;
  CCmInetAddr m_addrPeer;
  int m_bNeedKeepAlive;
};

template <class T>
class CConnAcceptorT;

// The channels of a reliable listener: slot i holds a counted reference to
// the server of channel i + 1; channel 0 means none. Numbers go on after
// the last one handed out, so a freed channel is not reused before the
// numbering has wrapped.
template <class T>
class ServerListT {
 public:
  ServerListT() : m_vecServers(65535, nullptr), m_wLastChannel(static_cast<uint16_t>(tick_policy::now())) {}
  virtual ~ServerListT() {
    // Every server still here ends as if its transport had dropped; it
    // forgets the list first, which is going away.
    for (size_t i = 0; i < m_vecServers.size(); ++i) {
      T* server = m_vecServers[i];
      if (!server) continue;
      m_vecServers[i] = nullptr;
      if constexpr (requires(T* c) { c->SetServerList(nullptr); }) server->SetServerList(nullptr);
      static_cast<ICmTransportSink*>(server)->OnDisconnect(20003, server->GetTPTransport());
      server->ReleaseReference();
    }
  }
  ServerListT(const ServerListT&) = delete;
  ServerListT& operator=(const ServerListT&) = delete;

  // The channel now holding aServer, or 0 when every slot is taken.
  uint16_t AddServer(T* aServer) {
    aServer->AddReference();
    const uint16_t start = m_wLastChannel;
    uint16_t channel = 0;
    for (;;) {
      const uint16_t next = ChannelCalculator();
      if (next == start) break;  // round once: full
      if (!m_vecServers[next - 1]) {
        channel = next;
        break;
      }
    }
    if (channel) {
      aServer->AddReference();
      m_vecServers[channel - 1] = aServer;
      aServer->SetChannel(channel);
    } else {
      CM_WARNING_TRACE("ServerListT::AddServer server list is full!"
                       << " this=" << static_cast<const void*>(this));
    }
    aServer->ReleaseReference();
    return channel;
  }
  uint16_t ChannelCalculator() {
    m_wLastChannel = m_wLastChannel == 65535 ? 1 : static_cast<uint16_t>(m_wLastChannel + 1);
    return m_wLastChannel;
  }
  // REQUIRES: 1 <= aChannel <= 65535.
  CCmComAutoPtr<T> GetServer(uint16_t aChannel) const { return CCmComAutoPtr<T>(m_vecServers[aChannel - 1]); }
  void RemoveServer(uint16_t aChannel) {
    if (aChannel == 0) return;
    T* server = m_vecServers[aChannel - 1];
    m_vecServers[aChannel - 1] = nullptr;
    if (server) server->ReleaseReference();
  }
  uint16_t GetLastChannel() const { return m_wLastChannel; }
  void SetLastChannelForTesting(uint16_t aChannel) { m_wLastChannel = aChannel; }

 private:
  std::vector<T*> m_vecServers;
  uint16_t m_wLastChannel;
};

template <class T>
class CConnAcceptorSinkT : public ICmAcceptorConnectorSink, public CCmReferenceControlT<CCmMutexNullSingleThread> {
 public:
  CConnAcceptorSinkT() = default;
  ~CConnAcceptorSinkT() override { SetConnAcceptor(nullptr); }  // the list goes after

  void NeedKeepAlive(int aNeed) { m_bNeedKeepAlive = aNeed; }
  void SetConnAcceptor(CConnAcceptorT<T>* aAcceptor) {
    if (aAcceptor == m_pConnAcceptor) return;
    if (aAcceptor) aAcceptor->AddReference();
    CConnAcceptorT<T>* old = m_pConnAcceptor;
    m_pConnAcceptor = aAcceptor;
    if (old) old->ReleaseReference();
  }
  CConnAcceptorT<T>* GetConnAcceptor() const { return m_pConnAcceptor; }

  void OnConnectIndication(CmResult aReason, ICmTransport* aTrpt, ICmAcceptorConnectorId* aRequestId) override {
    if (!m_pConnAcceptor) {
      // Stopped: nobody to hand the connection to.
      if (aTrpt) aTrpt->Disconnect(aReason);
      return;
    }
    if (aReason != CM_OK) {
      if (ICmAcceptorConnectorSink* sink = m_pConnAcceptor->GetAcceptorSink()) {
        sink->OnConnectIndication(aReason, nullptr, aRequestId);
      }
      return;
    }
    T* conn = new (std::nothrow) T();
    CM_INFO_TRACE("CConnAcceptorSinkT::OnConnectIndication aReason = "
                  << aReason << " low tran = " << static_cast<const void*>(aTrpt) << " request = "
                  << static_cast<const void*>(aRequestId) << " wrapper tran = " << static_cast<const void*>(conn)
                  << " this=" << static_cast<const void*>(this));
    if (!conn) {
      if (aTrpt) aTrpt->Disconnect(CM_ERROR_OUT_OF_MEMORY);
      return;
    }
    conn->NeedKeepAlive(m_bNeedKeepAlive);
    conn->SetConnAcceptor(m_pConnAcceptor);
    static_cast<ICmAcceptorConnectorSink*>(conn)->OnConnectIndication(CM_OK, aTrpt, aRequestId);
    if constexpr (requires(T* c, ServerListT<T>* l) { c->SetServerList(l); }) {
      if (conn->GetConnType() == 1) conn->SetServerList(&m_ServerList);
    }
  }

  ServerListT<T>& GetServerList() { return m_ServerList; }

 private:
  ServerListT<T> m_ServerList;
  CConnAcceptorT<T>* m_pConnAcceptor = nullptr;
  int m_bNeedKeepAlive = 0;
};

template <class T>
class CConnAcceptorT : public ICmAcceptor,
                       public CCsAcceptorAdapter,
                       public CCmReferenceControlT<CCmMutexNullSingleThread> {
 public:
  // Holds references to aLow and aSink.
  CConnAcceptorT(ICmAcceptor* aLow, CConnAcceptorSinkT<T>* aSink, int aNeedKeepAlive)
      : m_pConnAcceptorSink(aSink), m_pLowAcceptor(aLow) {
    if (m_pLowAcceptor) m_pLowAcceptor->AddReference();
    if (m_pConnAcceptorSink) {
      m_pConnAcceptorSink->AddReference();
      m_pConnAcceptorSink->NeedKeepAlive(aNeedKeepAlive);
    }
  }
  ~CConnAcceptorT() override {
    if (m_pLowAcceptor) m_pLowAcceptor->ReleaseReference();
    if (m_pConnAcceptorSink) m_pConnAcceptorSink->ReleaseReference();
  }

  uint32_t AddReference() override { return CCmReferenceControlT<CCmMutexNullSingleThread>::AddReference(); }
  uint32_t ReleaseReference() override { return CCmReferenceControlT<CCmMutexNullSingleThread>::ReleaseReference(); }
  int IsConnector() override { return 0; }

  CmResult StartListen(ICmAcceptorConnectorSink* aSink, const CCmInetAddr& aAddrListen, int aTraceInterval = 0) override {
    CM_INFO_TRACE("CConnAcceptor::StartListen()"
                  << " this=" << static_cast<const void*>(this));
    m_pAcceptorSink = aSink;
    if (!m_pConnAcceptorSink || !m_pLowAcceptor) return CM_ERROR_NOT_INITIALIZED;
    m_pConnAcceptorSink->SetConnAcceptor(this);
    return m_pLowAcceptor->StartListen(m_pConnAcceptorSink, aAddrListen, aTraceInterval);
  }

  CmResult StopListen(CmResult aReason) override {
    // Keeps this adapter alive across the release of its sink, which may
    // hold the last reference to it.
    AddReference();
    if (m_pConnAcceptorSink) {
      CConnAcceptorSinkT<T>* sink = m_pConnAcceptorSink;
      m_pConnAcceptorSink = nullptr;
      sink->SetConnAcceptor(nullptr);
      sink->ReleaseReference();
    }
    m_pAcceptorSink = nullptr;
    const CmResult rv = m_pLowAcceptor ? m_pLowAcceptor->StopListen(aReason) : CM_ERROR_NOT_INITIALIZED;
    ReleaseReference();
    return rv;
  }

  CmResult SetOption(uint32_t aCommand, void* aArg) override {
    CM_INFO_TRACE("CConnAcceptorT::SetOption aCommand = " << aCommand << " aArg = " << aArg
                                                          << " this=" << static_cast<const void*>(this));
    return m_pLowAcceptor ? m_pLowAcceptor->SetOption(aCommand, aArg) : CM_ERROR_NOT_INITIALIZED;
  }
  CmResult GetOption(uint32_t aCommand, void* aArg) override {
    CM_INFO_TRACE("CConnAcceptorT::GetOption aCommand = " << aCommand << " aArg = " << aArg
                                                          << " this=" << static_cast<const void*>(this));
    return m_pLowAcceptor ? m_pLowAcceptor->GetOption(aCommand, aArg) : CM_ERROR_NOT_INITIALIZED;
  }

  ICmAcceptorConnectorSink* GetAcceptorSink() override { return m_pAcceptorSink; }
  ICmAcceptorConnectorId* GetRequestId() override { return this; }
  CConnAcceptorSinkT<T>* GetConnAcceptorSink() const { return m_pConnAcceptorSink; }

 private:
  ICmAcceptorConnectorSink* m_pAcceptorSink = nullptr;
  CConnAcceptorSinkT<T>* m_pConnAcceptorSink;
  ICmAcceptor* m_pLowAcceptor;
};

#endif  // COMMKIT_CONNSVC_CS_ADAPTERS_H_
