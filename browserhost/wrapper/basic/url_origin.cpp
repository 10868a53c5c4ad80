/*
 * Cuts the URI into scheme and authority by hand, strips user information and a default port, and
 * joins the rest. Letters are folded for ASCII only, independent of the locale.
 */
#include "browserhost/wrapper/basic/url_origin.h"

#include <cwctype>

namespace {

std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return text;
}

// Expects a scheme that is already lower-cased; an upper-case letter is refused.
bool ValidScheme(const std::wstring& scheme) {
  if (scheme.empty() || !std::iswalpha(static_cast<wint_t>(scheme[0]))) return false;
  for (wchar_t c : scheme) {
    bool ok = (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'+' || c == L'-' || c == L'.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<std::wstring> UrlOrigin(const std::wstring& uri) {
  auto separator = uri.find(L"://");
  if (separator == std::wstring::npos) return std::nullopt;
  std::wstring scheme = Lower(uri.substr(0, separator));
  if (!ValidScheme(scheme)) return std::nullopt;
  auto start = separator + 3;
  auto end = uri.find_first_of(L"/?#\\", start);
  std::wstring authority = uri.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
  // User information never belongs to the origin (and may try to disguise it).
  if (auto at = authority.rfind(L'@'); at != std::wstring::npos) authority = authority.substr(at + 1);
  std::wstring host = authority;
  std::wstring port;
  auto colon = authority.rfind(L':');
  auto bracket = authority.rfind(L']');
  // Colons inside an IPv6 literal are not port separators: in [::1] the last colon stands before
  // the bracket, in [::1]:9000 it stands after it and the port is 9000.
  if (colon != std::wstring::npos && (bracket == std::wstring::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    for (wchar_t c : port)
      if (c < L'0' || c > L'9') return std::nullopt;
  }
  host = Lower(host);
  if (host.empty()) return std::nullopt;
  if ((scheme == L"http" && port == L"80") || (scheme == L"https" && port == L"443")) port.clear();
  return scheme + L"://" + host + (port.empty() ? L"" : L":" + port);
}
