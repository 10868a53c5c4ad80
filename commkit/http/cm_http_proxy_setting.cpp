/*
 * Collects the system's proxy settings from the registry into four strings and a browser type.
 * GetProxySetting runs Init and copies the fields out; Init settles the browser type, picks the
 * hive from the machine policy, then reads the plain values with GetIESetting and the binary
 * connection record with GetIEWpadSetting. Strings and the record go through RegQueryValueEx_s,
 * whose m_Buffer, m_nValueLen and m_LastType hold just the latest value, so a result has to be
 * copied or parsed before the next read. A missing value leaves its field as it was, and a zero
 * result comes only from a failed browser type lookup.
 */
#include "commkit/http/cm_http_proxy_setting.h"

#include <atomic>
#include <cstring>
#include <new>

#include "commkit/core/kvotrace.h"
#include "commkit/http/cm_http_auth_tovrik.h"
#include "commkit/http/cm_http_proxy_progress.h"
#include "platform/registry.h"

namespace reg = platform::registry;

namespace {

constexpr const char* kPolicyKey = "Software\\Policies\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr const char* kSettingsKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr const char* kConnectionsKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr std::size_t kInitialBuffer = 1024;
// Slack added whenever the buffer grows, so the closing NUL has a place and a value that got
// slightly longer between two queries still fits.
constexpr std::size_t kGrowth = 1024;
// Checked before the string is allocated, so a damaged length field such as 0xFFFFFFFF cannot ask
// for 4 GB.
constexpr uint32_t kMaxRecordString = 65534;

// The flag is looked at only while the pointer is null. The pointer is not owned here, so the
// source must outlive each reader that may call it.
std::atomic<ICmHttpAuthInfoGetter*> g_browserTypeSource{nullptr};
std::atomic<bool> g_noBrowserTypeSource{false};

const char* HiveName(reg::Hive aHive) {
  return aHive == reg::Hive::kLocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

// A 4-byte DWORD value; anything else (another type, another size) is not
// read.
long ReadDword(const reg::Key& aKey, const char* aName, uint32_t& aValue) {
  reg::ValueType type = reg::kNone;
  uint32_t value = 0;
  std::size_t size = sizeof(value);
  const long rv = aKey.query_value(aName, &type, &value, &size);
  if (rv != reg::kOk) return rv;
  if (type != reg::kDword || size != sizeof(value)) return reg::kInvalidData;
  // Written only after every check has passed, so the caller's preset survives a failure: 0 for
  // ProxyEnable, 1 for ProxySettingsPerUser.
  aValue = value;
  return reg::kOk;
}

// Host-order reads over the bytes of the connection-settings record; the
// first failure is kept and every later read copies nothing.
class CRecordStream {
 public:
  // Keeps the pointer without copying, so the bytes must stay in place until parsing ends.
  CRecordStream(const char* aData, std::size_t aLength) : m_pData(aData), m_nLength(aLength) {}
  CRecordStream& Read(void* aDst, std::size_t aCount) {
    if (m_Result != CM_OK) {
      CM_ERROR_TRACE("CCmByteStreamT::Read, can't read. m_ResultRead=" << m_Result);
      return *this;
    }
    // m_nPos never passes m_nLength, so the subtraction cannot wrap, whereas m_nPos + aCount could
    // overflow. With 10 bytes, position 8 and a count of 4, 2 < 4 fails the stream and the
    // position stays at 8.
    if (m_nLength - m_nPos < aCount) {
      m_Result = CM_ERROR_PARTIAL_DATA;
      return *this;
    }
    std::memcpy(aDst, m_pData + m_nPos, aCount);
    m_nPos += aCount;
    return *this;
  }
  CRecordStream& ReadStringWith4BytesLength(CCmString& aText) {
    uint32_t length = 0;
    Read(&length, sizeof(length));
    if (m_Result != CM_OK) return *this;
    if (length > kMaxRecordString) {
      CM_ERROR_TRACE("CCmByteStreamT::ReadStringWith4BytesLength, too long, len=" << length);
      m_Result = CM_ERROR_UNEXPECTED;
      return *this;
    }
    // An empty string takes up just its 4 length bytes and leaves aText as it was passed in.
    if (length == 0) return *this;
    // The text goes into a local first, so a record that ends too early does not change aText.
    CCmString text(length, '\0');
    Read(text.data(), length);
    if (m_Result == CM_OK) aText = std::move(text);
    return *this;
  }
  // One check after a whole chain of reads is enough, because the first failure sticks.
  bool IsGood() const { return m_Result == CM_OK; }

 private:
  const char* m_pData;
  std::size_t m_nLength;
  std::size_t m_nPos = 0;
  CmResult m_Result = CM_OK;
};

}  // namespace

void CCmHttpProxySettingWin32::SetBrowserTypeSourceForTesting(ICmHttpAuthInfoGetter* aSource, bool aNone) {
  g_browserTypeSource.store(aSource);
  g_noBrowserTypeSource.store(aNone);
}

// Running out of memory is not an error here: an empty buffer is a state RegQueryValueEx_s handles
// by asking for the size first.
CCmHttpProxySettingWin32::CCmHttpProxySettingWin32(BrowseType aType) : m_BrowserType(aType) {
  try {
    m_Buffer.resize(kInitialBuffer);
  } catch (const std::bad_alloc&) {
    m_Buffer.clear();
  }
}

CCmHttpProxySettingWin32::~CCmHttpProxySettingWin32() = default;

int CCmHttpProxySettingWin32::GetProxySetting(CCmString& aWpad, CCmString& aAutoConfigURL, CCmString& aManual,
                                              CCmString& aByPass, BrowseType& aType) {
  const int rv = Init();
  // Copied on failure too; Init has then emptied the strings and set the type to BROWSE_ASK.
  aWpad = m_strWpad;
  aAutoConfigURL = m_strAutoConfigURL;
  aManual = m_strManual;
  aByPass = m_strByPass;
  aType = m_BrowserType;
  return rv;
}

int CCmHttpProxySettingWin32::Init() {
  int rv = 1;
  // Must come before the test below, since the answer may be BROWSE_NONE, which skips the registry
  // and still counts as success.
  if (m_BrowserType == BROWSE_ASK) rv = GetDefaultBrowser();
  if (m_BrowserType != BROWSE_NONE) {
    const Hive hive = IsGetFromLocalMachine() == 1 ? Hive::kLocalMachine : Hive::kCurrentUser;
    // The results of both reads are ignored: a missing key means no such setting, not a failed
    // Init.
    GetIESetting(hive);
    GetIEWpadSetting(hive);
  }
  CM_INFO_TRACE("CCmHttpProxySettingWin32::Init, m_BrowserType=" << static_cast<int>(m_BrowserType)
                                                                 << " m_strWpad=" << m_strWpad
                                                                 << " m_strAutoConfigURL=" << m_strAutoConfigURL
                                                                 << " m_strManual=" << m_strManual
                                                                 << " m_strByPass=" << m_strByPass << " bRet=" << rv);
  // Drops what was read above and goes back to BROWSE_ASK, so another Init would ask for the type
  // again.
  if (rv == 0) {
    m_strWpad.clear();
    m_strAutoConfigURL.clear();
    m_strManual.clear();
    m_strByPass.clear();
    m_BrowserType = BROWSE_ASK;
  }
  return rv;
}

int CCmHttpProxySettingWin32::GetDefaultBrowser() {
  // Set first as the fallback: a getter that fails or gives an unlisted code still ends in
  // BROWSE_IE with result 1. Only having no getter returns 0.
  m_BrowserType = BROWSE_IE;
  ICmHttpAuthInfoGetter* getter = g_browserTypeSource.load();
  if (!getter && !g_noBrowserTypeSource.load()) getter = CmGetTovrikAuthInfoGetter();
  if (!getter) {
    CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: pGetter");
    return 0;
  }
  // The getter receives the address of this variable through the observer argument, and it is read
  // back after the call. The start value 0x2000 matches none of the branches below, so it keeps
  // BROWSE_IE if left untouched.
  int32_t code = 0x2000;
  CCmString user = "NULL";
  CCmString password = "NULL";
  const int result = getter->GetAuthInfoBlocked("BrowserType", 100, user, password, reinterpret_cast<ICmObserver*>(&code));
  if (result == ICmHttpAuthInfoGetter::GETTER_SUCCESS) {
    CM_INFO_TRACE("CCmHttpProxySettingWin32::GetDefaultBrowser() type from TOVRIK is " << code);
    if (code == 0x1000) {
      m_BrowserType = BROWSE_OTHER;
    } else if (code == 0x3000) {
      m_BrowserType = BROWSE_ASK;
    } else if (code == 0x4000) {
      m_BrowserType = BROWSE_NONE;
    }
  }
  return 1;
}

int CCmHttpProxySettingWin32::IsGetFromLocalMachine() {
  long status = 0;
  std::unique_ptr<reg::Key> key = reg::Key::open(Hive::kLocalMachine, kPolicyKey, reg::View::kDefault, status);
  if (!key) {
    CM_INFO_TRACE("CCmHttpProxySettingWin32::IsGetFromLocalMachine, from CURRENT_USER 1. lRet=" << status);
    return 0;
  }
  // Per user is the default; only a readable DWORD of exactly 0 selects the machine hive.
  uint32_t perUser = 1;
  const long rv = ReadDword(*key, "ProxySettingsPerUser", perUser);
  key.reset();
  if (rv == reg::kOk && perUser == 0) {
    CM_INFO_TRACE("CCmHttpProxySettingWin32::IsGetFromLocalMachine, from LOCAL_MACHINE.");
    return 1;
  }
  CM_INFO_TRACE("CCmHttpProxySettingWin32::IsGetFromLocalMachine, from CURRENT_USER 2. lRet="
                << rv << " dwEnable=" << perUser << " dwLen=" << sizeof(perUser));
  return 0;
}

// Copies the text out of the shared buffer, so the next read may overwrite it. An expandable
// string is returned as stored, with its variables not expanded.
long CCmHttpProxySettingWin32::ReadString(const reg::Key& aKey, const char* aName, CCmString& aText) {
  const long rv = RegQueryValueEx_s(aKey, aName);
  if (rv != reg::kOk) return rv;
  if (m_LastType != reg::kString && m_LastType != reg::kExpandString) return reg::kInvalidData;
  // The value ends with the NUL the read guarantees; the text stops at the
  // first NUL.
  aText = CCmString(m_Buffer.data(), strnlen(m_Buffer.data(), m_nValueLen));
  return reg::kOk;
}

int CCmHttpProxySettingWin32::GetIESetting(Hive aHive) {
  long status = 0;
  std::unique_ptr<reg::Key> key = reg::Key::open(aHive, kSettingsKey, reg::View::kDefault, status);
  if (!key) {
    CM_ERROR_TRACE("CCmHttpProxySettingWin32::GetIESetting, RegOpenKeyEx. aKey=" << HiveName(aHive) << " ret=" << status);
    return 0;
  }
  uint32_t enable = 0;
  // A missing or unreadable ProxyEnable counts as off, and then neither the server list nor the
  // bypass list is read.
  if (ReadDword(*key, "ProxyEnable", enable) == reg::kOk && enable != 0) {
    CCmString servers;
    if (ReadString(*key, "ProxyServer", servers) == reg::kOk) {
      m_strManual.clear();
      static const char* const kMarkers[] = {"ftp=", "gopher=", "http=", "https=", "socks="};
      bool marked = false;
      // A list without any scheme marker gets "http=" in front: "proxy:8080" becomes
      // "http=proxy:8080", while "http=a:80;https=b:81" is kept as it is.
      for (const char* marker : kMarkers) marked = marked || servers.find(marker) != CCmString::npos;
      if (!marked) m_strManual = "http=";
      m_strManual += servers;
    }
    CCmString bypass;
    if (ReadString(*key, "ProxyOverride", bypass) == reg::kOk) m_strByPass = bypass;
  }
  // Read whatever ProxyEnable says, as a configuration script does not depend on the manual proxy
  // switch.
  CCmString autoConfig;
  if (ReadString(*key, "AutoConfigURL", autoConfig) == reg::kOk) m_strAutoConfigURL = autoConfig;
  return 1;
}

int CCmHttpProxySettingWin32::GetIEWpadSetting(Hive aHive) {
  long status = 0;
  std::unique_ptr<reg::Key> key = reg::Key::open(aHive, kConnectionsKey, reg::View::kDefault, status);
  if (!key) {
    CM_WARNING_TRACE("CCmHttpProxySettingWin32::GetIEWpadSetting, RegOpenKeyEx. aKey=" << HiveName(aHive)
                                                                                       << " ret=" << status);
    return 0;
  }
  long rv = RegQueryValueEx_s(*key, "DefaultConnectionSettings");
  // The value is already in m_Buffer, so the key can go before parsing.
  key.reset();
  if (rv == reg::kOk && m_LastType != reg::kBinary) rv = reg::kInvalidData;
  if (rv != reg::kOk) {
    CM_ERROR_TRACE("CCmHttpProxySettingWin32::GetIEWpadSetting, RegQueryValueEx1. ret=" << rv);
    return 0;
  }
  CRecordStream stream(m_Buffer.data(), m_nValueLen);
  uint32_t first = 0;
  uint32_t second = 0;
  uint32_t flags = 0;
  uint32_t word = 0;
  CCmString server;
  CCmString bypass;
  CCmString script;
  CCmString wpad;
  // Layout: three 4-byte words, three counted strings, one word, one counted string. With server
  // "a:80" and the other strings empty, the server length is at offset 12, its text at 16, the
  // bypass and script lengths at 20 and 24, the word at 28 and the last length at 32, 36 bytes in
  // all. The order of the reads is the format, so even the unused fields must be read to reach the
  // last string.
  stream.Read(&first, 4).Read(&second, 4).Read(&flags, 4);
  stream.ReadStringWith4BytesLength(server).ReadStringWith4BytesLength(bypass).ReadStringWith4BytesLength(script);
  stream.Read(&word, 4).ReadStringWith4BytesLength(wpad);
  if (!stream.IsGood()) {
    CM_ERROR_TRACE("CCmHttpProxySettingWin32::GetIEWpadSetting, wrong setting.");
    return 0;
  }
  // The string counts only when this bit is set: flags 9 stores it, flags 3 leaves m_strWpad alone
  // and merely logs a string that is not empty.
  if (flags & 8) {
    m_strWpad = wpad;
  } else if (!wpad.empty()) {
    CM_ERROR_TRACE("CCmHttpProxySettingWin32::GetIEWpadSetting, dwFlag=" << flags << " strWpad=" << wpad);
  }
  return 1;
}

long CCmHttpProxySettingWin32::RegQueryValueEx_s(const reg::Key& aKey, const char* aName) {
  CM_INFO_TRACE("CCmHttpProxySettingWin32::RegQueryValueEx_s buffer size is " << m_Buffer.size());
  reg::ValueType type = reg::kNone;
  std::size_t size = m_Buffer.size();
  // Reset first, so a failed read leaves a length of 0 and not that of the previous value.
  m_nValueLen = 0;
  long rv = aKey.query_value(aName, &type, m_Buffer.empty() ? nullptr : m_Buffer.data(), &size);
  // With no buffer the query can succeed by reporting only the size. Treating that as "more data"
  // sends it through the allocation below.
  if (m_Buffer.empty() && rv == reg::kOk && size > 0) rv = reg::kMoreData;
  if (rv == reg::kMoreData) {
    CM_INFO_TRACE("CCmHttpProxySettingWin32::RegQueryValueEx_s buffer size is " << m_Buffer.size()
                                                                              << " and not enough, need " << size);
    const std::size_t needed = size;
    // The old bytes are of no use, so they are freed before the larger block is requested. A
    // 3000-byte value gets 4024 bytes. The query is repeated just once; if it fails again, that
    // result is returned.
    m_Buffer.clear();
    m_Buffer.shrink_to_fit();
    try {
      m_Buffer.assign(needed + kGrowth, '\0');
      size = m_Buffer.size();
      rv = aKey.query_value(aName, &type, m_Buffer.data(), &size);
    } catch (const std::bad_alloc&) {
      // rv is still kMoreData here, so the caller sees a failure.
      m_Buffer.clear();
    }
  }
  if (rv == reg::kOk) {
    m_nValueLen = size;
    m_LastType = type;
    // A value that fills the buffer leaves no index for the NUL: 1024 bytes in a 1024-byte buffer
    // grow it to 2048. This also covers an empty value with an empty buffer.
    if (m_nValueLen == m_Buffer.size()) {
      CM_INFO_TRACE("CCmHttpProxySettingWin32::RegQueryValueEx_s buffer size and data size is same, expend to "
                    << m_Buffer.size() + kGrowth);
      m_Buffer.resize(m_nValueLen + kGrowth, '\0');
    }
    m_Buffer[m_nValueLen] = '\0';
    // The length counts one closing NUL: "ab" stored as 2 bytes gives 3, and "ab" stored with its
    // NUL as 3 bytes stays 3. Binary values follow the same rule, so their length may include one
    // added byte.
    if (m_nValueLen > 0 && m_Buffer[m_nValueLen - 1] != '\0') {
      CM_INFO_TRACE("CCmHttpProxySettingWin32::RegQueryValueEx_s has no '");
      ++m_nValueLen;
    }
    if (m_nValueLen == 0) CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: m_nValueLen > 0");
  }
  if (m_Buffer.empty()) CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: m_nBufferLen > 0");
  return rv;
}
