// Shared helpers of the channel manager tests: a private temporary folder, a
// channel settings file in it, and a recording callback.
#ifndef MIGRATION_SRC_TESTS_TEST_ENV_H_
#define MIGRATION_SRC_TESTS_TEST_ENV_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "migration/src/migration_ipc_mgt.h"
#include "testkit/temp_dir/temp_dir.h"

namespace migration::testing {

inline constexpr const char kTestKeyConstant[] = "k0nst-for-tests-only-32-bytes-ok";
inline constexpr const char kTestHandlerId[] = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
// sizeof counts the terminating zero, so 33 means a constant of exactly 32 characters.
static_assert(sizeof(kTestKeyConstant) == 33);

// A temporary folder of the test's own, removed with it.
using TempFolder = testkit::TempDir;

// Replaces the file if it exists and returns the path, so that a constructor can create the file
// within its initializer list.
inline std::filesystem::path writePrivateFile(const std::filesystem::path& path, const std::string& text,
                                              std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                                                             std::filesystem::perms::owner_write) {
  {
    // The inner block closes the stream, and so flushes the text, before the permissions change.
    std::ofstream out(path, std::ios::trunc | std::ios::binary);
    out << text;
  }
  // This sets the whole mode rather than adding to it, so the process's umask has no effect on the
  // result; the default is read and write for the owner alone.
  std::filesystem::permissions(path, perms);
  return path;
}

// Either value can be replaced alone to build settings that differ from the defaults in one point.
inline std::string settingsText(const std::string& handlerId = kTestHandlerId,
                                const std::string& keyConstant = kTestKeyConstant) {
  return "# channel settings of a test\nhandler_id=" + handlerId + "\nkey_constant=" + keyConstant + "\n";
}

// Points the process at a settings file in `folder` for the test's lifetime.
class SettingsFile {
 public:
  // The file is written while path_ is initialized, so it exists before the environment variable
  // names it. The variable belongs to the whole process and an earlier value is overwritten.
  explicit SettingsFile(const TempFolder& folder, const std::string& text = settingsText())
      : path_(writePrivateFile(folder.path() / "channel.properties", text)) {
    ::setenv("PARLUNE_MIGRATION_CHANNEL_FILE", path_.c_str(), 1);
  }
  // Unsets the variable instead of restoring an earlier value, so lifetimes of two such objects
  // must not overlap. The file itself goes with the folder.
  ~SettingsFile() { ::unsetenv("PARLUNE_MIGRATION_CHANNEL_FILE"); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Records every callback in order as a short text.
class RecordingCallback : public IMigrationIpcMgtCallback {
 public:
  void onOrvialIpcReady() override { add("ready"); }
  void onOrvialIpcFinished() override { add("finished"); }
  // The state is recorded as its number, so an enumerator of value 2 gives "state 2".
  void onOrvialState(IpcMessage::OrvialStates state) override { add("state " + std::to_string(state)); }
  void onOrvialDataKey(const std::string& text) override { add("key " + text); }
  void onOrvialDataPath(const std::string& text) override { add("path " + text); }
  void onUnknowMessage() override { add("unknown"); }

  // Returns true as soon as at least `count` events are recorded, at once if they already are, and
  // false when the timeout passes first. The count covers everything since construction, not just
  // events after the call.
  bool waitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
  }
  // Returns a copy taken under the lock, so a test can compare it while callbacks still arrive on
  // another thread.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    // Wakes every waiter, since each may be waiting for a different count.
    changed_.notify_all();
  }
  // Guards events_, and is the mutex that waitFor releases while it sleeps.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

}  // namespace migration::testing

#endif  // MIGRATION_SRC_TESTS_TEST_ENV_H_
