// Opening an address with the desktop's handler: `xdg-open` found on PATH,
// run with the address as its one argument (never through a shell), without
// waiting for it. Children that have ended are reaped on later opens.
#ifndef PLATFORM_URL_OPEN_H_
#define PLATFORM_URL_OPEN_H_

#include <filesystem>
#include <string>

namespace platform::url_open {

// False when no opener was found or it could not be started.
bool open(const std::string& url);

// The opener that open() runs: `program` when set (tests put a recorder
// there), else the first executable "xdg-open" on PATH. Empty when none.
void set_opener(const std::filesystem::path& program);
std::filesystem::path opener();

}  // namespace platform::url_open

#endif  // PLATFORM_URL_OPEN_H_
