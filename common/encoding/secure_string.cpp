/*
 * Keeps texts enciphered in memory and converts them to and from records. Making an
 * EncryptedString from plain text fetches the key, draws an IV and stores IV and ciphertext in a
 * shared SecureStringData; decryptTo fetches the key again and hands the plain bytes to a
 * SecureBuffer. The key source must therefore be set before either happens. A missing key or a
 * cipher failure is not thrown: it shows as an empty string or an untouched buffer.
 */
#include "common/encoding/secure_string.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <mutex>

#include "common/crypto/cipher_context.h"
#include "common/encoding/encoding.h"

namespace dvo {
namespace {

std::mutex g_source_mutex;
CipherKeySource g_source;  // guarded by g_source_mutex

// A heap buffer filled with 0xFF, wiped before it goes.
struct WipedBytes {
  // One byte is allocated even for n = 0, so `bytes` is null only after release().
  explicit WipedBytes(std::size_t n) : bytes(new std::uint8_t[n == 0 ? 1 : n]), size(n) {
    std::memset(bytes, 0xFF, n);
  }
  ~WipedBytes() { release(); }
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  // Wipes the old content and makes a fresh 0xFF-filled buffer of n bytes.
  void reset(std::size_t n) {
    release();
    bytes = new std::uint8_t[n == 0 ? 1 : n];
    size = n;
    std::memset(bytes, 0xFF, n);
  }
  void release() {
    if (bytes) {
      secureWipe(bytes, size);
      delete[] bytes;
      bytes = nullptr;
      size = 0;
    }
  }
  std::uint8_t* bytes;
  std::size_t size;
};

}  // namespace

// The volatile writes count as observable, whereas a plain memset just before a free could be
// removed as a dead store.
void secureWipe(void* data, std::size_t length) {
  volatile auto* p = static_cast<volatile std::uint8_t*>(data);
  for (std::size_t i = 0; i < length; ++i) p[i] = 0;
}

void setCipherKeySource(CipherKeySource source) {
  std::lock_guard<std::mutex> lock(g_source_mutex);
  g_source = std::move(source);
}

// The source is copied under the lock but called outside it, so a slow source blocks nobody and
// may itself call setCipherKeySource. It can therefore run on several threads at once, and a
// replaced source may still be finishing a call.
bool buildCipherKey(std::uint8_t key[32]) {
  CipherKeySource source;
  {
    std::lock_guard<std::mutex> lock(g_source_mutex);
    source = g_source;
  }
  if (source && source(key)) return true;
  // A failing source may have written part of a key already.
  secureWipe(key, 32);
  return false;
}

SecureBuffer::~SecureBuffer() { set(nullptr, 0); }

// `data` must not be the buffer already held, since that one is freed first. Ownership passes even
// when nothing is kept: a non-null buffer of length 0 is freed here.
void SecureBuffer::set(std::uint8_t* data, std::size_t length) {
  if (data_) {
    secureWipe(data_, length_);
    delete[] data_;
  }
  data_ = nullptr;
  length_ = 0;
  if (data != nullptr && length != 0) {
    data_ = data;
    length_ = length;
  } else {
    delete[] data;
  }
}

// The vector gets its full size at construction and never grows, so no reallocation leaves an
// unwiped copy behind.
struct SecureString::Storage {
  explicit Storage(std::size_t n) : bytes(n) {}
  ~Storage() {
    if (!bytes.empty()) secureWipe(bytes.data(), bytes.size());
  }
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  std::vector<std::uint8_t> bytes;
};

SecureString::SecureString() : storage_(std::make_shared<const Storage>(0)) {}

SecureString::SecureString(const std::string& text) : SecureString(text.data(), text.size()) {}

SecureString::SecureString(const void* data, std::size_t length) {
  const std::size_t n = data ? length : 0;
  auto storage = std::make_shared<Storage>(n);
  if (n) std::memcpy(storage->bytes.data(), data, n);
  storage_ = std::move(storage);
}

const std::uint8_t* SecureString::data() const { return storage_->bytes.data(); }

std::size_t SecureString::size() const { return storage_->bytes.size(); }

// The ciphertext buffer may be larger than its content, so readers must go by ciphertext_length.
// `empty` is separate from it: a record of just 16 bytes is not empty and is given back by
// toBytes, yet has nothing to decipher.
struct SecureStringData {
  SecureStringData() : iv(16), ciphertext(0) {}
  bool empty = true;
  WipedBytes iv;
  WipedBytes ciphertext;
  std::size_t ciphertext_length = 0;
};

EncryptedString::EncryptedString() : data_(std::make_shared<SecureStringData>()) {}

EncryptedString::EncryptedString(const std::string& plainText) : EncryptedString() {
  SecureStringData& d = *data_;
  d.empty = plainText.empty();
  if (d.empty) return;
  WipedBytes key(32);
  // A new IV for each text makes equal texts give different records.
  if (!buildCipherKey(key.bytes) || RAND_bytes(d.iv.bytes, 16) != 1) {
    d.empty = true;
    return;
  }
  const parlune::crypto::CipherContext context = parlune::crypto::new_cipher_context();
  // PKCS#7 padding adds 1 to 16 bytes, so 32 spare are enough: 5 bytes become 16, and 16 become
  // 32.
  d.ciphertext.reset(plainText.size() + 32);
  int update = 0;
  int final_len = 0;
  const bool ok = context.get() != nullptr &&
                  EVP_EncryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.bytes, d.iv.bytes) == 1 &&
                  EVP_EncryptUpdate(context.get(), d.ciphertext.bytes, &update,
                                    reinterpret_cast<const unsigned char*>(plainText.data()),
                                    static_cast<int>(plainText.size())) == 1 &&
                  EVP_EncryptFinal_ex(context.get(), d.ciphertext.bytes + update, &final_len) == 1;
  if (ok) {
    d.ciphertext_length = static_cast<std::size_t>(update + final_len);
  } else {
    d.empty = true;
    d.ciphertext_length = 0;
  }
}

