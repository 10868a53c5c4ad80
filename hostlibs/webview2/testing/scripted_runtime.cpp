/*
 * Plays a web-view runtime inside the process, so a test can drive the code that uses one. Calls
 * are recorded as text and answered from results the test scripted beforehand. Completions are not
 * delivered at once: they wait in a queue until Pump runs them, so a test creates an environment,
 * pumps, creates a controller and pumps again. The Fire methods skip that queue and call the
 * handlers of the most recently made controller directly. Runtime, backend and views share one
 * ScriptedState, which queued completions hold weakly.
 */
#include "hostlibs/webview2/testing/scripted_runtime.h"

#include <algorithm>
#include <deque>
#include <map>
#include <functional>
#include <optional>
#include <utility>

#include "hostlibs/com/object.h"
#include "hostlibs/webview2/backend.h"
#include "hostlibs/webview2/cookie.h"
#include "hostlibs/webview2/event_args.h"
#include "hostlibs/webview2/out_param.h"
#include "platform/text.h"

namespace webview2::testing {

// Environments and controllers hold this state strongly and are themselves held in its lists. That
// is a reference cycle, which ~ScriptedRuntime breaks by clearing the lists.
struct ScriptedState {
  std::vector<std::string> calls;
  // Completions waiting for Pump, oldest first. They live inside the state, so they capture it as
  // a weak pointer; a strong one would keep the state alive through its own queue.
  std::deque<std::function<void()>> pending;
  std::vector<IID> removed;
  // In this and the next three fields, "call" is what the method returns at once and "outcome" is
  // what its completion handler is told later. Each is used up by one call; unset means S_OK.
  std::optional<HRESULT> environment_call;
  std::optional<HRESULT> environment_outcome;
  std::optional<HRESULT> controller_call;
  std::optional<HRESULT> controller_outcome;
  std::vector<com::ComPtr<ICoreWebView2Environment>> environments;
  std::vector<com::ComPtr<ICoreWebView2Controller>> controllers;
  // Keyed by event name alone, so the count adds up the subscriptions of all views. Two
  // controllers with one GotFocus handler each give 2.
  std::map<std::string, int> subscribers;
  std::vector<ScriptedCookie> cookies;
  // One counter for all events of the runtime, raised before use: the first token is 1 and no two
  // subscriptions share one.
  std::int64_t next_token = 0;
  std::deque<HRESULT> navigate_results;
  struct ScriptOutcome {
    // `call` is returned by ExecuteScript itself, `code` and `json` go to the handler. A `json`
    // without a value reaches the handler as a null pointer, which differs from the text "null".
    HRESULT call;
    HRESULT code;
    std::optional<std::u16string> json;
  };
  std::deque<ScriptOutcome> script_results;
  std::shared_ptr<ScriptedRequest> navigated_request;

  bool Removed(REFIID iid) const {
    for (const IID& r : removed)
      if (IsEqualGUID(r, iid)) return true;
    return false;
  }
  // Clears the script as it reads it, so a scripted failure hits one call and the next succeeds
  // again.
  static HRESULT Take(std::optional<HRESULT>& scripted) {
    HRESULT result = scripted.value_or(S_OK);
    scripted.reset();
    return result;
  }
};

namespace {

std::string Utf8(LPCWSTR text) {
  if (text == nullptr) return "(null)";
  auto converted = platform::text::utf16_to_utf8(text);
  return converted ? *converted : "(invalid)";
}

// Objects of the runtime answer QueryInterface only for ids not removed.
template <typename... Interfaces>
class Scripted : public com::Object<Interfaces...> {
 public:
  explicit Scripted(std::shared_ptr<ScriptedState> state) : state_(std::move(state)) {}

 protected:
  // Looks the id up at query time, so RemoveInterface also affects objects that were made before
  // it was called.
  bool Offers(REFIID iid) override { return !state_->Removed(iid); }
  void Log(std::string call) { state_->calls.push_back(std::move(call)); }
  std::shared_ptr<ScriptedState> state_;
};

// The subscriptions of one event of one object.
template <typename Handler>
class EventList {
 public:
  // Keeps a plain reference to the state. It stays valid because the owning object holds the state
  // in its Scripted base, which is destroyed after this member.
  EventList(ScriptedState& state, const char* name) : state_(state), name_(name) {}
  HRESULT Add(Handler* handler, EventRegistrationToken* token) {
    // A refused subscription takes no token, is not counted and leaves no entry in the call log.
    if (handler == nullptr || token == nullptr) return E_POINTER;
    token->value = ++state_.next_token;
    entries_.push_back({token->value, com::ComPtr<Handler>(handler)});
    ++state_.subscribers[name_];
    state_.calls.push_back("add_" + name_);
    return S_OK;
  }
  HRESULT Remove(EventRegistrationToken token) {
    // Logged before the search, so removing an unknown token still shows up in Calls. It answers
    // S_OK as well, but the subscriber count drops only for an entry that was found.
    state_.calls.push_back("remove_" + name_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first != token.value) continue;
      entries_.erase(it);
      --state_.subscribers[name_];
      return S_OK;
    }
    return S_OK;
  }
  template <typename Sender, typename Args>
  void Fire(Sender* sender, Args* args) {
    // The copy also fixes who is called: a handler added during the firing waits for the next one,
    // and one removed by an earlier handler still runs this time, its reference kept by the copy.
    auto entries = entries_;  // a handler may remove itself
    for (auto& entry : entries) entry.second->Invoke(sender, args);
  }
  void Clear() {
    // Takes off this list's own entries instead of zeroing the count, which other views share.
    // With 3 subscribers in all and 2 of them here, 1 remains. Nothing is logged, so Calls shows
    // just the removals the client asked for.
    state_.subscribers[name_] -= static_cast<int>(entries_.size());
    entries_.clear();
  }

