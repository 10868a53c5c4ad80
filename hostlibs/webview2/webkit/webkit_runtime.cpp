/*
 * Implements the WebView2 COM interfaces with WebKitGTK, driven by one GLib main loop. The started
 * runtime installs a backend, which makes an environment; the environment makes a controller with
 * its window, and the controller makes a core view that turns WebKit's signals into WebView2
 * events. Requests take a second path: a web process sends a question over a local socket, the
 * view registered under its page id raises WebResourceRequested, and the answer returns on that
 * socket. Either path may report a navigation's start first, so the view keeps counters to
 * announce it once. Close must detach the view before its window is destroyed.
 */
#include "hostlibs/webview2/webkit/webkit_runtime.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <cmath>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hostlibs/com/object.h"
#include "hostlibs/webview2/backend.h"
#include "hostlibs/webview2/cookie.h"
#include "hostlibs/webview2/event_args.h"
#include "hostlibs/webview2/out_param.h"
#include "hostlibs/webview2/webkit/header_query.h"
#include "platform/debug_output.h"
#include "platform/module.h"
#include "platform/random.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "platform/window.h"

namespace webview2::webkit {
namespace {

// --- texts ---

std::string Utf8(LPCWSTR text) {
  // Null and unconvertible text both come back as an empty string, so callers that must tell null
  // apart test the pointer themselves.
  if (text == nullptr) return {};
  auto converted = platform::text::utf16_to_utf8(text);
  return converted ? *converted : std::string();
}

// Texts from pages and servers may be anything: invalid UTF-8 becomes U+FFFD.
std::u16string Utf16(const char* text) {
  if (text == nullptr) return {};
  std::string_view view(text);
  if (auto converted = platform::text::utf8_to_utf16(view)) return *converted;
  // The text is copied and repaired only when the direct conversion fails. For the bytes 'a',
  // 0xFF, 'b' the result is "a", U+FFFD, "b". The repaired copy belongs to us and is freed with
  // g_free.
  gchar* valid = g_utf8_make_valid(text, -1);
  auto converted = platform::text::utf8_to_utf16(valid);
  g_free(valid);
  return converted ? *converted : std::u16string();
}

// Runs `work` from the main loop, later, once.
void Later(std::function<void()> work) {
  // The callable lives on the heap because the caller has returned before the loop runs it. The
  // destroy notifier deletes it when the source goes, whether or not it ran, so the callback
  // itself must not. References captured in the callable are released at that moment too.
  auto* held = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// --- subscriptions ---

std::int64_t g_next_token = 0;

// The handlers of one event, each held by reference under its token until it is removed or the
// list is cleared. Calls go out in the order of registration.
template <typename Handler>
class EventList {
 public:
  HRESULT Add(Handler* handler, EventRegistrationToken* token) {
    if (handler == nullptr || token == nullptr) return E_POINTER;
    // The counter is shared by the lists of all events and views, so a token from one list cannot
    // match an entry in another. It starts at 1, so a token left at zero matches nothing.
    token->value = ++g_next_token;
    entries_.push_back({token->value, com::ComPtr<Handler>(handler)});
    return S_OK;
  }
  HRESULT Remove(EventRegistrationToken token) {
    // An unknown token removes nothing and still succeeds, so removing twice is harmless.
    std::erase_if(entries_, [&](const auto& entry) { return entry.first == token.value; });
    return S_OK;
  }
  template <typename Sender, typename Args>
  void Fire(Sender* sender, Args* args) {
    // The copy also holds references: a handler removed while the event is being raised is still
    // called this time, and one added meanwhile is first called at the next event. Clearing the
    // list from a handler, as closing the view does, leaves this loop intact.
    auto entries = entries_;  // a handler may remove itself
    for (auto& entry : entries) entry.second->Invoke(sender, args);
  }
  void Clear() { entries_.clear(); }
  bool Empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<std::int64_t, com::ComPtr<Handler>>> entries_;
};

// Writes the add and remove overrides of one event and its list: WK_EVENT(GotFocus, H) gives
// add_GotFocus, remove_GotFocus and GotFocus_. The list is declared last without a semicolon,
// which the use supplies. The macro switches access to public, so whatever follows it is public
// until another label.
#define WK_EVENT(event, handler)                                                                          \
 public:                                                                                                  \
  HRESULT add_##event(handler* h, EventRegistrationToken* token) override { return event##_.Add(h, token); } \
  HRESULT remove_##event(EventRegistrationToken token) override { return event##_.Remove(token); }        \
  EventList<handler> event##_

// --- event arguments ---

// A deferral that runs `done` once: at Complete, or when it is released
// uncompleted.
com::ComPtr<ICoreWebView2Deferral> DeferralRunning(std::function<void()> done) {
  // Both callbacks get a copy of `done`. The second acts only when the deferral goes away
  // uncompleted, so a completed one does not run `done` again. An empty `done` is allowed there,
  // as OnNewWindow passes one.
  return com::Make<Deferral>(done, [done](bool completed) {
    if (!completed && done) done();
  });
}

// One challenge; answered when the last deferral completes (or at once).
struct AuthState : BasicAuthState {
  // A reference owned by this state and dropped in the destructor. It must be set before Answer
  // can run, and it keeps the WebKit request alive while a deferral is open after the signal has
  // returned.
  WebKitAuthenticationRequest* request = nullptr;
  bool answered = false;
  int deferrals = 0;
  ~AuthState() {
    if (request) g_object_unref(request);
  }
  void Answer() {
    // WebKit's request takes one answer, so a second call does nothing.
    if (answered) return;
    answered = true;
    // Setting either the name or the password is enough to try to log in. If the handlers set
    // neither, or cancelled, the challenge is cancelled, so the request does not wait forever.
    if (cancelled || (!user_name_set && !password_set)) {
      webkit_authentication_request_cancel(request);
      return;
    }
    // The credential is used for this answer only and is not stored by WebKit. It is our own
    // allocation and is freed once it has been handed over.
    WebKitCredential* credential = webkit_credential_new(Utf8(user_name.c_str()).c_str(), Utf8(password.c_str()).c_str(),
                                                         WEBKIT_CREDENTIAL_PERSISTENCE_NONE);
    webkit_authentication_request_authenticate(request, credential);
    webkit_credential_free(credential);
  }
};

// --- cookies ---

CookieData FromSoup(SoupCookie* cookie) {
  CookieData data;
  data.name = Utf16(soup_cookie_get_name(cookie));
  data.value = Utf16(soup_cookie_get_value(cookie));
  data.domain = Utf16(soup_cookie_get_domain(cookie));
  data.path = Utf16(soup_cookie_get_path(cookie));
  // A cookie without an expiry date is a session cookie: the branch is skipped and `expires` and
  // `session` keep the defaults of CookieData. Otherwise the date becomes seconds since 1970.
  if (GDateTime* expires = soup_cookie_get_expires(cookie)) {
    data.expires = static_cast<double>(g_date_time_to_unix(expires));
    data.session = false;
  }
  data.http_only = soup_cookie_get_http_only(cookie);
  data.secure = soup_cookie_get_secure(cookie);
  // Any policy other than NONE and STRICT is reported as LAX, so the field gets a value here in
  // every case.
  switch (soup_cookie_get_same_site_policy(cookie)) {
    case SOUP_SAME_SITE_POLICY_NONE: data.same_site = COREWEBVIEW2_COOKIE_SAME_SITE_KIND_NONE; break;
    case SOUP_SAME_SITE_POLICY_STRICT: data.same_site = COREWEBVIEW2_COOKIE_SAME_SITE_KIND_STRICT; break;
    default: data.same_site = COREWEBVIEW2_COOKIE_SAME_SITE_KIND_LAX; break;
  }
  return data;
}

// What a cookie query must remember until WebKit answers. GetCookies allocates it and
// CookiesArrived deletes it. `all` records which of the two WebKit calls was made, because each
// has its own finish function.
struct CookieCall {
  com::ComPtr<ICoreWebView2GetCookiesCompletedHandler> handler;
  bool all = false;
};

void CookiesArrived(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes over the allocation made in GetCookies, so it is freed on leaving by any path.
  std::unique_ptr<CookieCall> call(static_cast<CookieCall*>(data));
  auto* manager = WEBKIT_COOKIE_MANAGER(source);
  GError* error = nullptr;
  // The finish function must belong to the call that was started. On failure the list is null, the
  // loop below does not run, and the handler still gets a list, an empty one, together with
  // E_FAIL.
  GList* cookies = call->all ? webkit_cookie_manager_get_all_cookies_finish(manager, result, &error)
                             : webkit_cookie_manager_get_cookies_finish(manager, result, &error);
  std::vector<com::ComPtr<ICoreWebView2Cookie>> found;
  for (GList* item = cookies; item != nullptr; item = item->next)
    found.push_back(com::Make<Cookie>(FromSoup(static_cast<SoupCookie*>(item->data))));
  // The finish call handed over both the list and its cookies. FromSoup has copied their texts by
  // now, so both can go before the handler runs.
  g_list_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  HRESULT code = error ? E_FAIL : S_OK;
  if (error) g_error_free(error);
  auto list = com::Make<CookieList>(std::move(found));
  call->handler->Invoke(code, list.Get());
}

class CookieManager : public com::Object<ICoreWebView2CookieManager> {
 public:
  // The manager holds its own reference to the context, so it goes on working after the view it
  // was obtained from has been closed.
  explicit CookieManager(WebKitWebContext* context) : context_(WEBKIT_WEB_CONTEXT(g_object_ref(context))) {}
  ~CookieManager() override { g_object_unref(context_); }
  HRESULT GetCookies(LPCWSTR uri, ICoreWebView2GetCookiesCompletedHandler* handler) override {
    if (handler == nullptr) return E_POINTER;
    // A null address converts to an empty string, so null and "" both ask for all cookies, while
    // any other text asks for the cookies of that address.
    std::string address = Utf8(uri);
    auto* call = new CookieCall{com::ComPtr<ICoreWebView2GetCookiesCompletedHandler>(handler), address.empty()};
    WebKitCookieManager* manager = webkit_web_context_get_cookie_manager(context_);
    if (call->all)
      webkit_cookie_manager_get_all_cookies(manager, nullptr, CookiesArrived, call);
    else
      webkit_cookie_manager_get_cookies(manager, address.c_str(), nullptr, CookiesArrived, call);
    return S_OK;
  }
  HRESULT DeleteCookie(ICoreWebView2Cookie* cookie) override {
    if (cookie == nullptr) return E_POINTER;
    // The cast is unchecked: the cookie must be an object of this library's Cookie class, such as
    // those that CookiesArrived hands out.
    const CookieData& data = static_cast<Cookie*>(cookie)->data();
    // WebKit deletes by a soup cookie, so one is rebuilt from the stored fields. The final -1
    // gives it no expiry date.
    SoupCookie* soup = soup_cookie_new(Utf8(data.name.c_str()).c_str(), Utf8(data.value.c_str()).c_str(),
                                       Utf8(data.domain.c_str()).c_str(), Utf8(data.path.c_str()).c_str(), -1);
    // No callback is passed, so the deletion runs on its own and a failure is not reported: S_OK
    // says that it was requested.
    webkit_cookie_manager_delete_cookie(webkit_web_context_get_cookie_manager(context_), soup, nullptr, nullptr,
                                        nullptr);
    soup_cookie_free(soup);
    return S_OK;
  }
  HRESULT DeleteAllCookies() override {
    // A time span of 0 covers the whole history, and the COOKIES flag leaves caches and other site
    // data alone. This too finishes later, without a report.
    webkit_website_data_manager_clear(webkit_web_context_get_website_data_manager(context_),
                                      WEBKIT_WEBSITE_DATA_COOKIES, 0, nullptr, nullptr, nullptr);
    return S_OK;
  }

 private:
  WebKitWebContext* context_;
};

// --- settings ---

class Settings : public com::Object<ICoreWebView2Settings2> {
 public:
  // The view is borrowed, not referenced. CoreView::Close calls Detach before the widget is
  // destroyed. From then on calls that need the view return E_ABORT, except the developer tools
  // getter, which reports FALSE.
  explicit Settings(WebKitWebView* view) : view_(view) {}
  HRESULT get_AreDevToolsEnabled(BOOL* v) override {
    return PutFlag(view_ && webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view_)), v);
  }
  HRESULT put_AreDevToolsEnabled(BOOL v) override {
    if (!view_) return E_ABORT;
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), v != FALSE);
    return S_OK;
  }
  HRESULT get_AreDefaultContextMenusEnabled(BOOL* v) override { return PutFlag(menus_, v); }
  HRESULT put_AreDefaultContextMenusEnabled(BOOL v) override {
    // Only remembered here. CoreView::OnContextMenu reads `menus_` each time a menu is about to
    // show, so a change takes effect at the next menu.
    menus_ = v != FALSE;
    return S_OK;
  }
  HRESULT get_IsStatusBarEnabled(BOOL* v) override { return PutFlag(status_bar_, v); }
  HRESULT put_IsStatusBarEnabled(BOOL v) override {
    // The value is stored and read back, and no WebKit setting is changed by it.
    status_bar_ = v != FALSE;
    return S_OK;
  }
  HRESULT get_UserAgent(LPWSTR* ua) override {
    if (!view_) return E_ABORT;
    return PutText(Utf16(webkit_settings_get_user_agent(webkit_web_view_get_settings(view_))), ua);
  }
  HRESULT put_UserAgent(LPCWSTR ua) override {
    if (ua == nullptr) return E_INVALIDARG;
    if (!view_) return E_ABORT;
    webkit_settings_set_user_agent(webkit_web_view_get_settings(view_), Utf8(ua).c_str());
    return S_OK;
  }
  void Detach() { view_ = nullptr; }
  bool menus_ = true;

 private:
  WebKitWebView* view_;
  bool status_bar_ = true;
};

