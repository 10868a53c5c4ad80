/*
 * Exercises JSON parsing with a bound on nesting. Tables pair a text with its expected outcome:
 * first the depth count alone, then the verdict of parse, and last the message in ParseOutcome; a
 * separate test passes a bound of its own. A refused text must give a discarded value, an accepted
 * one a value that can be copied and dumped.
 */
#include "platform/checked_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace checked_parse_test {
namespace {

using parlune::json::kMaxDepth;
using parlune::json::nesting_depth;
using parlune::json::parse;
using parlune::json::ParseOutcome;
using parlune::json::ParseResult;

std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// With levels 2 the text is {"a":{"a":1}}. The innermost 1 adds no level, so the depth equals
// `levels`.
std::string nested_objects(std::size_t levels) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += R"({"a":)";
  text += "1";
  text += std::string(levels, '}');
  return text;
}

TEST(JsonNestingDepthTest, CountsBracketsOutsideStringsOnly) {
  struct Case {
    const char* text;
    std::size_t depth;
  };
  // In the fifth case the outer object is level 1, its array 2, the object within 3 and the empty
  // array 4; "c" is back at level 2 and leaves the maximum alone.
  const Case cases[] = {
      {"", 0},
      {"12", 0},
      {R"("[[{{")", 0},
      {"[]", 1},
      {R"({"a": [1, {"b": []}], "c": {}})", 4},
      {R"(["\"[[[", ["]"]])", 2},       // escaped quote does not end the string
      {R"(["\\", [[]]])", 3},          // an escaped backslash does
      {R"({"k]}": {"v": "{["}})", 2},
      {"]]]][", 1},                    // stray closers never go below zero
      {"[[[", 3},                      // unclosed text still counts
  };
  for (const Case& c : cases) EXPECT_EQ(nesting_depth(c.text), c.depth) << c.text;
  // With a bound of 10 the count for 1000 levels comes back as 11, one past the bound: enough to
  // know the text is too deep, but not its true depth.
  EXPECT_EQ(nesting_depth(nested_arrays(1000), 10), 11u);
}

TEST(JsonCheckedParseTest, ParsesUpToTheBoundAndRefusesDeeperWithoutParsing) {
  struct Case {
    std::string text;
    ParseResult result;
  };
  // The bound is inclusive: kMaxDepth levels parse and one more does not. The unclosed run of
  // 200000 brackets is kTooDeep rather than kNotJson, so depth is judged ahead of syntax, while
  // the same run inside a string is no nesting.
  const Case cases[] = {
      {R"({"process_management": "HEARTBEAT"})", ParseResult::kOk},
      {nested_arrays(kMaxDepth), ParseResult::kOk},
      {nested_objects(kMaxDepth), ParseResult::kOk},
      {nested_arrays(kMaxDepth + 1), ParseResult::kTooDeep},
      {nested_objects(kMaxDepth + 1), ParseResult::kTooDeep},
      // Deep enough to overflow the stack in a copy or dump of the value.
      {nested_arrays(200000), ParseResult::kTooDeep},
      {std::string(200000, '['), ParseResult::kTooDeep},
      {R"({"a": ")" + std::string(200000, '[') + R"("})", ParseResult::kOk},
      {"", ParseResult::kNotJson},
      {"{", ParseResult::kNotJson},
      {R"({"a": 1} trailing)", ParseResult::kNotJson},
      {"// comment\n{}", ParseResult::kNotJson},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    ParseResult result = ParseResult::kOk;
    const nlohmann::json document = parse(c.text, &result);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(document.is_discarded(), c.result != ParseResult::kOk);
    if (c.result == ParseResult::kOk) {
      // What a reader does with an accepted value must be safe.
      const nlohmann::json copy = document;
      EXPECT_EQ(copy.dump(), document.dump());
    }
  }
}

TEST(JsonCheckedParseTest, TheBoundIsTheCallers) {
  ParseResult result = ParseResult::kOk;
  EXPECT_TRUE(parse(nested_arrays(3), &result, 2).is_discarded());
  EXPECT_EQ(result, ParseResult::kTooDeep);
  // result still holds kTooDeep here, so the check below shows that success writes it too.
  EXPECT_EQ(parse(nested_arrays(2), &result, 2), nlohmann::json::parse("[[]]"));
  EXPECT_EQ(result, ParseResult::kOk);
  EXPECT_TRUE(parse("[1]").is_array());  // the result pointer is optional
}

TEST(JsonCheckedParseTest, OutcomeCarriesTheParsersMessage) {
  struct Case {
    std::string text;
    ParseResult result;
    std::string message;  // "" on success; else a part of the message
  };
  // 1e999 is well-formed JSON, but the number exceeds the range of a double; the parser's error
  // for that is also reported as kNotJson.
  const Case cases[] = {
      {R"({"a": [1, 2]})", ParseResult::kOk, ""},
      {"{", ParseResult::kNotJson, "[json.exception.parse_error.101]"},
      {R"({"a": 1} trailing)", ParseResult::kNotJson, "expected end of input"},
      {"", ParseResult::kNotJson, "unexpected end of input"},
      {"1e999", ParseResult::kNotJson, "[json.exception.out_of_range.406]"},
      {nested_arrays(kMaxDepth + 1), ParseResult::kTooDeep, "document nests deeper than 128 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    ParseOutcome outcome;
    // Filled beforehand so that a success has to clear it.
    outcome.message = "left over";
    const nlohmann::json document = parse(c.text, outcome);
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(document.is_discarded(), c.result != ParseResult::kOk);
    // An empty expectation needs its own comparison, since find("") succeeds on any text.
    if (c.message.empty()) {
      EXPECT_EQ(outcome.message, "");
    } else {
      EXPECT_NE(outcome.message.find(c.message), std::string::npos) << outcome.message;
    }
    // The verdict without the message is the same.
    ParseResult verdict = ParseResult::kOk;
    EXPECT_EQ(parse(c.text, &verdict).is_discarded(), document.is_discarded());
    EXPECT_EQ(verdict, c.result);
  }
  ParseOutcome outcome;
  EXPECT_TRUE(parse(nested_arrays(3), outcome, 2).is_discarded());
  EXPECT_EQ(outcome.message, "document nests deeper than 2 levels");
}

}  // namespace
}  // namespace checked_parse_test
