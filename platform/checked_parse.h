// JSON text from outside the process, parsed only when it nests no deeper
// than a bound.
//
// nlohmann's parser keeps its own stack, but copying, comparing, dumping and
// the typed reads of a parsed value recurse once per level: a document of a
// few ten thousand "[" overflows the stack of whoever touches it. Every reader
// of outside JSON therefore goes through parse() here, which measures the
// nesting with a plain loop over the text first and refuses a deeper document
// without parsing it.
//
// All functions are stateless and safe to call from any thread.
#ifndef PLATFORM_CHECKED_PARSE_H_
#define PLATFORM_CHECKED_PARSE_H_

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace parlune::json {

// Far above any document of ours (settings nest some ten levels) and far
// below what the recursive steps can take on a 64 KiB thread stack.
inline constexpr std::size_t kMaxDepth = 128;

// The deepest nesting of arrays and objects in `text`, counting "[" and "{"
// outside string literals (a backslash escapes the next character inside
// one). Exact for every text the parser accepts; for any other text no less
// than what the parser builds before it stops at the fault. Stops counting
// once the depth passes `stop_after`, so the answer is then stop_after + 1.
inline std::size_t nesting_depth(std::string_view text,
                                 std::size_t stop_after = std::numeric_limits<std::size_t>::max() - 1) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > stop_after) return deepest;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

enum class ParseResult {
  kOk,
  kNotJson,  // not one JSON document (trailing text included)
  kTooDeep,  // nests deeper than the bound; not parsed at all
};

// What a parse came to, with the reason when it refused the text.
struct ParseOutcome {
  ParseResult result = ParseResult::kOk;
  // Empty on kOk; the parser's own message on kNotJson; on kTooDeep
  // "document nests deeper than <max_depth> levels".
  std::string message;
};

// Parses `text` as one JSON document (no comments; no exception of the parser
// escapes). On kNotJson and kTooDeep the answer is a discarded value
// (is_discarded()) and `outcome.message` says why; the text is read once.
inline nlohmann::json parse(std::string_view text, ParseOutcome& outcome, std::size_t max_depth = kMaxDepth) {
  outcome = ParseOutcome{};
  if (nesting_depth(text, max_depth) > max_depth) {
    outcome.result = ParseResult::kTooDeep;
    outcome.message = "document nests deeper than " + std::to_string(max_depth) + " levels";
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    // Only the parser's own faults (parse_error, and out_of_range for a
    // number beyond double) reach here.
    outcome.result = ParseResult::kNotJson;
    outcome.message = error.what();
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
}

// The same without the message, for readers that only need the verdict.
inline nlohmann::json parse(std::string_view text, ParseResult* result = nullptr,
                            std::size_t max_depth = kMaxDepth) {
  ParseOutcome outcome;
  nlohmann::json document = parse(text, outcome, max_depth);
  if (result != nullptr) *result = outcome.result;
  return document;
}

}  // namespace parlune::json

#endif  // PLATFORM_CHECKED_PARSE_H_
