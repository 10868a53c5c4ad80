/*
 * Stores one user name and password per proxy in the user's registry tree and hands them back only
 * while they still match the key that enciphered them. A save hashes both texts with part of the
 * user's secret into an entry key, enciphers the texts under it, and stores that key enciphered
 * under a second key hashed from the rest of the secret. A request undoes these steps in reverse,
 * then hashes the deciphered texts again to check them. Both hold m_Mutex from start to end;
 * RegGet, RegSet and RegDel take no lock themselves and rely on that. The free functions put a
 * C-string interface over the same store.
 */
#include "commkit/http/cm_http_auth_saved.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <system_error>

#include "commkit/core/cm_cleanup.h"
#include "commkit/core/kvotrace.h"
#include "common/crypto/cipher_context.h"
#include "platform/private_file.h"
#include "platform/random.h"
#include "platform/registry.h"

namespace reg = platform::registry;

// Ends in a backslash because FullPath appends the entry name directly, and RegDel takes this
// length off again to get the subkey's name.
const char* const CHttpAuthInfoGetterFromSaved::m_BaseRegLocation = "Software\\Norvane Systems, Inc.\\TandrelCpp\\Proxy\\";
const char* const CHttpAuthInfoGetterFromSaved::m_TypeKey = "TYPE";
const char* const CHttpAuthInfoGetterFromSaved::m_FlagKey = "SAVED";
// Holds the entry key, enciphered; the user name and password values below cannot be deciphered
// without it.
const char* const CHttpAuthInfoGetterFromSaved::m_KeyKey = "KV";
const char* const CHttpAuthInfoGetterFromSaved::m_UserKey = "UID";
const char* const CHttpAuthInfoGetterFromSaved::m_PwdKey = "AU";
// With another name a new secret would be made on the next use, and the entries already stored
// would no longer decipher.
const char* const CHttpAuthInfoGetterFromSaved::kSecretFileName = "proxy-credentials.key";

