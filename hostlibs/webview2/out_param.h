// The out-parameters of the runtimes' getters: a null pointer is E_POINTER;
// a text goes out as a copy in task memory (E_OUTOFMEMORY when there is
// none to be had).
#ifndef HOSTLIBS_WEBVIEW2_OUT_PARAM_H_
#define HOSTLIBS_WEBVIEW2_OUT_PARAM_H_

#include <string>

#include "hostlibs/com/com.h"
#include "hostlibs/webview2/webview2.h"

namespace webview2 {

inline HRESULT PutText(const std::u16string& text, LPWSTR* out) {
  if (out == nullptr) return E_POINTER;
  *out = com::TaskMemString(text.data(), text.size());
  return *out ? S_OK : E_OUTOFMEMORY;
}

inline HRESULT PutFlag(bool value, BOOL* out) {
  if (out == nullptr) return E_POINTER;
  *out = value ? TRUE : FALSE;
  return S_OK;
}

template <typename T>
HRESULT PutValue(T value, T* out) {
  if (out == nullptr) return E_POINTER;
  *out = value;
  return S_OK;
}

}  // namespace webview2

#endif  // HOSTLIBS_WEBVIEW2_OUT_PARAM_H_