 private:
  ScriptedState& state_;
  std::string name_;
  std::vector<std::pair<std::int64_t, com::ComPtr<Handler>>> entries_;
};

// The deferral of a request the test raised: it marks the request when it is
// taken, completed and released.
template <typename Request>
MakeDeferral DeferralOf(const std::shared_ptr<Request>& request) {
  // The callbacks hold the request strongly, so a handler that completes long after the event
  // arguments are gone still marks the object the test is looking at. Release is marked whether or
  // not Complete ran; a test tells the cases apart by `completed`.
  return [request] {
    request->deferral_taken = true;
    return com::ComPtr<ICoreWebView2Deferral>(com::Make<Deferral>([request] { request->completed = true; },
                                                                  [request](bool) { request->deferral_released = true; }));
  };
}

// The completion's numbered form can be scripted away like any other id.
class ScriptedCompletedArgs : public NavigationCompletedArgs {
 public:
  ScriptedCompletedArgs(std::shared_ptr<ScriptedState> state, std::uint64_t id, bool success, std::int32_t error,
                        std::int32_t status)
      : NavigationCompletedArgs(id, success, error, status), state_(std::move(state)) {}

 protected:
  // The base class is not a Scripted object, so the check is repeated here. Without it
  // RemoveInterface would have no effect on completion arguments.
  bool Offers(REFIID iid) override { return !state_->Removed(iid); }

 private:
  std::shared_ptr<ScriptedState> state_;
};

// The cookie's uri is left out: it is the key GetCookies filters by, not an attribute a cookie
// object reports.
CookieData DataOf(const ScriptedCookie& cookie) {
  CookieData data;
  data.name = cookie.name;
  data.value = cookie.value;
  data.domain = cookie.domain;
  data.path = cookie.path;
  data.expires = cookie.expires;
  data.http_only = cookie.http_only;
  data.secure = cookie.secure;
  data.session = cookie.session;
  data.same_site = cookie.same_site;
  return data;
}

class CookieManager : public Scripted<ICoreWebView2CookieManager> {
 public:
  using Scripted::Scripted;
  HRESULT GetCookies(LPCWSTR uri, ICoreWebView2GetCookiesCompletedHandler* handler) override {
    Log("GetCookies(" + Utf8(uri) + ")");
    if (handler == nullptr) return E_POINTER;
    // Copied because the completion runs after this call has returned, when the caller's text may
    // be gone. The handler is held by reference for the same reason.
    std::u16string wanted = uri ? uri : u"";
    com::ComPtr<ICoreWebView2GetCookiesCompletedHandler> held(handler);
    std::weak_ptr<ScriptedState> weak = state_;
    // The list is built when Pump runs this, not when GetCookies was called, so cookies added or
    // deleted in between are reflected. An empty uri asks for the whole jar; otherwise the text
    // must equal the cookie's uri exactly, with no domain or path matching.
    state_->pending.push_back([weak, held, wanted] {
      auto state = weak.lock();
      if (!state) return;
      std::vector<com::ComPtr<ICoreWebView2Cookie>> found;
      for (const ScriptedCookie& c : state->cookies)
        if (wanted.empty() || c.uri == wanted) found.push_back(com::Make<Cookie>(DataOf(c)));
      auto list = com::Make<CookieList>(std::move(found));
      held->Invoke(S_OK, list.Get());
    });
    return S_OK;
  }
  HRESULT DeleteCookie(ICoreWebView2Cookie* cookie) override {
    if (cookie == nullptr) return E_POINTER;
    // REQUIRES: a cookie that came from this runtime's GetCookies. The cast is unchecked and would
    // misread another implementation of the interface.
    const CookieData& data = static_cast<Cookie*>(cookie)->data();
    Log("DeleteCookie(" + Utf8(data.name.c_str()) + ")");
    auto& jar = state_->cookies;
    for (auto it = jar.begin(); it != jar.end(); ++it) {
      // Name, domain and path identify a cookie; the value is not compared, so a cookie whose
      // value has changed since it was read is still deleted. One entry goes per call, and finding
      // none is a success too.
      if (it->name == data.name && it->domain == data.domain && it->path == data.path) {
        jar.erase(it);
        break;
      }
    }
    return S_OK;
  }
  HRESULT DeleteAllCookies() override {
    Log("DeleteAllCookies()");
    state_->cookies.clear();
    return S_OK;
  }
};

// Compares header names without regard to case, as HTTP does, folding just A to Z: "Accept" equals
// "ACCEPT", while letters outside ASCII must match exactly.
bool SameName(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
    if (x != y) return false;
  }
  return true;
}

class RequestHeaders : public com::Object<ICoreWebView2HttpRequestHeaders> {
 public:
  explicit RequestHeaders(std::shared_ptr<ScriptedRequest> request) : request_(std::move(request)) {}
  HRESULT GetHeader(LPCWSTR name, LPWSTR* value) override {
    if (name == nullptr || value == nullptr) return E_POINTER;
    *value = nullptr;
    for (const auto& [n, v] : request_->headers)
      if (SameName(n, name)) return PutText(v, value);
    // A missing header is an error with a null value, unlike a header that is present with an
    // empty text. Contains answers the same question without failing.
    return E_INVALIDARG;
  }
  HRESULT Contains(LPCWSTR name, BOOL* contains) override {
    if (name == nullptr || contains == nullptr) return E_POINTER;
    *contains = FALSE;
    for (const auto& header : request_->headers)
      if (SameName(header.first, name)) *contains = TRUE;
    return S_OK;
  }
  HRESULT SetHeader(LPCWSTR name, LPCWSTR value) override {
    if (name == nullptr || value == nullptr) return E_POINTER;
    for (auto& header : request_->headers) {
      if (!SameName(header.first, name)) continue;
      // Replaces the value of the first match and keeps the name as it was first spelled: setting
      // "accept" on an existing "Accept" leaves one entry named "Accept". Without a match the pair
      // is appended.
      header.second = value;
      return S_OK;
    }
    request_->headers.emplace_back(name, value);
    return S_OK;
  }
  HRESULT RemoveHeader(LPCWSTR name) override {
    if (name == nullptr) return E_POINTER;
    // Removes all entries with that name, and succeeds when there are none.
    std::erase_if(request_->headers, [&](const auto& header) { return SameName(header.first, name); });
    return S_OK;
  }

