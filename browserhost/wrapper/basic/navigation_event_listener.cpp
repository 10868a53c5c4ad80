/*
 * Drives one navigation of a web view and follows it through the runtime's events to its
 * completion. The order is fixed: header handler first, then the four event handlers, then the
 * navigation, so that no event is raised before someone listens. The handlers share a memo from
 * navigation id to the addresses that navigation passed through; the start event fills it, and the
 * later events consult it to tell the listener's own navigation from others in the same view.
 * Completion of an own navigation takes the listener out of the pane's registry, and its
 * destructor then removes what it added to the view.
 */
#include "browserhost/wrapper/basic/navigation_event_listener.h"

#include <utility>

#include "browserhost/wrapper/basic/event_handler.h"
#include "browserhost/wrapper/basic/listener_host.h"
#include "browserhost/wrapper/basic/runtime_text.h"
#include "browserhost/wrapper/basic/url_origin.h"
#include "browserhost/wrapper/basic/webview_accessors.h"
#include "browserhost/wrapper/basic/webview_pane.h"
#include "hostlibs/webview2/webview2.h"

namespace {

std::wstring LowerText(const std::wstring& text) {
  std::wstring lowered = text;
  for (wchar_t& c : lowered)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return lowered;
}

// A runtime text for a call; nothing when the text holds no valid characters.
std::optional<std::u16string> RuntimeText(const wv2::SharedWString& text) {
  return ToRuntimeText(text ? *text : std::wstring());
}

}  // namespace

// Null when the pane, its ListenerHost component or the registry itself is missing, so callers
// must check the result.
std::shared_ptr<EventListenerMgr> PaneListenerMgr(const std::shared_ptr<WebViewPane>& pane) {
  if (!pane) return nullptr;
  ListenerHost* lifespan = pane->FindComponent<ListenerHost>();
  if (lifespan == nullptr) return nullptr;
  return lifespan->GetListenerMgr();
}

bool UrisOverlap(const wv2::SharedWString& a, const wv2::SharedWString& b) {
  if (!a || !b) return false;
  std::wstring x = LowerText(*a), y = LowerText(*b);
  return x.find(y) != std::wstring::npos || y.find(x) != std::wstring::npos;
}

// --- NavigationMemo ---

void NavigationEventListenerImpl::NavigationMemo::Record(std::uint64_t navigation_id, const wv2::SharedWString& uri) {
  auto found = navigations_.find(navigation_id);
  if (found == navigations_.end()) {
    // Status 0 stands until a response to this address arrives.
    navigations_[navigation_id] = Entries{Entry{0, uri}};
    return;
  }
  if (!MatchesAnyUri(uri, found->second)) found->second.push_back(Entry{0, uri});
}

NavigationEventListenerImpl::NavigationMemo::Entries NavigationEventListenerImpl::NavigationMemo::Collect(
    const wv2::SharedWString& target) const {
  Entries result;
  for (const auto& [id, entries] : navigations_)
    if (MatchesAnyUri(target, entries)) result = entries;
  return result;
}

// The pointer leads into the map. It stays good while the memo lives, since entries are added but
// not erased, and a later Record may lengthen the list behind it.
const NavigationEventListenerImpl::NavigationMemo::Entries* NavigationEventListenerImpl::NavigationMemo::Find(
    std::uint64_t navigation_id) const {
  auto found = navigations_.find(navigation_id);
  return found == navigations_.end() ? nullptr : &found->second;
}

void NavigationEventListenerImpl::NavigationMemo::SetStatus(const wv2::SharedWString& uri, std::int32_t status) {
  for (auto& [id, entries] : navigations_) {
    for (Entry& entry : entries) {
      if (!UrisOverlap(entry.uri, uri)) continue;
      entry.status = status;
      // Leaves only the inner loop: one entry per navigation is updated, and the search goes on
      // with the next navigation.
      break;
    }
  }
}

