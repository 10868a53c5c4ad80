// CCmConnectorSocksProxyT: the proxy connector's stage that opens a tunnel
// through a SOCKS proxy. It connects by TCP to the candidate with a TCP
// connector of its own, then runs one CONNECT exchange for the destination:
// SOCKS 4 for candidates entered as SOCKS, SOCKS 5 (no authentication) for
// SOCKS 5 candidates, for destinations without a resolved address, for IPv6
// destinations (SOCKS 4 has no room for them) and for servers that answer a
// SOCKS 4 request in SOCKS 5. On success the owner gets the TCP transport
// through its OnConnectIndication(0, transport, stage), and takes the bytes
// the proxy sent after its reply (TakeDataAfterReply) before any other.
//
// Replies are gathered across reads up to their length (2 for the method
// choice; 8 for SOCKS 4; 10, 22 or 7 + n for SOCKS 5 by address type) and
// checked as soon as their first bytes tell.
//
// Lives in the HTTP layer because it works on the proxy manager's candidate
// record and reports to the manager's progress table.
//
// Thread rules: network thread only, like its owner; no locks. The owner
// (not referenced) outlives the stage.
#ifndef COMMKIT_HTTP_CM_CONNECTOR_SOCKS_PROXY_H_
#define COMMKIT_HTTP_CM_CONNECTOR_SOCKS_PROXY_H_

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "commkit/core/cm_interfaces.h"
#include "commkit/core/cm_message_block.h"
#include "commkit/core/cm_reference_control.h"
#include "commkit/core/kvotrace.h"
#include "commkit/http/cm_http_proxy_info.h"
#include "commkit/http/cm_http_proxy_progress.h"
#include "commkit/transport/cm_connector_internal.h"
#include "commkit/transport/cm_connector_tcp.h"
#include "commkit/transport/cm_inet_addr.h"

template <class Owner, class TransportType, class SocketType>
class CCmConnectorSocksProxyT : public ACmConnectorInternal, public ICmTransportSink {
 public:
  enum STATE : uint32_t { STATE_IDLE = 0, STATE_GREETING_SENT = 1, STATE_REQUEST_SENT = 2, STATE_ESTABLISHED = 3 };
  // m_nVersion values: the candidate's proxy type; 3 means SOCKS 4.
  static constexpr int kSocks4 = CCmHttpProxyInfo::PROXY_SOCKS4;
  static constexpr int kSocks5 = CCmHttpProxyInfo::PROXY_SOCKS5;

  CCmConnectorSocksProxyT(ICmReactor* aReactor, Owner& aUpper, CCmHttpProxyInfo* aProxyInfo = nullptr)
      : m_pReactor(aReactor), m_pUpper(&aUpper), m_TcpConnector(aReactor, *this) {
    std::memset(m_abyIp6, 0, sizeof(m_abyIp6));
    if (aProxyInfo) SetProxyInfo(aProxyInfo);
  }
  CCmConnectorSocksProxyT(const CCmConnectorSocksProxyT&) = default;

  ~CCmConnectorSocksProxyT() override {
    if (ICmHttpProxyProgress* progress = CmGetHttpProxyProgress()) progress->RemoveProxyAccess(this);
    m_TcpConnector.Close(0);
    DropTransport(false);
  }

  void SetProxyInfo(CCmHttpProxyInfo* aProxyInfo) {
    CM_ASSERTE_RETURN_VOID(aProxyInfo);
    m_pProxyInfo = aProxyInfo;
    m_nVersion = aProxyInfo->GetProxyType();
  }

