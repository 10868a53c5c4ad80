/*
 * Runs TLS over the TCP transport by placing a custom BIO between OpenSSL and the socket. InitSsl
 * takes a shared context, creates the SSL object and ties it to this transport; until m_pSsl
 * exists, OnInput and SendData return a not-initialized error. Incoming ciphertext goes from the
 * socket into m_RecvBlock, is pulled from there by SSL_read through BioRead, and reaches the sink
 * as plaintext. Outgoing data goes through SSL_write and BioWrite straight to the socket.
 * Certificates are judged in VerifyCallback during the handshake, and FreeSsl must run while the
 * TCP handle is still open if the peer is to get a closing alert.
 */
#include "commkit/transport/cm_transport_openssl.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "commkit/core/cm_message_block.h"
#include "commkit/core/cm_secure.h"
#include "commkit/core/kvotrace.h"
#include "platform/no_destructor.h"
#include "hostlibs/dvonetutils/dvonetutils.h"

namespace {

// Without MEDIUM: only strong suites when the FIPS list is refused.
const char kFallbackCipherList[] =
    "HIGH:!DH:!DSS:!MD5:!aNULL:!eNULL:!ADH:!LOW:!3DES:!EXP:!PSK:!SRP:!RC4:!SEED";
// SHA-1 is absent from the list, so a server that can sign its handshake with nothing newer cannot
// complete one.
const char kSigAlgs[] =
    "RSA-PSS+SHA256:RSA-PSS+SHA384:RSA-PSS+SHA512:RSA+SHA256:RSA+SHA384:RSA+SHA512:ECDSA+SHA256:ECDSA+SHA384:"
    "ECDSA+SHA512";

// Held just long enough to copy or assign the string, never while a context is being built.
std::mutex g_CipherListLock;
std::string g_strFipsCipherList;  // guarded by g_CipherListLock

bool IsNumericHost(const CCmString& aHost) {
  unsigned char buf[16];
  return inet_pton(AF_INET, aHost.c_str(), buf) == 1 || inet_pton(AF_INET6, aHost.c_str(), buf) == 1;
}

// ------------------------------------------------------------- the BIO

enum { BIO_CTRL_ATTACH = 106 };

// The BIO has no transport yet; until the attach command supplies one, BioRead and BioWrite return
// -1 without a retry flag.
int BioCreate(BIO* aBio) {
  BIO_set_init(aBio, 1);
  BIO_set_data(aBio, nullptr);
  BIO_clear_flags(aBio, ~0);
  return 1;
}

int BioDestroy(BIO* aBio) {
  if (!aBio) return 0;
  if (BIO_get_shutdown(aBio)) {
    BIO_set_data(aBio, nullptr);
    BIO_set_init(aBio, 0);
    BIO_clear_flags(aBio, ~0);
  }
  return 1;
}

// OpenSSL learns from the retry flag whether -1 means "wait" or "broken". The flag is cleared
// first, since one left from an earlier call would make a hard failure look like a wait, and it is
// set again only for CM_WSAEWOULDBLOCK, which SSL_get_error then reports as SSL_ERROR_WANT_READ.
int BioRead(BIO* aBio, char* aBuf, int aLen) {
  if (!aBuf || aLen <= 0) {
    CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: aBuf && aLen > 0");
    return -1;
  }
  BIO_clear_retry_flags(aBio);
  auto* transport = static_cast<CCmTransportOpenSsl*>(BIO_get_data(aBio));
  if (!transport) return -1;
  int err = 0;
  int n = transport->DoBioRecv(aBuf, static_cast<unsigned long>(aLen), err);
  if (n > 0) return n;
  if (err == CM_WSAEWOULDBLOCK) BIO_set_retry_read(aBio);
  return -1;
}

int BioWrite(BIO* aBio, const char* aBuf, int aLen) {
  if (!aBuf || aLen <= 0) {
    CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: aBuf && aLen > 0");
    return -1;
  }
  BIO_clear_retry_flags(aBio);
  auto* transport = static_cast<CCmTransportOpenSsl*>(BIO_get_data(aBio));
  if (!transport) return -1;
  int err = 0;
  int n = transport->DoBioSend(aBuf, static_cast<unsigned long>(aLen), err);
  // A full socket arrives here as 0 with CM_WSAEWOULDBLOCK; it leaves as -1 with the write retry
  // flag, which becomes SSL_ERROR_WANT_WRITE in SendData.
  if (n > 0) return n;
  if (err == CM_WSAEWOULDBLOCK) BIO_set_retry_write(aBio);
  return -1;
}

int BioPuts(BIO* aBio, const char* aText) { return BioWrite(aBio, aText, static_cast<int>(std::strlen(aText))); }

long BioCtrl(BIO* aBio, int aCmd, long aNum, void* aPtr) {
  switch (aCmd) {
    case BIO_CTRL_GET_CLOSE:
      return BIO_get_shutdown(aBio);
    case BIO_CTRL_SET_CLOSE:
      BIO_set_shutdown(aBio, static_cast<int>(aNum));
      return 0;
    // Flush must report success: OpenSSL flushes during the handshake and treats 0 as a failure.
    // Nothing is held back on the write side, so there is nothing to do.
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    case BIO_CTRL_ATTACH:
      BIO_set_shutdown(aBio, static_cast<int>(aNum));
      BIO_set_data(aBio, aPtr);
      BIO_set_init(aBio, 1);
      return 0;
    default:
      return 0;
  }
}

// One method for the process, made on first use.
BIO_METHOD* BioMethod() {
  // Initialization of a local static is thread-safe, and a null from a failed BIO_meth_new is kept
  // as well, so later calls do not try again.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "CCmTransportOpenSslBio");
    if (m) {
      BIO_meth_set_write(m, BioWrite);
      BIO_meth_set_read(m, BioRead);
      BIO_meth_set_puts(m, BioPuts);
      BIO_meth_set_ctrl(m, BioCtrl);
      BIO_meth_set_create(m, BioCreate);
      BIO_meth_set_destroy(m, BioDestroy);
    }
    return m;
  }();
  return method;
}