namespace {

// The base location takes 48 of these characters, which leaves 207 for the entry name.
constexpr std::size_t kFullPathMax = 255;
// Room for twice the longest value a save produces: 127 characters and a NUL make 128 bytes.
constexpr std::size_t kValueBuffer = 256;

// The store's configuration: m_HardUserKey, m_HardKeyKey and the IV.
struct Secret {
  // The struct is written to the file and read back as raw bytes, so the order and sizes of these
  // fields are the file format. Changing them makes existing secret files unusable.
  unsigned char hardUserKey[64];
  unsigned char hardKeyKey[64];
  unsigned char iv[16];
  // OPENSSL_cleanse is not optimised away as a plain memset before the end of a lifetime may be.
  // Being in the destructor, it covers every early return.
  ~Secret() { OPENSSL_cleanse(this, sizeof(*this)); }
};
// 64 + 64 + 16 = 144: no padding bytes, so the file's length can be compared with sizeof(Secret).
static_assert(sizeof(Secret) == 144);

// Wiped when it goes.
struct Wiped {
  // The zero fill matters too: CBEncrypt takes its terminating NUL and block fill from it.
  unsigned char bytes[kValueBuffer] = {};
  ~Wiped() { OPENSSL_cleanse(bytes, sizeof(bytes)); }
};

// The user's secret, made on first use. False (traced) when it cannot be
// made or read, or the file is not the user's private file.
bool LoadSecret(Secret& aSecret) {
  const std::filesystem::path path = CHttpAuthInfoGetterFromSaved::SecretPath();
  std::error_code ec;
  // A failure here is not tested on its own; it shows when the file cannot be opened below, which
  // overwrites ec.
  std::filesystem::create_directories(path.parent_path(), ec);
  ::chmod(path.parent_path().c_str(), 0700);
  {
    // The lock is held across the size test and the write, so that two processes on their first
    // use do not both find the file empty and each write a different secret.
    std::unique_ptr<platform::PrivateFile> file = platform::PrivateFile::open(path, ec);
    if (!file || !file->lock(ec)) {
      CM_ERROR_TRACE("CHttpAuthInfoGetterFromSaved, secret file refused, path = " << path.string()
                                                                                  << " err = " << ec.message());
      return false;
    }
    // Only an empty file gets a new secret. One of any other length is never overwritten, since a
    // new secret would make all stored entries undecipherable.
    if (file->size(ec) == 0) {
      Secret fresh;
      const bool made = platform::random::secure_bytes(&fresh, sizeof(fresh)) && file->write_at(0, &fresh, sizeof(fresh), ec);
      if (!made) {
        file->unlock();
        CM_ERROR_TRACE("CHttpAuthInfoGetterFromSaved, secret not made, path = " << path.string());
        return false;
      }
    }
    file->unlock();
  }
  // The secret is read back from the file even when it was just made, so the process that made it
  // and those that found it pass the same checks and use the same bytes.
  std::string content;
  if (!platform::read_private_file(path, content, ec, 4096) || content.size() != sizeof(Secret)) {
    CM_ERROR_TRACE("CHttpAuthInfoGetterFromSaved, secret file refused, path = " << path.string() << " size = "
                                                                                << content.size()
                                                                                << " err = " << ec.message());
    OPENSSL_cleanse(content.data(), content.size());
    return false;
  }
  // The cast to void* is there because Secret has a destructor and so is not trivially copyable;
  // copying raw bytes is still right, as it holds nothing but byte arrays.
  std::memcpy(static_cast<void*>(&aSecret), content.data(), sizeof(aSecret));
  OPENSSL_cleanse(content.data(), content.size());
  return true;
}

// The first 16 bytes of SHA-1 over the parts.
bool Sha1Key(unsigned char aKey[16], const void* a, std::size_t na, const void* b = nullptr, std::size_t nb = 0,
             const void* c = nullptr, std::size_t nc = 0) {
  const parlune::crypto::DigestContext ctx = parlune::crypto::new_digest_context();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A null part is skipped, while an empty one with a valid pointer just adds no bytes. The order
  // of the parts counts: saving and checking must pass them alike to get the same key.
  const bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx.get(), a, na) == 1 && (!b || EVP_DigestUpdate(ctx.get(), b, nb) == 1) &&
                  (!c || EVP_DigestUpdate(ctx.get(), c, nc) == 1) &&
                  EVP_DigestFinal_ex(ctx.get(), digest, &length) == 1 && length >= 16;
  // SHA-1 yields 20 bytes and AES-128 takes 16, so the last four are dropped. On failure aKey is
  // left as it was.
  if (ok) std::memcpy(aKey, digest, 16);
  OPENSSL_cleanse(digest, sizeof(digest));
  return ok;
}

// AES-128-CBC over a multiple of 16 bytes, no padding.
bool Cbc(bool aEncrypt, const unsigned char aKey[16], const unsigned char aIv[16], const unsigned char* aIn,
         std::size_t aLength, unsigned char* aOut) {
  // With padding off the cipher cannot finish a partial block, so such lengths are refused up
  // front. This also catches damaged registry values, whose length comes from outside.
  if (aLength == 0 || aLength % 16 != 0) return false;
  const parlune::crypto::CipherContext ctx = parlune::crypto::new_cipher_context();
  int n = 0;
  int tail = 0;
  // Without padding the output is exactly as long as the input, so aOut needs aLength bytes and no
  // extra block; the last comparison holds the cipher to that.
  return ctx && EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, aKey, aIv, aEncrypt ? 1 : 0) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
         EVP_CipherUpdate(ctx.get(), aOut, &n, aIn, static_cast<int>(aLength)) == 1 &&
         EVP_CipherFinal_ex(ctx.get(), aOut + n, &tail) == 1 && static_cast<std::size_t>(n + tail) == aLength;
}

// The text with its NUL, zero-filled to 16, enciphered: its length.
std::size_t CBEncrypt(const unsigned char aKey[16], const unsigned char aIv[16], const CCmString& aText,
                      unsigned char* aOut) {
  Wiped plain;
  // Rounds up with the NUL counted: 0 to 15 characters give 16 bytes, 16 give 32, and 127 give
  // 128. The text must be shorter than the buffer, which the kMaxText test in SaveAuthInfo
  // ensures.
  const std::size_t length = (aText.size() + 1 + 15) / 16 * 16;
  std::memcpy(plain.bytes, aText.data(), aText.size());
  return Cbc(true, aKey, aIv, plain.bytes, length, aOut) ? length : 0;
}

