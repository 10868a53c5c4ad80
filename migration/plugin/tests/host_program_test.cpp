// The shipped module in a host program of its own (testkit/plugin_host),
// which loads it by full path and reaches the plug-in only through the
// module's exports, the host interfaces and the window system, as the client
// does. The run goes to the real migration service and, through the xdg-open
// recorder first on the host's PATH, to the fake team-messaging client.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/process.h"
#include "testkit/wait/wait.h"

namespace {

namespace fs = std::filesystem;

constexpr char kClassId[] = "{3d8f6b20-71a4-4e3c-9b55-c20a6e17d483}";
constexpr char kHandlerId[] = "7c2e9a41-5b3d-4f60-8e17-a94c0d2b6f35";
constexpr char kKeyConstant[] = "plugin-host-test-key-of-32-bytes";
static_assert(sizeof(kKeyConstant) == 33);

// The wizard's objects and buttons, as the resources name them.
constexpr int kWelcome = 20063, kSelection = 20078, kProgress = 20069, kLaunch = 20073, kFailure = 20107;
constexpr int kPrimary = 1, kSecondary = 2;

std::vector<std::string> readLines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A record line's fields, its escapes undone.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      ++i;
      out.back() += line[i] == 'n' ? '\n' : line[i];
    } else if (line[i] == '|') {
      out.emplace_back();
    } else {
      out.back() += line[i];
    }
  }
  return out;
}

struct HostRun {
  int exitCode = -1;
  std::vector<std::vector<std::string>> record;

  std::vector<std::vector<std::string>> kind(const std::string& first) const {
    std::vector<std::vector<std::string>> out;
    for (const auto& line : record) {
      if (!line.empty() && line[0] == first) out.push_back(line);
    }
    return out;
  }
  bool logged(const std::string& message) const {
    for (const auto& line : kind("log")) {
      if (line.size() == 7 && line[6] == message) return true;
    }
    return false;
  }
  std::string text() const {
    std::string out;
    for (const auto& line : record) {
      for (std::size_t i = 0; i < line.size(); ++i) out += (i ? "|" : "") + line[i];
      out += "\n";
    }
    return out;
  }
};

class HostProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "plugin-host-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    for (const char* folder : {"runtime", "data/applications", "no-data", "plain"}) {
      fs::create_directories(root / folder);
    }
    std::ofstream(root / "channel.properties") << "handler_id=" << kHandlerId << "\nkey_constant=" << kKeyConstant
                                               << "\n";
    fs::permissions(root / "channel.properties", fs::perms::owner_read | fs::perms::owner_write);
    fixture(R"("EnableParlune2OrvialMigration": "true")");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void fixture(const std::string& config) {
    std::ofstream(root / "fixture.json")
        << R"({"roster": {"self": {"account": "ann&ipc_id=evil@example.com", "displayName": "Ann"},
              "groups": [{"name": "Team", "contacts": [{"account": "bo@example.com", "displayName": "Bo"}]}]},
              "system": {"tmm": false, "version": [7, 2, 1, 30]}, "telemetry": true,
              "config": {)" << config << "}}";
  }
  void installTarget() { std::ofstream(root / "data/applications/sarnet.desktop") << "[Desktop Entry]\nName=Sarnet Orvial\n"; }
  // What the opener becomes: the fake client, told how to answer.
  void peer(const std::string& script) {
    std::ofstream(root / "then") << FAKE_ORVIAL_PROGRAM << "\n--settings\n" << (root / "channel.properties").string()
                                 << "\n--report\n" << (root / "peer.report").string() << "\n--plain-out\n"
                                 << (root / "plain").string() << "\n--script\n" << script << "\n--url\n";
  }

  HostRun run(const std::string& script) {
    std::ofstream(root / "script") << script;
    std::vector<std::string> environment;
    const std::string pathPrefix = "PATH=" + fs::path(XDG_OPEN_RECORDER).parent_path().string() + ":";
    bool hadPath = false;
    for (const std::string& entry : platform::process::environment_entries()) {
      if (entry.rfind("PATH=", 0) == 0) {
        environment.push_back(pathPrefix + entry.substr(5));
        hadPath = true;
      } else if (entry.rfind("XDG_DATA_", 0) != 0 && entry.rfind("PARLUNE_", 0) != 0) {
        environment.push_back(entry);
      }
    }
    if (!hadPath) environment.push_back(pathPrefix + "/usr/bin:/bin");
    const std::pair<const char*, fs::path> settings[] = {
        {"PARLUNE_RUNTIME_DIR", root / "runtime"},
        {"PARLUNE_MIGRATION_CHANNEL_FILE", root / "channel.properties"},
        {"PARLUNE_DVOUNIFIED_FIXTURE", root / "fixture.json"},
        {"PARLUNE_XDG_OPEN_LOG", root / "opened"},
        {"XDG_DATA_HOME", root / "data"},
        {"XDG_DATA_DIRS", root / "no-data"}};
    for (const auto& [name, value] : settings) environment.push_back(std::string(name) + "=" + value.string());
    if (fs::exists(root / "then")) environment.push_back("PARLUNE_XDG_OPEN_THEN=" + (root / "then").string());

    platform::process::LaunchOptions options;
    options.program = PLUGIN_HOST_PROGRAM;
    options.argv = {PLUGIN_HOST_PROGRAM, "--script", (root / "script").string(), "--record",
                    (root / "record").string(), "--fixture", (root / "fixture.json").string()};
    options.environment = environment;
    std::error_code ec;
    auto child = platform::process::Child::launch(options, ec);
    HostRun result;
    if (!child) {
      ADD_FAILURE() << "plugin_host did not start: " << ec.message();
      return result;
    }
    // Far beyond what the script waits for; a hang ends here.
    std::optional<int> code = child->wait(240000);
    if (!code) child->kill();
    result.exitCode = code.value_or(-1);
    for (const std::string& line : readLines(root / "record")) result.record.push_back(fields(line));
    return result;
  }
  // The opener's records: each a list of arguments.
  std::vector<std::vector<std::string>> opened() {
    std::vector<std::vector<std::string>> out;
    auto lines = readLines(root / "opened");
    for (std::size_t i = 0; i < lines.size();) {
      std::size_t count = std::stoul(lines[i++]);
      out.emplace_back(lines.begin() + i, lines.begin() + std::min(lines.size(), i + count));
      i += count;
    }
    return out;
  }
  // The opener runs apart from the host: waits until it has written `count`
  // records, then returns what is there.
  std::vector<std::vector<std::string>> openedAfter(std::size_t count) {
    testkit::wait_until([&] { return opened().size() >= count; });
    return opened();
  }
  // The start of every run: load, start-up, hub menu, hub, menu command.
  // A script that ran a migration waits for the module's threads
  // (wait-threads) before it ends, and before it checks that nothing more
  // came: the service's worker goes on for a while after its last report,
  // and a host that exits under it would leave it unjoined.
  static std::string opening() {
    return std::string("load ") + PLUGIN_MODULE_PATH + " " + kClassId +
           "\ninit\nmenu-loaded HubWindowMenu\nhub-loaded\nmenu-command\n";
  }
  static std::string line(const char* command, int value) { return std::string(command) + " " + std::to_string(value) + "\n"; }
  // The wizard to the packing step and on to the launch step.
  static std::string toLaunch() {
    return line("wait-object", kWelcome) + line("click", kPrimary) + line("wait-object", kSelection) +
           line("click", kPrimary) + line("wait-object", kProgress) + line("wait-object", kLaunch);
  }

  fs::path root;
};

// The account encoded, then the channel id: 8 characters of "0-9a-fA-F".
bool isLaunchUrl(const std::string& url) {
  const std::string prefix = "sarnetorvial://parlunemigration?emailAddress=ann%26ipc_id%3Devil@example.com&ipc_id=";
  if (url.size() != prefix.size() + 8 || url.compare(0, prefix.size(), prefix) != 0) return false;
  return url.find_first_not_of("0123456789abcdefABCDEF", prefix.size()) == std::string::npos;
}