BIO* CreateOne(CCmTransportOpenSsl* aTransport) {
  BIO_METHOD* method = BioMethod();
  if (!method) return nullptr;
  BIO* bio = BIO_new(method);
  if (!bio) return nullptr;
  // The 0 is stored as the shutdown flag, so BioDestroy leaves the data pointer alone. The BIO
  // only borrows the transport, which has to outlive it.
  BIO_ctrl(bio, BIO_CTRL_ATTACH, 0, aTransport);
  return bio;
}

}  // namespace

// A null or empty list is ignored, so a list once set can be replaced but not removed. It is used
// only when OpenSSL's default properties ask for FIPS and the Common Criteria policy is not in
// force.
void SetTpCipherList(const char* aList) {
  if (!aList || !*aList) return;
  std::lock_guard<std::mutex> guard(g_CipherListLock);
  g_strFipsCipherList = aList;
}

CCmString CmGetTpCipherListForTesting() {
  std::lock_guard<std::mutex> guard(g_CipherListLock);
  return CCmString(g_strFipsCipherList);
}

CCmTransportOpenSsl::CCmTransportOpenSsl(ICmReactor* aReactor)
    : CCmTransportTcp(aReactor), m_RecvBlock(RECV_BLOCK_SIZE) {}

CCmTransportOpenSsl::~CCmTransportOpenSsl() {
  // Must come first: SSL_shutdown can call back into this object through the BIO, which needs its
  // members and the TCP base still alive.
  FreeSsl();
  CM_SecureZero(m_RecvBlock.data(), static_cast<uint32_t>(m_RecvBlock.size()));
}

// ERR_get_error takes the oldest entry off this thread's queue, so the text fits the failed call
// only if the queue was empty before it.
void CCmTransportOpenSsl::TraceOpenSslError(const char* aText, void* aObject) {
  char buf[512] = {};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  CM_ERROR_TRACE(aText << " err_str=" << buf << " this=" << aObject);
}

