#include "hostlibs/webview2/runtime_module/runtime_module.h"

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "hostlibs/webview2/webkit/webkit_runtime.h"

const char16_t* ParluneWebView2RuntimeVersion() {
  static const std::u16string version = [] {
    const std::string text = std::to_string(webkit_get_major_version()) + "." +
                             std::to_string(webkit_get_minor_version()) + "." +
                             std::to_string(webkit_get_micro_version()) + ".0";
    return std::u16string(text.begin(), text.end());
  }();
  return version.c_str();
}

webview2::Backend* ParluneWebView2RuntimeBackend() {
  // Started once and kept: GTK cannot be started twice in a process.
  static webview2::webkit::WebKitRuntime* const runtime = webview2::webkit::WebKitRuntime::Start().release();
  if (runtime == nullptr) return nullptr;
  // The runtime serves this library's own loader; hand out the same backend.
  webview2::Backend* backend = webview2::SetBackend(nullptr);
  webview2::SetBackend(backend);
  return backend;
}