TEST_F(HostProgramTest, AVerifiedRunEndsTheOfferAndLetsTheModuleUnload) {
  installTarget();
  peer("wait:4,verify");
  HostRun r = run(opening() + toLaunch() +
              "wait-config ExportMigrationDataSucceed true\nwait-closed\nuninit\nrelease\ncan-unload\nwait-threads\n");
  ASSERT_EQ(r.exitCode, 0) << r.text();
  EXPECT_EQ(r.kind("DllGetClassObject")[0][1], "0x00000000");
  EXPECT_EQ(r.kind("initializePlugin")[0][1], "0x00000000");
  auto locator = r.kind("locator");
  ASSERT_EQ(locator.size(), 1u);
  EXPECT_EQ(locator[0][1], "ParluneServiceFactory");
  EXPECT_EQ(locator[0][2], "found");

  // The menu entry on the hub menu, with the host's command id.
  auto ids = r.kind("command-id");
  auto adds = r.kind("menu-add");
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0], (std::vector<std::string>{"menu-add", "hub-menu", "HubWindowMenu", ids[0][1],
                                               "Migrate2OrvialCommand", "Move data to Sarnet", "0 1 0 0 0"}));

  // Logs come from the module loaded here, at the step level, with where they were written.
  ASSERT_FALSE(r.kind("log").empty());
  for (const auto& log : r.kind("log")) {
    ASSERT_EQ(log.size(), 7u);
    EXPECT_EQ(log[1], "5");
    EXPECT_EQ(fs::path(log[3]).filename(), fs::path(PLUGIN_MODULE_PATH).filename()) << log[6];
    EXPECT_TRUE(fs::path(log[3]).is_absolute());
    EXPECT_NE(std::stoi(log[4]), 0);
    EXPECT_FALSE(log[5].empty());
  }
  EXPECT_TRUE(r.logged("MigrationState: 0"));
  EXPECT_TRUE(r.logged("MigrationState: 3"));
  EXPECT_FALSE(r.logged("trigger start migration after 24 hour."));
  EXPECT_TRUE(r.kind("box").empty());

  auto urls = opened();
  ASSERT_EQ(urls.size(), 1u);
  ASSERT_EQ(urls[0].size(), 1u) << "the address is the one argument";
  EXPECT_TRUE(isLaunchUrl(urls[0][0])) << urls[0][0];
  auto report = readLines(root / "peer.report");
  ASSERT_GE(report.size(), 2u);
  EXPECT_EQ(report.front(), "ready");
  EXPECT_EQ(report.back(), "verify 0");

  EXPECT_EQ(r.kind("release")[0][1], "0");
  EXPECT_EQ(r.kind("DllCanUnloadNow")[0][1], "0x00000000");
}

TEST_F(HostProgramTest, APeerThatRefusesLeadsToTheFailureStepAndAReminder) {
  const std::pair<const char*, const char*> cases[] = {{"data refused", "wait:4,state:2"},
                                                       {"other account", "wait:4,state:1"}};
  for (const auto& [name, script] : cases) {
    SCOPED_TRACE(name);
    installTarget();
    peer(script);
    fs::remove(root / "opened");
    HostRun r = run(opening() + toLaunch() + line("wait-object", kFailure) +
                "wait-log trigger start migration after 24 hour.\nconfig ExportMigrationDataSucceed\nwait-threads\n");
    ASSERT_EQ(r.exitCode, 0) << r.text();
    EXPECT_EQ(r.kind("config")[0][2], "<undefined>");
    ASSERT_EQ(opened().size(), 1u);
    EXPECT_TRUE(isLaunchUrl(opened()[0][0])) << opened()[0][0];
  }
}

TEST_F(HostProgramTest, CancelWhileLaunchingStopsTheRunAndNothingElse) {
  installTarget();
  peer("wait:4");
  HostRun r = run(opening() + toLaunch() + line("click", kSecondary) +
              "wait-closed\nwait-log MigrationState: 6\nwait-threads\nsettle\nconfig ExportMigrationDataSucceed\n");
  ASSERT_EQ(r.exitCode, 0) << r.text();
  EXPECT_FALSE(r.logged("trigger start migration after 24 hour."));
  EXPECT_EQ(r.kind("config")[0][2], "<undefined>");
  auto urls = openedAfter(1);
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_TRUE(isLaunchUrl(urls[0][0])) << urls[0][0];
}