  int Connect(const CCmInetAddr& aAddr, CCmInetAddr* aLocalAddr = nullptr) override {
    CM_INFO_TRACE_THIS("CCmConnectorSocksProxyT::Connect, addr =" << aAddr.GetIpDisplayName() << " port = "
                                                                  << aAddr.GetPort() << " local = "
                                                                  << (aLocalAddr ? aLocalAddr->GetIpDisplayName()
                                                                                 : CCmString(" default")));
    CM_ASSERTE_RETURN(m_pProxyInfo.Get(), -1);
    Progress(1);
    if (&aAddr != &m_addrPeer) m_addrPeer = aAddr;
    if (m_addrPeer.GetType() == CM_AF_INET) {
      m_dwIp = m_addrPeer.GetIpAddrIn4Bytes();
    } else if (m_addrPeer.IsResolved() && m_addrPeer.GetPtr()->sa_family == AF_INET6) {
      std::memcpy(m_abyIp6, &reinterpret_cast<const sockaddr_in6*>(m_addrPeer.GetPtr())->sin6_addr, 16);
    }
    m_wPort = htons(m_addrPeer.GetPort());
    m_strReply.clear();
    m_strAfterReply.clear();
    CCmInetAddr proxy(m_pProxyInfo->GetHostName().c_str(), m_pProxyInfo->GetPort());
    return m_TcpConnector.Connect(proxy, nullptr);
  }

  int Close(long = 0) override {
    m_TcpConnector.Close(0);
    DropTransport(true);
    m_pProxyInfo = nullptr;
    m_dwState = STATE_IDLE;
    m_strReply.clear();
    return 0;
  }

  // The TCP connector's outcome; always 0.
  int OnConnectIndication(long aReason, TransportType* aTransport, ACmConnectorInternal*) {
    m_pTransport = aTransport;
    if (m_pProxyInfo.Get()) Progress(2);
    long rv = aReason;
    if (rv == 0) {
      rv = m_pTransport ? m_pTransport->OpenWithSink(this) : CM_ERROR_FAILURE;
      if (rv == 0) {
        if (!m_addrPeer.IsResolved()) {
          CM_INFO_TRACE_THIS("CCmConnectorSocksProxyT::OnConnectIndication, can not resolve it, try socks5!");
          m_nVersion = kSocks5;
        } else if (m_nVersion == kSocks4 && m_addrPeer.GetType() != CM_AF_INET) {
          // SOCKS 4 carries only an IPv4 address.
          CM_INFO_TRACE_THIS("CCmConnectorSocksProxyT::OnConnectIndication, IPv6 destination, try socks5!");
          m_nVersion = kSocks5;
        }
        rv = StartNewRequest();
        if (rv == 0) return 0;
      }
    }
    Fail(rv);
    return 0;
  }

  long StartNewRequest() {
    if (!m_pTransport.Get()) {
      CM_WARNING_TRACE_THIS("CCmConnectorSocksProxyT::StartNewRequest, transport has not built, waiting for it!");
      return 0;
    }
    std::string out;
    if (m_dwState == STATE_IDLE && m_nVersion == kSocks4) {
      out.assign("\x04\x01", 2);
      out.append(reinterpret_cast<const char*>(&m_wPort), 2);
      out.append(reinterpret_cast<const char*>(&m_dwIp), 4);
      out.append("kvo", 4);  // the user id and its terminator
      m_dwState = STATE_REQUEST_SENT;
    } else if (m_dwState == STATE_IDLE) {
      out.assign("\x05\x01\x00", 3);
      m_dwState = STATE_GREETING_SENT;
    } else if (m_dwState == STATE_GREETING_SENT) {
      if (m_byAuthMethod != 0) {
        CM_ERROR_TRACE_THIS("CCmConnectorSocksProxyT::StartNewRequest not support auth now!");
        return CM_ERROR_FAILURE;
      }
      out.assign("\x05\x01\x00", 3);
      if (m_addrPeer.IsResolved()) {
        CM_INFO_TRACE_THIS("CCmConnectorSocksProxyT::StartNewRequest IP = " << m_addrPeer.GetIpDisplayName()
                                                                           << " Port = " << m_addrPeer.GetPort());
        if (m_addrPeer.GetType() == CM_AF_INET) {
          out += '\x01';
          out.append(reinterpret_cast<const char*>(&m_dwIp), 4);
        } else {
          out += '\x04';
          out.append(reinterpret_cast<const char*>(m_abyIp6), 16);
        }
      } else {
        const CCmString& host = m_addrPeer.GetHostName();
        CM_INFO_TRACE_THIS("CCmConnectorSocksProxyT::StartNewRequest domain = " << host
                                                                               << " Port = " << m_addrPeer.GetPort());
        const size_t nHostLen = host.size();
        CM_ASSERTE_RETURN(nHostLen < 248, CM_ERROR_FAILURE);
        out += '\x03';
        out += static_cast<char>(nHostLen);
        out += host;
      }
      out.append(reinterpret_cast<const char*>(&m_wPort), 2);
      m_dwState = STATE_REQUEST_SENT;
    } else {
      CM_WARNING_TRACE_THIS("CCmConnectorSocksProxyT::StartNewRequest, wrong state=" << m_dwState);
      return CM_ERROR_UNEXPECTED;
    }
    CCmMessageBlock block(out.size(), out.data(), CCmMessageBlock::DONT_DELETE, out.size());
    const long rv = m_pTransport->SendData(block, nullptr);
    if (rv != 0) {
      CM_WARNING_TRACE_THIS("CCmConnectorSocksProxyT::StartNewRequest, SendData() failed! len=" << out.size()
                                                                                               << " rv=" << rv);
    }
    return rv;
  }

