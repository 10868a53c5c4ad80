// Loaded by every web process of a runtime environment. Before a page sends
// its document request (the first one or a redirect's), the extension asks
// the UI process, which runs the WebResourceRequested handlers, and sends the
// request with the headers they left; a request the answer refuses, or that
// gets no answer, is cancelled, never sent some other way.
//
// WebKit's user messages only come back asynchronously, after the request
// has gone, so the question goes over a socket of the UI process's own, whose
// address the environment hands over as the initialisation data. This module
// runs inside WebKit's own web process and so is built without sanitizers and
// uses nothing of ours but the wire format.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "hostlibs/webview2/webkit/header_query.h"
#include "platform/unique_fd.h"

namespace {

namespace hq = webview2::webkit::header_query;

int g_socket = -1;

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

// One question, one answer; any failure of the exchange is a refusal.
hq::Answer Ask(const hq::Question& question) {
  hq::Answer refused;
  refused.fail = true;
  std::string sent = hq::Encode(question);
  if (g_socket < 0 || sent.size() > hq::kMaxHeaderQuery) return refused;
  if (::send(g_socket, sent.data(), sent.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(sent.size())) return refused;
  pollfd wait{g_socket, POLLIN, 0};
  int ready;
  do ready = ::poll(&wait, 1, hq::kAnswerTimeoutMs);
  while (ready < 0 && errno == EINTR);
  if (ready <= 0) {
    // A late answer would be taken for the next question's: give up the line.
    ::close(g_socket);
    g_socket = -1;
    return refused;
  }
  std::string answer(hq::kMaxHeaderQuery, '\0');
  ssize_t got = ::recv(g_socket, answer.data(), answer.size(), MSG_TRUNC);
  if (got <= 0 || static_cast<std::size_t>(got) > answer.size()) return refused;
  answer.resize(static_cast<std::size_t>(got));
  return hq::DecodeAnswer(answer);
}

gboolean SendRequest(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected, gpointer) {
  // Only the page's own document: its first request goes to the address the
  // page is loading; a redirect's comes from the response to that address.
  const char* page_uri = webkit_web_page_get_uri(page);
  const char* from = redirected ? webkit_uri_response_get_uri(redirected) : webkit_uri_request_get_uri(request);
  if (page_uri == nullptr || from == nullptr || std::strcmp(page_uri, from) != 0) return FALSE;
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  if (headers == nullptr) return FALSE;  // not HTTP: nothing to carry headers

  hq::Question question;
  question.page_id = webkit_web_page_get_id(page);
  question.redirected = redirected != nullptr;
  question.uri = webkit_uri_request_get_uri(request);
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
