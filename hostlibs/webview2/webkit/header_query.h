// The question a web process of ours asks the UI process before it sends a
// request, and the answer: one datagram each way over a local SOCK_SEQPACKET
// socket. Shared by the runtime and its web-process extension, so it depends
// on nothing but the standard library.
//
//   question: 'Q', the page id (8 bytes, little-endian), 'R' for a
//             redirect's request or 'N', 'D' for the page's document
//             request or 'S' for any other of its requests, then NUL-ended
//             texts: the URI, the method, and name, value for each header.
//   answer:   'A', then NUL-ended texts: the URI to send, and name, value
//             for each header the request is to carry (all of them);
//             or 'F': the request cannot be sent as asked and is cancelled.
//   filters:  'W', then for each page: its id (8 bytes, little-endian) and
//             the NUL-ended address patterns of the filters its other
//             requests can match, ended by an empty text. The UI process
//             sends the whole set to a line when it takes it and again on
//             every change, unasked; a web process asks about a page's
//             other requests only when one of its patterns matches.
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
  bool document = true;  // the page's own document, not one of its resources
  std::string uri, method;
  Headers headers;
};

struct Answer {
  bool fail = false;
  std::string uri;
  Headers headers;
};

// The patterns of each page, by page id.
using Filters = std::vector<std::pair<std::uint64_t, std::vector<std::string>>>;

// A filter's address pattern: '*' stands for any run of characters. The same
// on UTF-8 as on UTF-16 text: a literal character can only match whole.
template <typename Char>
bool PatternMatches(std::basic_string_view<Char> pattern, std::basic_string_view<Char> text) {
  constexpr auto npos = std::basic_string_view<Char>::npos;
  std::size_t p = 0, t = 0, star = npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == Char('*')) {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == Char('*')) ++p;
  return p == pattern.size();
}

namespace detail {
inline void PutId(std::string& out, std::uint64_t id) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((id >> (8 * i)) & 0xff));
}
inline std::uint64_t TakeId(std::string_view in, std::size_t at) {
  std::uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id |= std::uint64_t{static_cast<unsigned char>(in[at + i])} << (8 * i);
  return id;
}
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
  detail::PutId(out, q.page_id);
  out.push_back(q.redirected ? 'R' : 'N');
  out.push_back(q.document ? 'D' : 'S');
  detail::PutText(out, q.uri);
  detail::PutText(out, q.method);
  detail::PutHeaders(out, q.headers);
  return out;
}

inline std::optional<Question> DecodeQuestion(std::string_view in) {
  if (in.size() < 11 || in[0] != 'Q' || (in[9] != 'R' && in[9] != 'N') || (in[10] != 'D' && in[10] != 'S'))
    return std::nullopt;
  Question q;
  q.page_id = detail::TakeId(in, 1);
  q.redirected = in[9] == 'R';
  q.document = in[10] == 'D';
  auto texts = detail::Texts(in, 11);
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

// Empty patterns are left out: they match no address. A page whose patterns
// would not fit the message is sent as "*": asked about too often, never
// too little (the UI process matches again).
inline std::string Encode(const Filters& filters) {
  std::string out(1, 'W');
  std::size_t room = kMaxHeaderQuery - 1;
  for (const auto& [page, patterns] : filters) {
    std::string entry;
    detail::PutId(entry, page);
    for (const std::string& pattern : patterns)
      if (!pattern.empty()) detail::PutText(entry, pattern);
    entry.push_back('\0');
    if (entry.size() > room) {
      entry.resize(8);
      detail::PutText(entry, "*");
      entry.push_back('\0');
    }
    if (entry.size() > room) break;  // the rest could not be asked about at all
    room -= entry.size();
    out += entry;
  }
  return out;
}

inline std::optional<Filters> DecodeFilters(std::string_view in) {
  if (in.empty() || in[0] != 'W') return std::nullopt;
  Filters filters;
  std::size_t at = 1;
  while (at < in.size()) {
    if (in.size() - at < 9) return std::nullopt;
    auto& [page, patterns] = filters.emplace_back(detail::TakeId(in, at), std::vector<std::string>());
    at += 8;
    for (;;) {
      std::size_t end = in.find('\0', at);
      if (end == std::string_view::npos) return std::nullopt;
      std::string_view text = in.substr(at, end - at);
      at = end + 1;
      if (text.empty()) break;
      patterns.emplace_back(text);
    }
  }
  return filters;
}

}  // namespace webview2::webkit::header_query

#endif  // HOSTLIBS_WEBVIEW2_WEBKIT_HEADER_QUERY_H_