 private:
  std::shared_ptr<ScriptedRequest> request_;
};

// A view onto a ScriptedRequest, not a copy. What a handler puts here lands in the object the test
// got back from FireWebResourceRequested, and several views of one request agree with each other.
class WebResourceRequest : public com::Object<ICoreWebView2WebResourceRequest> {
 public:
  explicit WebResourceRequest(std::shared_ptr<ScriptedRequest> request) : request_(std::move(request)) {}
  HRESULT get_Uri(LPWSTR* v) override { return PutText(request_->uri, v); }
  HRESULT put_Uri(LPCWSTR v) override {
    if (v == nullptr) return E_INVALIDARG;
    request_->uri = v;
    return S_OK;
  }
  HRESULT get_Method(LPWSTR* v) override { return PutText(request_->method, v); }
  HRESULT put_Method(LPCWSTR v) override {
    if (v == nullptr) return E_INVALIDARG;
    request_->method = v;
    return S_OK;
  }
  HRESULT get_Content(IStream** content) override {
    if (content == nullptr) return E_POINTER;
    *content = request_->has_body ? SHCreateMemStream(reinterpret_cast<const std::uint8_t*>(request_->body.data()),
                                                      static_cast<std::uint32_t>(request_->body.size()))
                                  : nullptr;
    return S_OK;
  }
  HRESULT put_Content(IStream* content) override {
    // The old body goes first, so putting null leaves the request without one. Reading starts at
    // the stream's current position.
    request_->body.clear();
    request_->has_body = content != nullptr;
    if (content == nullptr) return S_OK;
    char chunk[4096];
    // Holds the size of the last read; the loop ends on a read of nothing. A short read answers
    // S_FALSE, which is still a success: a stream of 5000 bytes arrives as 4096, then 904, then 0.
    ULONG read = 0;
    while (SUCCEEDED(content->Read(chunk, sizeof chunk, &read)) && read > 0) request_->body.append(chunk, read);
    return S_OK;
  }
  HRESULT get_Headers(ICoreWebView2HttpRequestHeaders** headers) override {
    if (headers == nullptr) return E_POINTER;
    *headers = com::ComPtr<ICoreWebView2HttpRequestHeaders>(com::Make<RequestHeaders>(request_)).Detach();
    return S_OK;
  }
  const std::shared_ptr<ScriptedRequest>& data() const { return request_; }

 private:
  std::shared_ptr<ScriptedRequest> request_;
};

class ResponseView : public com::Object<ICoreWebView2WebResourceResponseView> {
 public:
  explicit ResponseView(std::int32_t status) : status_(status) {}
  HRESULT get_StatusCode(std::int32_t* status) override {
    if (status == nullptr) return E_POINTER;
    *status = status_;
    return S_OK;
  }
  // The status is all a test scripts for a response, so the phrase is empty for any code.
  HRESULT get_ReasonPhrase(LPWSTR* reason) override { return PutText(u"", reason); }

 private:
  std::int32_t status_;
};

class ResponseReceivedArgs : public com::Object<ICoreWebView2WebResourceResponseReceivedEventArgs> {
 public:
  ResponseReceivedArgs(std::shared_ptr<ScriptedRequest> request, std::int32_t status)
      : request_(com::Make<WebResourceRequest>(std::move(request))), response_(com::Make<ResponseView>(status)) {}
  HRESULT get_Request(ICoreWebView2WebResourceRequest** request) override {
    if (request == nullptr) return E_POINTER;
    *request = com::ComPtr<ICoreWebView2WebResourceRequest>(request_).Detach();
    return S_OK;
  }
  HRESULT get_Response(ICoreWebView2WebResourceResponseView** response) override {
    if (response == nullptr) return E_POINTER;
    *response = com::ComPtr<ICoreWebView2WebResourceResponseView>(response_).Detach();
    return S_OK;
  }

 private:
  com::ComPtr<WebResourceRequest> request_;
  com::ComPtr<ResponseView> response_;
};

// Declares the add and remove methods of one event together with its list:
// SCRIPTED_EVENT(GotFocus, ...) gives add_GotFocus, remove_GotFocus and the member GotFocus_. The
// event's spelling is also the name used in the log and by Subscribers. The list is public so that
// the Fire methods can reach it, and the macro leaves the class in its public section.
#define SCRIPTED_EVENT(event, handler)                                                       \
 public:                                                                                     \
  HRESULT add_##event(handler* h, EventRegistrationToken* token) override {                  \
    return event##_.Add(h, token);                                                           \
  }                                                                                          \
  HRESULT remove_##event(EventRegistrationToken token) override { return event##_.Remove(token); } \
  EventList<handler> event##_{*state_, #event}

