/*
 * Runs both masking functions over one table of paths and plain names, each row giving the input
 * and the two expected results. The columns differ only for the empty text, which one function
 * turns into the marker and the other leaves empty. A separate test searches the masked text for a
 * piece of the original folder name.
 */
#include "velmora/utils/pii_removal/pii_removal.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::utils::pii_removal {
namespace {

struct Case {
  const char* text;
  const char* removed;   // remove_pii_from_path
  const char* stripped;  // strip_path_pii
};

TEST(PiiRemoval, KeepsOnlyTheLastComponentsExtension) {
  // The last dot decides, so "bg.tar.gz" keeps only ".gz". "3.5" has no separator: its name starts
  // at 0, the dot at 1 lies inside it, and ".5" is kept.
  const Case cases[] = {
      {"/home/anna/Pictures/beach.png", "{filepath}.png", "{filepath}.png"},
      {"C:\\Users\\anna\\bg.tar.gz", "{filepath}.gz", "{filepath}.gz"},
      // A dot in a folder name carries nothing of the path along.
      {"/home/anna.smith/backgrounds/sea", "{filepath}", "{filepath}"},
      {"C:\\Users\\anna.smith\\sea", "{filepath}", "{filepath}"},
      {"/home/anna.smith/bg.v2/sea.jpg", "{filepath}.jpg", "{filepath}.jpg"},
      {"/home/anna/.config", "{filepath}.config", "{filepath}.config"},
      {"3.5", "{filepath}.5", "{filepath}.5"},
      {"topic1234", "{filepath}", "{filepath}"},
      {"--ipc_recv_topic", "{filepath}", "{filepath}"},
      {".hidden", "{filepath}.hidden", "{filepath}.hidden"},
      {"ends-in-dot.", "{filepath}.", "{filepath}."},
      {"", "{filepath}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(remove_pii_from_path(c.text), c.removed);
    EXPECT_EQ(strip_path_pii(c.text), c.stripped);
  }
}

TEST(PiiRemoval, NothingBeforeTheLastDotSurvives) {
  const std::string secret = "/home/very-private-name/ünïcode/photo.jpeg";
  const std::string masked = strip_path_pii(secret);
  EXPECT_EQ(masked, "{filepath}.jpeg");
  EXPECT_EQ(masked.find("private"), std::string::npos);
}

}  // namespace
}  // namespace velmora::utils::pii_removal
