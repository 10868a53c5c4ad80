// The owners of OpenSSL's contexts: every EVP_CIPHER_CTX made by our code is
// held by a CipherContext, every EVP_MD_CTX (hashing, signing, verifying) by a
// DigestContext; each frees its context when it goes. A context is used by
// one thread at a time; make one per operation (they are cheap) rather than
// share one.
#ifndef COMMON_CRYPTO_CIPHER_CONTEXT_H_
#define COMMON_CRYPTO_CIPHER_CONTEXT_H_

#include <openssl/types.h>

#include <memory>

namespace parlune::crypto {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const;
};
struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const;
};

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

// A new, empty context; null when OpenSSL has no memory for one.
CipherContext new_cipher_context();
DigestContext new_digest_context();

}  // namespace parlune::crypto

#endif  // COMMON_CRYPTO_CIPHER_CONTEXT_H_