// Reading, writing and deleting all build the location here, so a name that is too long is cut in
// the same way for each of them.
CCmString FullPath(const CCmString& aEntry) {
  CCmString path = CCmString(CHttpAuthInfoGetterFromSaved::m_BaseRegLocation) + aEntry;
  if (path.size() > kFullPathMax) path.resize(kFullPathMax);
  return path;
}

}  // namespace

// A variable that is set but empty counts as unset. With no HOME either, the path starts at the
// root directory.
std::filesystem::path CHttpAuthInfoGetterFromSaved::SecretPath() {
  if (const char* dir = std::getenv("PARLUNE_CREDENTIAL_KEY_DIR"); dir && *dir) {
    return std::filesystem::path(dir) / kSecretFileName;
  }
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    return std::filesystem::path(xdg) / "parlune" / kSecretFileName;
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/") / ".config" / "parlune" / kSecretFileName;
}

CHttpAuthInfoGetterFromSaved* CHttpAuthInfoGetterFromSaved::Instance() {
  return CCmSingletonT<CHttpAuthInfoGetterFromSaved>::Instance();
}

ICmHttpAuthInfoGetter* CmGetSavedAuthInfoGetter() { return CHttpAuthInfoGetterFromSaved::Instance(); }

// aSize is the buffer's capacity on entry and the value's length on return, so callers must set it
// before each call. Every kind of failure comes back as the one code CM_ERROR_FAILURE; the
// registry's own code is only traced.
long CHttpAuthInfoGetterFromSaved::RegGet(const CCmString& aEntry, const char* aName, uint32_t aType, void* aBuffer,
                                          std::size_t& aSize) {
  const CCmString location = FullPath(aEntry);
  long status = 0;
  std::unique_ptr<reg::Key> key = reg::Key::open(reg::Hive::kCurrentUser, location, reg::View::kDefault, status);
  if (!key) {
    CM_INFO_TRACE("CHttpAuthInfoGetterFromSaved::RegGet open proxy item failed, location = " << location
                                                                                             << " rv = " << status);
    return CM_ERROR_FAILURE;
  }
  reg::ValueType type = reg::kNone;
  long rv = key->query_value(aName, &type, aBuffer, &aSize);
  // A value of another type counts as unreadable, so that binary data is never taken for a number
  // or the reverse.
  if (rv == reg::kOk && type != aType) rv = reg::kInvalidData;
  if (rv != reg::kOk) {
    CM_WARNING_TRACE("CHttpAuthInfoGetterFromSaved::RegGet read item failed, item = " << aName << " rv = " << rv);
    return CM_ERROR_FAILURE;
  }
  return CM_OK;
}

// Goes through Key::create for each value, so the first value written for a new proxy needs no
// separate step to make its entry.
long CHttpAuthInfoGetterFromSaved::RegSet(const CCmString& aEntry, uint32_t aType, const char* aName,
                                          const void* aData, std::size_t aSize) {
  const CCmString location = FullPath(aEntry);
  long status = 0;
  std::unique_ptr<reg::Key> key = reg::Key::create(reg::Hive::kCurrentUser, location, status);
  if (!key) {
    CM_WARNING_TRACE("CHttpAuthInfoGetterFromSaved::RegSet create proxy item failed, location = "
                     << location << " rv = " << status);
    return CM_ERROR_FAILURE;
  }
  const long rv = key->set_value(aName, static_cast<reg::ValueType>(aType), aData, aSize);
  if (rv != reg::kOk) {
    CM_WARNING_TRACE("CHttpAuthInfoGetterFromSaved::RegSet create write item failed, item = " << aName
                                                                                              << " rv = " << rv);
    return CM_ERROR_FAILURE;
  }
  return CM_OK;
}