// Client contexts, one per cipher configuration, shared by every transport
// (each holds a reference): making a context costs about as much as a whole
// handshake on loopback. The configuration is read at each set-up, so a
// changed policy or FIPS list takes effect for the next connection.
SSL_CTX* CCmTransportOpenSsl::SharedClientContext(void* aObject) {
  std::string ciphers;
  bool commonCriteria = false;
  auto policy = dvo::common::DefaultPoliciesStore::getPolicy(dvo::common::DefaultPoliciesStore::COMMON_CRITERIA_USAGE);
  auto* cc = dynamic_cast<const dvo::http::CommonCriteriaUsagePolicy*>(policy.get());
  // Common Criteria wins over FIPS when both are on. When neither is, ciphers stays empty and
  // OpenSSL's default list applies.
  if (cc && cc->getValue() == 1) {
    commonCriteria = true;
    ciphers = cc->getCipherSuits();
  } else if (EVP_default_properties_is_fips_enabled(nullptr)) {
    std::lock_guard<std::mutex> guard(g_CipherListLock);
    ciphers = g_strFipsCipherList.empty() ? std::string(kFallbackCipherList) : g_strFipsCipherList;
  }
  // The prefix separates equal lists that are treated differently on refusal: "cc:" fails
  // outright, "default:" falls back. With neither mode active the key is just "default:".
  const std::string key = (commonCriteria ? "cc:" : "default:") + ciphers;

  // One reference each, kept for the life of the process (never destroyed,
  // so that a transport closed late still finds its context).
  static parlune::NoDestructor<std::mutex> s_Lock;
  static parlune::NoDestructor<std::map<std::string, SSL_CTX*>> s_Contexts;
  // Held until the new context is in the map, so two transports connecting at once cannot both
  // build one for the same key.
  std::lock_guard<std::mutex> guard(*s_Lock);
  auto found = s_Contexts->find(key);
  if (found != s_Contexts->end()) {
    // This reference belongs to the caller, and FreeSsl gives it back.
    SSL_CTX_up_ref(found->second);
    return found->second;
  }
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  const SSL_METHOD* method = TLS_method();
  if (!method) {
    TraceOpenSslError("CCmTransportOpenSsl::InitSsl, SSLv23_method() failed!", aObject);
    return nullptr;
  }
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (!ctx) {
    TraceOpenSslError("CCmTransportOpenSsl::InitSsl, SSL_CTX_new() failed!", aObject);
    return nullptr;
  }
  // A blocked SSL_write may be repeated from another address, which happens when SendData flattens
  // the chain anew; without this mode OpenSSL rejects the repeat. Partial writes are not enabled,
  // so a successful SSL_write has taken the whole length.
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The peer is always verified (see VerifyCallback).
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // The callback takes the place of OpenSSL's own chain check, so its return value alone decides
  // about the certificate.
  SSL_CTX_set_cert_verify_callback(ctx, &CCmTransportOpenSsl::VerifyCallback, nullptr);
  if (SSL_CTX_set1_sigalgs_list(ctx, kSigAlgs) != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  if (commonCriteria) {
    // No fallback in this mode: if the policy's list is refused, there is no context and InitSsl
    // fails.
    if (SSL_CTX_set_cipher_list(ctx, ciphers.c_str()) != 1) {
      TraceOpenSslError("Common Criteria mode enabled but SSL_CTX_set_cipher_list failed!", aObject);
      SSL_CTX_free(ctx);
      return nullptr;
    }
  } else if (!ciphers.empty() && SSL_CTX_set_cipher_list(ctx, ciphers.c_str()) != 1) {
    // The refusal is dropped from the error queue so that it is not blamed on a later call. The
    // context is stored under the refused list's key, so the next connection with that list reuses
    // it without trying again.
    ERR_clear_error();
    SSL_CTX_set_cipher_list(ctx, kFallbackCipherList);
  }
  // The map keeps the reference that SSL_CTX_new returned; the one added next is the caller's.
  s_Contexts->emplace(key, ctx);
  SSL_CTX_up_ref(ctx);
  return ctx;
}

// The host is stored before any handshake because VerifyCallback checks the certificate against
// it. A context already held is kept, so a changed cipher configuration is picked up only after
// FreeSsl has released it. On failure the SSL object may remain, and FreeSsl releases it.
int CCmTransportOpenSsl::InitSsl(unsigned long aType, const CCmString& aHost) {
  m_dwType = aType;
  m_strHost = aHost;
  if (!m_pSslCtx) {
    m_pSslCtx = SharedClientContext(this);
    if (!m_pSslCtx) return -1;
  }
  if (m_pSsl) {
    SSL_free(m_pSsl);
    m_pSsl = nullptr;
  }
  m_pSsl = SSL_new(m_pSslCtx);
  if (!m_pSsl) {
    TraceOpenSslError("CCmTransportOpenSsl::InitSsl, SSL_new() failed!", this);
    return -1;
  }
  BIO* bio = CreateOne(this);
  if (!bio) {
    TraceOpenSslError("CCmTransportOpenSsl::InitSsl, BIO_new() failed!", this);
    return -1;
  }
  // The SSL object now owns the BIO. Passing the same one for both directions uses up a single
  // reference, so it must not be freed separately.
  SSL_set_bio(m_pSsl, bio, bio);
  // The shared context's verification finds this transport through it.
  SSL_set_app_data(m_pSsl, this);
  // The server learns which host is meant; numeric hosts are not sent.
  if (!m_strHost.empty() && !IsNumericHost(m_strHost) &&
      SSL_set_tlsext_host_name(m_pSsl, m_strHost.c_str()) != 1) {
    TraceOpenSslError("CCmTransportOpenSsl::InitSsl, SSL_set_tlsext_host_name() failed!", this);
    return -1;
  }
  return 0;
}

// OpenSSL calls this with the store context only, so the transport is found in two steps: the
// store's extra data gives the SSL, whose app data is the pointer set in InitSsl. Returning 0 ends
// the handshake, and that is the answer whenever a link, the verifier or a valid result is
// lacking.
int CCmTransportOpenSsl::VerifyCallback(X509_STORE_CTX* aStore, void*) {
  SSL* ssl = aStore ? static_cast<SSL*>(X509_STORE_CTX_get_ex_data(aStore, SSL_get_ex_data_X509_STORE_CTX_idx()))
                    : nullptr;
  auto* transport = ssl ? static_cast<CCmTransportOpenSsl*>(SSL_get_app_data(ssl)) : nullptr;
  void* const aTransport = transport;
  if (!transport) {
    CM_ERROR_TRACE("unable to get CCmTransportOpenSsl during verifying certificate. take this as invalid cert");
    return 0;
  }
  auto verifier = dvo::cert::CertVerifierFactory::createCertVerifier();
  if (!verifier) {
    CM_ERROR_TRACE("unable to get cert-verifier instance during verifying certificate. take this as invalid cert");
    transport->SetCertState(false);
    return 0;
  }
  verifier->setInvalidCertManagementPolicy(dvo::cert::InvalidCertManagementPolicy::SILENTLY_FAIL_POLICY);
  const dvo::cert::CertResult result = verifier->verifyCertificate(aStore, transport->m_strHost);
  CM_INFO_TRACE("cert, tp, result:" << result.status << " " << result.detail << " this=" << aTransport);
  if (result.status == dvo::cert::CertResult::VALID) {
    X509_STORE_CTX_set_error(aStore, X509_V_OK);
    transport->SetCertState(true);
    return 1;
  }
  // A rejection without an OpenSSL code gets a general one, so that the stored result of a refused
  // certificate does not read as X509_V_OK.
  X509_STORE_CTX_set_error(aStore, result.opensslError ? static_cast<int>(result.opensslError)
                                                       : X509_V_ERR_APPLICATION_VERIFICATION);
  transport->SetCertState(false);
  return 0;
}

// Returns 1 when the socket gave less than the free space, 2 when it filled the block or no space
// was left, and otherwise the result of Recv_i. The unread bytes lie between m_nRead and m_nWrite.
int CCmTransportOpenSsl::RecvFromSocket() {
  // What OpenSSL has consumed is dropped; what it has not is kept in front.
  if (m_nRead > 0) {
    const size_t unread = m_nWrite - m_nRead;
    // The ranges can overlap, hence memmove. With m_nRead 30 and m_nWrite 80, the 50 unread bytes
    // move to the front and m_nWrite becomes 50.
    if (unread > 0) std::memmove(m_RecvBlock.data(), m_RecvBlock.data() + m_nRead, unread);
    m_nRead = 0;
    m_nWrite = unread;
  }
  const size_t space = m_RecvBlock.size() - m_nWrite;
  if (space == 0) {
    // Full of ciphertext OpenSSL has yet to read: leave the socket alone.
    CM_INFO_TRACE_THIS("CCmTransportOpenSsl::RecvFromSocket,buffer is not enough!");
    return 2;
  }
  const int n = Recv_i(m_RecvBlock.data() + m_nWrite, static_cast<uint32_t>(space));
  if (n <= 0) return n;
  m_nWrite += static_cast<size_t>(n);
  // With 50 bytes free, receiving 20 gives 1 and receiving 50 gives 2, which tells OnInput that
  // the socket may hold more.
  return static_cast<size_t>(n) < space ? 1 : 2;
}

// Serves OpenSSL from the block and never touches the socket. An empty block is reported as "would
// block", which brings control back to OnInput, where the decision to read again is made.
int CCmTransportOpenSsl::DoBioRecv(char* aBuf, unsigned long aLen, int& aErr) {
  const size_t unread = m_nWrite - m_nRead;
  if (unread == 0) {
    aErr = CM_WSAEWOULDBLOCK;
    return -1;
  }
  // OpenSSL may ask for less than is buffered: with 50 bytes unread and a request for 5, it gets 5
  // and m_nRead moves on by 5.
  const size_t n = std::min(unread, static_cast<size_t>(aLen));
  std::memcpy(aBuf, m_RecvBlock.data() + m_nRead, n);
  m_nRead += n;
  aErr = 0;
  return static_cast<int>(n);
}

int CCmTransportOpenSsl::DoBioSend(const char* aBuf, unsigned long aLen, int& aErr) {
  const int n = Send_i(aBuf, static_cast<uint32_t>(aLen));
  if (n > 0) {
    aErr = 0;
    return n;
  }
  if (n == 0) {
    aErr = CM_WSAEWOULDBLOCK;
    return 0;
  }
  // The error is per thread and overwritten by the next failure, so it is fetched right after
  // Send_i.
  aErr = CmGetLastSocketError();
  return -1;
}

// Decrypts until OpenSSL needs more ciphertext than there is. It returns -2 when there is nothing
// more to read for now, 0 when the sink closed the transport, and -1 on a TLS failure; other
// results below 1 come from the socket read.
int CCmTransportOpenSsl::OnInput(CM_HANDLE /*aFd*/) {
  if (!m_pSsl) {
    CM_WARNING_TRACE_THIS("CCmTransportOpenSsl::OnInput, m_pSsl is NULL.");
    return CM_ERROR_NOT_INITIALIZED;
  }
  int r = RecvFromSocket();
  // Ciphertext left over from the handshake or an earlier turn is read even
  // when the socket has nothing new.
  if (r == -2 && BufferedCiphertext() > 0) r = 1;
  if (r < 1) return r;
  char plain[SSL_READ_SIZE];
  while (true) {
    // SSL_get_error also looks at the thread's error queue, so an entry left by another connection
    // would turn a good read into a failure.
    ERR_clear_error();
    const int n = SSL_read(m_pSsl, plain, sizeof plain);
    const int err = SSL_get_error(m_pSsl, n);
    if (err == SSL_ERROR_NONE) {
      CCmMessageBlock block(static_cast<uint32_t>(n), plain, CCmMessageBlock::DONT_DELETE, static_cast<uint32_t>(n));
      // The sink may close the transport in this call but must not destroy it, because m_pSsl is
      // read again afterwards.
      if (m_pSink) m_pSink->OnReceive(block, this, nullptr);
      // Wipes the decrypted bytes before the array is used again or the function returns.
      CM_SecureZero(plain, static_cast<uint32_t>(n));
      if (!m_pSsl) return 0;  // the sink closed the transport
      continue;
    }
    if (err == SSL_ERROR_WANT_READ) {
      // Everything buffered is consumed. When the socket filled the block,
      // read on: more ciphertext may be waiting.
      if (r == 2) {
        r = RecvFromSocket();
        if (r == -2) return -2;
        if (r < 1) return r;
        continue;
      }
      return -2;
    }
    // Every remaining result ends the input with -1, including the peer's orderly TLS close.
    CM_ERROR_TRACE_THIS("CCmTransportOpenSsl::OnInput , SSL_read() nErr = " << err);
    TraceOpenSslError("CCmTransportOpenSsl::OnInput, SSL_read() failed!", this);
    return -1;
  }
}

CmResult CCmTransportOpenSsl::SendData(CCmMessageBlock& aData, CCmTransportParameter* aPara) {
  // Cleared first, so that each early return reports nothing as sent.
  if (aPara) aPara->m_dwHaveSent = 0;
  if (!m_pSsl) {
    CM_WARNING_TRACE_THIS("CCmTransportOpenSsl::SendData, m_pSsl is NULL.");
    return CM_ERROR_NOT_INITIALIZED;
  }
  const uint32_t total = aData.GetChainedLength();
  if (total == 0) return CM_OK;
  const char* data = aData.GetTopLevelReadPtr();
  CCmString flat;
  // Flattening is needed only if later blocks hold data. A top block of 10 bytes followed by one
  // of 20 is copied into 30; if the second is empty, the top block is sent in place.
  if (aData.GetNext() && aData.GetTopLevelLength() != total) {
    // A chain goes out as one contiguous copy of ours, wiped afterwards.
    flat = aData.FlattenChained();
    data = flat.data();
  }
  ERR_clear_error();
  const int n = SSL_write(m_pSsl, data, static_cast<int>(total));
  const int err = SSL_get_error(m_pSsl, n);
  // Wiped whether or not the write succeeded: OpenSSL keeps a blocked record in encrypted form and
  // does not need this copy again.
  if (!flat.empty()) CM_SecureZero(flat.data(), static_cast<uint32_t>(flat.size()));
  if (err == SSL_ERROR_NONE) {
    // The read pointers move only on success, so after a blocked write the chain still holds
    // everything for the repeat.
    aData.AdvanceChainedReadPtr(static_cast<uint32_t>(n));
    if (aPara) aPara->m_dwHaveSent = static_cast<unsigned long>(n);
    return CM_OK;
  }
  // OpenSSL holds the encrypted record as pending and expects the next SSL_write to bring the same
  // data; a shorter length is refused as a bad retry.
  if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
    // Nothing is taken: the caller sends the same bytes again after OnSend.
    if (WriteOnDemand() && m_pReactor) Register_i(READ_MASK | WRITE_MASK);
    m_bSendBlocked = 1;
    return CM_ERROR_PARTIAL_DATA;
  }
  TraceOpenSslError("CCmTransportOpenSsl::SendData, SSL_write() failed!", this);
  return CM_ERROR_NETWORK_SOCKET_ERROR;
}

