/*
 * Keeps a process-wide table of policies and builds certificate verifiers on OpenSSL.
 * createCertVerifier fills a new store from the system paths and the added trust anchors; the
 * verifier then checks a peer's certificate chain and host name against that store. Both tables
 * are guarded by their own mutex. Changes to the anchors affect only verifiers created afterwards.
 */
#include "hostlibs/dvonetutils/dvonetutils.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <map>
#include <mutex>
#include <vector>

#include "platform/no_destructor.h"
#include "hostlibs/dvonetutils/testing/trust_anchors.h"

namespace dvo {
namespace common {
namespace {

// Policies are shared and const, so a caller can go on using one after setPolicy has replaced it.
struct PolicyTable {
  std::mutex lock;
  std::map<int, std::shared_ptr<const Policy>> policies;  // guarded by lock
};

PolicyTable& Policies() {
  // Allocated once and never deleted, so lookups still work while the process exits.
  static PolicyTable* table = [] {
    auto* t = new PolicyTable;
    // Common Criteria mode stays off until the host says otherwise.
    t->policies[DefaultPoliciesStore::COMMON_CRITERIA_USAGE] =
        std::make_shared<http::CommonCriteriaUsagePolicy>(0, std::string());
    return t;
  }();
  return *table;
}

}  // namespace

// Returns null when nothing is stored for this nature.
std::shared_ptr<const Policy> DefaultPoliciesStore::getPolicy(int nature) {
  PolicyTable& table = Policies();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.policies.find(nature);
  return it == table.policies.end() ? nullptr : it->second;
}

// A null policy removes the entry, and this holds for the built-in Common Criteria entry too;
// getPolicy then returns null for it.
void DefaultPoliciesStore::setPolicy(int nature, std::shared_ptr<const Policy> policy) {
  PolicyTable& table = Policies();
  std::lock_guard<std::mutex> guard(table.lock);
  if (policy) {
    table.policies[nature] = std::move(policy);
  } else {
    table.policies.erase(nature);
  }
}

}  // namespace common

namespace cert {
namespace {

// This and the next two deleters let unique_ptr release OpenSSL objects on every return path.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

struct AnchorTable {
  std::mutex lock;
  // guarded by lock
  std::vector<std::unique_ptr<X509, X509Free>> anchors;
  bool useSystem = true;
};

AnchorTable& Anchors() {
  static parlune::NoDestructor<AnchorTable> table;
  return *table;
}

bool IsNumericHost(const std::string& host) {
  // 16 bytes hold an IPv6 address, the larger of the two kinds.
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

CertResult::Result StatusOf(long error) {
  switch (error) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return CertResult::HOST_MISMATCH;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return CertResult::EXPIRED_OR_NOT_YET_VALID;
    // Every other error, such as an unknown issuer or an unspecified failure, is reported as an
    // untrusted chain.
    default:
      return CertResult::UNTRUSTED_CHAIN;
  }
}

class OpenSslCertVerifier : public CertVerifier {
 public:
  explicit OpenSslCertVerifier(std::unique_ptr<X509_STORE, StoreFree> store) : store_(std::move(store)) {}

  void setInvalidCertManagementPolicy(InvalidCertManagementPolicy policy) override { policy_ = policy; }