TEST_F(HostProgramTest, AReleaseDuringARunDropsTheLaterReports) {
  installTarget();
  peer("wait:4,verify");
  HostRun r = run(opening() + toLaunch() + "release\nwait-line " + (root / "peer.report").string() +
                  " verify 0\nwait-threads\nsettle\ncan-unload\nconfig ExportMigrationDataSucceed\n");
  ASSERT_EQ(r.exitCode, 0) << r.text();
  // Nothing after the release reached the object: no state reaction logged,
  // no configuration written.
  bool released = false;
  for (const auto& line : r.record) {
    if (line[0] == "release") released = true;
    if (released) {
      EXPECT_NE(line[0], "log") << line.back();
    }
  }
  EXPECT_TRUE(released);
  EXPECT_FALSE(r.logged("MigrationState: 3"));
  EXPECT_EQ(r.kind("DllCanUnloadNow")[0][1], "0x00000000");
  EXPECT_EQ(r.kind("config")[0][2], "<undefined>");
}

TEST_F(HostProgramTest, WithoutTheTargetClientTheBoxOffersTheDownload) {
  fixture(R"("EnableParlune2OrvialMigration": "true", "SarnetOrvialDownloadURL": "https://example.invalid/get?a=1&b")");
  const std::pair<const char*, bool> answers[] = {{"91", true}, {"2", false}};
  for (const auto& [answer, opens] : answers) {
    SCOPED_TRACE(answer);
    fs::remove(root / "opened");
    HostRun r = run(std::string("host answer=") + answer + "\n" + opening() + line("wait-object", kWelcome) +
                    line("click", kPrimary) + line("wait-object", kFailure));
    ASSERT_EQ(r.exitCode, 0) << r.text();
    auto boxes = r.kind("box");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], (std::vector<std::string>{
                            "box", "0 0 0 0", "Norvane Parlune", "Update Sarnet",
                            "To complete your migration, you\xE2\x80\x99ll need to install the latest version of Sarnet.",
                            "<null>", "0", "1", "5", "0", "Install Sarnet <null> <null> <null>", "91", answer}));
    if (opens) {
      EXPECT_EQ(openedAfter(1), (std::vector<std::vector<std::string>>{{"https://example.invalid/get?a=1&b"}}));
    } else {
      EXPECT_TRUE(opened().empty());
    }
  }
}

TEST_F(HostProgramTest, AHostWithoutMenuBoxOrFactoryStillRuns) {
  // No target client is installed, and the download address is no web address.
  fixture(R"("EnableParlune2OrvialMigration": "TRUE", "SarnetOrvialDownloadURL": "/usr/bin/true")");
  HostRun r = run(std::string("host shell-menu=0 message-box=0\n") + opening() + line("wait-object", kWelcome) +
              line("click", kPrimary) + line("wait-object", kFailure) + "uninit\nrelease\ncan-unload\n");
  ASSERT_EQ(r.exitCode, 0) << r.text();
  EXPECT_TRUE(r.kind("menu-add").empty());
  EXPECT_TRUE(r.kind("box").empty());
  EXPECT_TRUE(r.logged("Sarnet orvial is not installed or version is too low."));
  EXPECT_TRUE(opened().empty()) << "only http(s) addresses are opened";
  EXPECT_EQ(r.kind("DllCanUnloadNow")[0][1], "0x00000000");

  // Without the service factory nothing is enabled: no entry, no offer, and
  // the menu command of another plug-in's id does nothing.
  HostRun bare = run(std::string("load ") + PLUGIN_MODULE_PATH + " " + kClassId +
                 "\ninit no-factory\nmenu-loaded HubWindowMenu\nhub-loaded\nmenu-command 99\nsettle\n"
                 "hub-unloaded\nmenu-unloaded\nuninit\nrelease\ncan-unload\n");
  ASSERT_EQ(bare.exitCode, 0) << bare.text();
  EXPECT_EQ(bare.kind("locator")[0][2], "none");
  EXPECT_TRUE(bare.kind("menu-add").empty());
  EXPECT_FALSE(bare.logged("start migration by click menu."));
  EXPECT_EQ(bare.kind("DllCanUnloadNow")[0][1], "0x00000000");

  // A wrong class id is refused by the module.
  HostRun foreign = run(std::string("load ") + PLUGIN_MODULE_PATH + " {00000000-0000-0000-0000-000000000001}\n");
  EXPECT_EQ(foreign.exitCode, 1);
  ASSERT_FALSE(foreign.kind("DllGetClassObject").empty()) << foreign.text();
  EXPECT_EQ(foreign.kind("DllGetClassObject")[0][1], "0x80040111");
}

}  // namespace
