// The per-user runtime folder below which every component keeps what it puts on
// the file system outside its own data (pipes, lock files, ...).
//
// It is $PARLUNE_RUNTIME_DIR when set (tests), else $XDG_RUNTIME_DIR/parlune,
// else /tmp/parlune-<uid>. It is created with mode 0700 and is accepted only
// when it is a real folder (not a symbolic link) owned by the calling user;
// a folder of ours with looser permissions is tightened to 0700.
#ifndef PLATFORM_RUNTIME_DIR_H_
#define PLATFORM_RUNTIME_DIR_H_

#include <filesystem>
#include <string_view>
#include <system_error>

namespace platform {

// The runtime folder, created and checked as above. On failure returns an empty
// path and sets ec (errc::permission_denied for a folder of another owner,
// errc::too_many_symbolic_link_levels for a link, errc::not_a_directory).
std::filesystem::path runtime_dir(std::error_code& ec);

// A sub-folder of the runtime folder ("pipes", "locks"), created and checked
// with the same rules. `name` must be a single path element.
std::filesystem::path runtime_subdir(std::string_view name, std::error_code& ec);

// A new folder of the caller's alone (mode 0700), made with mkdtemp below
// $TMPDIR, else /tmp, and named `prefix` followed by six random characters:
// for files that must go somewhere when neither the home folder nor the
// runtime folder can serve, never to a fixed name that another user could
// make first. Empty with ec set on failure; `prefix` must hold no '/'.
std::filesystem::path make_private_temp_dir(std::string_view prefix, std::error_code& ec);

// Creates `dir` (mode 0700) when missing and checks it with the rules above.
// Only the last element is created; its parent must exist.
bool ensure_private_dir(const std::filesystem::path& dir, std::error_code& ec);

}  // namespace platform

#endif  // PLATFORM_RUNTIME_DIR_H_