// --- requests ---

// HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED): no line to the web processes, so
// no request can be raised or changed.
constexpr HRESULT kNoHeaderLine = static_cast<HRESULT>(0x80070032u);
// Set on an environment's web context: 1 when its web processes can load our
// extension and reach the UI process.
constexpr const char* kHeaderLineKey = "parlune-header-line";
// The file name that Environment looks for in the extension folder before it marks the context as
// having a line.
constexpr const char* kExtensionFile = "libwebview2_request_headers.so";

// A function-local static, created at first use. An empty optional means that the folder is worked
// out from the module's place, while a set one is used as it stands.
std::optional<std::string>& ExtensionFolderOverride() {
  static std::optional<std::string> folder;
  return folder;
}

// Reads the mark that Environment left on the view's context. A null view, which is what a closed
// CoreView passes, counts as having no line.
bool HasHeaderLine(WebKitWebView* view) {
  return view != nullptr &&
         g_object_get_data(G_OBJECT(webkit_web_view_get_context(view)), kHeaderLineKey) != nullptr;
}

// A "javascript:" address loads nothing: WebKit runs it in the current page,
// raises no navigation event and still shows the text as the view's address.
// The scheme is found as the engine finds it: after leading blanks and
// control characters, in any case, with tabs and line breaks inside ignored.
bool IsScriptAddress(const std::string& text) {
  // Written in lower case because the loop lowers only the input before comparing.
  static constexpr std::string_view kScheme = "javascript:";
  std::size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) <= 0x20) ++i;
  // Counts matched scheme letters separately from the position in the text, so skipped characters
  // do not shift the comparison. For " Java\tScript:x" the blank is passed first, the tab is
  // skipped, and all 11 characters match. "javascript" without the colon stops at 10 and is no
  // script address.
  std::size_t matched = 0;
  for (; i < text.size() && matched < kScheme.size(); ++i) {
    const char c = text[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    // The cast keeps bytes above 0x7F from reaching tolower as negative values, for which its
    // behaviour is undefined.
    if (std::tolower(static_cast<unsigned char>(c)) != kScheme[matched]) return false;
    ++matched;
  }
  return matched == kScheme.size();
}

// Header names compare without regard to ASCII case, so "Accept" equals "ACCEPT". Other letters
// must match exactly, and so must the lengths, since both ends are given to std::equal.
bool SameName(const std::u16string& a, const std::u16string& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char16_t x, char16_t y) {
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// The headers of one request in sending order. Raise fills `entries_` directly, bypassing the
// checks of SetHeader, and reads it back after the handlers have run.
class HttpHeaders : public com::Object<ICoreWebView2HttpRequestHeaders> {
 public:
  HRESULT GetHeader(LPCWSTR name, LPWSTR* value) override {
    if (name == nullptr || value == nullptr) return E_POINTER;
    *value = nullptr;
    // The first entry of that name wins when a request carries the name more than once. With no
    // match the value stays null and the result is E_INVALIDARG.
    for (const auto& entry : entries_)
      if (SameName(entry.first, name)) return PutText(entry.second, value);
    return E_INVALIDARG;
  }
  HRESULT Contains(LPCWSTR name, BOOL* contains) override {
    if (name == nullptr) return E_POINTER;
    return PutFlag(std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return SameName(e.first, name); }),
                   contains);
  }
  HRESULT SetHeader(LPCWSTR name, LPCWSTR value) override {
    if (name == nullptr || value == nullptr) return E_INVALIDARG;
    std::u16string text(name), content(value);
    // What a header line cannot hold is refused, not sent mangled.
    auto bad = [](char16_t c) { return c == u'\r' || c == u'\n' || c == u'\0'; };
    // The name may hold no blank, control character or colon, since "X Y" or "X:" would break the
    // line's syntax. The two conversions refuse text that is not valid UTF-16, which Utf8 would
    // later turn into an empty string.
    if (text.empty() || std::any_of(text.begin(), text.end(), [](char16_t c) { return c <= u' ' || c == u':'; }) ||
        std::any_of(content.begin(), content.end(), bad) || !platform::text::utf16_to_utf8(text) ||
        !platform::text::utf16_to_utf8(content))
      return E_INVALIDARG;
    // Every earlier entry of that name goes, in whatever case it was written, and the new one is
    // put at the end. The checks come first, so a refused call leaves the old header in place.
    RemoveHeader(name);
    entries_.emplace_back(std::move(text), std::move(content));
    return S_OK;
  }
  HRESULT RemoveHeader(LPCWSTR name) override {
    if (name == nullptr) return E_POINTER;
    std::erase_if(entries_, [&](const auto& e) { return SameName(e.first, name); });
    return S_OK;
  }
  std::vector<std::pair<std::u16string, std::u16string>> entries_;
};