class Settings : public Scripted<ICoreWebView2Settings2> {
 public:
  using Scripted::Scripted;
  HRESULT get_AreDevToolsEnabled(BOOL* v) override { return PutValue(dev_tools_, v); }
  HRESULT put_AreDevToolsEnabled(BOOL v) override { return Put("put_AreDevToolsEnabled", dev_tools_, v); }
  HRESULT get_AreDefaultContextMenusEnabled(BOOL* v) override { return PutValue(menus_, v); }
  HRESULT put_AreDefaultContextMenusEnabled(BOOL v) override {
    return Put("put_AreDefaultContextMenusEnabled", menus_, v);
  }
  HRESULT get_IsStatusBarEnabled(BOOL* v) override { return PutValue(status_bar_, v); }
  HRESULT put_IsStatusBarEnabled(BOOL v) override { return Put("put_IsStatusBarEnabled", status_bar_, v); }
  HRESULT get_UserAgent(LPWSTR* ua) override { return PutText(user_agent_, ua); }
  HRESULT put_UserAgent(LPCWSTR ua) override {
    // Refused before logging, so a null user agent leaves no trace and keeps the old text.
    if (ua == nullptr) return E_INVALIDARG;
    Log("put_UserAgent(" + Utf8(ua) + ")");
    user_agent_ = ua;
    return S_OK;
  }

 private:
  HRESULT Put(const char* name, BOOL& field, BOOL value) {
    // Logs the number as it was passed but stores it as TRUE or FALSE: putting 5 logs "(5)" and
    // reads back as TRUE.
    Log(std::string(name) + "(" + std::to_string(value) + ")");
    field = value ? TRUE : FALSE;
    return S_OK;
  }
  BOOL dev_tools_ = TRUE;
  BOOL menus_ = TRUE;
  BOOL status_bar_ = TRUE;
  std::u16string user_agent_ = u"Mozilla/5.0 (X11; Linux x86_64) Scripted";
};

class CoreView : public Scripted<ICoreWebView2_12> {
 public:
  // The base copies the pointer and is initialised first, so moving the parameter into the
  // settings afterwards is in order. The settings are made once per view, which is why values put
  // through one get_Settings are seen through the next.
  explicit CoreView(std::shared_ptr<ScriptedState> state)
      : Scripted(state), settings_(com::Make<Settings>(std::move(state))) {}
  HRESULT get_Settings(ICoreWebView2Settings** settings) override {
    if (settings == nullptr) return E_POINTER;
    *settings = nullptr;
    if (closed_) return E_ABORT;
    *settings = com::ComPtr<ICoreWebView2Settings>(settings_.Get()).Detach();
    return S_OK;
  }
  HRESULT get_Source(LPWSTR* uri) override { return PutText(source_, uri); }
  // Set by Controller::Close. A client may keep its reference to the view after that; the methods
  // that test the flag then answer E_ABORT.
  bool closed_ = false;
  // A list kept by hand: an event added below with SCRIPTED_EVENT must be added here as well, or
  // its handlers stay referenced and counted after Close.
  void ClearEvents() {
    SourceChanged_.Clear();
    HistoryChanged_.Clear();
    NavigationCompleted_.Clear();
    FrameNavigationCompleted_.Clear();
    ContainsFullScreenElementChanged_.Clear();
    NewWindowRequested_.Clear();
    WindowCloseRequested_.Clear();
    ContextMenuRequested_.Clear();
    NavigationStarting_.Clear();
    ContentLoading_.Clear();
    DOMContentLoaded_.Clear();
    BasicAuthenticationRequested_.Clear();
    WebResourceRequested_.Clear();
    WebResourceResponseReceived_.Clear();
  }
  HRESULT Navigate(LPCWSTR uri) override {
    // Logged before the checks, so a test also sees navigations that were refused. A refused one
    // does not use up a queued result. Success changes nothing else: the test moves the source and
    // raises the navigation events itself.
    Log("Navigate(" + Utf8(uri) + ")");
    if (closed_) return E_ABORT;
    if (uri == nullptr) return E_INVALIDARG;
    return NextNavigateResult();
  }
  HRESULT Reload() override { return Step("Reload()"); }
  HRESULT GoBack() override { return Step("GoBack()"); }
  HRESULT GoForward() override { return Step("GoForward()"); }
  HRESULT NavigateToString(LPCWSTR html) override {
    Log("NavigateToString(" + Utf8(html) + ")");
    if (closed_) return E_ABORT;
    if (html == nullptr) return E_INVALIDARG;
    return NextNavigateResult();
  }
  HRESULT ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
    Log("ExecuteScript(" + Utf8(script) + ")");
    if (closed_) return E_ABORT;
    // What the handler gets when nothing was scripted: success and the JSON text for a script
    // without a value.
    ScriptedState::ScriptOutcome outcome{S_OK, S_OK, std::u16string(u"null")};
    if (!state_->script_results.empty()) {
      outcome = std::move(state_->script_results.front());
      state_->script_results.pop_front();
    }
    // A failure here means the handler is not called at all. The scripted outcome is used up
    // either way, also when there is no handler to tell.
    if (FAILED(outcome.call)) return outcome.call;
    if (handler == nullptr) return S_OK;
    com::ComPtr<ICoreWebView2ExecuteScriptCompletedHandler> held(handler);
    std::weak_ptr<ScriptedState> weak = state_;
    // The closure owns its copy of the outcome, so the pointer passed to the handler stays valid
    // during Invoke.
    state_->pending.push_back([weak, held, outcome] {
      if (!weak.lock()) return;
      held->Invoke(outcome.code, outcome.json ? outcome.json->c_str() : nullptr);
    });
    return S_OK;
  }
  HRESULT AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    if (uri == nullptr) return E_INVALIDARG;
    std::string filter = Utf8(uri) + "|" + std::to_string(context);
    Log("AddWebResourceRequestedFilter(" + filter + ")");
    // Kept as one text, the uri and the context number joined by a bar. Adding the same filter
    // twice stores it twice, and it then takes two removals to be rid of it.
    filters_.push_back(filter);
    return S_OK;
  }
  HRESULT RemoveWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    if (uri == nullptr) return E_INVALIDARG;
    std::string filter = Utf8(uri) + "|" + std::to_string(context);
    Log("RemoveWebResourceRequestedFilter(" + filter + ")");
    auto found = std::find(filters_.begin(), filters_.end(), filter);
    // Removal needs the same uri and context as the add; "*" does not stand for other filters
    // here.
    if (found == filters_.end()) return E_INVALIDARG;
    filters_.erase(found);
    return S_OK;
  }
  HRESULT NavigateWithWebResourceRequest(ICoreWebView2WebResourceRequest* request) override {
    if (request == nullptr) return E_INVALIDARG;
    // REQUIRES: a request made by this runtime's CreateWebResourceRequest; the cast to its own
    // class is unchecked.
    const auto& data = static_cast<WebResourceRequest*>(request)->data();
    Log("NavigateWithWebResourceRequest(" + Utf8(data->uri.c_str()) + ", " + Utf8(data->method.c_str()) +
        ", body=" + data->body + ")");
    if (closed_) return E_ABORT;
    // Shares the request's data instead of copying it, so changes made through the request object
    // afterwards show in NavigatedRequest too.
    state_->navigated_request = data;
    return S_OK;
  }
  bool FilterMatches(const std::u16string& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) const {
    std::string text = Utf8(uri.c_str());
    for (const std::string& filter : filters_) {
      // Splits at the last bar, since the uri may hold bars of its own: "a|b|0" gives the pattern
      // "a|b" and the kind 0. A pattern matches as a lone "*" or as the exact text, so "a*" does
      // not match "ab". Kind 0 accepts any context.
      auto bar = filter.rfind('|');
      std::string pattern = filter.substr(0, bar);
      int kind = std::stoi(filter.substr(bar + 1));
      if ((pattern == "*" || pattern == text) && (kind == 0 || kind == context)) return true;
    }
    return false;
  }
  std::vector<std::string> filters_;
  HRESULT get_CookieManager(ICoreWebView2CookieManager** manager) override {
    if (manager == nullptr) return E_POINTER;
    *manager = nullptr;
    if (closed_) return E_ABORT;
    *manager = com::ComPtr<ICoreWebView2CookieManager>(com::Make<CookieManager>(state_)).Detach();
    return S_OK;
  }
  // Navigation leaves this alone; a test moves it with SetSource.
  std::u16string source_ = u"about:blank";
  SCRIPTED_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler);
  SCRIPTED_EVENT(ContentLoading, ICoreWebView2ContentLoadingEventHandler);
  SCRIPTED_EVENT(DOMContentLoaded, ICoreWebView2DOMContentLoadedEventHandler);
  SCRIPTED_EVENT(BasicAuthenticationRequested, ICoreWebView2BasicAuthenticationRequestedEventHandler);
  SCRIPTED_EVENT(SourceChanged, ICoreWebView2SourceChangedEventHandler);
  SCRIPTED_EVENT(HistoryChanged, ICoreWebView2HistoryChangedEventHandler);
  SCRIPTED_EVENT(NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler);
  SCRIPTED_EVENT(FrameNavigationCompleted, ICoreWebView2NavigationCompletedEventHandler);
  SCRIPTED_EVENT(ContainsFullScreenElementChanged, ICoreWebView2ContainsFullScreenElementChangedEventHandler);
  SCRIPTED_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler);
  SCRIPTED_EVENT(WindowCloseRequested, ICoreWebView2WindowCloseRequestedEventHandler);
  SCRIPTED_EVENT(ContextMenuRequested, ICoreWebView2ContextMenuRequestedEventHandler);
  SCRIPTED_EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler);
  SCRIPTED_EVENT(WebResourceResponseReceived, ICoreWebView2WebResourceResponseReceivedEventHandler);

 private:
  HRESULT Step(const char* call) {
    Log(call);
    return closed_ ? E_ABORT : S_OK;
  }
  // Navigate and NavigateToString draw from the same queue in the order they are called; an empty
  // queue means success.
  HRESULT NextNavigateResult() {
    if (state_->navigate_results.empty()) return S_OK;
    HRESULT result = state_->navigate_results.front();
    state_->navigate_results.pop_front();
    return result;
  }
  com::ComPtr<Settings> settings_;
};

