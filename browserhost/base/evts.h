// The callback records through which everything flows back to the client:
// observers that commands register, and the completion and update records
// that commands carry. Plain structures the client fills; every callback is
// called on the UI thread, and an empty one is skipped unless its user says
// otherwise.
#ifndef BROWSERHOST_BASE_EVTS_H_
#define BROWSERHOST_BASE_EVTS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "browserhost/base/shared_wstring.h"

namespace evts {

using wv2::SharedWString;

struct ObserverNavi {
  std::int32_t id = 0;
  std::function<void(std::uint64_t navigation_id, const SharedWString& uri)> OnNavigationStarting;
  std::function<void(std::uint64_t navigation_id, const SharedWString& uri)> OnDOMContentLoaded;
  std::function<void(std::uint64_t navigation_id, std::int32_t status, const SharedWString& uri)>
      OnNavigationCompleted;
};

// `id` keys the observer in the lifespan component; all four callbacks are set.
struct ObserverLifecycle {
  std::int32_t id = 0;
  std::function<void()> OnCreated;
  std::function<void()> OnClosing;
  std::function<void()> OnClosed;
  std::function<void(SharedWString uri)> OnNewWindow;
};

// Handed two empty texts that the observer fills; one left empty counts as empty.
struct ObserverCredential {
  std::int32_t id = 0;
  std::function<void(SharedWString& user_name, SharedWString& password)> OnCredentialRequested;
};

// Accepted by the register commands; the host reads none of it.
struct ObserverJs {
  std::int32_t id = 0;
};

struct Navigation {
  std::function<void(SharedWString uri)> OnStarting;
  std::function<void(SharedWString uri)> OnDOMContentLoaded;
  std::function<void(std::int32_t status, SharedWString uri)> OnCompleted;
};

// `result` is UTF-8 text; the return value answers the runtime's completion.
struct ScriptComplete {
  std::function<std::int32_t(std::int32_t code, std::shared_ptr<std::string> result)> OnComplete;
};

struct CookieObtain {
  std::function<void(SharedWString name, SharedWString value, SharedWString domain, SharedWString path, double expires,
                     bool http_only, SharedWString same_site, bool secure, bool session)>
      OnCookie;
};

// Travels with the delete-cookies command; the host calls nothing of it.
struct CookieDelete {};

// Update records: called once with the current value and a changed flag that
// is false on entry; when the callback sets it, the value it left is applied.
struct UserAgentUpdate {
  std::function<void(SharedWString user_agent, bool* changed)> callback;
};
struct ZoomScaleUpdate {
  std::function<void(int& percent, bool* changed)> callback;
};
struct FocusStateUpdate {
  std::function<void(bool& focused, bool* changed)> callback;
};
struct WebViewSettingUpdate {
  std::function<void(bool& default_context_menus_enabled, bool* changed)> callback;
};

struct ActiveViewUri {
  std::function<void(SharedWString uri)> callback;
};

}  // namespace evts

#endif  // BROWSERHOST_BASE_EVTS_H_
