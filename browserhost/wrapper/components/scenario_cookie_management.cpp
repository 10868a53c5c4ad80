/*
 * Lists or deletes cookies through the web view's cookie manager. Work on a given uri goes through
 * Query, which starts an asynchronous GetCookies call; its completion handler gathers the result
 * into a vector and hands it to a CookieVisitor. One visitor reports the cookies to the caller's
 * event object, the other deletes them. Clearing without a uri skips the query and empties the
 * manager directly.
 */
#include "browserhost/wrapper/components/scenario_cookie_management.h"

#include <utility>

#include "browserhost/wrapper/basic/runtime_text.h"
#include "browserhost/wrapper/basic/webview_accessors.h"
#include "hostlibs/com/object.h"

namespace {

// Returns null when there is no web view or the getter yields nothing, so callers must test the
// result.
com::ComPtr<ICoreWebView2CookieManager> CookieManagerOf(const std::weak_ptr<WebViewController>& controller) {
  auto view = GetCoreWebView2_2(controller);
  if (!view) return nullptr;
  com::ComPtr<ICoreWebView2CookieManager> manager;
  view->get_CookieManager(manager.ReleaseAndGetAddressOf());
  return manager;
}

class CookiesCompleted : public com::Object<ICoreWebView2GetCookiesCompletedHandler> {
 public:
  explicit CookiesCompleted(std::shared_ptr<CookieVisitor> visitor) : visitor_(std::move(visitor)) {}
  // Ignores the status and relies on the list alone: a null list, as after a failure, gives the
  // visitor an empty vector, so it is still visited once.
  HRESULT Invoke(HRESULT, ICoreWebView2CookieList* list) override {
    std::vector<com::ComPtr<ICoreWebView2Cookie>> cookies;
    if (list != nullptr) {
      std::uint32_t count = 0;
      list->get_Count(&count);
      for (std::uint32_t i = 0; i < count; ++i) {
        com::ComPtr<ICoreWebView2Cookie> cookie;
        list->GetValueAtIndex(i, cookie.ReleaseAndGetAddressOf());
        // Null entries are dropped here, which lets the visitors use each cookie without a check.
        if (cookie) cookies.push_back(std::move(cookie));
      }
    }
    if (visitor_) visitor_->Visit(cookies);
    return S_OK;
  }

 private:
  std::shared_ptr<CookieVisitor> visitor_;
};

// Takes the getter as a member pointer so that name, value, domain and path share one way of
// collecting the text the runtime allocated.
std::wstring Read(ICoreWebView2Cookie* cookie, HRESULT (ICoreWebView2Cookie::*getter)(LPWSTR*)) {
  LPWSTR text = nullptr;
  (cookie->*getter)(&text);
  return TakeRuntimeText(text);
}

const wchar_t* SameSiteText(COREWEBVIEW2_COOKIE_SAME_SITE_KIND kind) {
  switch (kind) {
    case COREWEBVIEW2_COOKIE_SAME_SITE_KIND_NONE:
      return L"None";
    case COREWEBVIEW2_COOKIE_SAME_SITE_KIND_LAX:
      return L"Lax";
    case COREWEBVIEW2_COOKIE_SAME_SITE_KIND_STRICT:
      return L"Strict";
  }
  return L"";
}

// Calls OnCookie once per cookie and makes no closing call, so a listener gets no signal for an
// empty result or for the end of the list.
class ObtainingVisitor : public CookieVisitor {
 public:
  explicit ObtainingVisitor(std::shared_ptr<evts::CookieObtain> event) : event_(std::move(event)) {}
  void Visit(const std::vector<com::ComPtr<ICoreWebView2Cookie>>& cookies) override {
    if (!event_ || !event_->OnCookie) return;
    for (const auto& cookie : cookies) {
      // Initialised because the getters' results are not checked; a failing getter leaves the
      // value set here.
      double expires = 0;
      BOOL http_only = FALSE, secure = FALSE, session = FALSE;
      COREWEBVIEW2_COOKIE_SAME_SITE_KIND same_site = COREWEBVIEW2_COOKIE_SAME_SITE_KIND_NONE;
      cookie->get_Expires(&expires);
      cookie->get_IsHttpOnly(&http_only);
      cookie->get_SameSite(&same_site);
      cookie->get_IsSecure(&secure);
      cookie->get_IsSession(&session);
      event_->OnCookie(wv2::MakeSharedWString(Read(cookie.Get(), &ICoreWebView2Cookie::get_Name)),
                       wv2::MakeSharedWString(Read(cookie.Get(), &ICoreWebView2Cookie::get_Value)),
                       wv2::MakeSharedWString(Read(cookie.Get(), &ICoreWebView2Cookie::get_Domain)),
                       wv2::MakeSharedWString(Read(cookie.Get(), &ICoreWebView2Cookie::get_Path)), expires,
                       http_only != FALSE, wv2::MakeSharedWString(SameSiteText(same_site)), secure != FALSE,
                       session != FALSE);
    }
  }

 private:
  std::shared_ptr<evts::CookieObtain> event_;
};

class DeletingVisitor : public CookieVisitor {
 public:
  explicit DeletingVisitor(std::weak_ptr<WebViewController> controller) : controller_(std::move(controller)) {}
  void Visit(const std::vector<com::ComPtr<ICoreWebView2Cookie>>& cookies) override {
    // Looks the manager up again because the visit happens after the query was started and the
    // controller may have gone by then, in which case nothing is deleted.
    auto manager = CookieManagerOf(controller_);
    if (!manager) return;
    for (const auto& cookie : cookies) manager->DeleteCookie(cookie.Get());
  }

 private:
  std::weak_ptr<WebViewController> controller_;
};

// Returns before the visitor is ever called if there is no manager or the uri cannot be converted,
// so callers must not count on a visit.
void Query(const std::weak_ptr<WebViewController>& controller, const std::wstring& uri,
           std::shared_ptr<CookieVisitor> visitor) {
  auto manager = CookieManagerOf(controller);
  if (!manager) return;
  auto text = ToRuntimeText(uri);
  if (!text) return;
  // The handler takes over the visitor, and the runtime's reference to the handler keeps both
  // alive until the result arrives.
  auto handler = com::Make<CookiesCompleted>(std::move(visitor));
  manager->GetCookies(text->c_str(), handler.Get());
}

}  // namespace

// Returns before the cookies are delivered. A null callback is accepted, since the visitor tests
// it before use.
void ScenarioCookieManagement::get_Cookies(const std::wstring& uri, std::shared_ptr<evts::CookieObtain> callback) {
  Query(controller_, uri, std::make_shared<ObtainingVisitor>(std::move(callback)));
}

void ScenarioCookieManagement::clear_Cookies(std::wstring uri) {
  // A uri that cannot be converted deletes nothing; it does not fall through to the delete-all
  // branch below.
  if (!uri.empty()) {
    Query(controller_, uri, std::make_shared<DeletingVisitor>(controller_));
    return;
  }
  auto manager = CookieManagerOf(controller_);
  if (manager) manager->DeleteAllCookies();
}
