/*
 * Builds X.509 certificates in memory. MakeCert generates a fresh P-256 key, fills in a
 * certificate for it, adds extensions through AddExtension and signs last. The TestCert it returns
 * owns key and certificate, so it can be the issuer of the next call and form a chain. Pem exports
 * the certificate without its key.
 */
#include "hostlibs/dvonetutils/testing/test_pki.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

namespace dvo {
namespace cert {
namespace testing {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "test PKI: %s failed\n", what);
    std::abort();
  }
}

// The context carries both certificates because "hash" is computed from the subject's public key
// and "keyid" is taken from the issuer's key identifier. X509_add_ext stores a copy, so the
// extension is freed here.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "X509V3_EXT_conf_nid");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

std::string TestCert::Pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert.get());
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The string copies the bytes, which belong to the BIO and go away with it.
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  return pem;
}

TestCert MakeCert(const CertSpec& spec, const TestCert* issuer) {
  TestCert out;
  out.key.reset(EVP_EC_gen("P-256"));
  Check(out.key != nullptr, "EVP_EC_gen");
  out.cert.reset(X509_new());
  X509* cert = out.cert.get();
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert), spec.notBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert), spec.notAfter);
  X509_set_pubkey(cert, out.key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1, -1, 0);
  // Without an issuer the certificate names itself, so its subject must already be filled in.
  X509* issuerCert = issuer ? issuer->cert.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
  AddExtension(cert, issuerCert, NID_basic_constraints, spec.isCa ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExtension(cert, issuerCert, NID_key_usage,
               spec.isCa ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  AddExtension(cert, issuerCert, NID_subject_key_identifier, "hash");
  if (issuer) {
    AddExtension(cert, issuerCert, NID_authority_key_identifier, "keyid:always");
  }
  if (!spec.isCa) {
    AddExtension(cert, issuerCert, NID_ext_key_usage, "serverAuth");
  }
  if (!spec.altNames.empty()) {
    std::string sans;
    for (const auto& n : spec.altNames) {
      sans += (sans.empty() ? "" : ",") + n;
    }
    AddExtension(cert, issuerCert, NID_subject_alt_name, sans);
  }
  if (spec.padding > 0) {
    AddExtension(cert, issuerCert, NID_netscape_comment, std::string(spec.padding, 'p'));
  }
  EVP_PKEY* signer = issuer ? issuer->key.get() : out.key.get();
  // The signature covers every field and extension, so nothing may change after it.
  Check(X509_sign(cert, signer, EVP_sha256()) > 0, "X509_sign");
  return out;
}

}  // namespace testing
}  // namespace cert
}  // namespace dvo
