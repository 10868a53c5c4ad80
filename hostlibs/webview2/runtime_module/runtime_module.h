// The entry points of the installed web-view runtime library, which the
// loader opens when no runtime serves the process from inside (the tests'
// runtimes do). Both are called on any thread the loader is called on.
#ifndef HOSTLIBS_WEBVIEW2_RUNTIME_MODULE_RUNTIME_MODULE_H_
#define HOSTLIBS_WEBVIEW2_RUNTIME_MODULE_RUNTIME_MODULE_H_

#include "hostlibs/webview2/backend.h"

// The runtime's version ("<major>.<minor>.<micro>.0" of WebKitGTK); starts
// nothing.
extern "C" __attribute__((visibility("default"))) const char16_t* ParluneWebView2RuntimeVersion();
// The runtime, started on the first call on the calling thread, which then
// runs its main context; nullptr when it cannot start (no display).
extern "C" __attribute__((visibility("default"))) webview2::Backend* ParluneWebView2RuntimeBackend();

#endif  // HOSTLIBS_WEBVIEW2_RUNTIME_MODULE_RUNTIME_MODULE_H_
