// CCmTransportOpenSsl: TLS over a TCP transport. OpenSSL never touches the
// socket: a BIO of ours reads ciphertext from a receive block that the
// transport fills from the socket and writes ciphertext through the TCP
// transport's send step.
//
// The TLS connector calls InitSsl(type, host) once the TCP connection is up,
// puts the SSL object into client mode and drives SSL_connect, calling
// RecvFromSocket whenever the socket is readable. The peer's certificate is
// always checked: the chain against the trust store and the leaf against the
// host given to InitSsl (also sent as SNI). An empty host fails the check.
//
// Network thread only, like the TCP transport.
#ifndef COMMKIT_TRANSPORT_CM_TRANSPORT_OPENSSL_H_
#define COMMKIT_TRANSPORT_CM_TRANSPORT_OPENSSL_H_

#include <vector>

#include "commkit/core/cm_string.h"
#include "commkit/transport/cm_transport_tcp.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_store_ctx_st X509_STORE_CTX;

class CM_EXPORT CCmTransportOpenSsl : public CCmTransportTcp {
 public:
  enum { RECV_BLOCK_SIZE = 16384, SSL_READ_SIZE = 8192 };

  explicit CCmTransportOpenSsl(ICmReactor* aReactor);
  ~CCmTransportOpenSsl() override;

  // 0 or -1.
  int InitSsl(unsigned long aType, const CCmString& aHost);
  SSL* GetSslPtr() const { return m_pSsl; }
  // Reads from the socket into the free space of the receive block (unread
  // ciphertext is moved to the front first; no socket byte is ever dropped).
  // -2 would block, -1 closed or failed, 1 the socket was drained, 2 the
  // space was filled or there was none (more may wait).
  int RecvFromSocket();
  bool GetCertState() const { return m_bCertState; }
  void SetCertState(bool aState) { m_bCertState = aState; }

  int OnInput(CM_HANDLE aFd) override;
  CmResult SendData(CCmMessageBlock& aData, CCmTransportParameter* aPara = nullptr) override;
  CmResult GetOption(uint32_t aCommand, void* aArg) override;

  // Used by the BIO.
  int DoBioRecv(char* aBuf, unsigned long aLen, int& aErr);
  int DoBioSend(const char* aBuf, unsigned long aLen, int& aErr);
  static void TraceOpenSslError(const char* aText, void* aObject);
  // The certificate check of the handshake (1 accepts, 0 rejects); the
  // transport is the SSL object's application data.
  static int VerifyCallback(X509_STORE_CTX* aStore, void* aUnused);
  // Unread ciphertext in the receive block.
  size_t BufferedCiphertext() const { return m_nWrite - m_nRead; }

 protected:
  CmResult Close_t(CmResult aReason) override;

 private:
  void FreeSsl();
  // The client context for the cipher configuration now in force, with a
  // reference for the caller; null (traced) when it cannot be made.
  static SSL_CTX* SharedClientContext(void* aObject);

  SSL_CTX* m_pSslCtx = nullptr;
  CCmString m_strHost;
  bool m_bCertState = true;
  SSL* m_pSsl = nullptr;
  std::vector<char> m_RecvBlock;
  size_t m_nRead = 0;   // next unread byte of m_RecvBlock
  size_t m_nWrite = 0;  // end of the bytes read from the socket
  unsigned long m_dwType = 0;
};

// Sets the cipher list used when OpenSSL runs in FIPS mode; a null or empty
// list changes nothing. Any thread.
extern "C" CM_EXPORT void SetTpCipherList(const char* aList);
// Test support: the list SetTpCipherList stored (empty when none).
CM_EXPORT CCmString CmGetTpCipherListForTesting();

#endif  // COMMKIT_TRANSPORT_CM_TRANSPORT_OPENSSL_H_