// A request in two uses: Raise builds one to show to the event's handlers, and
// CreateWebResourceRequest builds one for the host to navigate with. The fields are public because
// CoreView reads them directly afterwards.
class Request : public com::Object<ICoreWebView2WebResourceRequest> {
 public:
  Request(std::u16string uri, std::u16string method, bool has_body)
      : uri_(std::move(uri)), method_(std::move(method)), has_body_(has_body), headers_(com::Make<HttpHeaders>()) {}
  HRESULT get_Uri(LPWSTR* v) override { return PutText(uri_, v); }
  HRESULT put_Uri(LPCWSTR v) override {
    if (v == nullptr) return E_INVALIDARG;
    uri_ = v;
    return S_OK;
  }
  HRESULT get_Method(LPWSTR* v) override { return PutText(method_, v); }
  HRESULT put_Method(LPCWSTR v) override {
    if (v == nullptr) return E_INVALIDARG;
    method_ = v;
    return S_OK;
  }
  HRESULT get_Content(IStream** content) override {
    if (content == nullptr) return E_POINTER;
    *content = nullptr;
    return S_OK;
  }
  HRESULT put_Content(IStream* content) override {
    // The stream is not kept, only whether it has a body. One byte is read to find out, which
    // moves the stream's position on. A null, empty or failing stream counts as no body.
    has_body_ = false;
    if (content == nullptr) return S_OK;
    char byte = 0;
    ULONG read = 0;
    has_body_ = SUCCEEDED(content->Read(&byte, 1, &read)) && read == 1;
    return S_OK;
  }
  HRESULT get_Headers(ICoreWebView2HttpRequestHeaders** headers) override {
    if (headers == nullptr) return E_POINTER;
    *headers = com::ComPtr<ICoreWebView2HttpRequestHeaders>(headers_.Get()).Detach();
    return S_OK;
  }
  std::u16string uri_, method_;
  bool has_body_;
  // Set only by CreateWebResourceRequest when the host passed header text, and tested by
  // NavigateWithWebResourceRequest.
  bool has_headers_ = false;
  com::ComPtr<HttpHeaders> headers_;
};

// --- the core view and its controller ---

class CoreView;

// Plain functions for GLib's C callbacks, each passing the signal on to the CoreView in `self`.
// They are only declared here because CoreView is still incomplete, and its constructor needs
// their addresses.
struct ViewSignals {
  static void LoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean LoadFailed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri, GError* error, gpointer self);
  static GtkWidget* Create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static gboolean ContextMenu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event, WebKitHitTestResult* hit,
                              gpointer self);
  static gboolean Authenticate(WebKitWebView* view, WebKitAuthenticationRequest* request, gpointer self);
  static void ContentLoaded(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer self);
};

// The name appears in three places that must agree: the registered message handler, the detail of
// the signal, and the script below, which spells it out. If one differs, DOMContentLoaded is no
// longer raised.
constexpr char kContentLoadedChannel[] = "wv2contentloaded";
constexpr char kContentLoadedScript[] =
    "document.addEventListener('DOMContentLoaded', function() {"
    "  window.webkit.messageHandlers.wv2contentloaded.postMessage('');"
    "});";

// Translates WebKit's, GLib's and libsoup's errors to WebView2's. A code means something only
// within its domain, so the domain is tested first.
std::int32_t WebErrorOf(const GError* error) {
  if (error == nullptr) return COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
  if (error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED)
    return COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED;
  // An I/O code that is not listed falls through to the last line: G_IO_ERROR_TIMED_OUT, for one,
  // is reported as CONNECTION_ABORTED.
  if (error->domain == G_IO_ERROR) {
    if (error->code == G_IO_ERROR_CONNECTION_REFUSED) return COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT;
    if (error->code == G_IO_ERROR_CONNECTION_CLOSED || error->code == G_IO_ERROR_BROKEN_PIPE)
      return COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED;
    if (error->code == G_IO_ERROR_CANCELLED) return COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED;
  }
  if (error->domain == G_RESOLVER_ERROR) return COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED;
  if (error->domain == SOUP_SESSION_ERROR && error->code == SOUP_SESSION_ERROR_TOO_MANY_REDIRECTS)
    return COREWEBVIEW2_WEB_ERROR_STATUS_REDIRECT_FAILED;
  // A policy error means that the load was stopped by a decision and not by the network, so it
  // counts as cancelled.
  if (error->domain == WEBKIT_POLICY_ERROR) return COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED;
  return COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED;
}

// The live views by page id, for the web processes' questions (UI thread only).
std::map<std::uint64_t, CoreView*>& Pages() {
  // The pointers are not owned. A view enters itself in its constructor and leaves in Close, which
  // its destructor also calls, so an entry does not outlive its view.
  static std::map<std::uint64_t, CoreView*> pages;
  return pages;
}

// Sends the filters of the views of `context` that its web processes ask
// with to each of them (after a change).
void PublishFilters(WebKitWebContext* context);

bool SameHeaderName(const std::string& a, const std::string& b) { return g_ascii_strcasecmp(a.c_str(), b.c_str()) == 0; }

// Removes by name alone, in any case and whatever the value, including repeated entries.
void RemoveHeaders(header_query::Headers& headers, const std::vector<std::string>& names) {
  std::erase_if(headers, [&](const auto& header) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) { return SameHeaderName(name, header.first); });
  });
}

