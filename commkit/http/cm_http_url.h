// The parsed form of the URLs the HTTP layer handles: "http" and "https"
// URLs of the client and "file" URLs of local configuration files.
//
// A URL splits into scheme (always lower case), host, port (the scheme's
// default when none or 0 is given) and path. For http and https the path
// starts with "/" and spaces in it are sent as "%20"; nothing else is
// escaped. For file URLs the host stays empty: "file:///etc/p.pac" is the
// local path /etc/p.pac, while the drive-letter ("file:///D:/x") and host
// ("file://server/share/x") forms keep the Windows form of their path
// (backslashes, host dropped). A URL text holding CR, LF or NUL is refused,
// so no request line built from it can carry a line of its own.
//
// Reference counted; a URL belongs to one thread.
#ifndef COMMKIT_HTTP_CM_HTTP_URL_H_
#define COMMKIT_HTTP_CM_HTTP_URL_H_

#include <cstdint>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_mutex.h"
#include "commkit/core/cm_reference_control.h"
#include "commkit/core/cm_string.h"

class CM_EXPORT CCmHttpUrl : public CCmReferenceControlT<CCmMutexNullSingleThread> {
 public:
  static const char* const s_pszSchemeHttp;
  static const char* const s_pszSchemeHttps;
  static const char* const s_pszSchemeFile;

  CCmHttpUrl();
  CCmHttpUrl(const CCmHttpUrl& other);
  CCmHttpUrl& operator=(const CCmHttpUrl& other);
  ~CCmHttpUrl() override;

  // Parses the text into the fields; call once on a new object. 1 on
  // success, 0 on failure.
  int Init(const CCmString& aUrl);

  // The full URL text, rebuilt after any setter.
  CCmString GetAsciiSpec();
  CCmString GetScheme() const { return m_strScheme; }
  CCmString GetHostName() const { return m_strHost; }
  CCmString GetPath() const { return m_strPath; }
  uint16_t GetPort() const { return m_wPort; }

  // Host, then ":" and the port unless bAlwaysWithPort is 0 and the port is
  // the scheme's default.
  CCmString GetNameAndPort(int bAlwaysWithPort) const;
  // "host" or "host:port"; 1 when the host is not empty.
  int SetNameAndPort(const CCmString& aNameAndPort);
  // An empty path sets "/".
  void SetPath(const CCmString& aPath);
  // 0 sets the scheme's default port.
  void SetPortA(uint16_t aPort);

 private:
  uint16_t GetDefaultPort() const;

  CCmString m_strAsciiSpec;
  CCmString m_strScheme;
  CCmString m_strPath;
  CCmString m_strHost;
  uint16_t m_wPort;
};

// Appends to aOut the text with every occurrence of aFind (exact, left to
// right, no overlap) replaced by aReplace; sets aOut to the text unchanged
// when aFind is empty or equals aReplace.
CM_EXPORT void replaceCaseMatch(const char* pScriptString, const CCmString& aFind, const CCmString& aReplace,
                                CCmString& aOut);

#endif  // COMMKIT_HTTP_CM_HTTP_URL_H_
