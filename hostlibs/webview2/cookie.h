// The cookie objects both runtimes (the scripted one and the WebKitGTK one)
// hand out from GetCookies: a cookie is a copy of its attributes, read back
// by the runtime's own DeleteCookie through data(); the list holds the
// cookies of one answer in the runtime's order.
//
// Thread rules: those of every object of a runtime (the thread that created
// the environment).
#ifndef HOSTLIBS_WEBVIEW2_COOKIE_H_
#define HOSTLIBS_WEBVIEW2_COOKIE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "hostlibs/com/com_ptr.h"
#include "hostlibs/com/object.h"
#include "hostlibs/webview2/webview2.h"

namespace webview2 {

// `expires` in seconds since 1970 (-1: none, a session cookie); `same_site`
// a COREWEBVIEW2_COOKIE_SAME_SITE_KIND, handed on as it stands.
struct CookieData {
  std::u16string name, value, domain, path;
  double expires = -1;
  bool http_only = false, secure = false, session = true;
  std::int32_t same_site = COREWEBVIEW2_COOKIE_SAME_SITE_KIND_LAX;
};

class Cookie : public com::Object<ICoreWebView2Cookie> {
 public:
  explicit Cookie(CookieData data);
  HRESULT get_Name(LPWSTR* v) override;
  HRESULT get_Value(LPWSTR* v) override;
  HRESULT get_Domain(LPWSTR* v) override;
  HRESULT get_Path(LPWSTR* v) override;
  HRESULT get_Expires(double* v) override;
  HRESULT get_IsHttpOnly(BOOL* v) override;
  HRESULT get_SameSite(COREWEBVIEW2_COOKIE_SAME_SITE_KIND* v) override;
  HRESULT get_IsSecure(BOOL* v) override;
  HRESULT get_IsSession(BOOL* v) override;
  const CookieData& data() const { return data_; }

 private:
  CookieData data_;
};

// GetValueAtIndex past the end is E_INVALIDARG (with a null cookie).
class CookieList : public com::Object<ICoreWebView2CookieList> {
 public:
  explicit CookieList(std::vector<com::ComPtr<ICoreWebView2Cookie>> cookies);
  HRESULT get_Count(std::uint32_t* count) override;
  HRESULT GetValueAtIndex(std::uint32_t index, ICoreWebView2Cookie** cookie) override;

 private:
  std::vector<com::ComPtr<ICoreWebView2Cookie>> cookies_;
};

}  // namespace webview2

#endif  // HOSTLIBS_WEBVIEW2_COOKIE_H_