class Controller : public Scripted<ICoreWebView2Controller4> {
 public:
  Controller(std::shared_ptr<ScriptedState> state, HWND parent)
      : Scripted(state), parent_(parent), core_(com::Make<CoreView>(std::move(state))) {}
  HRESULT get_IsVisible(BOOL* visible) override {
    if (visible == nullptr) return E_POINTER;
    *visible = visible_;
    return S_OK;
  }
  HRESULT put_IsVisible(BOOL visible) override {
    // Tested before logging, as in the other setters here, so a put on a closed controller does
    // not appear in Calls. The plain getters go on answering with the last values after Close.
    if (closed_) return E_ABORT;
    Log("put_IsVisible(" + std::to_string(visible) + ")");
    visible_ = visible ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT get_Bounds(RECT* bounds) override {
    if (bounds == nullptr) return E_POINTER;
    *bounds = bounds_;
    return S_OK;
  }
  HRESULT put_Bounds(RECT b) override {
    if (closed_) return E_ABORT;
    Log("put_Bounds(" + std::to_string(b.left) + "," + std::to_string(b.top) + "," + std::to_string(b.right) + "," +
        std::to_string(b.bottom) + ")");
    bounds_ = b;
    return S_OK;
  }
  HRESULT get_CoreWebView2(ICoreWebView2** core) override {
    if (core == nullptr) return E_POINTER;
    *core = closed_ ? nullptr : com::ComPtr<ICoreWebView2>(core_.Get()).Detach();
    return closed_ ? E_ABORT : S_OK;
  }
  HRESULT Close() override {
    Log("Controller.Close(parent=" + std::to_string(parent_) + ")");
    // Both flags are set before any handler is dropped, so code run by a handler's destruction
    // already finds the view closed. Dropping the handlers also frees whatever they hold, possibly
    // this controller. The controller stays in the runtime's list, so it can still be the one the
    // Fire methods pick. A second Close logs again and succeeds.
    closed_ = true;
    core_->closed_ = true;
    core_->ClearEvents();
    MoveFocusRequested_.Clear();
    AcceleratorKeyPressed_.Clear();
    GotFocus_.Clear();
    LostFocus_.Clear();
    return S_OK;
  }
  HRESULT MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
    if (closed_) return E_ABORT;
    Log("MoveFocus(" + std::to_string(reason) + ")");
    return S_OK;
  }
  HRESULT get_ZoomFactor(double* factor) override {
    if (factor == nullptr) return E_POINTER;
    *factor = zoom_;
    return S_OK;
  }
  HRESULT put_ZoomFactor(double factor) override {
    if (closed_) return E_ABORT;
    // std::to_string writes six decimals, so a test has to expect "put_ZoomFactor(1.500000)" for
    // 1.5.
    Log("put_ZoomFactor(" + std::to_string(factor) + ")");
    zoom_ = factor;
    return S_OK;
  }
  HRESULT get_ParentWindow(HWND* parent) override {
    if (parent == nullptr) return E_POINTER;
    *parent = parent_;
    return S_OK;
  }
  CoreView* core() { return core_.Get(); }
  SCRIPTED_EVENT(MoveFocusRequested, ICoreWebView2MoveFocusRequestedEventHandler);
  SCRIPTED_EVENT(AcceleratorKeyPressed, ICoreWebView2AcceleratorKeyPressedEventHandler);
  SCRIPTED_EVENT(GotFocus, ICoreWebView2FocusChangedEventHandler);
  SCRIPTED_EVENT(LostFocus, ICoreWebView2FocusChangedEventHandler);

