// The TLS transport on the network thread against an in-process OpenSSL
// server whose certificates come from a CA the test makes.
#include "commkit/transport/cm_transport_openssl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commkit/core/cm_message_block.h"
#include "commkit/core/cm_thread_manager.h"
#include "commkit/core/tests/test_support.h"
#include "hostlibs/dvonetutils/testing/test_pki.h"
#include "hostlibs/dvonetutils/testing/trust_anchors.h"
#include "testkit/wait/wait.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {
namespace transport_openssl_test {

using cmtest::FnEvent;
using dvo::cert::testing::CertSpec;
using dvo::cert::testing::MakeCert;
using dvo::cert::testing::TestCert;

// Drives a client handshake and then echo traffic through a TLS transport, with the peer answering
// on its own blocking thread. Handshake creates the transport and runs the client side to its end;
// Echo then opens it with the sink, sends in pieces and waits for the same bytes to come back.
// Calls on the transport go through OnNet, so they run on the network thread, while the test
// thread polls the sink and the server. Sink's string and disconnect list are shared between those
// threads and guarded by its mutex. Each test must let go of its transport before the thread
// manager is cleaned up, which TearDown enforces by comparing two counters.
struct Sink : ICmTransportSink {
  void OnReceive(CCmMessageBlock& data, ICmTransport*, CCmTransportParameter*) override {
    std::lock_guard<std::mutex> lock(mu);
    received += data.FlattenChained();
  }
  void OnSend(ICmTransport*, CCmTransportParameter*) override { ++sends; }
  void OnDisconnect(CmResult reason, ICmTransport*) override {
    std::lock_guard<std::mutex> lock(mu);
    disconnects.push_back(reason);
  }
  size_t Received() {
    std::lock_guard<std::mutex> lock(mu);
    return received.size();
  }
  std::mutex mu;
  std::string received;
  std::atomic<int> sends{0};
  std::vector<CmResult> disconnects;
};

// A TLS echo server on its own thread: one connection, blocking socket.
class EchoServer {
 public:
  // When this returns, the listener is up and the port is known, so Connect works even if the
  // server thread has not reached accept yet.
  EchoServer(const TestCert& leaf, const std::vector<const TestCert*>& chain) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, leaf.cert.get());
    SSL_CTX_use_PrivateKey(ctx_, leaf.key.get());
    for (const TestCert* c : chain) {
      // SSL_CTX_add_extra_chain_cert takes over the caller's reference instead of adding one.
      // Without the extra reference, both the context and the TestCert would free the same one.
      X509_up_ref(c->cert.get());
      SSL_CTX_add_extra_chain_cert(ctx_, c->cert.get());
    }
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the kernel picks a free one, and getsockname reads it back
    // below.
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 1);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because Run reads ctx_ and listener_ as soon as it begins.
    thread_ = std::thread([this] { Run(); });
  }
  // The shutdowns wake a thread blocked in accept or SSL_read, so that the join can end. The
  // listener and the context go only after the join, since Run uses both until it returns.
  ~EchoServer() {
    shutdown(listener_, SHUT_RDWR);
    if (conn_ >= 0) shutdown(conn_, SHUT_RDWR);
    thread_.join();
    close(listener_);
    SSL_CTX_free(ctx_);
  }
  // A connected, non-blocking client socket.
  int Connect() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Switched to non-blocking only after the connect, which therefore completes or fails at once
    // and needs no wait for EINPROGRESS.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
  }
  // Empty until the handshake is done, and also when the client sent no name.
  std::string ServerName() {
    std::lock_guard<std::mutex> lock(mu_);
    return sni_;
  }
  bool Handshook() const { return handshook_.load(); }

 private:
  void Run() {
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    conn_ = fd;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      handshook_ = true;
      {
        std::lock_guard<std::mutex> lock(mu_);
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        sni_ = name ? name : "";
      }
      char buf[16384];
      int n;
      // Ends on close_notify, on the end of the stream and on an error alike, since SSL_read then
      // returns 0 or less.
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) {
        if (SSL_write(ssl, buf, n) <= 0) break;
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    // Reset before the close, so that conn_ no longer holds the number once the kernel may hand it
    // out again.
    conn_ = -1;
    close(fd);
    ERR_clear_error();
  }

  SSL_CTX* ctx_;
  int listener_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string sni_;
  std::atomic<bool> handshook_{false};
  std::atomic<int> conn_{-1};
};

