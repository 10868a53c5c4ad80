// The question a web process of ours asks the UI process before it sends a
// document request, and the answer: one datagram each way over a local
// SOCK_SEQPACKET socket. Shared by the runtime and its web-process extension,
// so it depends on nothing but the standard library.
//
//   question: 'Q', the page id (8 bytes, little-endian), 'R' for a
//             redirect's request or 'N', then NUL-ended texts: the URI, the
//             method, and name, value for each header.
//   answer:   'A', then NUL-ended texts: the URI to send, and name, value
//             for each header the request is to carry (all of them);
//             or 'F': the request cannot be sent as asked and is cancelled.
//
// A message is at most kMaxHeaderQuery bytes; a longer one is refused.
#ifndef HOSTLIBS_WEBVIEW2_WEBKIT_HEADER_QUERY_H_
#define HOSTLIBS_WEBVIEW2_WEBKIT_HEADER_QUERY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace webview2::webkit::header_query {

inline constexpr std::size_t kMaxHeaderQuery = 64 * 1024;
// How long a web process waits for the answer before it cancels the request.
inline constexpr int kAnswerTimeoutMs = 20000;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Question {
  std::uint64_t page_id = 0;
  bool redirected = false;
  std::string uri, method;
  Headers headers;
};

struct Answer {
  bool fail = false;
  std::string uri;
  Headers headers;
};

namespace detail {
inline void PutText(std::string& out, std::string_view text) {
  out.append(text.substr(0, text.find('\0')));
  out.push_back('\0');
}
// The NUL-ended texts of `in` from `at`; nullopt when the last is not ended.
inline std::optional<std::vector<std::string>> Texts(std::string_view in, std::size_t at) {
  std::vector<std::string> texts;
  while (at < in.size()) {
    std::size_t end = in.find('\0', at);
    if (end == std::string_view::npos) return std::nullopt;
    texts.emplace_back(in.substr(at, end - at));
    at = end + 1;
  }
  return texts;
}
inline void PutHeaders(std::string& out, const Headers& headers) {
  for (const auto& [name, value] : headers) {
    PutText(out, name);
    PutText(out, value);
  }
}
inline Headers TakeHeaders(const std::vector<std::string>& texts, std::size_t from) {
  Headers headers;
  for (std::size_t i = from; i + 1 < texts.size(); i += 2) headers.emplace_back(texts[i], texts[i + 1]);
  return headers;
}
}  // namespace detail

inline std::string Encode(const Question& q) {
  std::string out(1, 'Q');
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((q.page_id >> (8 * i)) & 0xff));
  out.push_back(q.redirected ? 'R' : 'N');
  detail::PutText(out, q.uri);
  detail::PutText(out, q.method);
  detail::PutHeaders(out, q.headers);
  return out;
}

inline std::optional<Question> DecodeQuestion(std::string_view in) {
  if (in.size() < 10 || in[0] != 'Q' || (in[9] != 'R' && in[9] != 'N')) return std::nullopt;
  Question q;
  for (int i = 0; i < 8; ++i) q.page_id |= std::uint64_t{static_cast<unsigned char>(in[1 + i])} << (8 * i);
  q.redirected = in[9] == 'R';
  auto texts = detail::Texts(in, 10);
  if (!texts || texts->size() < 2 || texts->size() % 2 != 0) return std::nullopt;
  q.uri = (*texts)[0];
  q.method = (*texts)[1];
  q.headers = detail::TakeHeaders(*texts, 2);
  return q;
}

inline std::string Encode(const Answer& a) {
  if (a.fail) return "F";
  std::string out(1, 'A');
  detail::PutText(out, a.uri);
  detail::PutHeaders(out, a.headers);
  return out;
}

// A malformed answer reads as a failure.
inline Answer DecodeAnswer(std::string_view in) {
  Answer a;
  a.fail = true;
  if (in.empty() || in[0] != 'A') return a;
  auto texts = detail::Texts(in, 1);
  if (!texts || texts->empty() || texts->size() % 2 != 1) return a;
  a.fail = false;
  a.uri = (*texts)[0];
  a.headers = detail::TakeHeaders(*texts, 1);
  return a;
}

}  // namespace webview2::webkit::header_query

#endif  // HOSTLIBS_WEBVIEW2_WEBKIT_HEADER_QUERY_H_
