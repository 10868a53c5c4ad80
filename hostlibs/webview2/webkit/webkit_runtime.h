// The web-view runtime on WebKitGTK: while a WebKitRuntime exists it serves
// the loader call of the process. An environment is one WebKitWebContext
// with its data in the user-data folder; each controller one WebKitWebView in
// a GTK window of its own, placed by put_Bounds and shown by put_IsVisible.
//
// Everything runs on the thread that made the runtime, through the default
// GLib main context: completions and events are delivered from that loop,
// never inside the call that started them. That loop also pumps the thread's
// window queue (platform/window): posted messages and timers are dispatched
// while it runs. Navigation ids are the runtime's
// own (one per navigation, kept across its redirects); DOMContentLoaded comes
// from a script injected into every top-level document.
//
// WebResourceRequested is raised for the requests of a page that a filter
// matches: our web-process extension ("webview2-extensions" beside the
// module holding this runtime) asks before a request goes and sends it with
// the headers the handlers left. A handler that asks for a body or another
// method, or no answer at all, cancels the request.
//
// WebKit tells a page's document request (its first and each redirect's)
// from its other requests, but not what those are: an image, a script, a
// style sheet, a fetch and a sub-frame's document look alike. So:
//   - a document request reports COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT
//     and matches filters of contexts ALL and DOCUMENT; cancelling it
//     completes its navigation with OPERATION_CANCELED;
//   - any other request reports COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL (its
//     kind is not known) and matches only filters of context ALL: a filter
//     of another context (IMAGE, SCRIPT, ...) matches none of them.
//     Cancelling one cancels that resource alone. On its redirect every
//     header the handlers have set on the page's other requests is taken off
//     before they see it again (which request it follows is not known).
// The web processes ask about a page's other requests only when a pattern
// of its filters of context ALL matches the address, or for a redirect once
// the page has had such a filter: the runtime hands them those patterns
// whenever they change, so a page without such filters loads as it would
// without the extension.
//
// Without the extension module in that folder, the first environment writes
// one error line to the debugger output, and AddWebResourceRequestedFilter
// fails with HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED): no request is raised.
//
// Not served: a request with a body or another method than GET
// (NavigateWithWebResourceRequest answers E_INVALIDARG), the status bar
// (its setting is a flag only).
#ifndef HOSTLIBS_WEBVIEW2_WEBKIT_WEBKIT_RUNTIME_H_
#define HOSTLIBS_WEBVIEW2_WEBKIT_WEBKIT_RUNTIME_H_

#include <memory>
#include <optional>
#include <string>

#include "hostlibs/webview2/webview2.h"

namespace webview2::webkit {

class WebKitRuntime {
 public:
  // Opens the display GTK is given (DISPLAY); nullptr when it cannot.
  static std::unique_ptr<WebKitRuntime> Start();
  ~WebKitRuntime();
  WebKitRuntime(const WebKitRuntime&) = delete;
  WebKitRuntime& operator=(const WebKitRuntime&) = delete;

  // Runs one iteration of the default main context, waiting at most
  // `max_wait_ms` for something to do.
  static void Iterate(int max_wait_ms);

  // The exit code of a WM_QUIT the loop took from the window queue since the
  // last call, which the host's loop then ends on.
  std::optional<int> TakeQuit();

 private:
  WebKitRuntime();
  class Served;
  class WindowSource;
  std::unique_ptr<Served> served_;
  std::unique_ptr<WindowSource> windows_;
};

// Makes environments created from now on look for the extension in `folder`
// (nothing: beside the module again).
void SetExtensionFolderForTesting(std::optional<std::string> folder);

// The native view behind a controller of this runtime (a WebKitWebView*),
// for tests and benchmarks; nullptr for any other object.
void* NativeWebView(ICoreWebView2Controller* controller);
// The GTK window holding it (a GtkWindow*).
void* NativeWindow(ICoreWebView2Controller* controller);

}  // namespace webview2::webkit

#endif  // HOSTLIBS_WEBVIEW2_WEBKIT_WEBKIT_RUNTIME_H_
