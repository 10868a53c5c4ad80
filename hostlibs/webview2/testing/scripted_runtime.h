// A runtime for tests: it records every call it receives, delivers
// completions only when the test pumps, and plays what the test scripts
// (result codes of calls and completions, interfaces it lacks).
//
// While a ScriptedRuntime exists it serves the loader call of the process;
// only one may exist at a time. Everything runs on the test's thread. Objects
// it handed out stay valid after it is gone; completions not yet delivered
// are then dropped without a call (their handlers are released).
#ifndef HOSTLIBS_WEBVIEW2_TESTING_SCRIPTED_RUNTIME_H_
#define HOSTLIBS_WEBVIEW2_TESTING_SCRIPTED_RUNTIME_H_

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hostlibs/com/com_ptr.h"
#include "hostlibs/webview2/event_args.h"
#include "hostlibs/webview2/webview2.h"

namespace webview2::testing {

struct ScriptedState;

// What became of one new-window request the test raised (its uri and
// handled flag in the base).
struct NewWindowRequest : NewWindowState {
  bool deferral_taken = false;
  bool completed = false;
  bool deferral_released = false;
};

// One cookie of the scripted jar; `uri` is the address GetCookies matches
// exactly (an empty GetCookies address matches every cookie).
struct ScriptedCookie {
  std::u16string uri;
  std::u16string name, value, domain, path;
  double expires = -1;
  bool http_only = false;
  std::int32_t same_site = 0;
  bool secure = false;
  bool session = true;
};

// What became of one basic-authentication request the test raised (the
// handlers' answer in the base: user name, password, cancelled).
struct AuthRequest : BasicAuthState {
  std::u16string uri;
  bool deferral_taken = false;
  bool completed = false;
  bool deferral_released = false;
};

// A web resource request: one the test raised through WebResourceRequested
// (as the handlers left it) or one made by CreateWebResourceRequest.
struct ScriptedRequest {
  std::u16string uri;
  std::u16string method = u"GET";
  std::string body;
  bool has_body = false;
  // In the order they were set; setting a name again replaces it in place.
  std::vector<std::pair<std::u16string, std::u16string>> headers;
};

class ScriptedRuntime {
 public:
  ScriptedRuntime();
  ~ScriptedRuntime();
  ScriptedRuntime(const ScriptedRuntime&) = delete;
  ScriptedRuntime& operator=(const ScriptedRuntime&) = delete;

  // The next loader call returns `result` (a failure code: the handler is
  // never called).
  void FailNextEnvironmentCall(HRESULT result);
  // The next environment completion reports `result`; with a failure code it
  // carries no environment.
  void SetNextEnvironmentOutcome(HRESULT result);
  // The next CreateCoreWebView2Controller returns `result` (a failure code:
  // no completion).
  void FailNextControllerCall(HRESULT result);
  // The next controller completion reports `result`; with a failure code it
  // carries no controller.
  void SetNextControllerOutcome(HRESULT result);
  // Every object of this runtime answers QueryInterface for `iid` with
  // E_NOINTERFACE from now on.
  void RemoveInterface(REFIID iid);

  // Delivers the pending completions in the order they were queued, including
  // those queued while delivering; returns how many were delivered.
  int Pump();
  int Pending() const;

  // Every call received, oldest first, e.g.
  // "CreateEnvironment(browser=/b, data=/d, language=de_DE, version=119.0.2151.40, sso=0)".
  std::vector<std::string> Calls() const;
  void ClearCalls();

  // Raise an event on the newest controller (or its core view) to every
  // subscriber; false / nothing when no controller was made.
  // Returns whether a handler marked the request handled.
  bool FireMoveFocusRequested(COREWEBVIEW2_MOVE_FOCUS_REASON reason);
  std::shared_ptr<NewWindowRequest> FireNewWindowRequested(const std::u16string& uri);
  bool FireContextMenuRequested(COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND kind, std::uint32_t items);
  // Navigation events on the newest core view; the completion reads its
  // HTTP status through ICoreWebView2NavigationCompletedEventArgs2 (remove
  // that id to leave it out).
  void SetSource(const std::u16string& uri);
  void FireNavigationStarting(std::uint64_t navigation_id, const std::u16string& uri, bool redirected = false);
  void FireDOMContentLoaded(std::uint64_t navigation_id);
  void FireNavigationCompleted(std::uint64_t navigation_id, bool success, std::int32_t web_error,
                               std::int32_t http_status);
  std::shared_ptr<AuthRequest> FireBasicAuthenticationRequested(const std::u16string& uri);

  // Navigate and NavigateToString return the queued results in turn (S_OK
  // once the queue is empty).
  void QueueNavigateResult(HRESULT result);
  // The next ExecuteScript returns `call`; when that succeeds, its completion
  // (on Pump) reports `code` and `json` (nothing: a null text). Unscripted
  // scripts complete with S_OK and "null".
  void QueueScriptResult(HRESULT call, HRESULT code, std::optional<std::u16string> json);
  // Raises WebResourceRequested on the newest core view when one of its
  // filters matches; returns the request as the handlers left it (nullptr
  // when no filter matched).
  std::shared_ptr<ScriptedRequest> FireWebResourceRequested(const std::u16string& uri,
                                                            COREWEBVIEW2_WEB_RESOURCE_CONTEXT context);
  void FireWebResourceResponseReceived(const std::u16string& uri, std::int32_t status);
  // The filters live on the newest core view, as "uri|context".
  std::vector<std::string> Filters() const;
  // The request of the newest NavigateWithWebResourceRequest.
  std::shared_ptr<ScriptedRequest> NavigatedRequest() const;

  // The cookie jar every core view of this runtime shares. GetCookies
  // completes when pumped.
  void AddCookie(const ScriptedCookie& cookie);
  std::vector<ScriptedCookie> Cookies() const;

  // Live subscriptions of an event, by its name ("NewWindowRequested"), over
  // every object of this runtime.
  int Subscribers(const std::string& event) const;

  // The environments and controllers made so far, oldest first.
  std::vector<com::ComPtr<ICoreWebView2Environment>> Environments() const;
  std::vector<com::ComPtr<ICoreWebView2Controller>> Controllers() const;

 private:
  std::shared_ptr<ScriptedState> state_;
  class Served;
  std::unique_ptr<Served> served_;
};

}  // namespace webview2::testing

#endif  // HOSTLIBS_WEBVIEW2_TESTING_SCRIPTED_RUNTIME_H_