std::optional<std::wstring> NavigationEventListenerImpl::NavigationMemo::OwnOrigin(
    const wv2::SharedWString& target) const {
  for (const auto& [id, entries] : navigations_) {
    if (!MatchesAnyUri(target, entries)) continue;
    if (entries.empty() || !entries.front().uri) return std::nullopt;
    // The front entry is where the navigation began, so a redirect to another host does not change
    // the origin returned here.
    return UrlOrigin(*entries.front().uri);
  }
  return std::nullopt;
}

bool NavigationEventListenerImpl::MatchesAnyUri(const wv2::SharedWString& uri, const NavigationMemo::Entries& entries) {
  if (!uri) return false;
  for (const auto& entry : entries)
    if (UrisOverlap(entry.uri, uri)) return true;
  return false;
}

// --- the listener ---

std::shared_ptr<NavigationEventListener> NavigationEventListener::Create(std::shared_ptr<WebViewPane> pane) {
  // Shared ownership is required, not just convenient: weak_from_this, used for the handlers,
  // gives a usable handle only for an object held by a shared pointer.
  return std::make_shared<NavigationEventListenerImpl>(std::move(pane));
}

NavigationEventListenerImpl::NavigationEventListenerImpl(std::shared_ptr<WebViewPane> pane)
    : SelfRegister(std::move(pane)), memo_(std::make_shared<NavigationMemo>()) {}

// Looked up anew at each use instead of being stored, so a pane without the component gives null
// and not a stale pointer.
ListenerHost* NavigationEventListenerImpl::Lifespan() const {
  return pane_ ? pane_->FindComponent<ListenerHost>() : nullptr;
}

