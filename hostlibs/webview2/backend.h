// The seam between the loader call and the runtime that serves it. Exactly
// one backend serves the process at a time; without one the loader answers
// that no runtime was found.
#ifndef HOSTLIBS_WEBVIEW2_BACKEND_H_
#define HOSTLIBS_WEBVIEW2_BACKEND_H_

#include "hostlibs/webview2/webview2.h"

namespace webview2 {

class Backend {
 public:
  virtual ~Backend() = default;
  virtual HRESULT CreateEnvironment(LPCWSTR browser_folder, LPCWSTR user_data_folder,
                                    ICoreWebView2EnvironmentOptions* options,
                                    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) = 0;
  // The version of the runtime in `browser_folder` (empty: the installed
  // one), in task memory; a failure code when there is none. A runtime that
  // does not say otherwise is installed and reports "1.0.0.0".
  virtual HRESULT GetAvailableBrowserVersion(LPCWSTR browser_folder, LPWSTR* version);
};

// Installs `backend` (nullptr: none) and returns the one it replaces. The
// caller keeps ownership and uninstalls it before destroying it.
// REQUIRES: no loader call runs at the same time.
Backend* SetBackend(Backend* backend);

}  // namespace webview2

#endif  // HOSTLIBS_WEBVIEW2_BACKEND_H_
