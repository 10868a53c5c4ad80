/*
 * Makes OpenSSL cipher and digest contexts and frees them through their owners' deleters, which
 * unique_ptr does not run on a null result.
 */
#include "common/crypto/cipher_context.h"

#include <openssl/evp.h>

namespace parlune::crypto {

void CipherContextFree::operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
void DigestContextFree::operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }

CipherContext new_cipher_context() { return CipherContext(EVP_CIPHER_CTX_new()); }
DigestContext new_digest_context() { return DigestContext(EVP_MD_CTX_new()); }

}  // namespace parlune::crypto
