// Texts travel through the host as shared pointers to wide strings; an empty
// pointer is a missing text and reads as the empty text.
#ifndef BROWSERHOST_BASE_SHARED_WSTRING_H_
#define BROWSERHOST_BASE_SHARED_WSTRING_H_

#include <memory>
#include <string>
#include <string_view>

namespace wv2 {

using SharedWString = std::shared_ptr<std::wstring>;

// A new string holding a copy of `text`, deleted with its last owner.
SharedWString MakeSharedWString(std::wstring_view text);

}  // namespace wv2

#endif  // BROWSERHOST_BASE_SHARED_WSTRING_H_
