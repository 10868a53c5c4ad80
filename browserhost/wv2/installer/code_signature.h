// The vendor's code signature, carried at the end of the bootstrapper file:
//
//   [signed bytes][signature][signature length: 4 bytes, little-endian]["PLNSIG01"]
//
// The signature is the vendor key's signature (ECDSA or RSA, DER as OpenSSL
// writes it) over the SHA-256 digest of the signed bytes. An executable runs
// unchanged with the trailer appended.
#ifndef BROWSERHOST_WV2_INSTALLER_CODE_SIGNATURE_H_
#define BROWSERHOST_WV2_INSTALLER_CODE_SIGNATURE_H_

#include <string>
#include <string_view>

namespace wv2::installer {

inline constexpr std::string_view kSignatureMagic = "PLNSIG01";

// True when the file open at `fd` ends in a trailer whose signature the
// public key in `public_key_pem` (PEM "PUBLIC KEY") verifies over the bytes
// before it. Reads the file with pread, so its position is left alone. False
// for a missing or unreadable key, a short or garbled file, or a signature
// that does not verify.
bool VerifyCodeSignature(int fd, const std::string& public_key_pem);

// The trailer that signs `content` with the private key in `private_key_pem`;
// empty on failure. For tests and the packaging tools.
std::string MakeSignatureTrailer(std::string_view content, const std::string& private_key_pem);

}  // namespace wv2::installer

#endif  // BROWSERHOST_WV2_INSTALLER_CODE_SIGNATURE_H_