// Tells when the deferred deletion after the last release has run.
struct WatchedTls : CCmTransportOpenSsl {
  WatchedTls(ICmReactor* r, std::atomic<int>* gone) : CCmTransportOpenSsl(r), gone_(gone) {}
  ~WatchedTls() override { ++*gone_; }
  // Points into the fixture, which outlives the transport because TearDown waits for this counter.
  std::atomic<int>* gone_;
};

class TransportOpenSslTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's own server writes with plain OpenSSL calls.
    signal(SIGPIPE, SIG_IGN);
    ca_ = MakeCert({.commonName = "Transport Test Root", .isCa = true}, nullptr);
    // Makes leaves signed by ca_ acceptable to the client; a root that is not added here leads to
    // a refused handshake.
    ASSERT_TRUE(dvo::cert::testing::AddTrustAnchorPem(ca_.Pem()));
    mgr = CCmThreadManager::Instance();
    net = mgr->GetThreadEventQueue(CCmThreadManager::TT_NETWORK);
  }
  void TearDown() override {
    if (t) {
      OnNet([&] {
        t->Disconnect(0);
        t->ReleaseReference();
        return CM_OK;
      });
    }
    // Releasing the last reference does not delete the transport at once. The wait covers each
    // transport Handshake made, also those a test released itself, before CleanupTP runs.
    EXPECT_TRUE(testkit::wait_until([&] { return gone.load() == made.load(); }));
    CleanupTP();
    dvo::cert::testing::ClearTrustAnchors();
  }
  // Hands back the function's own result, so the caller waits for it and the lambdas may capture
  // locals by reference.
  CmResult OnNet(std::function<CmResult()> fn) { return net->SendEvent(new FnEvent(std::move(fn))); }

  // What the TLS connector does: InitSsl, client mode, SSL_connect fed by
  // RecvFromSocket. 0 when the handshake completed.
  CmResult Handshake(EchoServer& server, const char* host) {
    const int fd = server.Connect();
    return OnNet([&] {
      // Set before anything can fail, so after a failed handshake t still holds a transport that
      // the test or TearDown must release.
      t = new WatchedTls(mgr->GetThreadReactor(CCmThreadManager::TT_NETWORK), &gone);
      ++made;
      t->AddReference();
      t->GetPeer().Attach(CCmSocketBase::HandleOf(fd));
      if (t->InitSsl(4, host) != 0) return CM_ERROR_FAILURE;
      SSL_set_connect_state(t->GetSslPtr());
      // The bound turns a handshake that makes no progress into a failure instead of an endless
      // loop.
      for (int rounds = 0; rounds < 1000; ++rounds) {
        // SSL_get_error also looks at the thread's error queue, so an entry left from earlier
        // could make a plain "want read" look like a fatal error.
        ERR_clear_error();
        const int r = SSL_connect(t->GetSslPtr());
        if (r == 1) return CM_OK;
        const int err = SSL_get_error(t->GetSslPtr(), r);
        pollfd p{fd, static_cast<short>(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return CM_ERROR_FAILURE;
        // Both a time-out after five seconds and a failed poll are reported as a time-out.
        if (poll(&p, 1, 5000) <= 0) return CM_ERROR_TIMEOUT;
        if (err == SSL_ERROR_WANT_READ) {
          const int rv = t->RecvFromSocket();
          if (rv == -1) return CM_ERROR_FAILURE;
        }
      }
      return CM_ERROR_FAILURE;
    });
  }

  // Sends the text through the transport and waits for its echo.
  void Echo(const std::string& text) {
    // A second Echo in the same test finds the sink in place and does not open the transport
    // again.
    ASSERT_EQ(OnNet([&] { return t->GetSink() ? CM_OK : t->OpenWithSink(&sink); }), CM_OK);
    std::string copy = text;
    size_t offset = 0;
    CmResult refused = CM_OK;
    // A piece the transport cannot take yet (partial data) is sent again
    // once it has sent more.
    ASSERT_TRUE(testkit::wait_until([&] {
      // The sending happens inside the wait's predicate. 200000 bytes go as six pieces of 32768
      // and a last one of 3392.
      while (offset < copy.size()) {
        const size_t n = std::min<size_t>(copy.size() - offset, 32768);
        const CmResult rv = OnNet([&] {
          CCmMessageBlock block(static_cast<uint32_t>(n), copy.data() + offset, CCmMessageBlock::DONT_DELETE,
                                static_cast<uint32_t>(n));
          return t->SendData(block);
        });
        if (rv != CM_OK) {
          // Partial data returns false, so the predicate runs again with the offset unchanged.
          // Another error returns true to end the wait early and is kept in refused for the check
          // below.
          if (rv != CM_ERROR_PARTIAL_DATA) refused = rv;
          return rv != CM_ERROR_PARTIAL_DATA;
        }
        offset += n;
      }
      return true;
    }));
    ASSERT_EQ(refused, CM_OK);
    ASSERT_TRUE(testkit::wait_until([&] { return sink.Received() >= text.size(); }));
    std::lock_guard<std::mutex> lock(sink.mu);
    EXPECT_TRUE(sink.received == text);
    EXPECT_EQ(copy, text);  // the caller's bytes are left alone
  }

  TestCert ca_;
  CCmThreadManager* mgr = nullptr;
  ICmEventQueue* net = nullptr;
  CCmTransportOpenSsl* t = nullptr;
  std::atomic<int> made{0};
  std::atomic<int> gone{0};
  Sink sink;
};

TEST_F(TransportOpenSslTest, TrustedServerEchoesAndHearsItsName) {
  TestCert leaf = MakeCert({.commonName = "server", .altNames = {"DNS:server.test", "IP:127.0.0.1"}}, &ca_);
  EchoServer server(leaf, {});
  ASSERT_EQ(Handshake(server, "server.test"), CM_OK);
  EXPECT_TRUE(t->GetCertState());
  Echo("hello over tls");
  // The server stores the name before it starts its echo loop, so the echo received above proves
  // that both values are set. Right after Handshake they might not be, as the client can finish
  // first.
  ASSERT_TRUE(server.Handshook());
  EXPECT_EQ(server.ServerName(), "server.test");
  unsigned long kind = 0;
  OnNet([&] { return t->GetOption(CM_OPT_TRANSPORT_KIND, &kind); });
  EXPECT_EQ(kind, 4u);
  std::string big(200000, '\0');
  // 31 is odd, so the pattern runs through all 256 byte values before it repeats.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  {
    std::lock_guard<std::mutex> lock(sink.mu);
    // Echo compares everything received with its own text, so the 14 bytes of the first echo must
    // go.
    sink.received.clear();
  }
  Echo(big);
}

