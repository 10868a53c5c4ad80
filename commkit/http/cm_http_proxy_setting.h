// The system's proxy settings: the detected and the configured script
// addresses, the manual server list and the bypass list, read from the
// registry (the Internet Settings key of the user or, when the machine policy
// says so, of the machine, and the default connection's settings record).
//
// A reader is made by the proxy manager when it builds its sources, used once
// and deleted at the next rebuild. It has no lock of its own.
#ifndef COMMKIT_HTTP_CM_HTTP_PROXY_SETTING_H_
#define COMMKIT_HTTP_CM_HTTP_PROXY_SETTING_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_string.h"

namespace platform::registry {
class Key;
enum class Hive;
}  // namespace platform::registry

class ICmHttpAuthInfoGetter;

class CM_EXPORT ICmHttpProxySetting {
 public:
  // 1, 3: read the system settings (1: glob bypass rule, 3: suffix rule);
  // 4: read nothing; 5: ask the host product first.
  enum BrowseType : int32_t { BROWSE_IE = 1, BROWSE_OTHER = 3, BROWSE_NONE = 4, BROWSE_ASK = 5 };

  // 1 success, 0 failure.
  virtual int GetProxySetting(CCmString& aWpad, CCmString& aAutoConfigURL, CCmString& aManual, CCmString& aByPass,
                              BrowseType& aType) = 0;
  virtual ~ICmHttpProxySetting() = default;
};

class CM_EXPORT CCmHttpProxySettingWin32 : public ICmHttpProxySetting {
 public:
  using Hive = platform::registry::Hive;

  explicit CCmHttpProxySettingWin32(BrowseType aType);
  ~CCmHttpProxySettingWin32() override;
  CCmHttpProxySettingWin32(const CCmHttpProxySettingWin32&) = delete;
  CCmHttpProxySettingWin32& operator=(const CCmHttpProxySettingWin32&) = delete;

  int GetProxySetting(CCmString& aWpad, CCmString& aAutoConfigURL, CCmString& aManual, CCmString& aByPass,
                      BrowseType& aType) override;

  int Init();
  int GetDefaultBrowser();
  int IsGetFromLocalMachine();
  int GetIESetting(Hive aHive);
  int GetIEWpadSetting(Hive aHive);
  // Reads a value into the buffer, growing it when the value is longer; the
  // value ends with a NUL counted in its length. The registry's result.
  long RegQueryValueEx_s(const platform::registry::Key& aKey, const char* aName);

  // The source the browser type is asked of (the host product's relay
  // source when null; tests put a scripted one here); aNone: there is no
  // source at all. Process-wide.
  static void SetBrowserTypeSourceForTesting(ICmHttpAuthInfoGetter* aSource, bool aNone = false);

  const char* GetValue() const { return m_Buffer.data(); }
  std::size_t GetValueLength() const { return m_nValueLen; }
  std::size_t GetBufferCapacity() const { return m_Buffer.size(); }

 private:
  // A registry string value read by RegQueryValueEx_s: 0 with the text.
  long ReadString(const platform::registry::Key& aKey, const char* aName, CCmString& aText);

  BrowseType m_BrowserType;
  CCmString m_strWpad;
  CCmString m_strAutoConfigURL;
  CCmString m_strManual;
  CCmString m_strByPass;
  std::vector<char> m_Buffer;
  std::size_t m_nValueLen = 0;
  uint32_t m_LastType = 0;
};

#endif  // COMMKIT_HTTP_CM_HTTP_PROXY_SETTING_H_
