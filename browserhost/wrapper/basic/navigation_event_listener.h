// A short-lived object that starts one navigation on a pane's web view (an
// address, an HTML text or a request) and reports its start, its DOM content
// and its completion to the command's navigation record. It applies the
// command's request headers to the document requests of that navigation.
//
// Once subscribed it registers itself with the pane's listener registry,
// which keeps it alive until its own navigation completes (or the registry
// ends). UI thread only.
#ifndef BROWSERHOST_WRAPPER_BASIC_NAVIGATION_EVENT_LISTENER_H_
#define BROWSERHOST_WRAPPER_BASIC_NAVIGATION_EVENT_LISTENER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browserhost/base/action.h"
#include "browserhost/base/evts.h"
#include "browserhost/wrapper/basic/event_listener.h"
#include "browserhost/wrapper/basic/self_register.h"
#include "hostlibs/webview2/webview2.h"

class ListenerHost;

class NavigationEventListener : public EventListener {
 public:
  static std::shared_ptr<NavigationEventListener> Create(std::shared_ptr<WebViewPane> pane);

  ~NavigationEventListener() override = default;
  virtual void NavigateWithRequest(wv2::SharedWString uri, wv2::SharedWString method, wv2::SharedBytes body,
                                   const wv2::HeaderMap& headers, std::shared_ptr<evts::Navigation> navigation) = 0;
  // `as_html` false loads `text` as an address, true as an HTML document.
  virtual void Navigate(wv2::SharedWString text, bool as_html, const wv2::HeaderMap& headers,
                        std::shared_ptr<evts::Navigation> navigation) = 0;

 protected:
  using EventListener::EventListener;
};

// Both sides lower-cased (A to Z only); true when either contains the other.
bool UrisOverlap(const wv2::SharedWString& a, const wv2::SharedWString& b);

class NavigationEventListenerImpl : public SelfRegister<NavigationEventListenerImpl, NavigationEventListener> {
 public:
  // The addresses each navigation (by the runtime's id) went through, first
  // one first: a redirect adds its new address.
  class NavigationMemo {
   public:
    struct Entry {
      std::int32_t status = 0;
      wv2::SharedWString uri;
    };
    using Entries = std::vector<Entry>;

    void Record(std::uint64_t navigation_id, const wv2::SharedWString& uri);
    // The list of the last navigation (by id) one of whose addresses
    // overlaps `target`; empty when none does.
    Entries Collect(const wv2::SharedWString& target) const;
    const Entries* Find(std::uint64_t navigation_id) const;
    // The status the response to `uri` gave, kept on the first overlapping
    // entry of each navigation.
    void SetStatus(const wv2::SharedWString& uri, std::int32_t status);
    // The origin of the first address of the first navigation that
    // overlaps `target`: where the command's headers may go.
    std::optional<std::wstring> OwnOrigin(const wv2::SharedWString& target) const;

   private:
    std::map<std::uint64_t, Entries> navigations_;
  };

  explicit NavigationEventListenerImpl(std::shared_ptr<WebViewPane> pane);
  ~NavigationEventListenerImpl() override;

  void NavigateWithRequest(wv2::SharedWString uri, wv2::SharedWString method, wv2::SharedBytes body,
                           const wv2::HeaderMap& headers, std::shared_ptr<evts::Navigation> navigation) override;
  void Navigate(wv2::SharedWString text, bool as_html, const wv2::HeaderMap& headers,
                std::shared_ptr<evts::Navigation> navigation) override;

 private:
  static bool MatchesAnyUri(const wv2::SharedWString& uri, const NavigationMemo::Entries& entries);
  // Whether the navigation counts as this listener's own.
  bool Reports(std::uint64_t navigation_id, const wv2::SharedWString& target, bool as_html) const;
  wv2::SharedWString ReportedUri(std::uint64_t navigation_id, bool as_html, const std::wstring& source) const;

  void AttachHeaders(const wv2::HeaderMap& headers, const wv2::SharedWString& target);
  void Subscribe(bool as_html, const std::shared_ptr<evts::Navigation>& navigation,
                 const wv2::SharedWString& target);
  void StartNavigation(const wv2::SharedWString& text, bool as_html);

  void OnResourceRequested(ICoreWebView2WebResourceRequestedEventArgs* args, const wv2::SharedWString& target,
                           const wv2::HeaderMap& headers);
  void OnResponseReceived(ICoreWebView2WebResourceResponseReceivedEventArgs* args, const wv2::SharedWString& target);
  void OnStarting(ICoreWebView2NavigationStartingEventArgs* args, const wv2::SharedWString& target, bool as_html,
                  const std::shared_ptr<evts::Navigation>& navigation);
  void OnContentLoaded(ICoreWebView2* sender, ICoreWebView2DOMContentLoadedEventArgs* args,
                       const wv2::SharedWString& target, bool as_html,
                       const std::shared_ptr<evts::Navigation>& navigation);
  void OnCompleted(ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs* args,
                   const wv2::SharedWString& target, bool as_html,
                   const std::shared_ptr<evts::Navigation>& navigation);

  ListenerHost* Lifespan() const;

  std::shared_ptr<NavigationMemo> memo_;
  EventRegistrationToken resource_requested_token_{};
  EventRegistrationToken response_received_token_{};
  EventRegistrationToken starting_token_{};
  EventRegistrationToken content_loaded_token_{};
  EventRegistrationToken completed_token_{};
  // The document filter AttachHeaders added, removed with the handler.
  bool filter_added_ = false;
};

#endif  // BROWSERHOST_WRAPPER_BASIC_NAVIGATION_EVENT_LISTENER_H_
