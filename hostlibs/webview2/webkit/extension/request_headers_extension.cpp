// Loaded by every web process of a runtime environment. Before a page sends
// a request the extension asks the UI process, which runs the
// WebResourceRequested handlers, and sends the request with the headers they
// left; a request the answer refuses, or that gets no answer, is cancelled,
// never sent some other way. It always asks about the page's document request
// (the first one and a redirect's); about any other request of the page only
// when a pattern of the page's filters that can match it matches its address,
// so that a page nobody watches loads as fast as without us.
//
// WebKit's user messages only come back asynchronously, after the request
// has gone, so the question goes over a socket of the UI process's own, whose
// address the environment hands over as the initialisation data. The UI
// process sends the filters' patterns over the same line, unasked; they are
// read before each request is judged. This module runs inside WebKit's own
// web process and so is built without sanitizers and uses nothing of ours but
// the wire format. Everything here runs on the web process's main thread,
// where WebKit emits send-request.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hostlibs/webview2/webkit/header_query.h"
#include "platform/unique_fd.h"

namespace {

namespace hq = webview2::webkit::header_query;

int g_socket = -1;
// The patterns each page's other requests are asked about with, as the UI
// process last sent them; known once its first set has come.
std::map<std::uint64_t, std::vector<std::string>> g_filters;
bool g_filters_known = false;
// The pages that have had patterns: a redirect of theirs may carry headers
// the handlers set on the request before, which only the UI process takes
// off, so every redirect of theirs is asked about.
std::set<std::uint64_t> g_watched;

bool Connect(const std::string& address) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An address starting with '@' is in the abstract namespace.
  if (address.size() < 2 || address.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, address.data(), address.size());
  if (address[0] == '@') addr.sun_path[0] = '\0';
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), length) != 0) return false;
  g_socket = fd.release();
  return true;
}

// A late message would be taken for the answer to the next question: after a
// time-out or a failure the line is given up for good.
void GiveUpLine() {
  ::close(g_socket);
  g_socket = -1;
}

void TakeFilters(std::string_view message) {
  auto filters = hq::DecodeFilters(message);
  if (!filters) return;
  g_filters.clear();
  for (auto& [page, patterns] : *filters) {
    if (!patterns.empty()) g_watched.insert(page);
    g_filters[page] = std::move(patterns);
  }
  g_filters_known = true;
}

// The next message from the UI process; nullopt when none comes before
// `deadline` (none: when none is there now) or the line fails. A wait that
// runs out, and a failure, give the line up.
std::optional<std::string> Next(std::optional<std::chrono::steady_clock::time_point> deadline) {
  while (g_socket >= 0) {
    int wait_ms = 0;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
    }
    pollfd wait{g_socket, POLLIN, 0};
    int ready;
    do ready = ::poll(&wait, 1, wait_ms);
    while (ready < 0 && errno == EINTR);
    if (ready == 0) {
      if (deadline) GiveUpLine();
      return std::nullopt;
    }
    std::string message(hq::kMaxHeaderQuery, '\0');
    ssize_t got = ready < 0 ? -1 : ::recv(g_socket, message.data(), message.size(), MSG_TRUNC | MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) {
      GiveUpLine();
      return std::nullopt;
    }
    // One longer than the bound reads as damaged.
    message.resize(static_cast<std::size_t>(got) <= message.size() ? static_cast<std::size_t>(got) : 0);
    return message;
  }
  return std::nullopt;
}

bool IsFilters(const std::string& message) { return !message.empty() && message[0] == 'W'; }

// Takes the filter sets sent since the last look. Before the first one has
// come (the UI process sends it when it takes the line) it waits for it.
void CatchUp() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(hq::kAnswerTimeoutMs);
  while (g_socket >= 0) {
    auto message = Next(g_filters_known ? std::nullopt : std::optional(deadline));
    if (!message) break;
    // Nothing else may come before a question was asked.
    if (IsFilters(*message)) TakeFilters(*message);
    else GiveUpLine();
  }
}

// One question, one answer; any failure of the exchange is a refusal.
hq::Answer Ask(const hq::Question& question) {
  hq::Answer refused;
  refused.fail = true;
  std::string sent = hq::Encode(question);
  if (g_socket < 0 || sent.size() > hq::kMaxHeaderQuery) return refused;
  if (::send(g_socket, sent.data(), sent.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(sent.size())) return refused;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(hq::kAnswerTimeoutMs);
  while (auto message = Next(deadline)) {
    if (!IsFilters(*message)) return hq::DecodeAnswer(*message);
    TakeFilters(*message);
  }
  return refused;
}

// Whether a request of the page other than its document is to be asked about.
bool Watched(std::uint64_t page, std::string_view uri, bool redirected) {
  if (redirected && g_watched.count(page) != 0) return true;
  auto found = g_filters.find(page);
  if (found == g_filters.end()) return false;
  return std::any_of(found->second.begin(), found->second.end(),
                     [&](const std::string& pattern) { return hq::PatternMatches<char>(pattern, uri); });
}

gboolean SendRequest(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected, gpointer) {
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  if (headers == nullptr) return FALSE;  // not HTTP: nothing to carry headers
  // The page's own document: its first request goes to the address the page
  // is loading; a redirect's comes from the response to that address. WebKit
  // says nothing more of a request: an image, a script or a sub-frame's
  // document look alike.
  const char* page_uri = webkit_web_page_get_uri(page);
  const char* from = redirected ? webkit_uri_response_get_uri(redirected) : webkit_uri_request_get_uri(request);
  const bool document = page_uri != nullptr && from != nullptr && std::strcmp(page_uri, from) == 0;

  hq::Question question;
  question.page_id = webkit_web_page_get_id(page);
  question.redirected = redirected != nullptr;
  question.document = document;
  question.uri = webkit_uri_request_get_uri(request);
  CatchUp();
  if (!document && !Watched(question.page_id, question.uri, question.redirected)) return FALSE;
  const char* method = webkit_uri_request_get_http_method(request);
  question.method = method ? method : "GET";
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, headers);
  const char *name, *value;
  while (soup_message_headers_iter_next(&iter, &name, &value)) question.headers.emplace_back(name, value);

  hq::Answer answer = Ask(question);
  if (answer.fail) return TRUE;  // TRUE cancels the request
  if (answer.uri != question.uri) webkit_uri_request_set_uri(request, answer.uri.c_str());
  soup_message_headers_clear(headers);
  for (const auto& [n, v] : answer.headers) soup_message_headers_append(headers, n.c_str(), v.c_str());
  return FALSE;
}

void PageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(SendRequest), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                              const GVariant* data) {
  const char* address = nullptr;
  if (data && g_variant_is_of_type(const_cast<GVariant*>(data), G_VARIANT_TYPE_STRING))
    address = g_variant_get_string(const_cast<GVariant*>(data), nullptr);
  // Without the line every document request is cancelled: one the host
  // wanted headers on must not go without them.
  if (address == nullptr || !Connect(address))
    std::fprintf(stderr, "webview2 extension: no line to the UI process; document requests are cancelled\n");
  g_signal_connect(extension, "page-created", G_CALLBACK(PageCreated), nullptr);
}