// Undoes the subscriptions one by one. A token still at zero counts as never subscribed, so a
// listener that stopped half way removes only what it added. Handlers that run from here on find
// their weak handle expired and do nothing.
NavigationEventListenerImpl::~NavigationEventListenerImpl() {
  if (ListenerHost* lifespan = Lifespan()) {
    std::weak_ptr<WebViewController> controller = lifespan->GetController();
    if (auto view = GetCoreWebView(controller)) {
      if (resource_requested_token_.value != 0) view->remove_WebResourceRequested(resource_requested_token_);
      // The filter goes with the handler: left behind, every later document
      // request would still be raised to whoever listens.
      if (filter_added_) view->RemoveWebResourceRequestedFilter(u"*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT);
      if (starting_token_.value != 0) view->remove_NavigationStarting(starting_token_);
      if (completed_token_.value != 0) view->remove_NavigationCompleted(completed_token_);
    }
    if (auto view2 = GetCoreWebView2_2(controller)) {
      if (response_received_token_.value != 0) view2->remove_WebResourceResponseReceived(response_received_token_);
      if (content_loaded_token_.value != 0) view2->remove_DOMContentLoaded(content_loaded_token_);
    }
  }
  memo_.reset();
  // Released last, because the ListenerHost used above was reached through the pane, and this may
  // be the last reference to it.
  pane_.reset();
}

bool NavigationEventListenerImpl::Reports(std::uint64_t navigation_id, const wv2::SharedWString& target,
                                          bool as_html) const {
  const NavigationMemo::Entries* found = memo_->Find(navigation_id);
  NavigationMemo::Entries none;
  const NavigationMemo::Entries& list = found ? *found : none;
  return (as_html && !list.empty()) || MatchesAnyUri(target, list);
}

// For HTML the address recorded at the start is reported; otherwise, or when nothing was recorded,
// the view's current source.
wv2::SharedWString NavigationEventListenerImpl::ReportedUri(std::uint64_t navigation_id, bool as_html,
                                                            const std::wstring& source) const {
  if (as_html) {
    const NavigationMemo::Entries* found = memo_->Find(navigation_id);
    if (found != nullptr && !found->empty()) return found->front().uri;
  }
  return wv2::MakeSharedWString(source);
}

// Each step checks its own needs and returns quietly. Without a navigation record, for example,
// nothing is subscribed but the text is still loaded.
void NavigationEventListenerImpl::Navigate(wv2::SharedWString text, bool as_html, const wv2::HeaderMap& headers,
                                           std::shared_ptr<evts::Navigation> navigation) {
  AttachHeaders(headers, text);
  Subscribe(as_html, navigation, text);
  StartNavigation(text, as_html);
}

void NavigationEventListenerImpl::NavigateWithRequest(wv2::SharedWString uri, wv2::SharedWString method,
                                                      wv2::SharedBytes body, const wv2::HeaderMap& headers,
                                                      std::shared_ptr<evts::Navigation> navigation) {
  ListenerHost* lifespan = Lifespan();
  if (lifespan == nullptr) return;
  std::weak_ptr<WebViewController> controller = lifespan->GetController();
  auto view2 = GetCoreWebView2_2(controller);
  if (!view2) return;
  auto env = GetWebViewEnvironment(controller);
  if (!env) return;
  const std::string no_bytes;
  const std::string& bytes = body ? *body : no_bytes;
  com::ComPtr<IStream> stream;
  // Attach takes over the reference the call returns without adding another. A null body gives a
  // stream over no bytes.
  stream.Attach(SHCreateMemStream(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                  static_cast<std::uint32_t>(bytes.size())));
  if (!stream) return;
  auto uri_text = RuntimeText(uri);
  auto method_text = RuntimeText(method);
  // A failure up to this point returns before a filter or handler is added, so there is nothing to
  // undo.
  if (!uri_text || !method_text) return;
  com::ComPtr<ICoreWebView2WebResourceRequest> request;
  env->CreateWebResourceRequest(uri_text->c_str(), method_text->c_str(), stream.Get(), nullptr, request.ReleaseAndGetAddressOf());
  // AttachHeaders and Subscribe both return at once on a null target, so a null address is turned
  // into an empty one.
  wv2::SharedWString target = uri ? uri : wv2::MakeSharedWString(L"");
  AttachHeaders(headers, target);
  Subscribe(false, navigation, target);
  if (request) view2->NavigateWithWebResourceRequest(request.Get());
}

void NavigationEventListenerImpl::AttachHeaders(const wv2::HeaderMap& headers, const wv2::SharedWString& target) {
  if (!target) return;
  ListenerHost* lifespan = Lifespan();
  if (lifespan == nullptr) return;
  auto view = GetCoreWebView(lifespan->GetController());
  if (!view) return;
  // Without headers there is nothing to apply, so neither the filter nor the handler is added and
  // document requests are not intercepted.
  if (headers.empty()) return;
  if (SUCCEEDED(view->AddWebResourceRequestedFilter(u"*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT)))
    filter_added_ = true;
  // The runtime holds the handler and the handler must not hold the listener: a strong reference
  // would keep the destructor, which removes the handler, from ever running. Target and headers
  // are captured by copy, as the caller's map may be gone when a request comes.
  std::weak_ptr<NavigationEventListenerImpl> weak = weak_from_this();
  auto handler = MakeHandler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2,
                             ICoreWebView2WebResourceRequestedEventArgs>(
      [weak, target, headers](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
        if (auto self = weak.lock()) self->OnResourceRequested(args, target, headers);
      });
  view->add_WebResourceRequested(handler.Get(), &resource_requested_token_);
}

void NavigationEventListenerImpl::OnResourceRequested(ICoreWebView2WebResourceRequestedEventArgs* args,
                                                      const wv2::SharedWString& target,
                                                      const wv2::HeaderMap& headers) {
  if (args == nullptr) return;
  com::ComPtr<ICoreWebView2WebResourceRequest> request;
  args->get_Request(request.ReleaseAndGetAddressOf());
  if (!request) return;
  com::ComPtr<ICoreWebView2HttpRequestHeaders> request_headers;
  request->get_Headers(request_headers.ReleaseAndGetAddressOf());
  LPWSTR uri_text = nullptr;
  request->get_Uri(&uri_text);
  std::wstring uri = TakeRuntimeText(uri_text);
  if (!request_headers) return;
  // Headers often carry tokens: they go only to the origin the listener's
  // own navigation started at, never to an address that merely mentions it.
  if (memo_->Collect(target).empty()) return;
  auto own = memo_->OwnOrigin(target);
  auto origin = UrlOrigin(uri);
  if (!own || !origin || *own != *origin) return;
  for (const auto& [name, value] : headers) {
    auto name_text = RuntimeText(name);
    auto value_text = RuntimeText(value);
    // An empty name, or a name or value that cannot be converted, drops that one header and leaves
    // the others in place.
    if (!name || name->empty() || !name_text || !value_text) continue;
    request_headers->SetHeader(name_text->c_str(), value_text->c_str());
  }
}

// All conditions are checked before the first handler is added. The handlers capture the
// navigation record strongly, so it lives as long as they do, but the listener only weakly.
void NavigationEventListenerImpl::Subscribe(bool as_html, const std::shared_ptr<evts::Navigation>& navigation,
                                            const wv2::SharedWString& target) {
  if (!target) return;
  ListenerHost* lifespan = Lifespan();
  if (lifespan == nullptr) return;
  std::weak_ptr<WebViewController> controller = lifespan->GetController();
  auto view = GetCoreWebView(controller);
  if (!view) return;
  auto view2 = GetCoreWebView2_2(controller);
  if (!view2) return;
  if (!navigation) return;
  std::weak_ptr<NavigationEventListenerImpl> weak = weak_from_this();

  auto response = MakeHandler<ICoreWebView2WebResourceResponseReceivedEventHandler, ICoreWebView2,
                              ICoreWebView2WebResourceResponseReceivedEventArgs>(
      [weak, target](ICoreWebView2*, ICoreWebView2WebResourceResponseReceivedEventArgs* args) {
        if (auto self = weak.lock()) self->OnResponseReceived(args, target);
      });
  view2->add_WebResourceResponseReceived(response.Get(), &response_received_token_);

  auto starting = MakeHandler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2,
                              ICoreWebView2NavigationStartingEventArgs>(
      [weak, target, as_html, navigation](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        if (auto self = weak.lock()) self->OnStarting(args, target, as_html, navigation);
      });
  view->add_NavigationStarting(starting.Get(), &starting_token_);

  auto loaded =
      MakeHandler<ICoreWebView2DOMContentLoadedEventHandler, ICoreWebView2, ICoreWebView2DOMContentLoadedEventArgs>(
          [weak, target, as_html, navigation](ICoreWebView2* sender, ICoreWebView2DOMContentLoadedEventArgs* args) {
            if (auto self = weak.lock()) self->OnContentLoaded(sender, args, target, as_html, navigation);
          });
  view2->add_DOMContentLoaded(loaded.Get(), &content_loaded_token_);

  auto completed = MakeHandler<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2,
                               ICoreWebView2NavigationCompletedEventArgs>(
      [weak, target, as_html, navigation](ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs* args) {
        if (auto self = weak.lock()) self->OnCompleted(sender, args, target, as_html, navigation);
      });
  view->add_NavigationCompleted(completed.Get(), &completed_token_);

  // From here the registry keeps the listener alive, so the caller may drop its own reference.
  // OnCompleted ends this.
  RegisterSelf();
}

void NavigationEventListenerImpl::StartNavigation(const wv2::SharedWString& text, bool as_html) {
  if (!text) return;
  ListenerHost* lifespan = Lifespan();
  if (lifespan == nullptr) return;
  auto view = GetCoreWebView(lifespan->GetController());
  if (!view) return;
  auto runtime_text = RuntimeText(text);
  if (!runtime_text) return;
  HRESULT result = as_html ? view->NavigateToString(runtime_text->c_str()) : view->Navigate(runtime_text->c_str());
  // A bare host name ("example.test") is no address to the runtime; one
  // retry with a scheme, and only for text that looks like a host.
  if (result == E_INVALIDARG && text->find(L' ') == std::wstring::npos && text->find(L'.') != std::wstring::npos) {
    std::u16string retried = u"http://" + *runtime_text;
    view->Navigate(retried.c_str());
  }
}

void NavigationEventListenerImpl::OnResponseReceived(ICoreWebView2WebResourceResponseReceivedEventArgs* args,
                                                     const wv2::SharedWString& target) {
  if (args == nullptr) return;
  com::ComPtr<ICoreWebView2WebResourceRequest> request;
  args->get_Request(request.ReleaseAndGetAddressOf());
  com::ComPtr<ICoreWebView2WebResourceResponseView> response;
  args->get_Response(response.ReleaseAndGetAddressOf());
  if (!request || !response) return;
  LPWSTR uri_text = nullptr;
  request->get_Uri(&uri_text);
  auto uri = wv2::MakeSharedWString(TakeRuntimeText(uri_text));
  auto list = memo_->Collect(target);
  // The event is raised for the view's other resources too; only a response whose address overlaps
  // one the own navigation went through is kept.
  if (list.empty() || !MatchesAnyUri(uri, list)) return;
  std::int32_t status = 0;
  response->get_StatusCode(&status);
  memo_->SetStatus(uri, status);
}

void NavigationEventListenerImpl::OnStarting(ICoreWebView2NavigationStartingEventArgs* args,
                                             const wv2::SharedWString& target, bool as_html,
                                             const std::shared_ptr<evts::Navigation>& navigation) {
  if (args == nullptr) return;
  std::uint64_t id = 0;
  args->get_NavigationId(&id);
  LPWSTR uri_text = nullptr;
  args->get_Uri(&uri_text);
  auto uri = wv2::MakeSharedWString(TakeRuntimeText(uri_text));
  // Must come before Reports, which looks the id up in the memo and would find nothing on the
  // first start. A redirect raises this event again with the same id, so the client may hear of
  // several starts for one navigation.
  memo_->Record(id, uri);
  if (Reports(id, target, as_html) && navigation->OnStarting) navigation->OnStarting(uri);
}

void NavigationEventListenerImpl::OnContentLoaded(ICoreWebView2* sender, ICoreWebView2DOMContentLoadedEventArgs* args,
                                                  const wv2::SharedWString& target, bool as_html,
                                                  const std::shared_ptr<evts::Navigation>& navigation) {
  if (args == nullptr) return;
  std::uint64_t id = 0;
  args->get_NavigationId(&id);
  LPWSTR source_text = nullptr;
  if (sender != nullptr) sender->get_Source(&source_text);
  std::wstring source = TakeRuntimeText(source_text);
  if (Reports(id, target, as_html) && navigation->OnDOMContentLoaded)
    navigation->OnDOMContentLoaded(ReportedUri(id, as_html, source));
}

void NavigationEventListenerImpl::OnCompleted(ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs* args,
                                              const wv2::SharedWString& target, bool as_html,
                                              const std::shared_ptr<evts::Navigation>& navigation) {
  if (args == nullptr) return;
  BOOL success = FALSE;
  args->get_IsSuccess(&success);
  COREWEBVIEW2_WEB_ERROR_STATUS error = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
  args->get_WebErrorStatus(&error);
  std::uint64_t id = 0;
  args->get_NavigationId(&id);
  LPWSTR source_text = nullptr;
  if (sender != nullptr) sender->get_Source(&source_text);
  std::wstring source = TakeRuntimeText(source_text);
  // Stays 0 when the runtime does not offer the second version of the arguments, which alone
  // carries the HTTP status.
  std::int32_t http_status = 0;
  com::ComPtr<ICoreWebView2NavigationCompletedEventArgs2> args2;
  if (SUCCEEDED(com::ComPtr<ICoreWebView2NavigationCompletedEventArgs>(args).As(&args2)) && args2)
    args2->get_HttpStatusCode(&http_status);
  // One number carries two kinds of result. Success gives the HTTP status, say 200. A failure with
  // a web error gives that error, so error 9 reports 9. A failure with error 0 falls back to the
  // HTTP status, so a 404 page reports 404.
  std::int32_t status = success ? http_status : (error != 0 ? static_cast<std::int32_t>(error) : http_status);
  // The completion of a foreign navigation leaves the listener registered and waiting for its own.
  if (!Reports(id, target, as_html)) return;
  if (navigation->OnCompleted) navigation->OnCompleted(status, ReportedUri(id, as_html, source));
  // Last, since it may drop the registry's reference. The handler's locked pointer keeps the
  // object alive until this call has returned.
  UnregisterSelf();
}