TEST_F(TransportOpenSslTest, RejectedCertificatesFailTheHandshake) {
  TestCert stranger = MakeCert({.commonName = "Stranger Root", .isCa = true}, nullptr);
  TestCert good = MakeCert({.commonName = "server", .altNames = {"DNS:server.test"}}, &ca_);
  TestCert untrusted = MakeCert({.commonName = "server", .altNames = {"DNS:server.test"}}, &stranger);
  struct Case {
    const char* name;
    const TestCert* leaf;
    const char* host;
  } cases[] = {
      {"wrong host", &good, "other.test"},
      {"untrusted issuer", &untrusted, "server.test"},
      {"no host to check", &good, ""},
  };
  for (const Case& c : cases) {
    {
      // A new server for each case, because it accepts just one connection.
      EchoServer server(*c.leaf, {});
      EXPECT_NE(Handshake(server, c.host), CM_OK) << c.name;
      EXPECT_FALSE(t->GetCertState()) << c.name;
      // SSL_accept cannot succeed without the client's Finished message, which a client that
      // rejects the certificate does not send.
      EXPECT_FALSE(server.Handshook()) << c.name;
      OnNet([&] {
        t->Disconnect(1);
        t->ReleaseReference();
        // Cleared so that the next Handshake can store its transport and TearDown does not release
        // this one a second time.
        t = nullptr;
        return CM_OK;
      });
    }
  }
}