  void OnReceive(CCmMessageBlock& aData, ICmTransport*, CCmTransportParameter* = nullptr) override {
    if (m_pProxyInfo.Get()) Progress(4);
    const CCmString bytes = aData.FlattenChained();
    if (m_dwState == STATE_ESTABLISHED) {
      // Data behind the reply in the same read, while the owner takes over.
      m_strAfterReply += bytes;
      return;
    }
    m_strReply += bytes;
    const std::string& r = m_strReply;
    auto byte = [&r](size_t i) { return static_cast<unsigned char>(r[i]); };
    auto text = [&r](size_t i) { return i < r.size() ? CCmString(1, r[i]) : CCmString(); };

    if (m_dwState == STATE_GREETING_SENT) {
      if (r.size() < 2) return;
      if (byte(0) != 5 || (byte(1) != 0 && byte(1) != 2)) {
        CM_WARNING_TRACE_THIS("CCmConnectorSocksProxyT::OnReceive, fail1, len=" << r.size() << " buf[0]=" << text(0)
                                                                                << " buf[1]=" << text(1));
        Fail(CM_ERROR_NETWORK_SOCKET_ERROR);
        return;
      }
      m_byAuthMethod = byte(1);
      const std::string rest = r.substr(2);
      m_strReply.clear();
      if (StartNewRequest() != 0) {
        Fail(CM_ERROR_NETWORK_SOCKET_ERROR);
        return;
      }
      if (!rest.empty()) {
        // A reply that raced ahead of our request is garbage.
        m_strReply = rest;
        CheckSocks5Reply();
      }
      return;
    }
    if (m_dwState != STATE_REQUEST_SENT) return;
    if (m_nVersion == kSocks4) {
      if (r.size() >= 1 && byte(0) == 5 && r.size() >= 2) {
        CM_WARNING_TRACE_THIS("CCmConnectorSocksProxyT::OnReceive, not sock4, try sock5");
        m_dwState = STATE_IDLE;
        m_nVersion = kSocks5;
        m_strReply.clear();
        DropTransport(true);
        Connect(m_addrPeer, nullptr);
        return;
      }
      if (r.size() >= 2 && (byte(0) != 0 || byte(1) != 90)) {
        CM_WARNING_TRACE_THIS("CCmConnectorSocksProxyT::OnReceive, fail2, len=" << r.size() << " buf[0]=" << text(0)
                                                                                << " buf[1]=" << text(1));
        Fail(CM_ERROR_NETWORK_SOCKET_ERROR);
        return;
      }
      if (r.size() < 8) return;
      Succeed(8);
      return;
    }
    CheckSocks5Reply();
  }

