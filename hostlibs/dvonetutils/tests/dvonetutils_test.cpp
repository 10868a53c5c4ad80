/*
 * Tests the certificate verifier and the policy store through their public interface. The fixture
 * makes two root CAs and trusts only one; each case issues certificates from them and passes them
 * to Verify, which wraps them in a store context and asks a new verifier. Trust anchors and
 * policies are process-wide state, so the fixture clears its anchors after each test and the
 * policy test puts back the policy it found.
 */
#include "hostlibs/dvonetutils/dvonetutils.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <string>
#include <vector>

#include "hostlibs/dvonetutils/testing/test_pki.h"
#include "hostlibs/dvonetutils/testing/trust_anchors.h"

// Certificate specs name only the fields a case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using dvo::cert::CertResult;
using dvo::cert::testing::CertSpec;
using dvo::cert::testing::MakeCert;
using dvo::cert::testing::TestCert;

// Verifies a leaf and its intermediates the way a TLS handshake hands them
// over: a store context whose store trusts nothing.
CertResult Verify(const TestCert* leaf, const std::vector<const TestCert*>& chain, const std::string& host) {
  // The store stays empty, so a VALID result can only come from the verifier's own anchors and not
  // from this context.
  X509_STORE* empty = X509_STORE_new();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (const TestCert* c : chain) {
    // The stack only borrows the certificates: pushing takes no reference, and sk_X509_free below
    // frees the stack but not its elements.
    sk_X509_push(untrusted, c->cert.get());
  }
  X509_STORE_CTX_init(ctx, empty, leaf ? leaf->cert.get() : nullptr, untrusted);
  auto verifier = dvo::cert::CertVerifierFactory::createCertVerifier();
  EXPECT_NE(verifier, nullptr);
  verifier->setInvalidCertManagementPolicy(dvo::cert::InvalidCertManagementPolicy::SILENTLY_FAIL_POLICY);
  CertResult result = verifier->verifyCertificate(ctx, host);
  // The context goes first because it still refers to the stack and the store.
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  X509_STORE_free(empty);
  return result;
}

class CertVerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = MakeCert({.commonName = "Test Root", .isCa = true}, nullptr);
    // This root is never added as an anchor, so whatever it issues has a correct signature but no
    // trusted root.
    other_ca_ = MakeCert({.commonName = "Other Root", .isCa = true}, nullptr);
    ASSERT_TRUE(dvo::cert::testing::AddTrustAnchorPem(ca_.Pem()));
  }
  // Anchors outlive the fixture object, so without this the next test would still trust this one's
  // root.
  void TearDown() override { dvo::cert::testing::ClearTrustAnchors(); }

  TestCert ca_;
  TestCert other_ca_;
};

TEST_F(CertVerifierTest, ChecksChainHostAndValidity) {
  TestCert good = MakeCert({.commonName = "server", .altNames = {"DNS:server.test", "IP:127.0.0.1"}}, &ca_);
  TestCert wild = MakeCert({.commonName = "wild", .altNames = {"DNS:*.zone.test"}}, &ca_);
  TestCert stranger = MakeCert({.commonName = "server", .altNames = {"DNS:server.test"}}, &other_ca_);
  // The validity window opened two hours ago and closed one hour ago; the chain and the name are
  // good, so only the dates can fail.
  TestCert expired =
      MakeCert({.commonName = "old", .altNames = {"DNS:server.test"}, .notBefore = -7200, .notAfter = -3600}, &ca_);
  // A leaf that claims to be a CA cannot vouch for another leaf.
  TestCert leafAsIssuer = MakeCert({.commonName = "leaf", .altNames = {"DNS:server.test"}}, &ca_);
  // The signature is genuine, but the issuer was made with isCa false and so carries CA:FALSE and
  // no keyCertSign usage.
  TestCert underLeaf = MakeCert({.commonName = "sub", .altNames = {"DNS:server.test"}}, &leafAsIssuer);

  // Each row is meant to fail for one reason only. For example, "*.zone.test" covers a.zone.test,
  // but a.b.zone.test has one label too many, so its trusted chain still ends in HOST_MISMATCH.
  struct Case {
    const char* name;
    const TestCert* leaf;
    std::vector<const TestCert*> chain;
    std::string host;
    CertResult::Result expected;
  } cases[] = {
      {"trusted name", &good, {}, "server.test", CertResult::VALID},
      {"name case-insensitive", &good, {}, "SERVER.test", CertResult::VALID},
      {"trusted ip", &good, {}, "127.0.0.1", CertResult::VALID},
      {"wildcard one label", &wild, {}, "a.zone.test", CertResult::VALID},
      {"wildcard two labels", &wild, {}, "a.b.zone.test", CertResult::HOST_MISMATCH},
      {"wrong host", &good, {}, "other.test", CertResult::HOST_MISMATCH},
      {"wrong ip", &good, {}, "127.0.0.2", CertResult::HOST_MISMATCH},
      {"untrusted root", &stranger, {}, "server.test", CertResult::UNTRUSTED_CHAIN},
      {"expired", &expired, {}, "server.test", CertResult::EXPIRED_OR_NOT_YET_VALID},
      {"leaf as issuer", &underLeaf, {&leafAsIssuer}, "server.test", CertResult::UNTRUSTED_CHAIN},
      {"no host", &good, {}, "", CertResult::NO_HOST_NAME},
      {"no certificate", nullptr, {}, "server.test", CertResult::NO_CERTIFICATE},
  };
  for (const Case& c : cases) {
    CertResult r = Verify(c.leaf, c.chain, c.host);
    EXPECT_EQ(r.status, c.expected) << c.name << ": " << r.detail;
  }
}

