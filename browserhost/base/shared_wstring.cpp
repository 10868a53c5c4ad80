/*
 * Makes shared texts; an empty view still gives a non-null pointer.
 */
#include "browserhost/base/shared_wstring.h"

namespace wv2 {

SharedWString MakeSharedWString(std::wstring_view text) { return std::make_shared<std::wstring>(text); }

}  // namespace wv2