  void OnSend(ICmTransport*, CCmTransportParameter* = nullptr) override {}

  void OnDisconnect(CmResult aReason, ICmTransport*) override {
    Close(0);
    m_pUpper->OnConnectIndication(aReason ? aReason : CM_ERROR_NETWORK_SOCKET_ERROR,
                                  static_cast<TransportType*>(nullptr), this);
  }

  // The bytes the proxy sent behind its reply (the destination's first
  // data), for the owner to deliver before anything the transport reads.
  CCmString TakeDataAfterReply() {
    CCmString out;
    out.swap(m_strAfterReply);
    return out;
  }

  uint32_t GetState() const { return m_dwState; }
  int GetVersion() const { return m_nVersion; }

 private:
  void Progress(int aStatus) {
    if (ICmHttpProxyProgress* progress = CmGetHttpProxyProgress()) {
      progress->UpdateProxyProgress(m_pProxyInfo->GetHostName(),
                                    static_cast<ICmHttpProxyProgress::PROCESS_STATUS>(aStatus), this);
    }
  }

  // The SOCKS 5 reply: checked as its bytes arrive, taken once whole.
  void CheckSocks5Reply() {
    const std::string& r = m_strReply;
    auto byte = [&r](size_t i) { return static_cast<unsigned char>(r[i]); };
    size_t length = 0;
    bool bad = r.size() >= 2 && (byte(0) != 5 || byte(1) != 0);
    if (!bad && r.size() >= 4) {
      switch (byte(3)) {
        case 1: length = 10; break;
        case 4: length = 22; break;
        case 3:
          if (r.size() >= 5) length = 7 + byte(4);
          break;
        default: bad = true;
      }
    }
    if (bad) {
      auto text = [&r](size_t i) { return i < r.size() ? CCmString(1, r[i]) : CCmString(); };
      CM_WARNING_TRACE_THIS("CCmConnectorSocksProxyT::OnReceive, fail3, len=" << r.size() << " buf[0]=" << text(0)
                                                                              << " buf[1]=" << text(1));
      Fail(CM_ERROR_NETWORK_SOCKET_ERROR);
      return;
    }
    if (length == 0 || r.size() < length) return;
    Succeed(length);
  }

  void Succeed(size_t aReplyLength) {
    m_dwState = STATE_ESTABLISHED;
    m_strAfterReply = m_strReply.substr(aReplyLength);
    m_strReply.clear();
    CCmComAutoPtr<TransportType> transport = m_pTransport;
    m_pTransport = nullptr;
    m_pUpper->OnConnectIndication(0, transport.Get(), this);
  }

  void Fail(long aReason) {
    Close(0);
    m_pUpper->OnConnectIndication(aReason ? aReason : CM_ERROR_NETWORK_SOCKET_ERROR,
                                  static_cast<TransportType*>(nullptr), this);
  }

  // Drops the connection to the proxy (disconnecting it first when asked).
  void DropTransport(bool aDisconnect) {
    if (m_pTransport.Get()) {
      if (aDisconnect) m_pTransport->Disconnect(0);
      m_pTransport = nullptr;
    }
  }

  ICmReactor* m_pReactor;
  Owner* m_pUpper;
  CCmConnectorTcpT<CCmConnectorSocksProxyT, TransportType, SocketType> m_TcpConnector;
  CCmComAutoPtr<TransportType> m_pTransport;
  uint32_t m_dwState = STATE_IDLE;
  CCmComAutoPtr<CCmHttpProxyInfo> m_pProxyInfo;
  uint32_t m_dwIp = 0;
  uint16_t m_wPort = 0;
  uint8_t m_abyIp6[16];
  int m_nVersion = kSocks4;
  CCmInetAddr m_addrPeer;
  uint8_t m_byAuthMethod = 0;
  // The reply gathered so far, and what came after it.
  CCmString m_strReply;
  CCmString m_strAfterReply;
};

#endif  // COMMKIT_HTTP_CM_CONNECTOR_SOCKS_PROXY_H_