TEST_F(CertVerifierTest, LongChainThroughIntermediates) {
  std::vector<TestCert> inter;
  const TestCert* issuer = &ca_;
  for (int i = 0; i < 6; ++i) {
    // The issuer may point into the vector, which push_back can reallocate. That is fine here
    // because MakeCert has finished with it before the push, and the next line points it at the
    // new last element.
    inter.push_back(MakeCert({.commonName = "Intermediate " + std::to_string(i), .isCa = true, .padding = 3000}, issuer));
    issuer = &inter.back();
  }
  TestCert leaf = MakeCert({.commonName = "deep", .altNames = {"DNS:deep.test"}}, issuer);
  std::vector<const TestCert*> chain;
  // Addresses are taken only now that the vector has stopped growing. The reverse order puts
  // Intermediate 5, the leaf's issuer, first and Intermediate 0, signed by the root, last.
  for (auto it = inter.rbegin(); it != inter.rend(); ++it) {
    chain.push_back(&*it);
  }
  EXPECT_EQ(Verify(&leaf, chain, "deep.test").status, CertResult::VALID);
  // A missing link breaks the chain.
  chain.erase(chain.begin() + 2);
  // Index 2 held Intermediate 3, so the path from the leaf stops at Intermediate 4, whose issuer
  // can't be found.
  EXPECT_EQ(Verify(&leaf, chain, "deep.test").status, CertResult::UNTRUSTED_CHAIN);
}

TEST_F(CertVerifierTest, AnchorsAreReadAtCreation) {
  TestCert good = MakeCert({.commonName = "server", .altNames = {"DNS:server.test"}}, &ca_);
  dvo::cert::testing::ClearTrustAnchors();
  // Verify creates its verifier on each call, so this one is built after the anchors were cleared
  // and no longer knows the root that signed the leaf.
  EXPECT_EQ(Verify(&good, {}, "server.test").status, CertResult::UNTRUSTED_CHAIN);
  EXPECT_FALSE(dvo::cert::testing::AddTrustAnchorPem("not a certificate"));
}

TEST(PoliciesStoreTest, CommonCriteriaOffByDefaultAndReplaceable) {
  using dvo::common::DefaultPoliciesStore;
  auto policy = DefaultPoliciesStore::getPolicy(DefaultPoliciesStore::COMMON_CRITERIA_USAGE);
  auto* cc = dynamic_cast<const dvo::http::CommonCriteriaUsagePolicy*>(policy.get());
  ASSERT_NE(cc, nullptr);
  EXPECT_EQ(cc->getValue(), 0);
  // A nature without a policy gives null, unlike the Common Criteria one, which has a default.
  EXPECT_EQ(DefaultPoliciesStore::getPolicy(12345), nullptr);

  DefaultPoliciesStore::setPolicy(DefaultPoliciesStore::COMMON_CRITERIA_USAGE,
                                  std::make_shared<dvo::http::CommonCriteriaUsagePolicy>(1, "ECDHE+AESGCM"));
  auto now = DefaultPoliciesStore::getPolicy(DefaultPoliciesStore::COMMON_CRITERIA_USAGE);
  auto* on = dynamic_cast<const dvo::http::CommonCriteriaUsagePolicy*>(now.get());
  ASSERT_NE(on, nullptr);
  EXPECT_EQ(on->getValue(), 1);
  EXPECT_EQ(on->getCipherSuits(), "ECDHE+AESGCM");
  // The copy taken before the change is untouched.
  EXPECT_EQ(cc->getValue(), 0);
  // Other tests in this process share the store, so the initial policy goes back.
  DefaultPoliciesStore::setPolicy(DefaultPoliciesStore::COMMON_CRITERIA_USAGE, policy);
}

}  // namespace
