// The owner of an OpenSSL cipher context: every EVP_CIPHER_CTX made by our
// code is held by a CipherContext, which frees it when it goes. A context is
// used by one thread at a time; make one per operation (they are cheap) rather
// than share one.
#ifndef COMMON_CRYPTO_CIPHER_CONTEXT_H_
#define COMMON_CRYPTO_CIPHER_CONTEXT_H_

#include <openssl/types.h>

#include <memory>

namespace parlune::crypto {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const;
};

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// A new, empty context; null when OpenSSL has no memory for one.
CipherContext new_cipher_context();

}  // namespace parlune::crypto

#endif  // COMMON_CRYPTO_CIPHER_CONTEXT_H_