// Deletes the whole entry through its parent key, so its values need not be removed one by one.
long CHttpAuthInfoGetterFromSaved::RegDel(const CCmString& aEntry) {
  const CCmString base = m_BaseRegLocation;
  const CCmString location = FullPath(aEntry);
  long status = 0;
  std::unique_ptr<reg::Key> key = reg::Key::open(reg::Hive::kCurrentUser, base, reg::View::kDefault, status);
  if (!key) {
    CM_WARNING_TRACE("CHttpAuthInfoGetterFromSaved::RegDel open proxy item failed, location = " << base
                                                                                                << " rv = " << status);
    return CM_ERROR_FAILURE;
  }
  // The name is taken from the built location rather than from aEntry, so that a name cut by
  // FullPath still deletes the entry it was saved under.
  const long rv = key->delete_subkey(location.substr(base.size()));
  if (rv != reg::kOk) {
    CM_WARNING_TRACE("CHttpAuthInfoGetterFromSaved::RegDel del proxy item failed, location = " << location
                                                                                               << " rv = " << rv);
    return CM_ERROR_FAILURE;
  }
  return CM_OK;
}

long CHttpAuthInfoGetterFromSaved::SaveAuthInfo(const CCmString& aShow, int aType, const CCmString& aUserName,
                                                const CCmString& aPassword) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  // Deletion needs neither the secret nor the type, so it works even when the secret file cannot
  // be read.
  if (aUserName.empty()) {
    m_bFound = 0;
    return RegDel(aShow);
  }
  if (aUserName.size() >= kMaxText || aPassword.size() >= kMaxText) {
    CM_WARNING_TRACE("CHttpAuthInfoGetterFromSaved::SaveAuthInfo Not support so long user name and password, max = "
                     << kMaxText);
    return CM_ERROR_FAILURE;
  }
  Secret secret;
  if (!LoadSecret(secret)) return CM_ERROR_FAILURE;
  Wiped entryKey;
  Wiped wrapKey;
  Wiped kv, uid, au;
  // The entry key depends on both texts and the secret, so changing the password alone also
  // changes the key, and all three binary values must be written again. Only these 16 bytes are
  // wrapped into kv.
  if (!Sha1Key(entryKey.bytes, aUserName.data(), aUserName.size(), aPassword.data(), aPassword.size(),
               secret.hardUserKey, sizeof(secret.hardUserKey)) ||
      !Sha1Key(wrapKey.bytes, secret.hardKeyKey, sizeof(secret.hardKeyKey)) ||
      !Cbc(true, wrapKey.bytes, secret.iv, entryKey.bytes, 16, kv.bytes)) {
    return CM_ERROR_FAILURE;
  }
  const std::size_t uidLength = CBEncrypt(entryKey.bytes, secret.iv, aUserName, uid.bytes);
  const std::size_t auLength = CBEncrypt(entryKey.bytes, secret.iv, aPassword, au.bytes);
  if (uidLength == 0 || auLength == 0) return CM_ERROR_FAILURE;
  const uint32_t type = static_cast<uint32_t>(aType);
  const uint32_t saved = 1;
  // The first failed write ends the chain and leaves the earlier values in place. If that mixes a
  // new key with an old user name or password, the request's key check refuses the entry.
  long rv = RegSet(aShow, reg::kDword, m_TypeKey, &type, sizeof(type));
  if (rv == CM_OK) rv = RegSet(aShow, reg::kDword, m_FlagKey, &saved, sizeof(saved));
  if (rv == CM_OK) rv = RegSet(aShow, reg::kBinary, m_KeyKey, kv.bytes, 16);
  if (rv == CM_OK) rv = RegSet(aShow, reg::kBinary, m_UserKey, uid.bytes, uidLength);
  if (rv == CM_OK) rv = RegSet(aShow, reg::kBinary, m_PwdKey, au.bytes, auLength);
  return rv;
}

