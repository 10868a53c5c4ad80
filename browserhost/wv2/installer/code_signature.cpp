/*
 * Checks and creates the signature trailer at the end of a file. VerifyCodeSignature works
 * backwards from the end, first the fixed part, then the signature whose length it gives, and then
 * streams the bytes before them through the digest. MakeSignatureTrailer writes the same layout,
 * so a change to one needs the same change in the other.
 */
#include "browserhost/wv2/installer/code_signature.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/crypto/cipher_context.h"

namespace wv2::installer {
namespace {

constexpr std::size_t kLengthSize = 4;
// 4 length bytes and 8 magic bytes make 12, the part whose place is known from the file size
// alone.
constexpr std::size_t kTrailerFixed = kLengthSize + kSignatureMagic.size();
// Far above any ECDSA or RSA-16384 signature; keeps a garbled length from
// sizing a huge read.
constexpr std::uint32_t kMaxSignatureSize = 4096;
constexpr std::size_t kChunk = 1 << 20;

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// Fills the whole buffer or fails. pread may return fewer bytes than asked, so the loop goes on
// from what it has; an interrupted call is repeated, and the end of the file counts as failure.
bool ReadAt(int fd, void* data, std::size_t size, std::uint64_t offset) {
  auto* out = static_cast<unsigned char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool VerifyCodeSignature(int fd, const std::string& public_key_pem) {
  if (fd < 0 || public_key_pem.empty()) return false;
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())));
  if (!bio) return false;
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return false;

  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < kTrailerFixed) return false;
  unsigned char fixed[kTrailerFixed];
  if (!ReadAt(fd, fixed, sizeof(fixed), size - kTrailerFixed)) return false;
  if (std::memcmp(fixed + kLengthSize, kSignatureMagic.data(), kSignatureMagic.size()) != 0) return false;
  // The low byte comes first: 48 00 00 00 in hex is 72. The casts come before the shifts because a
  // plain byte would become a signed int.
  const std::uint32_t signature_size = static_cast<std::uint32_t>(fixed[0]) | (static_cast<std::uint32_t>(fixed[1]) << 8) |
                                       (static_cast<std::uint32_t>(fixed[2]) << 16) |
                                       (static_cast<std::uint32_t>(fixed[3]) << 24);
  // The size test above keeps this subtraction from wrapping, and this test does the same for
  // content_size. In a file of 1000 bytes with a 72-byte signature, the fixed part starts at 988
  // and the signature at 916, leaving 916 signed bytes.
  if (signature_size == 0 || signature_size > kMaxSignatureSize || signature_size > size - kTrailerFixed) return false;
  const std::uint64_t content_size = size - kTrailerFixed - signature_size;
  std::vector<unsigned char> signature(signature_size);
  if (!ReadAt(fd, signature.data(), signature.size(), content_size)) return false;

  const parlune::crypto::DigestContext ctx = parlune::crypto::new_digest_context();
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
  // The extra byte keeps the buffer non-empty when there are no signed bytes.
  std::vector<unsigned char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, content_size) + 1));
  for (std::uint64_t offset = 0; offset < content_size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, content_size - offset));
    if (!ReadAt(fd, chunk.data(), n, offset)) return false;
    if (EVP_DigestVerifyUpdate(ctx.get(), chunk.data(), n) != 1) return false;
    offset += n;
  }
  // OpenSSL returns 0 or a negative value on failure, so only exactly 1 counts as verified.
  return EVP_DigestVerifyFinal(ctx.get(), signature.data(), signature.size()) == 1;
}

std::string MakeSignatureTrailer(std::string_view content, const std::string& private_key_pem) {
  std::unique_ptr<BIO, BioDeleter> bio(
      BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())));
  if (!bio) return {};
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  const parlune::crypto::DigestContext ctx = parlune::crypto::new_digest_context();
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return {};
  if (EVP_DigestSignUpdate(ctx.get(), content.data(), content.size()) != 1) return {};
  // The first call, without a buffer, gives the largest possible length. The second sets the real
  // one, which can be shorter for ECDSA, so the string is cut to it before the length is appended.
  std::size_t length = 0;
  if (EVP_DigestSignFinal(ctx.get(), nullptr, &length) != 1) return {};
  std::string trailer(length, '\0');
  if (EVP_DigestSignFinal(ctx.get(), reinterpret_cast<unsigned char*>(trailer.data()), &length) != 1) return {};
  trailer.resize(length);
  const auto n = static_cast<std::uint32_t>(length);
  for (int i = 0; i < 4; ++i) trailer.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  trailer.append(kSignatureMagic);
  return trailer;
}

}  // namespace wv2::installer
