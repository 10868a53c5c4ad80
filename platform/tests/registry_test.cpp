/*
 * Tests a registry kept on disk, where keys are folders below a root and the values of a key sit
 * in a values.json file in its folder. The Registry fixture makes a new root for each test and
 * names it in PARLUNE_REGISTRY_ROOT. Create and open report through a status argument, the other
 * calls through their return value. Several tests also work on the folders directly, to plant a
 * stray file, damage the values or look for leftovers. The root lookup without that variable is
 * tested outside the fixture, with WithoutVariable clearing the environment.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/peer_process.h"

// A namespace of its own keeps the using-directive below out of the test
// files compiled in one batch with this one.
namespace registry_test {
namespace {

namespace fs = std::filesystem;
using namespace platform::registry;

// The environment variable is shared by the whole process, so two tests of this fixture must not
// run at the same time within one process.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/registry-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("PARLUNE_REGISTRY_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("PARLUNE_REGISTRY_ROOT");
    // If SetUp stopped before setting root_, the path is empty and remove_all removes nothing.
    fs::remove_all(root_);
  }
  fs::path root_;
};

TEST_F(Registry, KeysAreFoldersFoundWithoutRegardToCase) {
  long status = -1;
  // A single create makes all the missing folders on the path, here three levels.
  auto key = Key::create(Hive::kLocalMachine, "SOFTWARE\\Vendor Inc.\\App", status);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(status, kOk);
  EXPECT_TRUE(fs::is_directory(root_ / "HKLM" / "SOFTWARE" / "Vendor Inc." / "App"));
  // The variants differ in case, in the kind of slash and in leading, doubled and trailing
  // separators, yet all of them name the one key.
  for (const char* path : {"software\\vendor inc.\\APP", "SOFTWARE/Vendor Inc./App", "\\SOFTWARE\\\\Vendor Inc.\\App\\"}) {
    EXPECT_NE(Key::open(Hive::kLocalMachine, path, View::k32, status), nullptr) << path;
    EXPECT_EQ(status, kOk);
  }
  // The same path under another hive is a different key, which was never created.
  EXPECT_EQ(Key::open(Hive::kCurrentUser, "SOFTWARE\\Vendor Inc.\\App", View::k64, status), nullptr);
  EXPECT_EQ(status, kFileNotFound);
  // A ".." element is refused as a bad parameter rather than looked up. Followed as a folder path,
  // this one would climb from HKLM/SOFTWARE to the root and end at etc beside the hives.
  EXPECT_EQ(Key::open(Hive::kLocalMachine, "SOFTWARE\\..\\..\\etc", View::kDefault, status), nullptr);
  EXPECT_EQ(status, kInvalidParameter);
  // A symbolic link is not a key.
  fs::create_directory_symlink("/tmp", root_ / "HKLM" / "SOFTWARE" / "link");
  EXPECT_EQ(Key::open(Hive::kLocalMachine, "SOFTWARE\\link", View::kDefault, status), nullptr);
  EXPECT_EQ(status, kFileNotFound);
}

TEST_F(Registry, EnumeratesSubKeysInNameOrderAndReportsShortBuffers) {
  long status = -1;
  auto key = Key::create(Hive::kLocalMachine, "A", status);
  ASSERT_NE(key, nullptr);
  // Created out of order, so that creation order cannot pass for name order.
  for (const char* name : {"beta", "Alpha", "gamma"}) ASSERT_NE(key->create_subkey(name, status), nullptr);
  // A plain file in the key's folder must not be listed. Its name sorts after "gamma", so it would
  // otherwise turn up at index 3 below.
  std::ofstream(key->folder() / "not-a-key.txt") << "x";
  char name[8];
  const char* expected[] = {"Alpha", "beta", "gamma"};
  for (std::uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(key->enum_key(i, name, sizeof name), kOk);
    EXPECT_STREQ(name, expected[i]);
  }
  EXPECT_EQ(key->enum_key(3, name, sizeof name), kNoMoreItems);
  EXPECT_EQ(key->enum_key(0, name, 5), kMoreData);  // "Alpha" and its NUL need 6
  // Six bytes hold the five letters and the NUL exactly, so the limit is inclusive.
  EXPECT_EQ(key->enum_key(0, name, 6), kOk);
}

TEST_F(Registry, ValuesRoundTripWithTheBufferTooSmallAnswer) {
  long status = -1;
  auto key = Key::create(Hive::kCurrentUser, "K", status);
  ASSERT_NE(key, nullptr);
  ASSERT_EQ(key->set_string("", "/opt/lib/plugin.so"), kOk);
  // Four different bytes, so a change of byte order on the way through the file would show.
  const std::uint32_t dword = 0x01020304;
  ASSERT_EQ(key->set_value("Count", kDword, &dword, 4), kOk);
  // Starts with a zero byte, so code that took the data for a C string would lose all of it.
  const std::uint8_t bin[3] = {0, 0xAB, 0xFF};
  ASSERT_EQ(key->set_value("Blob", kBinary, bin, 3), kOk);

  ValueType type = kNone;
  std::size_t size = 0;
  // Without a buffer the call only reports the type and the size needed, and that counts as
  // success.
  ASSERT_EQ(key->query_value("", &type, nullptr, &size), kOk);
  EXPECT_EQ(type, kString);
  EXPECT_EQ(size, 19u);  // with the NUL
  char small[4];
  // The size goes in as the capacity and comes out as the length needed, so it has to be set again
  // before each read into a buffer.
  size = sizeof small;
  EXPECT_EQ(key->query_value("", &type, small, &size), kMoreData);
  EXPECT_EQ(size, 19u);
  char text[32];
  size = sizeof text;
  ASSERT_EQ(key->query_value("", &type, text, &size), kOk);
  EXPECT_STREQ(text, "/opt/lib/plugin.so");

  std::uint32_t read = 0;
  size = 4;
  // Value names ignore case like key names: stored as "Count", found as "count".
  ASSERT_EQ(key->query_value("count", &type, &read, &size), kOk);
  EXPECT_EQ(type, kDword);
  EXPECT_EQ(read, dword);
  std::uint8_t blob[3] = {};
  size = 3;
  ASSERT_EQ(key->query_value("BLOB", &type, blob, &size), kOk);
  EXPECT_EQ(std::memcmp(blob, bin, 3), 0);
  EXPECT_EQ(key->query_value("missing", &type, nullptr, &size), kFileNotFound);

  // Replacing keeps one entry; deleting removes it.
  ASSERT_EQ(key->set_string("", "other"), kOk);
  size = sizeof text;
  ASSERT_EQ(key->query_value("", &type, text, &size), kOk);
  EXPECT_STREQ(text, "other");
  EXPECT_EQ(key->delete_value("Count"), kOk);
  EXPECT_EQ(key->query_value("Count", &type, nullptr, &size), kFileNotFound);

  // A damaged values file is reported, not guessed at.
  std::ofstream(key->folder() / "values.json", std::ios::trunc) << "{broken";
  // The key object was open before the damage and still reports it, so a query goes back to the
  // file.
  EXPECT_EQ(key->query_value("", &type, nullptr, &size), kInvalidData);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Text longer than 127 characters does not fit with its NUL and gives false, so this suits only
// the short values used here.
bool HasString(const Key& key, const std::string& name, const std::string& expected) {
  char text[128];
  std::size_t size = sizeof text;
  ValueType type = kNone;
  return key.query_value(name, &type, text, &size) == kOk && type == kString && expected == text;
}

TEST_F(Registry, AValuesFileThatCannotBeReadIsReportedAndKept) {
  long status = -1;
  auto key = Key::create(Hive::kCurrentUser, "Damaged", status);
  ASSERT_NE(key, nullptr);
  const fs::path file = key->folder() / "values.json";
  // The brackets balance, so this is well-formed JSON. The danger is its depth, since a parser
  // that recursed once per level could run out of stack.
  const std::string deep = R"({"values": [)" + std::string(90000, '[') + std::string(90000, ']') + "]}";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"broken", "{broken"},
      {"not a list", R"({"values": 5})"},
      {"nested 90000 levels", deep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file, std::ios::trunc | std::ios::binary) << c.text;
    ValueType type = kNone;
    std::size_t size = 0;
    EXPECT_EQ(key->query_value("a", &type, nullptr, &size), kInvalidData);
    // Setting or deleting one value has to keep the others. If the old content cannot be read, the
    // call must fail, because writing a new file would drop whatever the old one held.
    EXPECT_EQ(key->set_string("new", "value"), kInvalidData);
    EXPECT_EQ(key->delete_value("a"), kInvalidData);
    EXPECT_EQ(ReadFile(file), c.text);
  }
  // A values file that is no file at all cannot be read either.
  fs::remove(file);
  fs::create_directory(file);
  // Would be gone if the write made room for itself by clearing the folder.
  fs::create_directory(file / "keep");
  EXPECT_EQ(key->set_string("new", "value"), kAccessDenied);
  EXPECT_TRUE(fs::is_directory(file / "keep"));
  fs::remove_all(file);
  // A values file of the deepest nesting a values document has still reads.
  ASSERT_EQ(key->set_string("new", "value"), kOk);
  EXPECT_TRUE(HasString(*key, "new", "value"));
}

TEST_F(Registry, WritersOfOneKeyLoseNoValue) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 40;
  constexpr int kPerPeer = 60;
  long status = -1;
  ASSERT_NE(Key::create(Hive::kCurrentUser, "Shared\\Key", status), nullptr);
  // The threads write 6 times 40 values and the two peers 60 each, 360 in all, every one under its
  // own name. A missing value therefore means that one writer saved over another's change.
  const pid_t first = platform::testing::start_helper("platform_registry_peer", {"Shared\\Key", "p-", std::to_string(kPerPeer)});
  const pid_t second = platform::testing::start_helper("platform_registry_peer", {"Shared\\Key", "q-", std::to_string(kPerPeer)});
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  std::vector<std::thread> threads;
  // The threads only count failures here; the total is checked once they have all been joined.
  std::atomic<int> refused{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &refused] {
      long s = -1;
      // Each thread opens its own Key, so writers must keep out of each other's way across objects
      // and processes, not just within one object.
      auto key = Key::open(Hive::kCurrentUser, "Shared\\Key", View::kDefault, s);
      if (!key) {
        ++refused;
        return;
      }
      for (int i = 0; i < kPerThread; ++i) {
        const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (key->set_string(name, "value of " + name) != kOk) ++refused;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(platform::testing::wait_helper(first), 0);
  EXPECT_EQ(platform::testing::wait_helper(second), 0);
  EXPECT_EQ(refused.load(), 0);

  auto key = Key::open(Hive::kCurrentUser, "Shared\\Key", View::kDefault, status);
  ASSERT_NE(key, nullptr);
  std::vector<std::string> names;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) names.push_back("t" + std::to_string(t) + "-" + std::to_string(i));
  }
  for (const char* peer : {"p-", "q-"}) {
    for (int i = 0; i < kPerPeer; ++i) names.push_back(peer + std::to_string(i));
  }
  int missing = 0;
  for (const std::string& name : names) {
    if (!HasString(*key, name, "value of " + name)) ++missing;
  }
  EXPECT_EQ(missing, 0) << "of " << names.size();
  // No writer left a temporary file behind.
  for (const auto& entry : fs::directory_iterator(key->folder())) {
    // Any entry other than values.json has to end in .lock, so a lock file may stay but a leftover
    // under another extension fails.
    EXPECT_EQ(entry.path().extension(), entry.path().filename() == "values.json" ? ".json" : ".lock")
        << entry.path();
  }
}

}  // namespace

TEST_F(Registry, DeletesASubKeyWithoutSubKeysOfItsOwn) {
  long status = -1;
  auto base = Key::create(Hive::kCurrentUser, "Software\\Base", status);
  ASSERT_NE(base, nullptr);
  auto leaf = base->create_subkey("Leaf", status);
  ASSERT_NE(leaf, nullptr);
  ASSERT_EQ(leaf->set_string("v", "x"), kOk);
  // Makes both Parent and Child and returns the lower of the two.
  auto parent = base->create_subkey("Parent\\Child", status);
  ASSERT_NE(parent, nullptr);
  // The values in Leaf do not stop the deletion; only sub keys do, as Parent shows below.
  EXPECT_EQ(base->delete_subkey("LEAF"), kOk);
  EXPECT_EQ(Key::open(Hive::kCurrentUser, "Software\\Base\\Leaf", View::kDefault, status), nullptr);
  EXPECT_EQ(status, kFileNotFound);
  EXPECT_EQ(base->delete_subkey("Leaf"), kFileNotFound);
  EXPECT_EQ(base->delete_subkey("Parent"), kAccessDenied);
  EXPECT_EQ(base->delete_subkey(".."), kInvalidParameter);
  // Child has to go first. Only then is Parent free of sub keys, and the call refused above
  // succeeds.
  EXPECT_EQ(base->delete_subkey("Parent\\Child"), kOk);
  EXPECT_EQ(base->delete_subkey("Parent"), kOk);
}

// Takes a variable out of the environment for a test and puts it back after.
class WithoutVariable {
 public:
  explicit WithoutVariable(const char* name) : name_(name) {
    // Copied before the variable is removed, because the pointer from getenv need not stay valid
    // once the environment changes.
    if (const char* value = std::getenv(name)) saved_ = value;
    ::unsetenv(name);
  }
  ~WithoutVariable() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1);
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the tests pass literals.
  const char* name_;
  // Empty means the variable was not set, which differs from being set to an empty text.
  std::optional<std::string> saved_;
};

TEST(RegistryRoot, WithoutAHomeVariableTheTreeIsInTheUsersOwnHome) {
  // Both variables are taken away so that only HOME, or the lack of it, decides where the tree
  // goes.
  WithoutVariable root("PARLUNE_REGISTRY_ROOT");
  WithoutVariable config("XDG_CONFIG_HOME");
  {
    WithoutVariable home_variable("HOME");
    // With HOME gone, the expected folder comes from the user's entry in the password database.
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(entry->pw_dir, nullptr);
    // Never below the shared temporary folder, where another user could make
    // the tree first.
    EXPECT_EQ(platform::registry::root(), fs::path(entry->pw_dir) / ".config" / "parlune" / "registry");
  }
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(platform::registry::root(), fs::path("/home/someone/.config/parlune/registry"));
}

}  // namespace registry_test
