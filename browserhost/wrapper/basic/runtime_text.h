// Texts across the runtime boundary: the runtime speaks UTF-16 in task
// memory, the host wide strings.
#ifndef BROWSERHOST_WRAPPER_BASIC_RUNTIME_TEXT_H_
#define BROWSERHOST_WRAPPER_BASIC_RUNTIME_TEXT_H_

#include <optional>
#include <string>

#include "hostlibs/com/com.h"

// Copies a text the runtime handed out and frees the runtime's copy. A null
// text, and one that is not valid UTF-16, read as the empty text.
std::wstring TakeRuntimeText(LPWSTR text);

// The text as the runtime takes it; nothing when it holds no valid characters
// (surrogates or values beyond U+10FFFF).
std::optional<std::u16string> ToRuntimeText(const std::wstring& text);

#endif  // BROWSERHOST_WRAPPER_BASIC_RUNTIME_TEXT_H_