// Answers at once from the registry and never calls the observer. The output texts are assigned
// only on success, so a failed request leaves the caller's values alone.
ICmHttpAuthInfoGetter::GETTER_RESULT CHttpAuthInfoGetterFromSaved::GetAuthInfoBlocked(const CCmString& aShow,
                                                                                      int aType, CCmString& aUserName,
                                                                                      CCmString& aPassword,
                                                                                      ICmObserver* /*aObserver*/) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  // Cleared first so that every failing return below leaves DialogPopup answering 0.
  m_bFound = 0;
  CM_INFO_TRACE("CHttpAuthInfoGetterFromSaved::GetAuthInfoBlocked aShow = " << aShow << " aType = " << aType);
  uint32_t flag = 0;
  std::size_t size = sizeof(flag);
  if (RegGet(aShow, m_FlagKey, reg::kDword, &flag, size) != CM_OK || size != sizeof(flag) || flag == 0) {
    CM_INFO_TRACE("CHttpAuthInfoGetterFromSaved::GetAuthInfoBlocked, that proxy save flag be disable");
    return GETTER_FAILED;
  }
  uint32_t type = 0;
  size = sizeof(type);
  if (RegGet(aShow, m_TypeKey, reg::kDword, &type, size) != CM_OK || size != sizeof(type)) return GETTER_FAILED;
  // Credentials saved for one type are not offered for another, even for the same proxy.
  if (static_cast<int>(type) != aType) {
    CM_WARNING_TRACE("CHttpAuthInfoGetterFromSaved::GetAuthInfoBlocked proxy type is not match");
    return GETTER_FAILED;
  }
  Secret secret;
  if (!LoadSecret(secret)) return GETTER_FAILED;
  Wiped wrapKey, kv, entryKey, uid, user, au, password;
  // The lengths passed on to Cbc are those the registry returned, not the buffer sizes.
  std::size_t kvLength = sizeof(kv.bytes);
  if (RegGet(aShow, m_KeyKey, reg::kBinary, kv.bytes, kvLength) != CM_OK) return GETTER_FAILED;
  if (!Sha1Key(wrapKey.bytes, secret.hardKeyKey, sizeof(secret.hardKeyKey)) ||
      !Cbc(false, wrapKey.bytes, secret.iv, kv.bytes, kvLength, entryKey.bytes)) {
    CM_WARNING_TRACE("CHttpAuthInfoGetterFromSaved::GetAuthInfoBlocked, bad key value, nLen = " << kvLength);
    return GETTER_FAILED;
  }
  std::size_t uidLength = sizeof(uid.bytes);
  if (RegGet(aShow, m_UserKey, reg::kBinary, uid.bytes, uidLength) != CM_OK) return GETTER_FAILED;
  // A value that fills the buffer may carry zeros after its cipher text. The first run of four
  // zero bytes marks the end, rounded up to a whole block: a run found at 29 gives (29 + 15) / 16
  // * 16 = 32. A run at 0 gives length 0, which Cbc refuses. The loop stops at 252 so that i + 3
  // stays within the 256 bytes.
  if (uidLength == kValueBuffer) {
    for (std::size_t i = 0; i < 253; ++i) {
      if (uid.bytes[i] == 0 && uid.bytes[i + 1] == 0 && uid.bytes[i + 2] == 0 && uid.bytes[i + 3] == 0) {
        uidLength = (i + 15) / 16 * 16;
        break;
      }
    }
  }
  if (!Cbc(false, entryKey.bytes, secret.iv, uid.bytes, uidLength, user.bytes)) {
    CM_WARNING_TRACE("CHttpAuthInfoGetterFromSaved::GetAuthInfoBlocked, bad user value, nLen = " << uidLength);
    return GETTER_FAILED;
  }
  // Only traces: the buffer was zeroed when it was made, so the bytes after the deciphered text
  // are already 0.
  if (uidLength < kValueBuffer) {
    CM_INFO_TRACE("CHttpAuthInfoGetterFromSaved::GetAuthInfoBlocked append 0 to the end of username, nLen = "
                  << uidLength);
  }
  std::size_t auLength = sizeof(au.bytes);
  if (RegGet(aShow, m_PwdKey, reg::kBinary, au.bytes, auLength) != CM_OK) return GETTER_FAILED;
  if (!Cbc(false, entryKey.bytes, secret.iv, au.bytes, auLength, password.bytes)) {
    CM_WARNING_TRACE("CHttpAuthInfoGetterFromSaved::GetAuthInfoBlocked, bad password value, nLen = " << auLength);
    return GETTER_FAILED;
  }
  // The texts end at the NUL stored with them; strnlen keeps the search inside the deciphered
  // bytes when a damaged value has none.
  const CCmString name(reinterpret_cast<const char*>(user.bytes), strnlen(reinterpret_cast<const char*>(user.bytes), uidLength));
  CCmString word(reinterpret_cast<const char*>(password.bytes), strnlen(reinterpret_cast<const char*>(password.bytes), auLength));
  // The entry key is derived from the texts it enciphers: a value altered
  // (or written under another secret) deciphers to texts that do not give it
  // back, and is refused rather than handed out as garbage.
  Wiped check;
  // CRYPTO_memcmp takes the same time wherever the first difference lies. This test must come
  // before the output texts are assigned.
  const bool intact = Sha1Key(check.bytes, name.data(), name.size(), word.data(), word.size(), secret.hardUserKey,
                              sizeof(secret.hardUserKey)) &&
                      CRYPTO_memcmp(check.bytes, entryKey.bytes, 16) == 0;
  if (!intact) {
    OPENSSL_cleanse(word.data(), word.size());
    CM_WARNING_TRACE("CHttpAuthInfoGetterFromSaved::GetAuthInfoBlocked, entry does not match its key, aShow = "
                     << aShow);
    return GETTER_FAILED;
  }
  aUserName = name;
  aPassword = word;
  // Wipes the local copy only; the copy in aPassword is the caller's to wipe.
  OPENSSL_cleanse(word.data(), word.size());
  m_bFound = 1;
  return GETTER_SUCCESS;
}

