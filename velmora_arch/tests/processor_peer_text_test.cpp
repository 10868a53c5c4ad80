/*
 * Checks that printable_peer_text escapes control bytes as \x and two hex digits, and cuts text
 * over a byte limit.
 */
#include "velmora_arch/peer_text.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

TEST(ProcessorPeerText, EscapesControlCharactersAndKeepsTheRest) {
  const struct {
    // A std::string built with length 14 keeps the bytes after the embedded NUL.
    std::string text;
    std::string printable;
  } cases[] = {
      {"", ""},
      {"{\"client\":\"1.2\"}", "{\"client\":\"1.2\"}"},
      {"a\nINFO forged line\r\n", "a\\x0aINFO forged line\\x0d\\x0a"},
      {std::string("nul\0tab\t\x1b[31m\x7f", 14), "nul\\x00tab\\x09\\x1b[31m\\x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable_peer_text(c.text), c.printable) << c.printable;
}

TEST(ProcessorPeerText, LongTextIsCutAtACharacterBoundaryAndMarked) {
  // Without a limit argument 1024 bytes stay; the marker comes on top and counts the original
  // 2000.
  std::string cut(1024, 'x');
  cut.append("... (2000 bytes)");
  EXPECT_EQ(printable_peer_text(std::string(2000, 'x')), cut);
  // Cut inside the two bytes of U+00E9: the whole character goes.
  EXPECT_EQ(printable_peer_text("abc\xc3\xa9z", 4), "abc... (6 bytes)");
  // Text exactly at the limit stays unmarked.
  EXPECT_EQ(printable_peer_text("abcd", 4), "abcd");
}

}  // namespace
}  // namespace velmora