// A record too short to hold an IV gives an empty string. The ciphertext is not checked here; a
// bad one shows only in decryptTo.
EncryptedString::EncryptedString(const std::vector<std::uint8_t>& record) : EncryptedString() {
  SecureStringData& d = *data_;
  if (record.size() < 16) return;
  std::memcpy(d.iv.bytes, record.data(), 16);
  const std::size_t n = record.size() - 16;
  d.ciphertext.reset(n);
  if (n) std::memcpy(d.ciphertext.bytes, record.data() + 16, n);
  d.ciphertext_length = n;
  d.empty = false;
}

EncryptedString EncryptedString::fromBase64(const std::string& text) {
  if (text.empty()) return EncryptedString();
  std::vector<std::uint8_t> bytes;
  if (base64Decode(text, bytes) != kDecodeOk || bytes.empty()) return EncryptedString();
  EncryptedString result(bytes);
  secureWipe(bytes.data(), bytes.size());
  return result;
}

bool EncryptedString::empty() const { return data_->empty; }

std::vector<std::uint8_t> EncryptedString::toBytes() const {
  const SecureStringData& d = *data_;
  if (d.empty) return {};
  std::vector<std::uint8_t> out(d.iv.bytes, d.iv.bytes + 16);
  out.insert(out.end(), d.ciphertext.bytes, d.ciphertext.bytes + d.ciphertext_length);
  return out;
}

std::string EncryptedString::toBase64() const {
  std::vector<std::uint8_t> bytes = toBytes();
  if (bytes.empty()) return {};
  return base64Encode(bytes.data(), bytes.size(), false);
}

void EncryptedString::decryptTo(SecureBuffer& buffer) const {
  const SecureStringData& d = *data_;
  if (d.ciphertext_length == 0) return;
  WipedBytes key(32);
  if (!buildCipherKey(key.bytes)) return;
  const parlune::crypto::CipherContext context = parlune::crypto::new_cipher_context();
  WipedBytes work(d.ciphertext_length);
  int update = 0;
  int final_len = 0;
  const bool ok = context.get() != nullptr &&
                  EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.bytes, d.iv.bytes) == 1 &&
                  EVP_DecryptUpdate(context.get(), work.bytes, &update, d.ciphertext.bytes,
                                    static_cast<int>(d.ciphertext_length)) == 1 &&
                  EVP_DecryptFinal_ex(context.get(), work.bytes + update, &final_len) == 1;
  // The final step fails when the ciphertext is not whole 16-byte blocks or its padding does not
  // check; `work` then wipes whatever was deciphered.
  if (!ok) return;
  const std::size_t n = static_cast<std::size_t>(update + final_len);
  auto* plain = new std::uint8_t[n + 1];
  std::memcpy(plain, work.bytes, n);
  plain[n] = 0;
  // The length leaves out the NUL. If the plain text is zero bytes long, set frees `plain` and
  // leaves the buffer empty, dropping what it held before.
  buffer.set(plain, n);
}

}  // namespace dvo