class CoreView : public com::Object<ICoreWebView2_12> {
 public:
  // Takes a reference to the context but only borrows the view, which the controller's window
  // owns. Each signal gets `this` as its data without a reference, so Close must disconnect them
  // all before this object goes.
  CoreView(WebKitWebContext* context, WebKitWebView* view)
      : context_(WEBKIT_WEB_CONTEXT(g_object_ref(context))), view_(view), settings_(com::Make<Settings>(view)) {
    g_signal_connect(view_, "load-changed", G_CALLBACK(ViewSignals::LoadChanged), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(ViewSignals::LoadFailed), this);
    g_signal_connect(view_, "create", G_CALLBACK(ViewSignals::Create), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(ViewSignals::ContextMenu), this);
    g_signal_connect(view_, "authenticate", G_CALLBACK(ViewSignals::Authenticate), this);
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
    webkit_user_content_manager_register_script_message_handler(content, kContentLoadedChannel);
    g_signal_connect(content, (std::string("script-message-received::") + kContentLoadedChannel).c_str(),
                     G_CALLBACK(ViewSignals::ContentLoaded), this);
    // The script runs at document start in the top frame, so its listener is in place before the
    // document's DOMContentLoaded event. Sub-frames do not get it and raise nothing. Its message
    // reaches OnContentLoaded through the signal connected above.
    WebKitUserScript* script =
        webkit_user_script_new(kContentLoadedScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    // The content manager holds its own reference to the script, so ours is dropped at once.
    webkit_user_script_unref(script);
    // From here on a web process's question for this page id finds the view.
    Pages()[webkit_web_view_get_page_id(view_)] = this;
  }
  ~CoreView() override {
    Close();
    g_object_unref(context_);
  }

  // Disconnects from the view before the window that owns it goes.
  void Close() {
    // A null view marks the object as closed, which makes the second call, from the destructor, do
    // nothing.
    if (view_ == nullptr) return;
    // The page must leave the map before the filters are published, because FilterMessage walks
    // the map and would otherwise send this view's patterns again.
    Pages().erase(webkit_web_view_get_page_id(view_));
    if (!ResourcePatterns().empty()) PublishFilters(context_);
    // Disconnecting goes by the data pointer, so every handler connected with `this` is removed.
    // The content manager is a separate object with a signal of its own and needs its own call,
    // made while the view can still be asked for it.
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
    view_ = nullptr;
    settings_->Detach();
    // Dropping the handlers releases whatever they hold. A host's handler often refers back to the
    // view, and such a cycle would otherwise keep both alive.
    NavigationStarting_.Clear();
    ContentLoading_.Clear();
    SourceChanged_.Clear();
    HistoryChanged_.Clear();
    NavigationCompleted_.Clear();
    FrameNavigationCompleted_.Clear();
    ContainsFullScreenElementChanged_.Clear();
    NewWindowRequested_.Clear();
    WindowCloseRequested_.Clear();
    WebResourceRequested_.Clear();
    DOMContentLoaded_.Clear();
    WebResourceResponseReceived_.Clear();
    BasicAuthenticationRequested_.Clear();
    ContextMenuRequested_.Clear();
  }
  WebKitWebView* view() const { return view_; }
  WebKitWebContext* context() const { return context_; }
  // The patterns a request other than the page's document can match: those
  // of the filters of context ALL.
  std::vector<std::string> ResourcePatterns() const {
    std::vector<std::string> patterns;
    // DOCUMENT filters are left out: they are judged in OnDocumentRequest and cannot match an
    // image or a script.
    for (const auto& [pattern, context] : filters_)
      if (context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL) patterns.push_back(Utf8(pattern.c_str()));
    return patterns;
  }

  HRESULT get_Settings(ICoreWebView2Settings** settings) override {
    if (settings == nullptr) return E_POINTER;
    *settings = nullptr;
    if (!view_) return E_ABORT;
    *settings = com::ComPtr<ICoreWebView2Settings>(settings_.Get()).Detach();
    return S_OK;
  }
  HRESULT get_Source(LPWSTR* uri) override {
    // A closed view reports an empty address instead of E_ABORT, and so does a view that has
    // loaded nothing, for which WebKit returns null.
    return PutText(view_ ? Utf16(webkit_web_view_get_uri(view_)) : std::u16string(), uri);
  }
  HRESULT Navigate(LPCWSTR uri) override {
    if (!view_) return E_ABORT;
    std::string text = Utf8(uri);
    // Only an absolute address: a bare host name is the caller's to fix. A
    // script address is no navigation and is refused as a bad address: the
    // page and its address stay as they are.
    if (uri == nullptr || !g_uri_is_valid(text.c_str(), G_URI_FLAGS_NONE, nullptr) || IsScriptAddress(text)) {
      return E_INVALIDARG;
    }
    webkit_web_view_load_uri(view_, text.c_str());
    return S_OK;
  }
  HRESULT NavigateToString(LPCWSTR html) override {
    if (!view_) return E_ABORT;
    if (html == nullptr) return E_INVALIDARG;
    webkit_web_view_load_html(view_, Utf8(html).c_str(), "about:blank");
    return S_OK;
  }
  HRESULT ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
    if (!view_) return E_ABORT;
    if (script == nullptr) return E_INVALIDARG;
    // WebKit carries one raw pointer to the callback, so the reference is moved to the heap, and
    // ScriptDone takes it over and frees it. Without a handler the pointer is null and the script
    // still runs.
    auto* held = handler ? new com::ComPtr<ICoreWebView2ExecuteScriptCompletedHandler>(handler) : nullptr;
    std::string text = Utf8(script);
    webkit_web_view_evaluate_javascript(view_, text.c_str(), static_cast<gssize>(text.size()), nullptr, nullptr,
                                        nullptr, ScriptDone, held);
    return S_OK;
  }
  HRESULT AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    if (uri == nullptr) return E_INVALIDARG;
    // Requests are raised only through the web-process extension: without it
    // a filter would match nothing, and headers set for it would be lost.
    if (!HasHeaderLine(view_)) return kNoHeaderLine;
    // The same pattern may be added more than once, and each copy is a separate entry. Web
    // processes are told only about ALL filters, so any other context needs no publishing.
    filters_.emplace_back(uri, context);
    if (context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL) PublishFilters(context_);
    return S_OK;
  }
  HRESULT RemoveWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    if (uri == nullptr) return E_INVALIDARG;
    // Pattern and context must both equal those that were added. One entry goes per call, so a
    // filter added twice must be removed twice, and a call that finds none fails.
    auto found = std::find(filters_.begin(), filters_.end(), std::make_pair(std::u16string(uri), context));
    if (found == filters_.end()) return E_INVALIDARG;
    filters_.erase(found);
    if (context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL) PublishFilters(context_);
    return S_OK;
  }
  HRESULT get_CookieManager(ICoreWebView2CookieManager** manager) override {
    if (manager == nullptr) return E_POINTER;
    *manager = nullptr;
    if (!view_) return E_ABORT;
    *manager = com::ComPtr<ICoreWebView2CookieManager>(com::Make<CookieManager>(context_)).Detach();
    return S_OK;
  }
  HRESULT Reload() override {
    if (!view_) return E_ABORT;
    webkit_web_view_reload(view_);
    return S_OK;
  }
  HRESULT GoBack() override {
    if (!view_) return E_ABORT;
    webkit_web_view_go_back(view_);
    return S_OK;
  }
  HRESULT GoForward() override {
    if (!view_) return E_ABORT;
    webkit_web_view_go_forward(view_);
    return S_OK;
  }
  // Only what a plain address load can carry: GET, no body.
  HRESULT NavigateWithWebResourceRequest(ICoreWebView2WebResourceRequest* request) override {
    if (!view_) return E_ABORT;
    if (request == nullptr) return E_INVALIDARG;
    // The cast is unchecked: the request must come from this runtime's CreateWebResourceRequest.
    auto* ours = static_cast<Request*>(request);
    // The method is compared exactly, so "get" is refused too. A request with a body or header
    // text is turned down instead of being sent without them.
    if (ours->has_body_ || ours->has_headers_ || Utf8(ours->method_.c_str()) != "GET") return E_INVALIDARG;
    return Navigate(ours->uri_.c_str());
  }

  WK_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler);
  WK_EVENT(ContentLoading, ICoreWebView2ContentLoadingEventHandler);
  WK_EVENT(SourceChanged, ICoreWebView2SourceChangedEventHandler);
  WK_EVENT(HistoryChanged, ICoreWebView2HistoryChangedEventHandler);
  WK_EVENT(NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler);
  WK_EVENT(FrameNavigationCompleted, ICoreWebView2NavigationCompletedEventHandler);
  WK_EVENT(ContainsFullScreenElementChanged, ICoreWebView2ContainsFullScreenElementChangedEventHandler);
  WK_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler);
  WK_EVENT(WindowCloseRequested, ICoreWebView2WindowCloseRequestedEventHandler);
  WK_EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler);
  WK_EVENT(DOMContentLoaded, ICoreWebView2DOMContentLoadedEventHandler);
  WK_EVENT(WebResourceResponseReceived, ICoreWebView2WebResourceResponseReceivedEventHandler);
  WK_EVENT(BasicAuthenticationRequested, ICoreWebView2BasicAuthenticationRequestedEventHandler);
  WK_EVENT(ContextMenuRequested, ICoreWebView2ContextMenuRequestedEventHandler);

 public:
  void OnLoadChanged(WebKitLoadEvent event) {
    com::ComPtr<CoreView> keep(this);  // a handler may drop the last outside reference
    switch (event) {
      case WEBKIT_LOAD_STARTED: {
        // A handler-visible start already came from OnDocumentRequest, and this report only
        // balances its count. Announcing again would raise the id and clear `refused_`. For
        // example, a question announces navigation 5 and is refused, this report takes the count
        // from 1 to 0, and the FINISHED report then completes navigation 5 as cancelled.
        if (early_starts_ > 0) {  // announced already, before its request went
          --early_starts_;
          break;
        }
        // WebKit's report came first. The address is kept so that the question for the same
        // request, when it arrives, does not announce the start again.
        unasked_start_ = Utf16(webkit_web_view_get_uri(view_));
        AnnounceStart(unasked_start_, false);
        break;
      }
      case WEBKIT_LOAD_REDIRECTED: {
        // The same balancing for redirects, with a count of their own, since a start and its
        // redirects may both be ahead of WebKit's reports.
        if (early_redirects_ > 0) {
          --early_redirects_;
          break;
        }
        AnnounceStart(Utf16(webkit_web_view_get_uri(view_)), true);
        break;
      }
      case WEBKIT_LOAD_FINISHED: {
        // OnLoadFailed has already raised the completion of this navigation, and WebKit emits
        // FINISHED after a failure as well. Without this test the host would see two completions.
        if (failed_) break;
        if (refused_) {  // WebKit ends a cancelled request's load quietly
          auto args = com::Make<NavigationCompletedArgs>(navigation_id_, false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, 0);
          NavigationCompleted_.Fire(static_cast<ICoreWebView2*>(this), args.Get());
          break;
        }
        // Stays 0 when the main resource has no response. A server's error page is a finished
        // load: a 404 gives success here, with 404 as the status.
        std::int32_t status = 0;
        if (WebKitWebResource* resource = webkit_web_view_get_main_resource(view_))
          if (WebKitURIResponse* response = webkit_web_resource_get_response(resource))
            status = static_cast<std::int32_t>(webkit_uri_response_get_status_code(response));
        auto args = com::Make<NavigationCompletedArgs>(navigation_id_, true, 0, status);
        NavigationCompleted_.Fire(static_cast<ICoreWebView2*>(this), args.Get());
        break;
      }
      default:
        break;
    }
  }
  void AnnounceStart(std::u16string uri, bool redirected) {
    // A redirect continues the same navigation, so it keeps the id and the outcome flags. Loading
    // A, which redirects to B, announces id 1 twice, the second time as redirected, and the next
    // load gets id 2.
    if (!redirected) {
      ++navigation_id_;
      failed_ = false;
      refused_ = false;
    }
    auto args = com::Make<NavigationStartingArgs>(navigation_id_, std::move(uri), redirected);
    NavigationStarting_.Fire(static_cast<ICoreWebView2*>(this), args.Get());
  }
  void OnLoadFailed(const GError* error) {
    com::ComPtr<CoreView> keep(this);
    // Set before the handlers run, because the FINISHED report that follows must find it.
    failed_ = true;
    std::int32_t status = 0;
    // A load can fail after the server has answered, for instance while the body arrives. The
    // status is then passed along with the error, and otherwise it stays 0.
    if (WebKitWebResource* resource = webkit_web_view_get_main_resource(view_))
      if (WebKitURIResponse* response = webkit_web_resource_get_response(resource))
        status = static_cast<std::int32_t>(webkit_uri_response_get_status_code(response));
    auto args = com::Make<NavigationCompletedArgs>(navigation_id_, false, WebErrorOf(error), status);
    NavigationCompleted_.Fire(static_cast<ICoreWebView2*>(this), args.Get());
  }
  void OnContentLoaded() {
    com::ComPtr<CoreView> keep(this);
    auto args = com::Make<DOMContentLoadedArgs>(navigation_id_);
    DOMContentLoaded_.Fire(static_cast<ICoreWebView2*>(this), args.Get());
  }
  void OnNewWindow(const char* uri) {
    com::ComPtr<CoreView> keep(this);
    auto request = std::make_shared<NewWindowState>();
    request->uri = Utf16(uri);
    // No window is ever opened here, so a deferral has nothing to wait for.
    auto args = com::Make<NewWindowArgs>(request, [] { return DeferralRunning(nullptr); });
    NewWindowRequested_.Fire(static_cast<ICoreWebView2*>(this), args.Get());
  }
  bool OnContextMenu(WebKitContextMenu* menu, WebKitHitTestResult* hit) {
    com::ComPtr<CoreView> keep(this);
    COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND kind = COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND_PAGE;
    // The later test wins: a menu opened on a selected image is reported as SELECTED_TEXT.
    // Anything that is neither keeps the kind PAGE.
    if (hit && webkit_hit_test_result_context_is_image(hit)) kind = COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND_IMAGE;
    if (hit && webkit_hit_test_result_context_is_selection(hit))
      kind = COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND_SELECTED_TEXT;
    auto args = com::Make<ContextMenuArgs>(kind, webkit_context_menu_get_n_items(menu));
    ContextMenuRequested_.Fire(static_cast<ICoreWebView2*>(this), args.Get());
    // TRUE keeps WebKit's menu from showing.
    return args->handled() || !settings_->menus_;
  }
  // A web process asks before it sends a request of this view: the handlers
  // see it when a filter matches, and the answer is what they left.
  header_query::Answer OnRequest(const header_query::Question& question) {
    com::ComPtr<CoreView> keep(this);
    return question.document ? OnDocumentRequest(question) : OnResourceRequest(question);
  }
  header_query::Answer OnDocumentRequest(const header_query::Question& question) {
    header_query::Answer answer;
    answer.uri = question.uri;
    answer.headers = question.headers;
    // WebKit carries a request's headers over to its redirect: what the
    // handlers put on the request before must not follow it elsewhere.
    if (question.redirected) RemoveHeaders(answer.headers, handler_headers_);
    // The names have done their work for this hop. Raise fills the list again with what the
    // handlers set now, ready for the next redirect.
    handler_headers_.clear();
    std::u16string uri = Utf16(question.uri.c_str());
    // True when LOAD_STARTED was announced for this very address before the question came. The
    // exchange empties the memory even if the address differs, so one report can match one
    // question at most. For a redirect it is not evaluated and the memory stays.
    bool start_announced = !question.redirected && std::exchange(unasked_start_, std::u16string()) == uri;
    // With no matching filter or no handler the request goes on as it came, and the start is left
    // for WebKit's own report to announce.
    if (!Filtered(uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT) || WebResourceRequested_.Empty()) return answer;
    // The handlers judge a request by the navigation it belongs to, whose
    // start WebKit reports on another line, maybe later: it is announced
    // here first when it has not been yet, and not again when WebKit's comes.
    if (question.redirected) {
      AnnounceStart(uri, true);
      ++early_redirects_;
    } else if (!start_announced) {
      AnnounceStart(uri, false);
      ++early_starts_;
    }
    // The refusal is already in the answer. The flag remembers it for the FINISHED report, which
    // would otherwise count the navigation as a success.
    if (!Raise(uri, question.method, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT, answer, handler_headers_))
      refused_ = true;
    return answer;
  }
  // Any other request of the page: an image, a script, a style sheet, a
  // fetch, a sub-frame's document. WebKit does not say which, so it matches
  // only filters of context ALL and reports that context. It belongs to no
  // navigation: nothing is announced, and a refusal cancels only itself.
  header_query::Answer OnResourceRequest(const header_query::Question& question) {
    header_query::Answer answer;
    answer.uri = question.uri;
    answer.headers = question.headers;
    // Which earlier request a redirect follows is not known here: every
    // header the handlers ever set on this page's resources is taken off.
    if (question.redirected) RemoveHeaders(answer.headers, resource_handler_headers_);
    std::u16string uri = Utf16(question.uri.c_str());
    if (!Filtered(uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL) || WebResourceRequested_.Empty()) return answer;
    std::vector<std::string> added;
    // The result is not needed: a refusal is already in `answer`, and there is no navigation to
    // mark.
    Raise(uri, question.method, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL, answer, added);
    // The list collects each name once, in any case, and nothing is taken out of it, so it is
    // bounded by the number of different names the handlers use.
    for (std::string& name : added)
      if (std::none_of(resource_handler_headers_.begin(), resource_handler_headers_.end(),
                       [&](const std::string& known) { return SameHeaderName(known, name); }))
        resource_handler_headers_.push_back(std::move(name));
    return answer;
  }
  // Whether a filter that a request of `context` can match matches `uri`: a
  // document's are those of contexts ALL and DOCUMENT, any other's those of
  // ALL.
  bool Filtered(const std::u16string& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) const {
    return std::any_of(filters_.begin(), filters_.end(), [&](const auto& filter) {
      return (filter.second == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || filter.second == context) &&
             header_query::PatternMatches<char16_t>(filter.first, uri);
    });
  }
  // Raises WebResourceRequested for a request whose answer so far (its
  // address and headers) is `answer`, which then holds what the handlers
  // left; false, with the answer a refusal, when that cannot be sent.
  // `added` gets the names of the headers the handlers set.
  bool Raise(const std::u16string& uri, const std::string& method_text, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
             header_query::Answer& answer, std::vector<std::string>& added) {
    // Takes the original headers out of the answer. `base` is kept for comparison, and the
    // answer's list is rebuilt from what the handlers leave, or stays empty when the request is
    // refused.
    const header_query::Headers base = std::exchange(answer.headers, {});
    std::u16string method = Utf16(method_text.c_str());
    auto request = com::Make<Request>(uri, method, false);
    for (const auto& [name, value] : base)
      request->headers_->entries_.emplace_back(Utf16(name.c_str()), Utf16(value.c_str()));
    auto args = com::Make<WebResourceRequestedArgs>(request, context);
    WebResourceRequested_.Fire(static_cast<ICoreWebView2*>(this), args.Get());
    // A body or another method cannot be put on a request already under
    // way; nor can an address that is no address.
    std::string sent_uri = Utf8(request->uri_.c_str());
    // `method` is the original one as it was shown to the handlers, so any change to it, even of
    // case, is a refusal.
    if (request->has_body_ || request->method_ != method || !g_uri_is_valid(sent_uri.c_str(), G_URI_FLAGS_NONE, nullptr)) {
      answer.fail = true;
      return false;
    }
    answer.uri = sent_uri;
    for (const auto& [name, value] : request->headers_->entries_) {
      answer.headers.emplace_back(Utf8(name.c_str()), Utf8(value.c_str()));
      if (std::find(base.begin(), base.end(), answer.headers.back()) == base.end())
        added.push_back(answer.headers.back().first);
    }
    return true;
  }
  bool OnAuthenticate(WebKitAuthenticationRequest* request) {
    com::ComPtr<CoreView> keep(this);
    // Returning false leaves other schemes to WebKit's own handling. From here on the challenge is
    // ours and the result is true.
    if (webkit_authentication_request_get_scheme(request) != WEBKIT_AUTHENTICATION_SCHEME_HTTP_BASIC) return false;
    // Shared because the deferrals may outlive this call: each holds the state until it is
    // completed or released.
    auto state = std::make_shared<AuthState>();
    state->request = WEBKIT_AUTHENTICATION_REQUEST(g_object_ref(request));
    std::u16string uri;
    if (WebKitSecurityOrigin* origin = webkit_authentication_request_get_security_origin(request)) {
      gchar* text = webkit_security_origin_to_string(origin);
      uri = Utf16(text);
      g_free(text);
      webkit_security_origin_unref(origin);
    }
    std::u16string challenge = u"Basic realm=\"" + Utf16(webkit_authentication_request_get_realm(request)) + u"\"";
    {
      // Our own count keeps the answer back while handlers run, even if one takes a deferral and
      // completes it at once. One open deferral gives 1, 2 and, after the event, 1, and its
      // completion brings 0 and the answer. With no deferral the count goes from 1 to 0 below and
      // the answer follows immediately.
      ++state->deferrals;  // held across the event
      auto args = com::Make<BasicAuthArgs>(state, uri, challenge, [state] {
        ++state->deferrals;
        return DeferralRunning([state] {
          if (--state->deferrals == 0) state->Answer();
        });
      });
      BasicAuthenticationRequested_.Fire(static_cast<ICoreWebView2*>(this), args.Get());
    }
    if (--state->deferrals == 0) state->Answer();
    return true;
  }

 private:
  static void ScriptDone(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes over the reference that ExecuteScript put on the heap. The function is static and uses
    // nothing of the CoreView, so the result may arrive after that object has gone.
    std::unique_ptr<com::ComPtr<ICoreWebView2ExecuteScriptCompletedHandler>> handler(
        static_cast<com::ComPtr<ICoreWebView2ExecuteScriptCompletedHandler>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    // A script that threw or could not run gives no value. The handler hears E_FAIL with a null
    // result, and the error is ours to free.
    if (value == nullptr) {
      if (error) g_error_free(error);
      if (handler) (*handler)->Invoke(E_FAIL, nullptr);
      return;
    }
    // The result is always JSON text. An undefined value, or one for which no JSON text is
    // produced, is reported as "null", so the handler gets a non-null string with S_OK.
    std::u16string json = u"null";
    if (!jsc_value_is_undefined(value)) {
      if (char* text = jsc_value_to_json(value, 0)) {
        json = Utf16(text);
        g_free(text);
      }
    }
    g_object_unref(value);
    if (handler) (*handler)->Invoke(S_OK, json.c_str());
  }

  WebKitWebContext* context_;
  WebKitWebView* view_;
  com::ComPtr<Settings> settings_;
  // Raised by AnnounceStart before use, so the first navigation has id 1. Events that come later
  // refer to the navigation started last.
  std::uint64_t navigation_id_ = 0;
  bool failed_ = false;
  bool refused_ = false;  // a handler asked for a request that cannot be sent
  // Starts announced from a web process's question, whose WebKit report is
  // still to come; the address of the last start WebKit reported first.
  int early_starts_ = 0, early_redirects_ = 0;
  std::u16string unasked_start_;
  // Names of the headers the handlers set on the last document request, and
  // on any other request of this view so far.
  std::vector<std::string> handler_headers_, resource_handler_headers_;
  std::vector<std::pair<std::u16string, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>> filters_;
};

