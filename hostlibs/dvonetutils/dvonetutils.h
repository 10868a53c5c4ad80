// dvonetutils: the certificate-policy layer the networking library asks
// before it trusts a TLS peer.
//
// Policies: a process-wide store of policy objects keyed by their nature.
// Nature 8 is the Common Criteria usage policy (mode on or off and the
// cipher suites that mode allows). Until a host sets one, the store answers
// a policy with the mode off.
//
// Certificates: a verifier checks the peer's chain against the system's
// trust store (plus any anchors added through testing/trust_anchors.h) and
// the leaf against the expected host name. It fails closed: no certificate,
// no host name, an internal error or any chain or name fault is invalid.
#ifndef HOSTLIBS_DVONETUTILS_DVONETUTILS_H_
#define HOSTLIBS_DVONETUTILS_DVONETUTILS_H_

#include <memory>
#include <string>

typedef struct x509_store_ctx_st X509_STORE_CTX;

// Shared, like the client's library: one policy store and one set of trust
// anchors for every component of a process.
#define DVONETUTILS_EXPORT __attribute__((visibility("default")))

namespace dvo {
namespace common {

class DVONETUTILS_EXPORT Policy {
 public:
  explicit Policy(int nature) : nature_(nature) {}
  virtual ~Policy() = default;
  int getNature() const { return nature_; }

 private:
  int nature_;
};

// Thread-safe. Published policies are immutable; setPolicy replaces the
// whole object, so a caller's copy of the old one stays valid.
class DVONETUTILS_EXPORT DefaultPoliciesStore {
 public:
  enum Nature { COMMON_CRITERIA_USAGE = 8 };

  // The policy of that nature, or null when there is none.
  static std::shared_ptr<const Policy> getPolicy(int nature);
  // Publishes a policy under its nature (null removes it).
  static void setPolicy(int nature, std::shared_ptr<const Policy> policy);
};

}  // namespace common

namespace http {

class DVONETUTILS_EXPORT CommonCriteriaUsagePolicy : public common::Policy {
 public:
  CommonCriteriaUsagePolicy(int value, std::string cipherSuites)
      : Policy(common::DefaultPoliciesStore::COMMON_CRITERIA_USAGE),
        value_(value),
        cipherSuites_(std::move(cipherSuites)) {}
  // 1 when Common Criteria mode is on.
  int getValue() const { return value_; }
  // The OpenSSL cipher list allowed in that mode.
  const std::string& getCipherSuits() const { return cipherSuites_; }

 private:
  int value_;
  std::string cipherSuites_;
};

}  // namespace http

namespace cert {

enum class InvalidCertManagementPolicy {
  // An invalid certificate simply fails; nobody is asked.
  SILENTLY_FAIL_POLICY = 0,
  // Reserved for a host that asks its user; treated as SILENTLY_FAIL_POLICY
  // here, because this layer has nobody to ask.
  PROMPT_USER_POLICY = 1,
};

struct DVONETUTILS_EXPORT CertResult {
  enum Result {
    VALID = 0,
    NO_CERTIFICATE = 1,
    UNTRUSTED_CHAIN = 2,
    HOST_MISMATCH = 3,
    EXPIRED_OR_NOT_YET_VALID = 4,
    NO_HOST_NAME = 5,
    INTERNAL_ERROR = 6,
  };
  Result status = INTERNAL_ERROR;
  // OpenSSL's verification error (X509_V_*), 0 when none was reported.
  long opensslError = 0;
  std::string detail;
};

class DVONETUTILS_EXPORT CertVerifier {
 public:
  virtual ~CertVerifier() = default;
  virtual void setInvalidCertManagementPolicy(InvalidCertManagementPolicy policy) = 0;
  // Verifies the peer chain held by a TLS verification context (its leaf and
  // untrusted intermediates) for the host name. The context itself is not
  // changed: the chain is built again over this layer's own trust store. A
  // numeric host is checked as an IP address.
  virtual CertResult verifyCertificate(X509_STORE_CTX* context, const std::string& host) = 0;
};

class DVONETUTILS_EXPORT CertVerifierFactory {
 public:
  // A new verifier over the current trust anchors; null when the trust store
  // cannot be built.
  static std::unique_ptr<CertVerifier> createCertVerifier();
};

}  // namespace cert
}  // namespace dvo

#endif  // HOSTLIBS_DVONETUTILS_DVONETUTILS_H_
