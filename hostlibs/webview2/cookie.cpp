/*
 * Answers the cookie getters from a private copy of the attributes, so a cookie that a handler
 * still holds keeps its values whatever happens to the store it was copied from.
 */
#include "hostlibs/webview2/cookie.h"

#include <utility>

#include "hostlibs/webview2/out_param.h"

namespace webview2 {

Cookie::Cookie(CookieData data) : data_(std::move(data)) {}
HRESULT Cookie::get_Name(LPWSTR* v) { return PutText(data_.name, v); }
HRESULT Cookie::get_Value(LPWSTR* v) { return PutText(data_.value, v); }
HRESULT Cookie::get_Domain(LPWSTR* v) { return PutText(data_.domain, v); }
HRESULT Cookie::get_Path(LPWSTR* v) { return PutText(data_.path, v); }
HRESULT Cookie::get_Expires(double* v) { return PutValue(data_.expires, v); }
HRESULT Cookie::get_IsHttpOnly(BOOL* v) { return PutFlag(data_.http_only, v); }
HRESULT Cookie::get_SameSite(COREWEBVIEW2_COOKIE_SAME_SITE_KIND* v) {
  return PutValue(static_cast<COREWEBVIEW2_COOKIE_SAME_SITE_KIND>(data_.same_site), v);
}
HRESULT Cookie::get_IsSecure(BOOL* v) { return PutFlag(data_.secure, v); }
HRESULT Cookie::get_IsSession(BOOL* v) { return PutFlag(data_.session, v); }

CookieList::CookieList(std::vector<com::ComPtr<ICoreWebView2Cookie>> cookies) : cookies_(std::move(cookies)) {}

HRESULT CookieList::get_Count(std::uint32_t* count) {
  return PutValue(static_cast<std::uint32_t>(cookies_.size()), count);
}

// The index counts from zero and the count itself is already out of range: with two cookies, 1
// gives the second and 2 is refused. An empty list refuses 0 too. The out-pointer is cleared
// before the range check, so a refused call leaves null there.
HRESULT CookieList::GetValueAtIndex(std::uint32_t index, ICoreWebView2Cookie** cookie) {
  if (cookie == nullptr) return E_POINTER;
  *cookie = nullptr;
  if (index >= cookies_.size()) return E_INVALIDARG;
  return cookies_[index].CopyTo(cookie);
}

}  // namespace webview2