TEST_F(TransportOpenSslTest, LongChainFlightCompletes) {
  std::vector<TestCert> inter;
  const TestCert* issuer = &ca_;
  for (int i = 0; i < 6; ++i) {
    inter.push_back(MakeCert({.commonName = "Intermediate " + std::to_string(i), .isCa = true, .padding = 3500}, issuer));
    // Taken anew after each push_back, which may move the earlier elements. The old pointer is
    // last used by MakeCert, before the vector grows.
    issuer = &inter.back();
  }
  TestCert leaf = MakeCert({.commonName = "deep", .altNames = {"DNS:deep.test"}}, issuer);
  std::vector<const TestCert*> chain;
  size_t flight = 0;
  // Runs from the leaf's issuer back towards the root, the order in which TLS sends a chain. The
  // pointers are collected only now that the vector no longer grows.
  for (auto it = inter.rbegin(); it != inter.rend(); ++it) {
    chain.push_back(&*it);
    // With a null output i2d_X509 writes nothing and returns the encoded length.
    flight += static_cast<size_t>(i2d_X509(it->cert.get(), nullptr));
  }
  // 16384 bytes is the most plaintext one TLS record holds, so the server's certificates cannot
  // fit in a single record.
  ASSERT_GT(flight, 16384u);
  EchoServer server(leaf, chain);
  ASSERT_EQ(Handshake(server, "deep.test"), CM_OK);
  EXPECT_TRUE(t->GetCertState());
  Echo("after a long chain");
}

TEST_F(TransportOpenSslTest, PeerCloseNotifyEndsTheConnectionOnce) {
  TestCert leaf = MakeCert({.commonName = "server", .altNames = {"DNS:server.test"}}, &ca_);
  {
    EchoServer server(leaf, {});
    ASSERT_EQ(Handshake(server, "server.test"), CM_OK);
    Echo("bye");
    // Half-close our side: the server's loop ends and it sends close_notify.
    OnNet([&] { return t->GetPeer().CloseWriter(); });
    // Waits while the server is still in scope, so the disconnect comes from its loop ending and
    // not from its destructor.
    ASSERT_TRUE(testkit::wait_until([&] {
      std::lock_guard<std::mutex> lock(sink.mu);
      return !sink.disconnects.empty();
    }));
  }
  std::lock_guard<std::mutex> lock(sink.mu);
  // Comparing the whole list checks the reason and also that there was no second report.
  EXPECT_EQ(sink.disconnects, std::vector<CmResult>{CM_ERROR_NETWORK_SOCKET_ERROR});
}

TEST(TpCipherListTest, EmptyListsChangeNothing) {
  SetTpCipherList("ECDHE+AESGCM");
  EXPECT_EQ(CmGetTpCipherListForTesting(), "ECDHE+AESGCM");
  // A null or empty list keeps the one set before, while the last call shows that a real list
  // still replaces it.
  SetTpCipherList(nullptr);
  EXPECT_EQ(CmGetTpCipherListForTesting(), "ECDHE+AESGCM");
  SetTpCipherList("");
  EXPECT_EQ(CmGetTpCipherListForTesting(), "ECDHE+AESGCM");
  SetTpCipherList("HIGH:!aNULL");
  EXPECT_EQ(CmGetTpCipherListForTesting(), "HIGH:!aNULL");
}

}  // namespace transport_openssl_test
}  // namespace