CmResult CCmTransportOpenSsl::GetOption(uint32_t aCommand, void* aArg) {
  // Answered with the type given to InitSsl, written as an unsigned long; other commands go to the
  // TCP transport.
  if (aCommand == CM_OPT_TRANSPORT_KIND) {
    CM_ASSERTE_RETURN(aArg, CM_ERROR_INVALID_ARG);
    *static_cast<unsigned long*>(aArg) = m_dwType;
    return CM_OK;
  }
  return CCmTransportTcp::GetOption(aCommand, aArg);
}

void CCmTransportOpenSsl::FreeSsl() {
  if (m_pSsl) {
    // The closing alert goes out through the BIO, so it needs an open handle, and OpenSSL refuses
    // a shutdown in mid-handshake. The peer's answer is not awaited.
    if (GetHandle() != CM_INVALID_HANDLE && SSL_is_init_finished(m_pSsl)) SSL_shutdown(m_pSsl);
    SSL_free(m_pSsl);
    m_pSsl = nullptr;
  }
  if (m_pSslCtx) {
    // Gives up this transport's reference only; the one held by the map keeps the context alive
    // for others.
    SSL_CTX_free(m_pSslCtx);
    m_pSslCtx = nullptr;
  }
  // Errors from the shutdown must not show up in the next connection handled on this thread.
  ERR_clear_error();
}

CmResult CCmTransportOpenSsl::Close_t(CmResult aReason) {
  // Comes before the base class closes the handle, since otherwise FreeSsl would skip the closing
  // alert. Calling it again is harmless because both pointers are then null.
  FreeSsl();
  return CCmTransportTcp::Close_t(aReason);
}
