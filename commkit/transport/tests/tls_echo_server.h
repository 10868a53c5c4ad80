// Test support for the TLS connector: an OpenSSL server thread.
#ifndef COMMKIT_TRANSPORT_TESTS_TLS_ECHO_SERVER_H_
#define COMMKIT_TRANSPORT_TESTS_TLS_ECHO_SERVER_H_

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "commkit/transport/tests/connector_test_support.h"
#include "hostlibs/dvonetutils/testing/test_pki.h"

namespace cmtest {

using dvo::cert::testing::TestCert;

// A server on 127.0.0.1 that serves connections one after another on its
// own thread: TLS echo (after reading `expectFirst` plain bytes of the
// session first), or, by mode, a close in the middle of the handshake or a
// plain-text answer.
class TlsServer {
 public:
  enum Mode { kEcho, kCloseMidHandshake, kPlainText };
  TlsServer(const TestCert* leaf, Mode mode, size_t expectFirst = 0) : mode_(mode), expectFirst_(expectFirst) {
    if (leaf) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(ctx_, leaf->cert.get());
      SSL_CTX_use_PrivateKey(ctx_, leaf->key.get());
    }
    listener_ = cmtest::PlainListen(AF_INET, port_, 16);
    thread_ = std::thread([this] { Run(); });
  }
  ~TlsServer() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    // A client still connected must not hold the server thread.
    if (const int c = conn_.load(); c >= 0) shutdown(c, SHUT_RDWR);
    thread_.join();
    close(listener_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  uint16_t Port() const { return port_; }
  std::string First() {
    std::lock_guard<std::mutex> lock(mu_);
    return first_;
  }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      conn_ = fd;
      timeval tv{10, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (mode_ == kCloseMidHandshake) {
        char buf[64];
        recv(fd, buf, sizeof buf, 0);  // part of the client hello
        close(fd);
        continue;
      }
      if (mode_ == kPlainText) {
        char buf[512];
        recv(fd, buf, sizeof buf, 0);
        const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
        send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL);
        close(fd);
        continue;
      }
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        char buf[16384];
        std::string got;
        int n;
        while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) {
          got.append(buf, static_cast<size_t>(n));
          if (got.size() >= expectFirst_) {
            {
              std::lock_guard<std::mutex> lock(mu_);
              if (first_.empty()) first_ = got.substr(0, expectFirst_);
            }
            const std::string echo = got.substr(expectFirst_);
            if (!echo.empty() && SSL_write(ssl, echo.data(), static_cast<int>(echo.size())) <= 0) break;
            got.resize(expectFirst_);
          }
        }
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      conn_ = -1;
      close(fd);
      ERR_clear_error();
    }
  }

  Mode mode_;
  size_t expectFirst_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> conn_{-1};
  std::mutex mu_;
  std::string first_;
};

}  // namespace cmtest

#endif  // COMMKIT_TRANSPORT_TESTS_TLS_ECHO_SERVER_H_