 private:
  double zoom_ = 1.0;
  HWND parent_;
  BOOL visible_ = TRUE;
  RECT bounds_{0, 0, 0, 0};
  bool closed_ = false;
  com::ComPtr<CoreView> core_;
};

class Environment : public Scripted<ICoreWebView2Environment9> {
 public:
  using Scripted::Scripted;
  HRESULT CreateCoreWebView2Controller(HWND parent,
                                       ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    Log("CreateCoreWebView2Controller(parent=" + std::to_string(parent) + ")");
    if (handler == nullptr) return E_POINTER;
    // The scripted results are taken now, not when Pump runs. A failing call returns before the
    // outcome is taken, so that outcome stays for the next attempt.
    HRESULT call = ScriptedState::Take(state_->controller_call);
    if (FAILED(call)) return call;
    HRESULT outcome = ScriptedState::Take(state_->controller_outcome);
    com::ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> held(handler);
    std::weak_ptr<ScriptedState> weak = state_;
    state_->pending.push_back([weak, held, outcome, parent] {
      auto state = weak.lock();
      if (!state) return;
      com::ComPtr<ICoreWebView2Controller> made;
      if (SUCCEEDED(outcome)) {
        made = com::Make<Controller>(state, parent);
        // Listed before the handler runs, so a handler can already raise events on the new
        // controller. With a failed outcome nothing is made or listed, and the handler gets the
        // code with a null controller.
        state->controllers.push_back(made);
      }
      state->calls.push_back("ControllerCompleted(" + std::to_string(outcome) + ")");
      held->Invoke(outcome, made.Get());
    });
    return S_OK;
  }
  HRESULT CreateWebResourceRequest(LPCWSTR uri, LPCWSTR method, IStream* post_data, LPCWSTR headers,
                                   ICoreWebView2WebResourceRequest** request) override {
    Log("CreateWebResourceRequest(" + Utf8(uri) + ", " + Utf8(method) + ", headers=" + Utf8(headers) + ")");
    if (request == nullptr) return E_POINTER;
    *request = nullptr;
    if (uri == nullptr || method == nullptr) return E_INVALIDARG;
    auto data = std::make_shared<ScriptedRequest>();
    data->uri = uri;
    data->method = method;
    auto made = com::Make<WebResourceRequest>(data);
    // Reads the stream to its end now, so the caller may release it afterwards. Null post data
    // leaves the request without a body.
    made->put_Content(post_data);
    *request = com::ComPtr<ICoreWebView2WebResourceRequest>(made).Detach();
    return S_OK;
  }
  HRESULT get_BrowserVersionString(LPWSTR* version) override {
    return PutText(u"119.0.2151.40", version);
  }
};

// Renders the options for the call log. With a target version of "1.2" and the rest untouched it
// gives "language=, version=1.2, sso=0"; arguments appear only when there are some.
std::string OptionsText(ICoreWebView2EnvironmentOptions* options) {
  if (options == nullptr) return "options=(null)";
  std::string text;
  LPWSTR value = nullptr;
  options->get_Language(&value);
  text += "language=" + Utf8(value);
  CoTaskMemFree(value);
  // Reset after freeing, so a getter that fails without storing anything leaves null here and the
  // old text is not freed twice.
  value = nullptr;
  options->get_TargetCompatibleBrowserVersion(&value);
  text += ", version=" + Utf8(value);
  CoTaskMemFree(value);
  value = nullptr;
  options->get_AdditionalBrowserArguments(&value);
  if (value != nullptr && *value != u'\0') text += ", arguments=" + Utf8(value);
  CoTaskMemFree(value);
  BOOL sso = FALSE;
  options->get_AllowSingleSignOnUsingOSPrimaryAccount(&sso);
  text += ", sso=" + std::to_string(sso);
  return text;
}

}  // namespace

