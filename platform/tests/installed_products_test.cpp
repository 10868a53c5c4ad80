/*
 * Checks that installed products are read from desktop entry files in a list of folders, the file
 * name without its extension being the product code. The fixture builds two temporary folders and
 * points the process-wide folder list at them, then empties that list again so later tests don't
 * see it.
 */
#include "platform/installed_products.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

class InstalledProductsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("installed_products_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "first");
    fs::create_directories(root / "second");
    platform::installed_products::set_folders({root / "first", root / "second"});
  }
  void TearDown() override {
    platform::installed_products::set_folders({});
    fs::remove_all(root);
  }
  // The unnamed stream closes at the end of the statement, so the text is on disk before a test
  // looks it up.
  void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
  fs::path root;
};

TEST_F(InstalledProductsTest, ListsDesktopEntriesByIdWithTheirNames) {
  // The CRLF line ends are deliberate: the name below is expected without a trailing carriage
  // return.
  write(root / "first" / "sarnet.desktop", "[Desktop Entry]\r\nType=Application\r\nName=Sarnet Orvial\r\n");
  write(root / "first" / "alpha.desktop", "[Desktop Action new]\nName=Not this\n[Desktop Entry]\nName=Alpha\n");
  write(root / "second" / "sarnet.desktop", "[Desktop Entry]\nName=Hidden by the first folder\n");
  write(root / "second" / "nameless.desktop", "[Desktop Entry]\nType=Application\n");
  write(root / "second" / "notes.txt", "[Desktop Entry]\nName=Not an entry\n");
  fs::create_directories(root / "second" / "folder.desktop");

  // Codes of the first folder come before those of the second. The entry without a name is still
  // listed, while the text file and the directory are not.
  EXPECT_EQ(platform::installed_products::product_codes(),
            (std::vector<std::string>{"alpha", "sarnet", "nameless"}));
  EXPECT_EQ(platform::installed_products::product_name("sarnet"), "Sarnet Orvial");
  EXPECT_EQ(platform::installed_products::product_name("alpha"), "Alpha");
  EXPECT_EQ(platform::installed_products::product_name("nameless"), std::nullopt);
  EXPECT_EQ(platform::installed_products::product_name("missing"), std::nullopt);
}

TEST_F(InstalledProductsTest, MissingFoldersListNothing) {
  platform::installed_products::set_folders({root / "absent"});
  EXPECT_TRUE(platform::installed_products::product_codes().empty());
}

}  // namespace
