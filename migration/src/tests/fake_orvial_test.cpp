// End to end against fake_orvial, a separate program that plays the
// team-messaging client: both sides build the channel key on their own.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "hostlibs/dvounified/service_factory.h"
#include "migration/src/ipc/tests/test_support.h"
#include "migration/src/migration_shm_ipc_mgt.h"
#include "migration/src/tests/test_env.h"
#include "platform/process.h"

namespace migration::testing {
namespace {

std::string hex(const std::string& text) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::vector<std::string> lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class FakeOrvialTest : public ::testing::Test {
 protected:
  FakeOrvialTest() : settings_(folder_), factory_(std::make_shared<DVOUnified::ServiceFactory>()) {
    factory_->loadFixtureText(R"({"roster": {"self": {"account": "ann@example.com"}}})");
  }

  std::unique_ptr<platform::process::Child> launch(const std::string& id, const std::string& email,
                                                   const std::string& script) {
    platform::process::LaunchOptions options;
    options.program = FAKE_ORVIAL_PROGRAM;
    options.argv = {FAKE_ORVIAL_PROGRAM, "--settings", settings_.path().string(), "--channel", id,
                    "--email",           email,        "--report", report().string(), "--script", script};
    std::error_code ec;
    auto child = platform::process::Child::launch(options, ec);
    EXPECT_NE(child, nullptr) << ec.message();
    return child;
  }
  std::filesystem::path report() const { return folder_.path() / "report.txt"; }

  TempFolder folder_;
  SettingsFile settings_;
  std::shared_ptr<DVOUnified::ServiceFactory> factory_;
  RecordingCallback callback_;
};

TEST_F(FakeOrvialTest, ARunHandsOverKeyAndFolderAndGetsTheVerdict) {
  const std::string id = uniqueTopic("e2e");
  auto manager = std::make_shared<MigrationShmIpcMgt>(&callback_);
  EXPECT_EQ(manager->handlerId(), kTestHandlerId);
  manager->setIpcId(id);
  ASSERT_TRUE(manager->startIpc(MigrationShmIpcMgt::generateIpcEncryptKey(factory_, id)));
  const std::string dataKey = "u5Jj0M2m3rG0ZbXxYwq1c9pVq9d0uK3n4a8y7t6r5e4=";
  const std::string folder(5000, 'f');  // two chunks
  ASSERT_TRUE(manager->sendData(IpcMessage::DataKey, dataKey));
  ASSERT_TRUE(manager->sendData(IpcMessage::DataPath, folder));
  ASSERT_TRUE(manager->sendFinished());
  auto child = launch(id, "ann@example.com", "wait:4,ready,state:1");
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(callback_.waitFor(2));
  EXPECT_EQ(callback_.events(), (std::vector<std::string>{"ready", "state 1"}));
  EXPECT_EQ(child->wait(5000), 0);
  EXPECT_EQ(lines(report()), (std::vector<std::string>{"ready", "key " + hex(dataKey), "path " + hex(folder), "finished"}));
  manager->stopIpc();
}

TEST_F(FakeOrvialTest, OnlyWellFormedMessagesOfThePeerGetThrough) {
  const std::string id = uniqueTopic("e2ebad");
  auto manager = std::make_shared<MigrationShmIpcMgt>(&callback_);
  manager->setIpcId(id);
  ASSERT_TRUE(manager->startIpc(MigrationShmIpcMgt::generateIpcEncryptKey(factory_, id)));
  auto child = launch(id, "ann@example.com",
                      "garbage,foreign,chunk,type:5,type:-1,announce:1:70000,stream:1:6b6579,stream:2:,finished");
  ASSERT_NE(child, nullptr);
  // "garbage" (under another key), type 5 and type -1 arrive as unknown messages.
  ASSERT_TRUE(callback_.waitFor(6));
  EXPECT_EQ(callback_.events(),
            (std::vector<std::string>{"unknown", "unknown", "unknown", "key key", "path ", "finished"}));
  EXPECT_EQ(child->wait(5000), 0);
}

TEST_F(FakeOrvialTest, AnotherAccountBuildsAnotherKey) {
  const std::string id = uniqueTopic("e2eother");
  auto manager = std::make_shared<MigrationShmIpcMgt>(&callback_);
  manager->setIpcId(id);
  ASSERT_TRUE(manager->startIpc(MigrationShmIpcMgt::generateIpcEncryptKey(factory_, id)));
  ipc::send_endpoint<IpcMessage, 50, 4096> sender;
  ASSERT_TRUE(sender.open("O2P_" + id));
  // The peer signed in as someone else: what it sends does not decipher into
  // a known message here, so neither verdict nor end reaches the run, only
  // two messages of unknown type (which the run takes as another account).
  auto child = launch(id, "bob@example.com", "state:0,finished");
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->wait(5000), 0);
  // A well-formed message sent after those, under the right key, arrives as
  // itself.
  ASSERT_TRUE(sender.enableEncryption(crypto::encodeKeyText(MigrationShmIpcMgt::generateIpcEncryptKey(factory_, id))));
  ASSERT_TRUE(sender.sendMessage(kTestHandlerId, [](IpcMessage& m) { m.type = IpcMessage::Ready; }));
  ASSERT_TRUE(callback_.waitFor(3));
  EXPECT_EQ(callback_.events(), (std::vector<std::string>{"unknown", "unknown", "ready"}));
}

}  // namespace
}  // namespace migration::testing