void ViewSignals::LoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  static_cast<CoreView*>(self)->OnLoadChanged(event);
}
// The arguments other than the error are not needed, because OnLoadFailed reads the response
// status from the view itself.
gboolean ViewSignals::LoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer self) {
  static_cast<CoreView*>(self)->OnLoadFailed(error);
  return TRUE;  // no error page: the completion reports it
}
GtkWidget* ViewSignals::Create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  static_cast<CoreView*>(self)->OnNewWindow(request ? webkit_uri_request_get_uri(request) : nullptr);
  return nullptr;  // no window of the runtime's own
}
gboolean ViewSignals::ContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                  gpointer self) {
  return static_cast<CoreView*>(self)->OnContextMenu(menu, hit) ? TRUE : FALSE;
}
gboolean ViewSignals::Authenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer self) {
  return static_cast<CoreView*>(self)->OnAuthenticate(request) ? TRUE : FALSE;
}
void ViewSignals::ContentLoaded(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self) {
  static_cast<CoreView*>(self)->OnContentLoaded();
}

// Owns the undecorated top-level window and, through it, the web view. A non-null `window_` means
// open: after Close most calls return E_ABORT.
class Controller : public com::Object<ICoreWebView2Controller4> {
 public:
  Controller(WebKitWebContext* context, HWND parent) : parent_(parent) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // GTK keeps a reference of its own to a top-level window. This one is ours and keeps the
    // pointer valid until Close has finished with it.
    g_object_ref_sink(window_);
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    // Scripts may ask for windows: the request reaches the host, which opens
    // them or not; the runtime itself never does.
    webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view_), TRUE);
    // The container takes over the new view's floating reference, so the view lives as long as the
    // window does, and `view_` here and in CoreView is borrowed.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // Only the child is shown. The window itself appears when the host calls put_IsVisible.
    gtk_widget_show(GTK_WIDGET(view_));
    core_ = com::Make<CoreView>(context, view_);
  }
  ~Controller() override { Close(); }
  HRESULT get_IsVisible(BOOL* visible) override { return PutFlag(window_ && gtk_widget_get_visible(window_), visible); }
  HRESULT put_IsVisible(BOOL visible) override {
    if (!window_) return E_ABORT;
    if (visible) gtk_widget_show(window_);
    else gtk_widget_hide(window_);
    return S_OK;
  }
  HRESULT get_Bounds(RECT* bounds) override {
    if (bounds == nullptr) return E_POINTER;
    *bounds = bounds_;
    return S_OK;
  }
  HRESULT put_Bounds(RECT b) override {
    if (!window_) return E_ABORT;
    bounds_ = b;
    // GTK needs sizes of at least 1. Bounds of left 10, top 20, right 10, bottom 50 give width 0,
    // raised to 1, and height 30. get_Bounds still returns the rectangle as the host gave it.
    int width = std::max(1, b.right - b.left), height = std::max(1, b.bottom - b.top);
    gtk_window_move(GTK_WINDOW(window_), b.left, b.top);
    gtk_window_resize(GTK_WINDOW(window_), width, height);
    gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
    return S_OK;
  }
  HRESULT get_CoreWebView2(ICoreWebView2** core) override {
    if (core == nullptr) return E_POINTER;
    *core = window_ ? com::ComPtr<ICoreWebView2>(core_.Get()).Detach() : nullptr;
    return window_ ? S_OK : E_ABORT;
  }
  HRESULT Close() override {
    // Closing again, from the host or the destructor, succeeds and does nothing.
    if (!window_) return S_OK;
    // Must come before the window is destroyed: CoreView disconnects its signals and reads the
    // page id from a view that still exists.
    core_->Close();
    MoveFocusRequested_.Clear();
    AcceleratorKeyPressed_.Clear();
    GotFocus_.Clear();
    LostFocus_.Clear();
    // Destroying takes the window off the screen and tears down the view inside it. The unref that
    // follows then drops our own reference.
    gtk_widget_destroy(window_);
    g_object_unref(window_);
    window_ = nullptr;
    view_ = nullptr;
    return S_OK;
  }
  HRESULT MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override {
    if (!window_) return E_ABORT;
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    return S_OK;
  }
  HRESULT get_ZoomFactor(double* factor) override {
    if (factor == nullptr) return E_POINTER;
    *factor = view_ ? webkit_web_view_get_zoom_level(view_) : 1.0;
    return S_OK;
  }
  HRESULT put_ZoomFactor(double factor) override {
    if (!view_) return E_ABORT;
    // Written as a negated comparison so that NaN, for which every comparison is false, is refused
    // along with zero and negative values. The second test refuses infinity.
    if (!(factor > 0) || !std::isfinite(factor)) return E_INVALIDARG;
    webkit_web_view_set_zoom_level(view_, factor);
    return S_OK;
  }
  HRESULT get_ParentWindow(HWND* parent) override {
    if (parent == nullptr) return E_POINTER;
    *parent = parent_;
    return S_OK;
  }
  WebKitWebView* view() const { return view_; }
  GtkWidget* window() const { return window_; }
  WK_EVENT(MoveFocusRequested, ICoreWebView2MoveFocusRequestedEventHandler);
  WK_EVENT(AcceleratorKeyPressed, ICoreWebView2AcceleratorKeyPressedEventHandler);
  WK_EVENT(GotFocus, ICoreWebView2FocusChangedEventHandler);
  WK_EVENT(LostFocus, ICoreWebView2FocusChangedEventHandler);

 private:
  HWND parent_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  RECT bounds_{0, 0, 0, 0};
  com::ComPtr<CoreView> core_;
};

