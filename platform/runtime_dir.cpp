/*
 * Picks a per-user folder for runtime files and makes sure it is a real directory, owned by the
 * caller and closed to others, before handing out its path. Both runtime_dir and runtime_subdir go
 * through ensure_private_dir, parent first, because it creates one level at a time. Temporary
 * folders take a separate route through mkdtemp. Failures give an empty path with `ec` set.
 */
#include "platform/runtime_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/unique_fd.h"

namespace platform {
namespace {

std::error_code runtime_dir_errno_code(int e) { return std::error_code(e, std::generic_category()); }

std::filesystem::path base_path() {
  // The override names the folder itself, so nothing is appended to it. An empty variable counts
  // as unset.
  if (const char* override_dir = std::getenv("PARLUNE_RUNTIME_DIR"); override_dir && *override_dir) {
    return override_dir;
  }
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg) {
    return std::filesystem::path(xdg) / "parlune";
  }
  return std::filesystem::path("/tmp") / ("parlune-" + std::to_string(::getuid()));
}

}  // namespace

bool ensure_private_dir(const std::filesystem::path& dir, std::error_code& ec) {
  ec.clear();
  // An existing entry is no error yet; its type, owner and mode are judged below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    ec = runtime_dir_errno_code(errno);
    return false;
  }
  // Open without following a link, then judge what was opened, so the checks
  // and the chmod apply to the same object.
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    // Saved because lstat may overwrite errno. The extra look tells a link from another
    // non-directory, as the open error alone may not.
    const int e = errno;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
    } else if (e == ENOTDIR) {
      ec = std::make_error_code(std::errc::not_a_directory);
    } else {
      ec = runtime_dir_errno_code(e);
    }
    return false;
  }
  struct stat st {};
  bool ok = false;
  if (::fstat(fd.get(), &st) != 0) {
    ec = runtime_dir_errno_code(errno);
  } else if (!S_ISDIR(st.st_mode)) {
    ec = std::make_error_code(std::errc::not_a_directory);
  } else if (st.st_uid != ::getuid()) {
    ec = std::make_error_code(std::errc::permission_denied);
  } else if ((st.st_mode & 0777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    ec = runtime_dir_errno_code(errno);
  } else {
    ok = true;
  }
  return ok;
}

std::filesystem::path runtime_dir(std::error_code& ec) {
  std::filesystem::path dir = base_path();
  if (!ensure_private_dir(dir, ec)) return {};
  return dir;
}

std::filesystem::path runtime_subdir(std::string_view name, std::error_code& ec) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return {};
  }
  std::filesystem::path dir = runtime_dir(ec);
  // Reliable as a test because ensure_private_dir clears `ec` on entry.
  if (ec) return {};
  dir /= std::string(name);
  if (!ensure_private_dir(dir, ec)) return {};
  return dir;
}

std::filesystem::path make_private_temp_dir(std::string_view prefix, std::error_code& ec) {
  ec.clear();
  if (prefix.find('/') != std::string_view::npos) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return {};
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = (std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
                         (std::string(prefix) + "XXXXXX"))
                            .string();
  // mkdtemp replaces the six X's in place and creates the folder with mode 0700, so `pattern` then
  // holds the real path. Nothing here deletes the folder later.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ec = runtime_dir_errno_code(errno);
    return {};
  }
  return pattern;
}

}  // namespace platform
