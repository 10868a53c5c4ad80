/*
 * Checks the helper's mapping and path functions mostly through tables: a client mode becomes a
 * helper mode, a frame size a byte count, and an executable path the processor, resource, crash
 * and log paths. Two tests change state the whole process shares, the environment and the source
 * of the executable path, and put it back after their checks. The later tests build a real helper
 * and read its log through a capture. The last one covers the error text copied into a caller's
 * fixed buffer.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hostlibs/dvologger/testing/capture.h"
#include "libbackdrop/vbg_helper.h"
#include "testkit/temp_dir/temp_dir.h"

namespace backdrop {
namespace {

TEST(HelperModes, ClientModesMapOntoHelperModes) {
  // Client modes 1 to 5 shift down by one, while 0 and 11 map to 6 and 7. The other values here,
  // negatives and both int limits included, fall back to 4, the same result as client mode 5.
  const struct {
    int client;
    int helper;
  } cases[] = {{0, 6}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {11, 7}, {-3, 4},
               {6, 4}, {10, 4}, {12, 4}, {INT_MIN, 4}, {INT_MAX, 4}, {-1, 4}};
  for (const auto& c : cases) EXPECT_EQ(mode_for_client(c.client), c.helper) << c.client;
}

// An accepted size takes width * height * 3 / 2 bytes, so 1280x720 gives 921600 * 3 / 2 = 1382400.
// The largest accepted row is 3840x1440 with 8294400 bytes, and two more rows of pixels are
// already refused. Each side must be positive and even by itself: INT_MIN squared is a positive
// product, and 65536 squared is 2^32, which would wrap to 0 in 32 bits.
TEST(FrameSizes, OutsideOneSlotOrOddAreRefused) {
  const struct {
    std::int64_t width, height;
    std::optional<std::uint32_t> bytes;
  } cases[] = {
      {1280, 720, 1382400u}, {2, 2, 6u}, {3840, 1440, 8294400u}, {3840, 1442, std::nullopt},
      {0, 720, std::nullopt}, {1280, 0, std::nullopt}, {-2, 720, std::nullopt}, {1280, -720, std::nullopt},
      {1279, 720, std::nullopt}, {1280, 719, std::nullopt}, {INT_MAX - 1, INT_MAX - 1, std::nullopt},
      {65536, 65536, std::nullopt}, {INT_MIN, INT_MIN, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(i420_frame_bytes(c.width, c.height), c.bytes) << c.width << "x" << c.height;
  }
}

// The folder is what precedes the last slash. A lower-case "vision" anywhere in the executable
// path, file name included, puts "dependencies" in front of vbg_process but leaves the log paths
// alone. An empty log_dir means the Log folder beside the executable; a given one is joined with a
// slash as it stands.
TEST(HelperPaths, OptionsFollowTheExecutablesFolder) {
  const struct {
    const char* name;
    std::string exe;
    std::string log_dir;
    std::string processor, resources, crash, log;
  } cases[] = {
      {"plain", "/opt/client/parlune", "", "/opt/client/vbg_process/x64/velmora/velmora_processor",
       "/opt/client/vbg_process/x64/velmora/resources", "/opt/client/Log/velmora_crash.dmp",
       "/opt/client/Log/velmora.log"},
      {"log folder set", "/opt/client/parlune", "/var/tmp/logs",
       "/opt/client/vbg_process/x64/velmora/velmora_processor", "/opt/client/vbg_process/x64/velmora/resources",
       "/var/tmp/logs/velmora_crash.dmp", "/var/tmp/logs/velmora.log"},
      {"log folder with separator doubles it", "/opt/client/parlune", "/l/",
       "/opt/client/vbg_process/x64/velmora/velmora_processor", "/opt/client/vbg_process/x64/velmora/resources",
       "/l//velmora_crash.dmp", "/l//velmora.log"},
      {"vision in a folder name", "/opt/television/parlune", "",
       "/opt/television/dependencies/vbg_process/x64/velmora/velmora_processor",
       "/opt/television/dependencies/vbg_process/x64/velmora/resources", "/opt/television/Log/velmora_crash.dmp",
       "/opt/television/Log/velmora.log"},
      {"vision in the file name", "/opt/c/parlune_vision", "", "/opt/c/dependencies/vbg_process/x64/velmora/velmora_processor",
       "/opt/c/dependencies/vbg_process/x64/velmora/resources", "/opt/c/Log/velmora_crash.dmp", "/opt/c/Log/velmora.log"},
      {"Vision is not vision", "/opt/Vision/parlune", "", "/opt/Vision/vbg_process/x64/velmora/velmora_processor",
       "/opt/Vision/vbg_process/x64/velmora/resources", "/opt/Vision/Log/velmora_crash.dmp",
       "/opt/Vision/Log/velmora.log"},
      {"no separator: the whole path is the folder", "parlune", "", "parlune/vbg_process/x64/velmora/velmora_processor",
       "parlune/vbg_process/x64/velmora/resources", "parlune/Log/velmora_crash.dmp", "parlune/Log/velmora.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ControllerOptions o = options_for_executable(c.exe, c.log_dir);
    EXPECT_EQ(o.processor_path, c.processor);
    EXPECT_EQ(o.resource_path, c.resources);
    EXPECT_EQ(o.crash_path, c.crash);
    EXPECT_EQ(o.log_path, c.log);
    // These values do not depend on the path, so they are the same for each row.
    EXPECT_TRUE(o.send_topic.empty());
    EXPECT_TRUE(o.recv_topic.empty());
    EXPECT_EQ(o.heartbeat_interval_ms, 100);
    EXPECT_EQ(o.heartbeat_timeout_ms, 10000);
    EXPECT_EQ(o.log_size_mb, 50u);
  }
  // The default image lies directly in vbg_process, not under x64/velmora, but follows the same
  // "vision" rule.
  EXPECT_EQ(default_background_for_executable("/opt/client/parlune"),
            "/opt/client/vbg_process/velmora_bg_home_office_1280x720.bgra");
  EXPECT_EQ(default_background_for_executable("/opt/vision/parlune"),
            "/opt/vision/dependencies/vbg_process/velmora_bg_home_office_1280x720.bgra");
}

TEST(HelperPaths, UnreadableOrOverlongExecutablePathTakesTheFixedFolders) {
  // The lengths are 0, 1024 and 2001. For all three the log folder passed in is dropped too, so
  // the crash and log paths come from fixed_log_folder().
  for (const std::string& exe : {std::string(), "/" + std::string(1023, 'a'), "/" + std::string(2000, 'b')}) {
    SCOPED_TRACE(exe.size());
    const ControllerOptions o = options_for_executable(exe, "/ignored");
    EXPECT_EQ(o.processor_path, fixed_install_folder() + "/vbg_process/x64/velmora/velmora_processor");
    EXPECT_EQ(o.resource_path, fixed_install_folder() + "/vbg_process/x64/velmora/resources");
    EXPECT_EQ(o.crash_path, fixed_log_folder() + "/velmora_crash.dmp");
    EXPECT_EQ(o.log_path, fixed_log_folder() + "/velmora.log");
    EXPECT_EQ(o.heartbeat_timeout_ms, 10000);
  }
  // 1023 characters still fit.
  const std::string fits = "/" + std::string(1017, 'c') + "/exe1";
  // 1 + 1017 + 5 = 1023, the longest path still taken, one character below the shortest overlong
  // case above.
  ASSERT_EQ(fits.size(), 1023u);
  EXPECT_EQ(options_for_executable(fits, "").log_path, "/" + std::string(1017, 'c') + "/Log/velmora.log");
}

// Without HOME the logs go to the runtime folder; when it cannot be used
// either, to a private folder of the process's own, never to a fixed name
// in the shared temporary folder.
TEST(HelperPaths, LogFolderWithoutAHome) {
  // The optional keeps an unset variable apart from one set to an empty string, so that the loop
  // at the end can unset the first and set the second again.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : {"HOME", "PARLUNE_RUNTIME_DIR", "TMPDIR"}) {
    const char* value = std::getenv(name);
    // The value is copied at once, because a later setenv or unsetenv may invalidate the pointer
    // getenv returned.
    saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  testkit::TempDir dir("helper_paths_");
  ASSERT_FALSE(dir.path().empty());
  ::unsetenv("HOME");
  ::setenv("TMPDIR", dir.str().c_str(), 1);
  ::setenv("PARLUNE_RUNTIME_DIR", (dir.path() / "runtime").c_str(), 1);
  EXPECT_EQ(fixed_log_folder(), (dir.path() / "runtime" / "Log").string());
  // A runtime folder that is a file cannot be used.
  { std::ofstream((dir.path() / "not-a-folder").string()) << "x"; }
  ::setenv("PARLUNE_RUNTIME_DIR", (dir.path() / "not-a-folder").c_str(), 1);
  // The expected shape is TMPDIR, then a folder starting with parlune-log-, then Log, so the
  // parent of Log is the private folder checked below.
  const std::filesystem::path own = fixed_log_folder();
  EXPECT_EQ(own.filename(), "Log");
  EXPECT_EQ(own.parent_path().parent_path(), dir.path());
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(own.parent_path().filename().string().rfind("parlune-log-", 0), 0u);
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a directory in this place would fail the
  // S_ISDIR check.
  ASSERT_EQ(::lstat(own.parent_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(fixed_log_folder(), own.string());  // made once
  for (const auto& [name, value] : saved) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

TEST(HelperPaths, GetParamsLogsTheExecutableAndEveryPath) {
  dvologger::testing::Capture capture;
  // The source is set through the class, not on one helper, so it is reset with nullptr as soon as
  // getParams() has returned.
  VelmoraVbgHelper::set_executable_path_source([] { return std::string("/srv/vision/bin/client"); });
  auto helper = std::make_shared<VelmoraVbgHelper>();
  helper->setLogDir("/srv/logs");
  const ControllerOptions o = helper->getParams();
  VelmoraVbgHelper::set_executable_path_source(nullptr);
  EXPECT_EQ(o.crash_path, "/srv/logs/velmora_crash.dmp");
  // The executable path contains "vision", hence the dependencies folder in two of the lines,
  // while the crash and log lines follow setLogDir().
  for (const std::string& line :
       {std::string("exe_path : /srv/vision/bin/client, length : 22"),
        std::string("processor path : /srv/vision/bin/dependencies/vbg_process/x64/velmora/velmora_processor"),
        std::string("resource dir : /srv/vision/bin/dependencies/vbg_process/x64/velmora/resources"),
        std::string("crash path : /srv/logs/velmora_crash.dmp"), std::string("log path : /srv/logs/velmora.log")}) {
    EXPECT_TRUE(capture.contains(line)) << line;
  }
}

TEST(HelperLifecycle, NeverStartedHelperTouchesNoController) {
  dvologger::testing::Capture capture;
  {
    auto helper = std::make_shared<VelmoraVbgHelper>();
    EXPECT_FALSE(helper->uninit());
    EXPECT_EQ(helper->controller(), nullptr);
    // Drops whatever was logged so far, so that only records from the destructor at the end of
    // this scope remain for the exact comparison below.
    capture.clear();
  }
  EXPECT_EQ(capture.texts("VelmoraVbgHelper"),
            std::vector<std::string>{"destruct VelmoraVbgHelper, shutdown resources"});
}

}  // namespace
}  // namespace backdrop

#include "libbackdrop/err_text.h"

namespace backdrop {
namespace {

TEST(ErrText, CopiesAtMost255CharactersAndTerminates) {
  const struct {
    std::size_t length;
    std::size_t kept;
  } cases[] = {{0, 0}, {8, 8}, {255, 255}, {256, 255}, {1000, 255}};
  for (const auto& c : cases) {
    // The buffer is larger than the 256 bytes write_err may touch and is filled with 'x', so a
    // write past the end shows at err[256].
    char err[300];
    std::memset(err, 'x', sizeof err);
    const std::string text(c.length, 'm');
    write_err(err, text);
    EXPECT_EQ(std::strlen(err), c.kept) << c.length;
    EXPECT_EQ(err[255], '\0');
    // The rest of the 256 bytes is zeroed, not just the one after the text: with 8 characters,
    // bytes 8 to 255 are all zero.
    for (std::size_t i = c.kept; i < 256; ++i) EXPECT_EQ(err[i], '\0') << i;
    EXPECT_EQ(err[256], 'x');  // nothing past the 256 bytes
  }
  write_err(nullptr, "ignored");
}

}  // namespace
}  // namespace backdrop