// The UI end of the line to the web processes' extension: a listening
// socket in the abstract namespace under a random name, taking only
// processes of our own user, and the answers given from the main loop. Each
// line that it takes gets the filters of the context's views at once, and
// again on each change (PublishFilters). What a line cannot take yet waits in
// its outbox, in order, where a newer filter set replaces an older one.
class HeaderService {
 public:
  HeaderService() {
    // Entered even if the set-up below fails. Such a service has no lines, so Publish passes over
    // it.
    Services().push_back(this);
    unsigned char random[16];
    // Without random bytes there is no name to listen on. The empty address tells Environment that
    // the line is missing.
    if (!platform::random::secure_bytes(random, sizeof random)) return;
    // The leading '@' stands for the zero byte that starts an abstract socket name and is not
    // copied into the socket address. The name ends in 32 hex digits, two for each random byte:
    // 0xA7 gives "a7".
    address_ = "@parlune-wv2-" + std::to_string(::getpid()) + "-";
    for (unsigned char byte : random) {
      static constexpr char kHex[] = "0123456789abcdef";
      address_ += kHex[byte >> 4];
      address_ += kHex[byte & 15];
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying starts at index 1 on both sides, so the first byte of sun_path keeps the zero from
    // the initialisation, which makes the name abstract.
    std::memcpy(addr.sun_path + 1, address_.data() + 1, address_.size() - 1);
    // A sequenced-packet socket keeps message boundaries, so one send arrives as one receive and
    // no framing is needed. Non-blocking mode lets Accept call until nobody waits, without
    // stopping the main loop.
    listener_.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // Every byte of an abstract name counts, so the length covers exactly the name and no trailing
    // zeros. With process id 1234 that is 13 + 4 + 1 + 32 = 50 bytes after the offset.
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
    if (!listener_.valid() || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
        ::listen(listener_.get(), 16) != 0) {
      listener_.reset();
      address_.clear();
      return;
    }
    // Connections are taken from the main loop only, so none arrives before the environment's
    // constructor has called Serve.
    listen_source_ = g_unix_fd_add(listener_.get(), G_IO_IN, &HeaderService::Accept, this);
  }
  ~HeaderService() {
    // Leaves the list first, so Publish no longer reaches this service while its lines are being
    // dropped.
    std::erase(Services(), this);
    while (!lines_.empty()) Drop(lines_.begin()->first);
    if (listen_source_) g_source_remove(listen_source_);
    listener_.reset();
  }
  HeaderService(const HeaderService&) = delete;
  HeaderService& operator=(const HeaderService&) = delete;

  // Empty when the line could not be set up.
  const std::string& address() const { return address_; }
  // The context whose views' filters the lines get (set once it exists).
  void Serve(WebKitWebContext* context) { context_ = context; }

  // Every service of `context` sends its lines the filters as they are now.
  static void Publish(WebKitWebContext* context) {
    for (HeaderService* service : Services()) {
      // Other contexts have their own views and filters. With no lines there is nobody to tell,
      // and a line that connects later gets the current set in Accept.
      if (service->context_ != context || service->lines_.empty()) continue;
      std::string message = service->FilterMessage();
      std::vector<int> fds;
      for (const auto& line : service->lines_) fds.push_back(line.first);
      for (int fd : fds) service->Send(fd, message);
    }
  }

 private:
  // One connection from a web process. The two numbers are GLib source ids, with 0 meaning that no
  // such watch is running. `outbox` holds whole messages, oldest first.
  struct Line {
    platform::UniqueFd fd;
    guint reading = 0, writing = 0;
    std::deque<std::string> outbox;
  };

  static std::vector<HeaderService*>& Services() {
    static std::vector<HeaderService*> services;
    return services;
  }

  std::string FilterMessage() const {
    header_query::Filters filters;
    for (const auto& [page, view] : Pages()) {
      // The page map covers all views of the process, so those of other contexts are skipped.
      // Views without ALL filters are left out of the message.
      if (view->context() != context_) continue;
      auto patterns = view->ResourcePatterns();
      if (!patterns.empty()) filters.emplace_back(page, std::move(patterns));
    }
    return header_query::Encode(filters);
  }

  // False when the line has no room for it now.
  static bool SendNow(int fd, const std::string& message) {
    // MSG_NOSIGNAL turns a closed peer into an error code instead of a SIGPIPE, which would end
    // the process.
    ssize_t sent = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // Any other failure is the line's end, which its reading watch sees.
    return sent >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

  void Send(int fd, std::string message) {
    // The index operator would create an entry for an unknown descriptor, so `fd` must be a line
    // that is in the map.
    Line& line = lines_[fd];
    // A direct send is tried only when nothing waits, since otherwise this message would overtake
    // older ones.
    if (line.outbox.empty() && SendNow(fd, message)) return;
    // A message starting with 'W' is a filter set, and only the newest is of use. It takes the
    // place of the waiting one: with answer A1 and set W1 waiting, W2 gives A1, W2. The queue thus
    // holds one set at most, and the write watch is already running.
    if (message[0] == 'W') {
      for (std::string& waiting : line.outbox)
        if (waiting[0] == 'W') {
          waiting = std::move(message);
          return;
        }
    }
    line.outbox.push_back(std::move(message));
    if (line.writing == 0) line.writing = g_unix_fd_add(fd, G_IO_OUT, &HeaderService::Flush, this);
  }

  void Drop(int fd) {
    auto found = lines_.find(fd);
    if (found == lines_.end()) return;
    // The watches go before the descriptor is closed. The system may give the same number to the
    // next connection, and a watch left behind would then fire for the wrong line.
    if (found->second.reading) g_source_remove(found->second.reading);
    if (found->second.writing) g_source_remove(found->second.writing);
    lines_.erase(found);  // closes it, after its watches went
  }

  static gboolean Accept(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<HeaderService*>(data);
    // One wake-up may stand for several waiting connections, so all are taken until accept4 has no
    // more to give.
    for (;;) {
      platform::UniqueFd fd(::accept4(self->listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd.valid()) break;
      ucred peer{};
      socklen_t size = sizeof peer;
      // A connection from another user, or one whose user cannot be found out, is skipped, and
      // leaving the loop body closes its descriptor.
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::getuid()) continue;
      const int raw = fd.get();
      // The entry is made before the watch is added, because Answer and Flush look the line up by
      // its descriptor number.
      Line& line = self->lines_[raw];
      line.fd = std::move(fd);
      line.reading = g_unix_fd_add(raw, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                   &HeaderService::Answer, self);
      // The web process waits for this before it judges its first request.
      self->Send(raw, self->FilterMessage());
    }
    return G_SOURCE_CONTINUE;
  }
  static gboolean Flush(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<HeaderService*>(data);
    Line& line = self->lines_.at(fd);
    while (!line.outbox.empty()) {
      // The front message is removed only once it has gone, so a full socket leaves it in place
      // for the next call.
      if (!SendNow(fd, line.outbox.front())) return G_SOURCE_CONTINUE;
      line.outbox.pop_front();
    }
    // Returning G_SOURCE_REMOVE ends the watch. The id is cleared so that Drop does not try to
    // remove it again and Send starts a new one when needed.
    line.writing = 0;
    return G_SOURCE_REMOVE;
  }
  static gboolean Answer(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<HeaderService*>(data);
    std::string message(header_query::kMaxHeaderQuery, '\0');
    // With MSG_TRUNC the result is the message's full length even when the buffer was shorter,
    // which is how the test below notices one that was cut off.
    ssize_t got = ::recv(fd, message.data(), message.size(), MSG_TRUNC);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
    if (got <= 0) {  // the web process is gone
      // This watch ends by the return value. With its id cleared, Drop removes only the write
      // watch and closes the line.
      self->lines_[fd].reading = 0;  // ended by returning
      self->Drop(fd);
      return G_SOURCE_REMOVE;
    }
    header_query::Answer answer;
    // The starting point is a refusal, so a question that is too long or cannot be decoded still
    // gets a reply and the asking process is not left waiting.
    answer.fail = true;
    if (static_cast<std::size_t>(got) <= message.size()) {
      message.resize(static_cast<std::size_t>(got));
      if (auto question = header_query::DecodeQuestion(message)) {
        auto page = Pages().find(question->page_id);
        if (page != Pages().end()) {
          // Taken before the handlers run. If it has expired, `self` is gone and must not be
          // touched, so it is tested first below and the line lookup second.
          std::weak_ptr<int> alive = self->alive_;
          answer = page->second->OnRequest(*question);
          // A handler may have let the environment go, and this service and
          // line with it.
          if (alive.expired() || self->lines_.count(fd) == 0) return G_SOURCE_REMOVE;
        } else {
          answer.fail = false;  // no view of ours: nothing asks for headers
          answer.uri = question->uri;
          answer.headers = question->headers;
        }
      }
    }
    std::string reply = header_query::Encode(answer);
    // The web process gets a bare "F" in place of an answer over the size limit, so no reply
    // exceeds that limit.
    if (reply.size() > header_query::kMaxHeaderQuery) reply = "F";
    self->Send(fd, std::move(reply));
    return G_SOURCE_CONTINUE;
  }

  std::string address_;
  platform::UniqueFd listener_;
  guint listen_source_ = 0;
  WebKitWebContext* context_ = nullptr;
  std::map<int, Line> lines_;  // connection -> its watches and what waits to go
  // Nobody uses the number. Answer keeps a weak reference to it to learn whether the service still
  // exists after the handlers have run.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // gone with the service
};

void PublishFilters(WebKitWebContext* context) { HeaderService::Publish(context); }

// Where our web-process extension lives: beside the module that holds this
// runtime.
std::string ExtensionFolder() {
  // Read each time an environment is created, so a changed override affects later environments and
  // not those that exist.
  if (ExtensionFolderOverride()) return *ExtensionFolderOverride();
  std::error_code ec;
  // The address of this very function identifies the module that contains it, which works alike
  // for a program and a shared library. An error gives an empty string, which Environment treats
  // as having no folder.
  auto folder = platform::module::module_folder_of(reinterpret_cast<const void*>(&ExtensionFolder), ec);
  if (ec || folder.empty()) return {};
  return (folder / "webview2-extensions").string();
}

class Environment : public com::Object<ICoreWebView2Environment9> {
 public:
  explicit Environment(const std::string& data_folder) {
    // Null or empty user data falls back to a "webview" folder in the user's data directory. For
    // the folder "/tmp/a" the cache is "/tmp/a/cache" and the cookies go to
    // "/tmp/a/cookies.sqlite".
    std::string data = data_folder.empty() ? std::string(g_get_user_data_dir()) + "/webview" : data_folder;
    std::string cache = data + "/cache";
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    // Links the service to the context, so that FilterMessage picks the right views and Publish
    // finds this service.
    headers_.Serve(context_);
    std::string cookies = data + "/cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context_), cookies.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    // Set before the first web process starts, which loads the extension.
    std::string extensions = ExtensionFolder();
    if (!extensions.empty()) webkit_web_context_set_web_extensions_directory(context_, extensions.c_str());
    // The extension gets the socket's address this way, as the data passed when WebKit starts it
    // in a web process. The context takes over the new variant, so it is not freed here.
    webkit_web_context_set_web_extensions_initialization_user_data(context_,
                                                                   g_variant_new_string(headers_.address().c_str()));
    const std::string module = extensions.empty() ? std::string() : extensions + "/" + kExtensionFile;
    std::error_code ec;
    // The variant with an error code does not throw: a missing or unreadable file simply counts as
    // not loadable.
    const bool loadable = !module.empty() && std::filesystem::is_regular_file(module, ec);
    if (loadable && !headers_.address().empty()) {
      // Both halves are needed, the extension's file and a listening socket. The mark sits on the
      // context, so each view made from it sees the same answer through HasHeaderLine.
      g_object_set_data(G_OBJECT(context_), kHeaderLineKey, GINT_TO_POINTER(1));
    } else {
      // Once per process: every environment after the first would say the same.
      static std::once_flag reported;
      std::call_once(reported, [&] {
        platform::debug_output::write(
            std::string("webview2 runtime: ") +
            (loadable ? "no line for the web-process extension"
                      : "the web-process extension cannot be loaded (" + (module.empty() ? "no folder" : module) + ")") +
            "; WebResourceRequested is not raised and request headers cannot be set\n");
      });
    }
  }
  ~Environment() override { g_object_unref(context_); }
  HRESULT CreateCoreWebView2Controller(HWND parent,
                                       ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    if (handler == nullptr) return E_POINTER;
    com::ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> held(handler);
    // Keeps the environment, and with it the context, alive until the controller is made, even if
    // the host lets go of it in the meantime.
    com::ComPtr<Environment> self(this);
    // The handler runs from the main loop after this call has returned. The local reference to the
    // controller ends with the callback, so a handler that wants to keep it must take its own.
    Later([self, held, parent] {
      auto made = com::Make<Controller>(self->context_, parent);
      held->Invoke(S_OK, made.Get());
    });
    return S_OK;
  }
  HRESULT get_BrowserVersionString(LPWSTR* version) override {
    std::string text = std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
                       "." + std::to_string(webkit_get_micro_version());
    return PutText(Utf16(text.c_str()), version);
  }
  HRESULT CreateWebResourceRequest(LPCWSTR uri, LPCWSTR method, IStream* post_data, LPCWSTR headers,
                                   ICoreWebView2WebResourceRequest** request) override {
    if (request == nullptr) return E_POINTER;
    *request = nullptr;
    if (uri == nullptr || method == nullptr) return E_INVALIDARG;
    auto made = com::Make<Request>(uri, method, false);
    // A null stream is accepted and means no body.
    made->put_Content(post_data);
    // The header text is not parsed. Only its presence is noted, which makes
    // NavigateWithWebResourceRequest refuse the request.
    made->has_headers_ = headers != nullptr && *headers != u'\0';
    *request = com::ComPtr<ICoreWebView2WebResourceRequest>(made).Detach();
    return S_OK;
  }

 private:
  // Declared before the context, so it is set up first and its address is ready when the
  // constructor passes it on.
  HeaderService headers_;
  WebKitWebContext* context_;
};

}  // namespace

// The backend that the runtime installs. The browser folder and the options are ignored, and only
// the user data folder counts.
class WebKitRuntime::Served : public Backend {
 public:
  HRESULT CreateEnvironment(LPCWSTR, LPCWSTR user_data_folder, ICoreWebView2EnvironmentOptions*,
                            ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) override {
    com::ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> held(handler);
    // The text is copied now, because the caller's pointer need not be valid when the main loop
    // runs the work.
    std::string folder = Utf8(user_data_folder);
    Later([held, folder] {
      auto made = com::Make<Environment>(folder);
      held->Invoke(S_OK, made.Get());
    });
    return S_OK;
  }
};

// The thread's window queue as a source of the main loop: ready when its
// wake descriptor is readable or a timer is due; dispatching pumps what waits.
class WebKitRuntime::WindowSource {
 public:
  WindowSource() {
    // Static because the source keeps the pointer for its whole life.
    static GSourceFuncs funcs = {&Prepare, &Check, &Dispatch, nullptr, nullptr, nullptr};
    source_ = reinterpret_cast<Source*>(g_source_new(&funcs, sizeof(Source)));
    source_->owner = this;
    // The main loop polls the queue's descriptor together with its own, so a posted window message
    // wakes it. The tag is what Check needs to ask about this descriptor.
    source_->tag = g_source_add_unix_fd(&source_->base, platform::window::ensure_queue(), G_IO_IN);
    g_source_attach(&source_->base, nullptr);
  }
  ~WindowSource() {
    // Destroying takes the source out of the main loop, so Dispatch no longer uses `owner`. The
    // unref then drops the reference from its creation.
    g_source_destroy(&source_->base);
    g_source_unref(&source_->base);
  }
  WindowSource(const WindowSource&) = delete;
  WindowSource& operator=(const WindowSource&) = delete;