class ScriptedRuntime::Served : public Backend {
 public:
  explicit Served(std::shared_ptr<ScriptedState> state) : state_(std::move(state)) {}
  HRESULT CreateEnvironment(LPCWSTR browser_folder, LPCWSTR user_data_folder,
                            ICoreWebView2EnvironmentOptions* options,
                            ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) override {
    // The loader turns null folders into empty texts, so a call through it logs "browser=" and not
    // "browser=(null)".
    state_->calls.push_back("CreateEnvironment(browser=" + Utf8(browser_folder) + ", data=" + Utf8(user_data_folder) +
                            ", " + OptionsText(options) + ")");
    // Call and outcome follow the same rules as for a controller: a failing call queues no
    // completion and leaves the outcome scripted.
    HRESULT call = ScriptedState::Take(state_->environment_call);
    if (FAILED(call)) return call;
    HRESULT outcome = ScriptedState::Take(state_->environment_outcome);
    com::ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> held(handler);
    std::weak_ptr<ScriptedState> weak = state_;
    state_->pending.push_back([weak, held, outcome] {
      auto state = weak.lock();
      if (!state) return;
      com::ComPtr<ICoreWebView2Environment> made;
      if (SUCCEEDED(outcome)) {
        made = com::Make<Environment>(state);
        // The list keeps the environment alive after the handler returns, even if the client takes
        // no reference of its own.
        state->environments.push_back(made);
      }
      state->calls.push_back("EnvironmentCompleted(" + std::to_string(outcome) + ")");
      held->Invoke(outcome, made.Get());
    });
    return S_OK;
  }

 private:
  std::shared_ptr<ScriptedState> state_;
};

ScriptedRuntime::ScriptedRuntime()
    : state_(std::make_shared<ScriptedState>()), served_(std::make_unique<Served>(state_)) {
  // From here on the loader's calls reach this object. Two scripted runtimes must not overlap: the
  // second takes over, and destroying either one leaves the process without a backend.
  SetBackend(served_.get());
}

ScriptedRuntime::~ScriptedRuntime() {
  // Done first, so that nothing released below can reach this backend through the loader any more.
  SetBackend(nullptr);
  // Handlers still queued may hold objects that hold handlers; drop them first.
  std::deque<std::function<void()>> pending = std::move(state_->pending);
  // The queue was moved to a local first, so the state's own queue is not in the middle of being
  // cleared when a released handler runs its destructor. The completions are dropped without being
  // called.
  pending.clear();
  // Clearing these two lists breaks the cycle between the state and its objects. What a client
  // still references survives and keeps the state alive with it.
  state_->environments.clear();
  state_->controllers.clear();
}

// The Fail pair makes the method itself return an error, with no completion to follow. The Set
// pair lets the method succeed and gives the code to the handler at the next Pump. An unused one
// waits for the next call of its kind.
void ScriptedRuntime::FailNextEnvironmentCall(HRESULT result) { state_->environment_call = result; }
void ScriptedRuntime::SetNextEnvironmentOutcome(HRESULT result) { state_->environment_outcome = result; }
void ScriptedRuntime::FailNextControllerCall(HRESULT result) { state_->controller_call = result; }
void ScriptedRuntime::SetNextControllerOutcome(HRESULT result) { state_->controller_outcome = result; }
void ScriptedRuntime::RemoveInterface(REFIID iid) { state_->removed.push_back(iid); }

int ScriptedRuntime::Pump() {
  int delivered = 0;
  while (!state_->pending.empty()) {
    // Moved out and popped before it runs, because a completion may queue more work. That work is
    // delivered in the same Pump: an environment handler that creates a controller makes it return
    // 2. A chain that keeps queuing would not end.
    std::function<void()> next = std::move(state_->pending.front());
    state_->pending.pop_front();
    next();
    ++delivered;
  }
  return delivered;
}

namespace {
// Picks the controller completed last, closed or not. The downcast holds because the list is
// filled only with Controller objects, in CreateCoreWebView2Controller.
Controller* LastController(ScriptedState& state) {
  if (state.controllers.empty()) return nullptr;
  return static_cast<Controller*>(state.controllers.back().Get());
}
}  // namespace

bool ScriptedRuntime::FireMoveFocusRequested(COREWEBVIEW2_MOVE_FOCUS_REASON reason) {
  Controller* controller = LastController(*state_);
  if (controller == nullptr) return false;
  auto args = com::Make<MoveFocusArgs>(reason);
  controller->MoveFocusRequested_.Fire(static_cast<ICoreWebView2Controller*>(controller), args.Get());
  // Read after all handlers have returned. False also covers the case without a controller, so a
  // test should make sure one exists.
  return args->handled();
}

// The request returned is the one the handlers and the deferral write to, so it can still change
// afterwards: `completed` turns true when a handler completes its deferral later. Without a
// controller it comes back with just the uri filled in.
std::shared_ptr<NewWindowRequest> ScriptedRuntime::FireNewWindowRequested(const std::u16string& uri) {
  auto request = std::make_shared<NewWindowRequest>();
  request->uri = uri;
  Controller* controller = LastController(*state_);
  if (controller == nullptr) return request;
  auto args = com::Make<NewWindowArgs>(request, DeferralOf(request));
  controller->core()->NewWindowRequested_.Fire(static_cast<ICoreWebView2*>(controller->core()), args.Get());
  return request;
}

bool ScriptedRuntime::FireContextMenuRequested(COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND kind, std::uint32_t items) {
  Controller* controller = LastController(*state_);
  if (controller == nullptr) return false;
  auto args = com::Make<ContextMenuArgs>(kind, items);
  controller->core()->ContextMenuRequested_.Fire(static_cast<ICoreWebView2*>(controller->core()), args.Get());
  return args->handled();
}

void ScriptedRuntime::SetSource(const std::u16string& uri) {
  // Changes what get_Source answers and raises no SourceChanged event. Without a controller the
  // call does nothing, so a source set too early is lost.
  if (Controller* controller = LastController(*state_)) controller->core()->source_ = uri;
}

