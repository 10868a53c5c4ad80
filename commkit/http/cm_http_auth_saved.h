// The saved proxy credentials: one registry entry per proxy under the
// user's tree, its user name and password enciphered (AES-128-CBC, no
// padding: zero-filled to 16 bytes), with an entry key of its own that is
// stored wrapped.
//
// The two 64-byte key values and the IV are not part of the program: they
// are a secret of the user, made on first use from the kernel's generator
// and kept in a private file (0600, the user's own, never a symbolic link)
// outside the registry tree, so a copy of the registry alone reveals no
// password. The file lives in PARLUNE_CREDENTIAL_KEY_DIR when that is set,
// else in $XDG_CONFIG_HOME/parlune (or $HOME/.config/parlune).
//
// Saves and requests of the process take turns on one lock.
#ifndef COMMKIT_HTTP_CM_HTTP_AUTH_SAVED_H_
#define COMMKIT_HTTP_CM_HTTP_AUTH_SAVED_H_

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_string.h"
#include "commkit/http/cm_http_proxy_progress.h"

template <class T>
class CCmSingletonT;

class CM_EXPORT CHttpAuthInfoGetterFromSaved : public ICmHttpAuthInfoGetter {
 public:
  static constexpr std::size_t kMaxText = 128;
  static const char* const m_BaseRegLocation;
  static const char* const m_TypeKey;
  static const char* const m_FlagKey;
  static const char* const m_KeyKey;
  static const char* const m_UserKey;
  static const char* const m_PwdKey;
  // The name of the secret's file.
  static const char* const kSecretFileName;

  static CHttpAuthInfoGetterFromSaved* Instance();

  // 1 with the entry's credentials, or 4.
  GETTER_RESULT GetAuthInfoBlocked(const CCmString& aShow, int aType, CCmString& aUserName, CCmString& aPassword,
                                   ICmObserver* aObserver) override;
  void InterruptGetAuthInfoBlocked(ICmObserver*, int) override {}
  int DialogPopup() override { return m_bFound.load(); }
  void SaveAuthInfo() override {}
  // 0 stored; an empty user name deletes the entry (the deletion's result);
  // 10001 for 128 characters or more, or a failed step.
  long SaveAuthInfo(const CCmString& aShow, int aType, const CCmString& aUserName, const CCmString& aPassword);
  void RegisterNotifaction(ICmObserver* aObserver) { m_pObserver.store(aObserver); }

  // Where the secret is kept.
  static std::filesystem::path SecretPath();

 private:
  friend class CCmSingletonT<CHttpAuthInfoGetterFromSaved>;
  CHttpAuthInfoGetterFromSaved() = default;
  ~CHttpAuthInfoGetterFromSaved() override = default;

  long RegGet(const CCmString& aEntry, const char* aName, uint32_t aType, void* aBuffer, std::size_t& aSize);
  long RegSet(const CCmString& aEntry, uint32_t aType, const char* aName, const void* aData, std::size_t aSize);
  long RegDel(const CCmString& aEntry);

  std::atomic<ICmObserver*> m_pObserver{nullptr};
  std::atomic<int> m_bFound{0};
  std::mutex m_Mutex;
};

// The store of the process as a credential source (null when it cannot be
// made).
CM_EXPORT ICmHttpAuthInfoGetter* CmGetSavedAuthInfoGetter();

// The host application's access: 1 stored (or deleted, for a null or empty
// user name), else 0.
CM_EXPORT int SaveAuthInfo(const char* lpszShow, int nType, const char* userName, const char* password);
// 1 with new arrays the caller frees with delete[] (password null when it is
// empty), else 0 and no array.
CM_EXPORT int GetAuthInfo(const char* lpszShow, int type, char*& userName, char*& password);

#endif  // COMMKIT_HTTP_CM_HTTP_AUTH_SAVED_H_