  // Takes only the peer's certificate and the other certificates it sent from context, then
  // verifies them in a context of its own. Trust thus comes from this verifier's store, not from
  // the store behind context. The certificates are borrowed, so context must stay alive during the
  // call.
  CertResult verifyCertificate(X509_STORE_CTX* context, const std::string& host) override {
    CertResult result;
    X509* leaf = context ? X509_STORE_CTX_get0_cert(context) : nullptr;
    if (!leaf) {
      result.status = CertResult::NO_CERTIFICATE;
      result.detail = "no peer certificate";
      return result;
    }
    if (host.empty()) {
      // Without a name there is nothing to tie the chain to this peer.
      result.status = CertResult::NO_HOST_NAME;
      result.detail = "no host name to check";
      return result;
    }
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> own(X509_STORE_CTX_new());
    // The untrusted certificates can help to build the chain but do not act as anchors.
    if (!own || X509_STORE_CTX_init(own.get(), store_.get(), leaf, X509_STORE_CTX_get0_untrusted(context)) != 1) {
      result.detail = "cannot make a verification context";
      return result;
    }
    // The chain must be valid for a TLS server; a certificate limited to client use is rejected.
    X509_STORE_CTX_set_purpose(own.get(), X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(own.get());
    int named = 0;
    // Addresses are matched against the certificate's IP entries and names against its DNS names,
    // so each kind needs its own setter.
    if (IsNumericHost(host)) {
      named = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      // Refuses patterns such as "www*.example.com"; a whole label as in "*.example.com" may still
      // match.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      named = X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
    // Stops here because going on would verify the chain without tying it to the host.
    if (named != 1) {
      result.detail = "cannot set the host to check";
      return result;
    }
    ERR_clear_error();
    int ok = X509_verify_cert(own.get());
    long error = X509_STORE_CTX_get_error(own.get());
    // Both must agree: the call succeeded and no error was recorded.
    if (ok == 1 && error == X509_V_OK) {
      result.status = CertResult::VALID;
      return result;
    }
    // Any other answer (including an internal failure of the check) is a
    // rejection, whatever the invalid-certificate policy.
    result.opensslError = error == X509_V_OK ? X509_V_ERR_UNSPECIFIED : error;
    // A failure that left the code at X509_V_OK was turned into an unspecified error above, so it
    // ends as UNTRUSTED_CHAIN and not as a success.
    result.status = StatusOf(result.opensslError);
    result.detail = X509_verify_cert_error_string(result.opensslError);
    return result;
  }

 private:
  std::unique_ptr<X509_STORE, StoreFree> store_;
  InvalidCertManagementPolicy policy_ = InvalidCertManagementPolicy::SILENTLY_FAIL_POLICY;
};

}  // namespace

// Returns null when the store cannot be made or the system paths cannot be set up; callers have to
// check for that.
std::unique_ptr<CertVerifier> CertVerifierFactory::createCertVerifier() {
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store) {
    return nullptr;
  }
  AnchorTable& table = Anchors();
  std::lock_guard<std::mutex> guard(table.lock);
  if (table.useSystem && X509_STORE_set_default_paths(store.get()) != 1) {
    return nullptr;
  }
  for (const auto& anchor : table.anchors) {
    // The store takes its own reference, so clearing the table later leaves existing verifiers
    // unchanged.
    if (X509_STORE_add_cert(store.get(), anchor.get()) != 1) {
      ERR_clear_error();  // a duplicate anchor is harmless
    }
  }
  return std::make_unique<OpenSslCertVerifier>(std::move(store));
}

namespace testing {

bool AddTrustAnchorPem(const std::string& pem) {
  // The BIO reads pem's memory in place without copying it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) {
    return false;
  }
  bool any = false;
  AnchorTable& table = Anchors();
  std::lock_guard<std::mutex> guard(table.lock);
  // Reads certificates until none can be parsed. Those read before a broken block are kept, and
  // the result is true if there was at least one.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // The table now owns the certificate.
    table.anchors.emplace_back(cert);
    any = true;
  }
  // Reaching the end of the text leaves an error in OpenSSL's queue, which later calls on this
  // thread could mistake for their own.
  ERR_clear_error();
  BIO_free(bio);
  return any;
}

void ClearTrustAnchors() {
  AnchorTable& table = Anchors();
  std::lock_guard<std::mutex> guard(table.lock);
  table.anchors.clear();
}

// With false, new verifiers trust only the added anchors; with none added, they trust nothing.
void UseSystemStore(bool use) {
  AnchorTable& table = Anchors();
  std::lock_guard<std::mutex> guard(table.lock);
  table.useSystem = use;
}

}  // namespace testing
}  // namespace cert
}  // namespace dvo
