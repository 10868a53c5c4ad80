// A small certificate authority for tests: keys and certificates made in
// memory with OpenSSL, so TLS tests need no files of the machine.
#ifndef HOSTLIBS_DVONETUTILS_TESTING_TEST_PKI_H_
#define HOSTLIBS_DVONETUTILS_TESTING_TEST_PKI_H_

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace dvo {
namespace cert {
namespace testing {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};

struct TestCert {
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  std::unique_ptr<X509, CertFree> cert;
  std::string Pem() const;
};

struct CertSpec {
  std::string commonName;
  // Subject alternative names: "DNS:host" or "IP:127.0.0.1" entries.
  std::vector<std::string> altNames;
  bool isCa = false;
  // Validity relative to now, in seconds.
  long notBefore = -3600;
  long notAfter = 86400;
  // Bytes of a comment extension that make the certificate that much larger.
  size_t padding = 0;
};

// A self-signed CA (issuer null) or a certificate issued by the issuer.
// Aborts the test program on an OpenSSL failure (tests only).
TestCert MakeCert(const CertSpec& spec, const TestCert* issuer);

}  // namespace testing
}  // namespace cert
}  // namespace dvo

#endif  // HOSTLIBS_DVONETUTILS_TESTING_TEST_PKI_H_