  // The exit code of a quit that Dispatch saw, kept until TakeQuit fetches it.
  std::optional<int> quit_;

 private:
  struct Source {
    // Must stay the first member: GLib allocates the structure and passes GSource pointers, which
    // are cast back to Source.
    GSource base;
    WindowSource* owner;
    gpointer tag;
  };
  static gboolean Prepare(GSource*, gint* timeout) {
    *timeout = platform::window::next_timer_ms();
    // The time to the next timer limits how long the loop may sleep. At 0 one is due already, and
    // the source is ready without waiting for the poll.
    return *timeout == 0;
  }
  static gboolean Check(GSource* base) {
    auto* source = reinterpret_cast<Source*>(base);
    // The timers are asked again after the poll, because one may have come due while the loop
    // slept without the descriptor becoming readable.
    return (g_source_query_unix_fd(base, source->tag) & G_IO_IN) != 0 || platform::window::next_timer_ms() == 0;
  }
  static gboolean Dispatch(GSource* base, GSourceFunc, gpointer) {
    auto* source = reinterpret_cast<Source*>(base);
    int exit_code = 0;
    // A negative result from the pump means that the queue was told to quit. The source stays
    // attached even so, and it is left to the caller of TakeQuit to stop.
    if (platform::window::pump(0, &exit_code) < 0) source->owner->quit_ = exit_code;
    return G_SOURCE_CONTINUE;
  }

