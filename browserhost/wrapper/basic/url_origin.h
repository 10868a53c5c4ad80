// The origin of an absolute URI: scheme, host and port, as one text
// ("https://example.test:8443"), lower-cased, with the scheme's default port
// dropped and any user information left out. Nothing for a URI without an
// authority ("about:blank", "data:...") or without a host.
#ifndef BROWSERHOST_WRAPPER_BASIC_URL_ORIGIN_H_
#define BROWSERHOST_WRAPPER_BASIC_URL_ORIGIN_H_

#include <optional>
#include <string>

std::optional<std::wstring> UrlOrigin(const std::wstring& uri);

#endif  // BROWSERHOST_WRAPPER_BASIC_URL_ORIGIN_H_