int SaveAuthInfo(const char* lpszShow, int nType, const char* userName, const char* password) {
  // The password is masked in the trace, while the user name is written out in full.
  CM_INFO_TRACE("::SaveAuthInfo lpszShow = " << (lpszShow ? lpszShow : "") << " nType = " << nType << " UserName = "
                                             << (userName ? userName : "") << " password = ***");
  CHttpAuthInfoGetterFromSaved* store = CHttpAuthInfoGetterFromSaved::Instance();
  if (!store) {
    CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: pSaveEng");
    return 0;
  }
  return store->SaveAuthInfo(CCmString(lpszShow), nType, CCmString(userName), CCmString(password)) == CM_OK ? 1 : 0;
}

int GetAuthInfo(const char* lpszShow, int type, char*& userName, char*& password) {
  CM_INFO_TRACE("::GetAuthInfo lpszShow = " << (lpszShow ? lpszShow : "") << " type = " << type);
  CHttpAuthInfoGetterFromSaved* store = CHttpAuthInfoGetterFromSaved::Instance();
  if (!store) return 0;
  CCmString user;
  CCmString word;
  if (store->GetAuthInfoBlocked(CCmString(lpszShow), type, user, word, nullptr) !=
      ICmHttpAuthInfoGetter::GETTER_SUCCESS) {
    return 0;
  }
  if (user.empty()) {
    CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: usrNameLen");
    return 0;
  }
  // The trailing parentheses zero the array, and the extra byte stays 0 as the terminator since
  // memcpy copies only the text.
  char* name = new (std::nothrow) char[user.size() + 1]();
  if (!name) {
    CM_ERROR_TRACE("get user name buffer, out of memory, size = " << user.size() + 1);
    OPENSSL_cleanse(word.data(), word.size());
    return 0;
  }
  std::memcpy(name, user.data(), user.size());
  char* secret = nullptr;
  if (!word.empty()) {
    secret = new (std::nothrow) char[word.size() + 1]();
    if (!secret) {
      CM_ERROR_TRACE("get password buffer, out of memory, size = " << word.size() + 1);
      // The name array has not been handed to the caller yet, so it must be freed here.
      delete[] name;
      OPENSSL_cleanse(word.data(), word.size());
      return 0;
    }
    std::memcpy(secret, word.data(), word.size());
    OPENSSL_cleanse(word.data(), word.size());
  }
  // The caller's pointers are set only once both arrays exist, so on any failure they keep their
  // old values and there is nothing to free.
  userName = name;
  password = secret;
  return 1;
}