  Source* source_;
};

std::unique_ptr<WebKitRuntime> WebKitRuntime::Start() {
  // Fails without ending the program when GTK cannot start, for example with no display. The
  // caller then gets null and no backend is installed.
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return std::unique_ptr<WebKitRuntime>(new WebKitRuntime());
}

WebKitRuntime::WebKitRuntime() : served_(std::make_unique<Served>()), windows_(std::make_unique<WindowSource>()) {
  // The backend is passed as a plain pointer that the runtime goes on owning, which is why the
  // destructor takes it back.
  SetBackend(served_.get());
}

// Runs before the members are destroyed, so the pointer is withdrawn while the backend still
// exists.
WebKitRuntime::~WebKitRuntime() { SetBackend(nullptr); }

// Hands out each quit once: the stored code is cleared on reading, and a second call gives nothing
// until another quit arrives.
std::optional<int> WebKitRuntime::TakeQuit() { return std::exchange(windows_->quit_, std::nullopt); }

// Runs one turn of the main loop, sleeping until something is ready but no longer than
// `max_wait_ms`. A negative wait counts as 0, so -1 returns after handling what is ready and does
// not wait without limit.
void WebKitRuntime::Iterate(int max_wait_ms) {
  // A timer of our own bounds the wait; held, so it can be ended whether or
  // not it fired.
  GSource* timer = g_timeout_source_new(static_cast<guint>(std::max(0, max_wait_ms)));
  // The callback has no work to do. That the timer comes due is enough to end the blocking
  // iteration below.
  g_source_set_callback(timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
  g_source_attach(timer, nullptr);
  g_main_context_iteration(nullptr, TRUE);
  // If something else ended the wait, the timer is still attached and would wake a later turn.
  // Destroying it is harmless when it has already fired.
  g_source_destroy(timer);
  g_source_unref(timer);
}

// Passing an empty optional brings back the folder beside the module.
void SetExtensionFolderForTesting(std::optional<std::string> folder) { ExtensionFolderOverride() = std::move(folder); }

void* NativeWebView(ICoreWebView2Controller* controller) {
  // The checked cast gives null for a null pointer or another implementation's controller. The
  // returned view stays owned by the controller's window, and it is null after Close.
  auto* ours = dynamic_cast<Controller*>(controller);
  return ours ? ours->view() : nullptr;
}

void* NativeWindow(ICoreWebView2Controller* controller) {
  // The same lookup for the GTK window. The pointer is borrowed too and must not be used once the
  // controller is closed.
  auto* ours = dynamic_cast<Controller*>(controller);
  return ours ? ours->window() : nullptr;
}

}  // namespace webview2::webkit
