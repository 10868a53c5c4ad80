// The desktop's installed applications, as the installer database lists
// products: one product per desktop entry ("<id>.desktop") of the XDG
// applications folders ($XDG_DATA_HOME/applications, then each folder of
// $XDG_DATA_DIRS), its product code the entry id and its "ProductName" the
// entry's Name= of the [Desktop Entry] group. An id found in an earlier
// folder hides the same id later. Tests point the folders at their own with
// set_folders.
#ifndef PLATFORM_INSTALLED_PRODUCTS_H_
#define PLATFORM_INSTALLED_PRODUCTS_H_

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::installed_products {

// The product codes, sorted within each folder.
std::vector<std::string> product_codes();
// The product's name; nullopt when it has no readable Name= or no such entry.
std::optional<std::string> product_name(const std::string& product_code);

// Replaces the folders searched (empty: the XDG folders again).
void set_folders(std::vector<std::filesystem::path> folders);

}  // namespace platform::installed_products

#endif  // PLATFORM_INSTALLED_PRODUCTS_H_