// The test chooses the id. To look like one navigation, the starting, content-loaded and completed
// events must be fired with the same number, since nothing here links them.
void ScriptedRuntime::FireNavigationStarting(std::uint64_t navigation_id, const std::u16string& uri,
                                             bool redirected) {
  Controller* controller = LastController(*state_);
  if (controller == nullptr) return;
  auto args = com::Make<NavigationStartingArgs>(navigation_id, uri, redirected);
  controller->core()->NavigationStarting_.Fire(static_cast<ICoreWebView2*>(controller->core()), args.Get());
}

void ScriptedRuntime::FireDOMContentLoaded(std::uint64_t navigation_id) {
  Controller* controller = LastController(*state_);
  if (controller == nullptr) return;
  auto args = com::Make<DOMContentLoadedArgs>(navigation_id);
  controller->core()->DOMContentLoaded_.Fire(static_cast<ICoreWebView2*>(controller->core()), args.Get());
}

void ScriptedRuntime::FireNavigationCompleted(std::uint64_t navigation_id, bool success, std::int32_t web_error,
                                              std::int32_t http_status) {
  Controller* controller = LastController(*state_);
  if (controller == nullptr) return;
  // Uses the scripted variant of the arguments, so a test can remove their interface id and see
  // how the client copes.
  auto args = com::Make<ScriptedCompletedArgs>(state_, navigation_id, success, web_error, http_status);
  controller->core()->NavigationCompleted_.Fire(static_cast<ICoreWebView2*>(controller->core()), args.Get());
}

std::shared_ptr<AuthRequest> ScriptedRuntime::FireBasicAuthenticationRequested(const std::u16string& uri) {
  auto request = std::make_shared<AuthRequest>();
  request->uri = uri;
  Controller* controller = LastController(*state_);
  if (controller == nullptr) return request;
  // The request serves as the state the response writes to, so user name, password and cancel flag
  // show up in the object returned. The challenge is the same for each request.
  auto args = com::Make<BasicAuthArgs>(request, request->uri, u"Basic realm=\"test\"", DeferralOf(request));
  controller->core()->BasicAuthenticationRequested_.Fire(static_cast<ICoreWebView2*>(controller->core()), args.Get());
  return request;
}

// Each queued result answers one Navigate or NavigateToString. Reload, GoBack, GoForward and
// navigation with a request object do not use the queue.
void ScriptedRuntime::QueueNavigateResult(HRESULT result) { state_->navigate_results.push_back(result); }

void ScriptedRuntime::QueueScriptResult(HRESULT call, HRESULT code, std::optional<std::u16string> json) {
  state_->script_results.push_back({call, code, std::move(json)});
}

std::shared_ptr<ScriptedRequest> ScriptedRuntime::FireWebResourceRequested(const std::u16string& uri,
                                                                           COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  Controller* controller = LastController(*state_);
  // Null tells the test that no filter of the view covers this uri and context, or that there is
  // no view; the handlers are not called then. A request that is returned did pass a filter, even
  // if nobody had subscribed.
  if (controller == nullptr || !controller->core()->FilterMatches(uri, context)) return nullptr;
  auto request = std::make_shared<ScriptedRequest>();
  request->uri = uri;
  auto args = com::Make<WebResourceRequestedArgs>(com::Make<WebResourceRequest>(request), context);
  controller->core()->WebResourceRequested_.Fire(static_cast<ICoreWebView2*>(controller->core()), args.Get());
  return request;
}

// Filters play no part here: subscribers hear of a response for any uri.
void ScriptedRuntime::FireWebResourceResponseReceived(const std::u16string& uri, std::int32_t status) {
  Controller* controller = LastController(*state_);
  if (controller == nullptr) return;
  auto request = std::make_shared<ScriptedRequest>();
  request->uri = uri;
  auto args = com::Make<ResponseReceivedArgs>(request, status);
  controller->core()->WebResourceResponseReceived_.Fire(static_cast<ICoreWebView2*>(controller->core()), args.Get());
}

std::vector<std::string> ScriptedRuntime::Filters() const {
  Controller* controller = LastController(*state_);
  return controller == nullptr ? std::vector<std::string>{} : controller->core()->filters_;
}

std::shared_ptr<ScriptedRequest> ScriptedRuntime::NavigatedRequest() const { return state_->navigated_request; }

// Adds without looking for an equal cookie, so the jar can hold two with the same name, domain and
// path; DeleteCookie then takes them out one at a time.
void ScriptedRuntime::AddCookie(const ScriptedCookie& cookie) { state_->cookies.push_back(cookie); }
std::vector<ScriptedCookie> ScriptedRuntime::Cookies() const { return state_->cookies; }

// Takes the bare event name, "GotFocus" and not "add_GotFocus". An event that was never subscribed
// to is simply absent from the map and counts as 0.
int ScriptedRuntime::Subscribers(const std::string& event) const {
  auto found = state_->subscribers.find(event);
  return found == state_->subscribers.end() ? 0 : found->second;
}

int ScriptedRuntime::Pending() const { return static_cast<int>(state_->pending.size()); }

std::vector<std::string> ScriptedRuntime::Calls() const { return state_->calls; }
// Empties the log alone; scripted results, queued completions and subscriptions stay, so a test
// can clear it between steps.
void ScriptedRuntime::ClearCalls() { state_->calls.clear(); }

// The copies add references, so an environment kept by a test can outlive the runtime and hold the
// shared state with it.
std::vector<com::ComPtr<ICoreWebView2Environment>> ScriptedRuntime::Environments() const {
  return state_->environments;
}
std::vector<com::ComPtr<ICoreWebView2Controller>> ScriptedRuntime::Controllers() const { return state_->controllers; }

}  // namespace webview2::testing
