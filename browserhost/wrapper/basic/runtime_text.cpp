/*
 * Converts with the platform's UTF-16 helpers; the runtime's buffer is freed only after it was
 * read, even when the conversion fails.
 */
#include "browserhost/wrapper/basic/runtime_text.h"

#include "platform/text.h"

std::wstring TakeRuntimeText(LPWSTR text) {
  std::wstring result;
  if (text == nullptr) return result;
  if (auto wide = platform::text::utf16_to_wide(text)) result = std::move(*wide);
  CoTaskMemFree(text);
  return result;
}

std::optional<std::u16string> ToRuntimeText(const std::wstring& text) { return platform::text::wide_to_utf16(text); }
