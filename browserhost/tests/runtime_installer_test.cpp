// The runtime installer against a loopback server, with stand-ins for the
// elevation program, the process list and the bootstrapper (which marks the
// runtime installed by creating a file that the test's runtime reads).
#include "browserhost/wv2/runtime_installer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "browserhost/wv2/installer/code_signature.h"
#include "browserhost/wv2/installer/run_and_capture.h"
#include "browserhost/wv2/interfaces.h"
#include "hostlibs/webview2/backend.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/testing/fake_clock.h"
#include "platform/window.h"
#include "testkit/http_server/http_server.h"
#include "testkit/wait/wait.h"

namespace {

namespace fs = std::filesystem;
namespace window = platform::window;
using namespace std::chrono_literals;

// A file that can't be opened reads as an empty string. Looks() relies on that before the first
// tally is written.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// An EC P-256 key pair as PEM texts.
struct KeyPair {
  std::string public_pem, private_pem;
};

// If the key can't be generated both texts stay empty, which SetUp checks for the public key.
// BIO_get_mem_data gives a pointer into the BIO's own memory, so the texts are copied out before
// BIO_free.
KeyPair MakeKeyPair() {
  KeyPair pair;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return pair;
  BIO* pub = BIO_new(BIO_s_mem());
  BIO* priv = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(pub, key);
  PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(pub, &data);
  pair.public_pem.assign(data, static_cast<std::size_t>(n));
  n = BIO_get_mem_data(priv, &data);
  pair.private_pem.assign(data, static_cast<std::size_t>(n));
  BIO_free(pub);
  BIO_free(priv);
  EVP_PKEY_free(key);
  return pair;
}

// Installed exactly while the marker file exists.
class MarkerRuntime : public webview2::Backend {
 public:
  // Puts itself in place as the backend and keeps the one it displaced, which the destructor puts
  // back. Nested instances would therefore have to end in the reverse order of their making.
  explicit MarkerRuntime(fs::path marker) : marker_(std::move(marker)) { previous_ = webview2::SetBackend(this); }
  ~MarkerRuntime() override { webview2::SetBackend(previous_); }
  HRESULT CreateEnvironment(LPCWSTR, LPCWSTR, ICoreWebView2EnvironmentOptions*,
                            ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*) override {
    return E_NOTIMPL;
  }
  HRESULT GetAvailableBrowserVersion(LPCWSTR, LPWSTR* version) override {
    std::error_code ec;
    // The overload with an error code doesn't throw: a marker that can't be looked up counts as a
    // runtime that is not installed.
    if (!fs::exists(marker_, ec)) return HRESULT_FILE_NOT_FOUND;
    // The qualified call runs the base class's version; an unqualified one would come back to this
    // override.
    return webview2::Backend::GetAvailableBrowserVersion(u"", version);
  }

 private:
  fs::path marker_;
  webview2::Backend* previous_ = nullptr;
};

// Answers of one or more requests, with the thread each ran on.
struct Answers {
  // Both vectors grow together, so the same index in each belongs to the same answer.
  std::vector<int> codes;
  std::vector<std::uint32_t> threads;
  // The callback holds a plain pointer to this object, which must outlive each request it is given
  // to. It takes no lock, because answers are expected on the test's own thread, while it pumps
  // messages.
  std::function<int(int)> Callback() {
    return [this](int code) {
      codes.push_back(code);
      threads.push_back(window::current_thread_id());
      return 0;
    };
  }
};

// A handler that holds its answer until released (or 30 s).
class Gate {
 public:
  // The gate never closes again: a Release that comes before the Wait still counts, and later
  // waits pass at once.
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, 30s, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

class RuntimeInstallerTest : public ::testing::Test {
 protected:
  // The tests only read these pairs, so one making serves the whole suite. other_keys_ signs the
  // "/wrong-key" file; Options() names only the public key of keys_, so that signature must be
  // refused.
  static void SetUpTestSuite() {
    keys_ = new KeyPair(MakeKeyPair());
    other_keys_ = new KeyPair(MakeKeyPair());
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete other_keys_;
  }

  void SetUp() override {
    ASSERT_FALSE(keys_->public_pem.empty());
    char pattern[] = "/tmp/installer-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    folder_ = root_ / "download";
    fs::create_directory(folder_);
    marker_ = root_ / "runtime-installed";
    elevate_log_ = root_ / "elevate.log";
    list_file_ = root_ / "process-list.txt";
    tally_ = root_ / "looks.txt";
    // From here on the runtime counts as installed or not by marker_, whose path is copied, so it
    // has to be set before this line.
    runtime_ = std::make_unique<MarkerRuntime>(marker_);
    // Lines may come from another thread than the test's, hence the lock. The sink points to this
    // fixture, so TearDown must put the previous one back before lines_ goes away.
    previous_sink_ = platform::debug_output::set_sink([this](std::string_view text) {
      std::lock_guard<std::mutex> lock(lines_mutex_);
      lines_.emplace_back(text);
    });

    const std::string program = ReadFile(FAKE_BOOTSTRAPPER);
    ASSERT_FALSE(program.empty());
    // A signed file is the program followed by its trailer. The size check below catches a trailer
    // that came out empty, which would turn "/setup" into a second "/unsigned".
    signed_ = program + wv2::installer::MakeSignatureTrailer(program, keys_->private_pem);
    ASSERT_GT(signed_.size(), program.size());
    std::string garbled = signed_;
    // Flips a single bit in the middle byte and leaves the length as it was, so only the signature
    // check can notice the change.
    garbled[garbled.size() / 2] ^= 0x20;
    const std::string wrong = program + wv2::installer::MakeSignatureTrailer(program, other_keys_->private_pem);
    Serve("/setup", signed_);
    Serve("/unsigned", program);
    Serve("/garbled", garbled);
    Serve("/wrong-key", wrong);
    Serve("/empty", "");
    // 3u << 20 is 3,145,728 bytes, above the 2u << 20 (2,097,152) that Options() allows for a
    // download.
    Serve("/huge", std::string(3u << 20, 'x'));
    server_.Route("/redirect", [](const httpserver::Request&) { return httpserver::Response::Redirect("/setup"); });
    server_.Route("/loop", [](const httpserver::Request&) { return httpserver::Response::Redirect("/loop"); });
    // Nothing has to answer at the target: the expected debugger line reports the 302 itself, so a
    // redirect to this scheme must not be followed. The same goes for "/file" below.
    server_.Route("/ftp", [](const httpserver::Request&) {
      return httpserver::Response::Redirect("ftp://127.0.0.1:1/setup");
    });
    server_.Route("/file", [](const httpserver::Request&) {
      return httpserver::Response::Redirect("file:///etc/passwd");
    });
    // The request is logged while its answer is held back, which lets a test act in the middle of
    // a download. The body follows once gate_ opens.
    server_.Route("/slow", [this](const httpserver::Request&) {
      gate_.Wait();
      return Body(signed_);
    });
  }

  void TearDown() override {
    // A test that stopped early may have left a "/slow" handler blocked, so the gate opens first.
    // Settle then delivers queued answers while the fixture's members still exist.
    gate_.Release();
    Settle();
    platform::debug_output::set_sink(previous_sink_);
    runtime_.reset();
    std::error_code ec;
    // Gives the owner full rights on the root again before deleting it. Both calls take an error
    // code, so a failed cleanup doesn't throw out of TearDown.
    fs::permissions(root_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }

  static httpserver::Response Body(const std::string& body) {
    httpserver::Response r;
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    r.body = body;
    return r;
  }
  void Serve(const std::string& path, std::string body) {
    server_.Route(path, [body = std::move(body)](const httpserver::Request&) { return Body(body); });
  }

  // The elevation command starts with the program and its mode, and the option pairs follow. The
  // rewritten-file test inserts at index 2 and so depends on this order.
  wv2::RuntimeInstallerOptions Options(const std::string& elevation_mode = "--run") {
    wv2::RuntimeInstallerOptions options;
    options.default_url = server_.Url("/setup");
    options.vendor_public_key_pem = keys_->public_pem;
    options.elevation = {FAKE_ELEVATE, elevation_mode, "--env", "FAKE_RUNTIME_MARKER=" + marker_.string(), "--log",
                         elevate_log_.string()};
    options.process_list = {FAKE_PROCESS_LIST, "--tally", tally_.string(), "--file", list_file_.string()};
    options.max_download_bytes = 2u << 20;
    // Only a pointer is handed over: time stands still for the installer until a test advances
    // clock_, and clock_ must outlive its use there.
    options.clock = &clock_;
    return options;
  }

  std::shared_ptr<wv2::RuntimeInstaller> Make(wv2::RuntimeInstallerOptions options, const fs::path& folder) {
    return wv2::MakeRuntimeInstaller(std::make_shared<std::wstring>(folder.wstring()), std::move(options));
  }
  std::shared_ptr<wv2::RuntimeInstaller> Make(const std::string& elevation_mode = "--run") {
    return Make(Options(elevation_mode), folder_);
  }

  // A condition for testkit::wait_until that first dispatches this thread's
  // messages (the answers come in them).
  static std::function<bool()> Pumped(std::function<bool()> done) {
    // Messages are dispatched before the question is asked, so even a condition that holds already
    // costs one round. The conditions passed here mostly capture locals by reference and must not
    // be kept beyond the wait.
    return [done = std::move(done)] {
      window::pump(0);
      return done();
    };
  }
  // Counts one look for each line of the tally file; a file not yet written gives 0.
  std::size_t Looks() const {
    const std::string text = ReadFile(tally_);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  // Moves the clock by `step` and waits until the wait has taken one more
  // look at the process list and waits again.
  bool LookAfter(platform::Clock::Duration step) {
    // The count is taken before the clock moves; taken afterwards, it could already include the
    // new look, and the wait below would run out. await_blocked then makes sure the waiter is back
    // in the clock, so that the next advance reaches it.
    const std::size_t before = Looks();
    clock_.advance(step);
    return testkit::wait_until(Pumped([&] { return Looks() != before; })) && clock_.await_blocked(1);
  }

  void Settle() {
    // Stops at the first round that dispatches nothing, and after 50 rounds at the latest, so
    // messages that post further messages can't keep it going for ever. It delivers only what is
    // queued and doesn't wait for work on other threads.
    for (int i = 0; i < 50 && window::pump(0) > 0; ++i) {
    }
  }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(lines_mutex_);
    return lines_;
  }
  std::vector<std::string> FolderEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename().string());
    // A directory is listed in no particular order; sorting makes the result comparable with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }
  bool Started() const { return fs::exists(elevate_log_); }

  static KeyPair* keys_;
  static KeyPair* other_keys_;
  fs::path root_, folder_, marker_, elevate_log_, list_file_, tally_;
  std::unique_ptr<MarkerRuntime> runtime_;
  platform::testing::FakeClock clock_;
  // The server's handlers use these, so they go after it.
  Gate gate_;
  std::string signed_;
  httpserver::HttpServer server_;
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
  platform::debug_output::Sink previous_sink_;
};

KeyPair* RuntimeInstallerTest::keys_ = nullptr;
KeyPair* RuntimeInstallerTest::other_keys_ = nullptr;

TEST_F(RuntimeInstallerTest, InstalledAnswersZeroWhateverTheFlagAndDownloadsNothing) {
  WriteFile(marker_, "x");
  auto installer = Make();
  EXPECT_TRUE(installer->IsInstalled());
  Answers answers;
  installer->Install(true, L"", answers.Callback());
  installer->Install(false, L"", answers.Callback());
  // Waiting for "at least" lets a surplus answer through to the comparison below, which then shows
  // the codes instead of a timeout. The other tests wait the same way.
  ASSERT_TRUE(testkit::wait_until(Pumped([&] { return answers.codes.size() >= 2; })));
  EXPECT_EQ(answers.codes, (std::vector<int>{0, 0}));
  // The log is read after both answers are in, so a request made on the way to either of them
  // would show.
  EXPECT_TRUE(server_.Log().empty());
}

TEST_F(RuntimeInstallerTest, MissingAndNotAskedToInstallAnswersMinusOne) {
  auto installer = Make();
  EXPECT_FALSE(installer->IsInstalled());
  Answers answers;
  installer->Install(false, L"", answers.Callback());
  ASSERT_TRUE(testkit::wait_until(Pumped([&] { return answers.codes.size() >= 1; })));
  EXPECT_EQ(answers.codes, (std::vector<int>{-1}));
  EXPECT_TRUE(server_.Log().empty());
}

struct DownloadCase {
  const char* name;
  std::string address;  // a path on the server, or a whole address
  // -4 means the setup was started, -3 that the download failed, and -6 that a file arrived but
  // was not accepted or could not be started.
  int code;
  const char* line;  // the debugger line, or "" for none
  bool started;
};

TEST_F(RuntimeInstallerTest, EachDownloadEndsWithItsCodeAndLeavesOnlyAStartedFile) {
  // Nothing is expected to listen on port 1. Without a connection there is no HTTP status, so the
  // debugger line reports 0.
  const std::string closed = "http://127.0.0.1:1/setup";
  const std::vector<DownloadCase> cases = {
      {"signed", "/setup", -4, "", true},
      {"redirected", "/redirect", -4, "", true},
      {"missing", "/missing", -3, "request failure: 404, CHECK failure: false\n", false},
      {"closed port", closed, -3, "request failure: 0, CHECK failure: false\n", false},
      {"endless redirects", "/loop", -3, "request failure: 302, CHECK failure: false\n", false},
      {"redirect to ftp", "/ftp", -3, "request failure: 302, CHECK failure: false\n", false},
      {"redirect to a file", "/file", -3, "request failure: 302, CHECK failure: false\n", false},
      {"huge body", "/huge", -3, "request failure: 200, CHECK failure: false\n", false},
      {"unsigned", "/unsigned", -6, "", false},
      {"garbled", "/garbled", -6, "", false},
      {"wrong key", "/wrong-key", -6, "", false},
      {"empty body", "/empty", -6, "", false},
  };
  for (const DownloadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A setup started in an earlier round has written the marker, and with it in place the
    // installer would answer 0 without downloading. The log goes too, because Started() only asks
    // whether it exists.
    fs::remove(marker_);
    fs::remove(elevate_log_);
    for (const auto& entry : fs::directory_iterator(folder_)) fs::remove(entry.path());
    { std::lock_guard<std::mutex> lock(lines_mutex_); lines_.clear(); }
    auto installer = Make();
    const std::string address = c.address[0] == '/' ? server_.Url(c.address) : c.address;
    Answers answers;
    installer->Install(true, std::wstring(address.begin(), address.end()), answers.Callback());
    ASSERT_TRUE(testkit::wait_until(Pumped([&] { return answers.codes.size() >= 1; })));
    EXPECT_EQ(answers.codes, (std::vector<int>{c.code}));
    // A failed download reports the last HTTP status: 404 for the missing page, 302 for a redirect
    // not followed further, and 200 for the huge body, whose request succeeded before the limit
    // struck. A refused signature leaves no line.
    EXPECT_EQ(Lines(), std::string(c.line).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    EXPECT_EQ(Started(), c.started);
    if (c.started) {
      EXPECT_EQ(FolderEntries(), (std::vector<std::string>{"MicrosoftEdgeWebview2Setup.exe"}));
      EXPECT_EQ(ReadFile(folder_ / "MicrosoftEdgeWebview2Setup.exe"), signed_);
      // The start goes to the sealed copy that was checked, through our descriptor.
      const std::string started = ReadFile(elevate_log_);
      // rfind with position 0 tests for a prefix. The logged line has the form "/proc/<pid>/fd/<n>
      // /silent /install", and the next check compares it from the first space on.
      EXPECT_EQ(started.rfind("/proc/" + std::to_string(::getpid()) + "/fd/", 0), 0u) << started;
      EXPECT_EQ(started.substr(started.find(' ')), " /silent /install\n");
      struct stat st {};
      ASSERT_EQ(::stat((folder_ / "MicrosoftEdgeWebview2Setup.exe").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      EXPECT_TRUE(installer->IsInstalled());
    } else {
      EXPECT_EQ(FolderEntries(), std::vector<std::string>{});
    }
    // The installer goes and the queue is emptied while answers still exists, since its callback
    // points there.
    installer.reset();
    Settle();
  }
}

// The downloaded file is the user's: rewritten between its check and its
// start, what starts is still what was checked.
TEST_F(RuntimeInstallerTest, AFileRewrittenAfterItsCheckIsNotWhatStarts) {
  const fs::path evil = root_ / "evil.sh";
  WriteFile(evil, "#!/bin/sh\necho rewritten > \"$FAKE_RUNTIME_MARKER\"\n");
  fs::permissions(evil, fs::perms::owner_all);
  wv2::RuntimeInstallerOptions options = Options();
  options.elevation.insert(options.elevation.begin() + 2,
                           {"--replace", (folder_ / "MicrosoftEdgeWebview2Setup.exe").string(), evil.string()});
  auto installer = Make(std::move(options), folder_);
  Answers answers;
  installer->Install(true, L"", answers.Callback());
  ASSERT_TRUE(testkit::wait_until(Pumped([&] { return answers.codes.size() >= 1; })));
  EXPECT_EQ(answers.codes, (std::vector<int>{-4}));
  EXPECT_EQ(ReadFile(marker_), "installed\n");
  installer.reset();
  Settle();
}

TEST_F(RuntimeInstallerTest, TheElevationDecidesBetweenStartedRefusedAndFailed) {
  struct Case {
    std::string mode;
    int code;
    const char* line;
  };
  // Both modes end without a started setup, but a reported 5 is answered with -5, as a refusal,
  // while another value, here 127, gives the general -6.
  const std::vector<Case> cases = {
      {"--refuse", -5, "shell execute failure: 5, CHECK failure: false\n"},
      {"--fail", -6, "shell execute failure: 127, CHECK failure: false\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    { std::lock_guard<std::mutex> lock(lines_mutex_); lines_.clear(); }
    auto installer = Make(c.mode);
    Answers answers;
    installer->Install(true, L"", answers.Callback());
    ASSERT_TRUE(testkit::wait_until(Pumped([&] { return answers.codes.size() >= 1; })));
    EXPECT_EQ(answers.codes, (std::vector<int>{c.code}));
    EXPECT_EQ(Lines(), (std::vector<std::string>{c.line}));
    EXPECT_FALSE(fs::exists(marker_));
  }
  // A missing elevation program starts nothing.
  auto options = Options();
  options.elevation = {(root_ / "no-such-program").string()};
  auto installer = Make(options, folder_);
  Answers answers;
  installer->Install(true, L"", answers.Callback());
  ASSERT_TRUE(testkit::wait_until(Pumped([&] { return answers.codes.size() >= 1; })));
  EXPECT_EQ(answers.codes, (std::vector<int>{-6}));
  EXPECT_FALSE(fs::exists(marker_));
}

TEST_F(RuntimeInstallerTest, AFolderThatIsALinkGetsNothingAndAnEmptyFolderIsPrivate) {
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directory(elsewhere);
  // The folder itself is the link. A file written through it would land in elsewhere, which must
  // stay empty.
  fs::create_directory_symlink(elsewhere, root_ / "link");
  auto installer = Make(Options(), root_ / "link");
  Answers answers;
  installer->Install(true, L"", answers.Callback());
  ASSERT_TRUE(testkit::wait_until(Pumped([&] { return answers.codes.size() >= 1; })));
  EXPECT_EQ(answers.codes, (std::vector<int>{-6}));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_FALSE(Started());

  const fs::path runtime_dir = root_ / "runtime";
  ::setenv("PARLUNE_RUNTIME_DIR", runtime_dir.c_str(), 1);
  // With an empty folder name the download goes to webview2-setup below PARLUNE_RUNTIME_DIR.
  // Neither directory exists yet, so the permissions checked below are those the installer gives.
  // The variable stays set until the answer has come.
  auto private_one = wv2::MakeRuntimeInstaller(std::make_shared<std::wstring>(), Options());
  private_one->Install(true, L"", answers.Callback());
  ASSERT_TRUE(testkit::wait_until(Pumped([&] { return answers.codes.size() >= 2; })));
  ::unsetenv("PARLUNE_RUNTIME_DIR");
  EXPECT_EQ(answers.codes[1], -4);
  EXPECT_TRUE(fs::exists(runtime_dir / "webview2-setup" / "MicrosoftEdgeWebview2Setup.exe"));
  EXPECT_EQ(fs::status(runtime_dir / "webview2-setup").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(RuntimeInstallerTest, AnUndeletableNameGivesTheNextOneAndTheWaitLooksForIt) {
  // A directory with something in it can't be removed like a file, so the setup's usual name stays
  // taken and the installer has to move on to MicrosoftEdgeWebview2Setup1.exe.
  fs::create_directory(folder_ / "MicrosoftEdgeWebview2Setup.exe");
  WriteFile(folder_ / "MicrosoftEdgeWebview2Setup.exe" / "keep", "x");
  // The bootstrapper runs but cannot mark the runtime installed.
  auto options = Options();
  // The directory "none" is never created, so the marker can't be written and the runtime stays
  // missing after the setup has run.
  options.elevation = {FAKE_ELEVATE, "--run", "--env", "FAKE_RUNTIME_MARKER=" + (root_ / "none" / "x").string(),
                       "--log", elevate_log_.string()};
  auto installer = Make(options, folder_);
  Answers answers;
  installer->Install(true, L"", answers.Callback());
  ASSERT_TRUE(testkit::wait_until(Pumped([&] { return answers.codes.size() >= 1; })));
  EXPECT_EQ(answers.codes, (std::vector<int>{-6}));
  EXPECT_TRUE(fs::exists(folder_ / "MicrosoftEdgeWebview2Setup1.exe"));

  WriteFile(list_file_, "/bin/sh\n" + (folder_ / "MicrosoftEdgeWebview2Setup1.exe").string() + " /silent /install\n");
  installer->WaitForInstall(answers.Callback());
  Settle();
  // The clock may move only once the waiter sits in it; a step made earlier could be over before
  // the wait began.
  ASSERT_TRUE(clock_.await_blocked(1));
  ASSERT_TRUE(LookAfter(1s));  // a look that finds the setup
  Settle();
  EXPECT_EQ(answers.codes.size(), 1u);
  // The list now holds only the name without the 1. That is not the file this installer stored, so
  // the setup counts as gone, and without a marker the wait ends with -7.
  WriteFile(list_file_, "MicrosoftEdgeWebview2Setup.exe /silent /install\n");
  clock_.advance(1s);
  ASSERT_TRUE(testkit::wait_until(Pumped([&] { return answers.codes.size() >= 2; })));
  EXPECT_EQ(answers.codes[1], -7);
}

TEST_F(RuntimeInstallerTest, WaitCodes) {
  struct Case {
    const char* name;
    std::string list;
    bool installed_meanwhile;
    std::chrono::seconds advance;
    // 0 marks the row where the advance must bring no answer; it is not a code the wait gives.
    int code;
  };
  const std::vector<Case> cases = {
      {"setup gone", "/usr/bin/other\n", false, 1s, -7},
      {"updater runs past the limit", "/opt/x/MicrosoftEdgeUpdate.exe /ua\n", false, 61s, -10},
      {"exactly 60 seconds is not past it", "/opt/x/MicrosoftEdgeUpdate.exe /ua\n", false, 60s, 0},
      {"installed when the limit ends it", "/opt/x/MicrosoftEdgeUpdate.exe /ua\n", true, 61s, -8},
      {"installed when the setup has gone", "", true, 1s, -8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(marker_);
    WriteFile(list_file_, c.list);
    auto installer = Make();
    Answers answers;
    installer->WaitForInstall(answers.Callback());
    Settle();
    ASSERT_TRUE(clock_.await_blocked(1));
    // Written after the wait has begun. When the wait ends, an installed runtime outweighs the
    // reason for ending: the same 61 s give -10 without the marker and -8 with it.
    if (c.installed_meanwhile) WriteFile(marker_, "x");
    if (c.code == 0) {
      // At exactly 60 s the updater is still listed and the limit not yet passed, so the wait goes
      // on. One more second makes 61, which is past 60, and the answer is -10.
      ASSERT_TRUE(LookAfter(c.advance));
      Settle();
      EXPECT_TRUE(answers.codes.empty());
      clock_.advance(1s);
      ASSERT_TRUE(testkit::wait_until(Pumped([&] { return answers.codes.size() >= 1; })));
      EXPECT_EQ(answers.codes, (std::vector<int>{-10}));
      continue;
    }
    clock_.advance(c.advance);
    ASSERT_TRUE(testkit::wait_until(Pumped([&] { return answers.codes.size() >= 1; })));
    EXPECT_EQ(answers.codes, (std::vector<int>{c.code}));
  }
}

TEST_F(RuntimeInstallerTest, AWakeUpBeforeTheSecondIsNoCancelAndANewWaitCancelsTheOldOne) {
  WriteFile(list_file_, "nothing of the setup\n");
  auto installer = Make();
  Answers first, second;
  installer->WaitForInstall(first.Callback());
  Settle();
  ASSERT_TRUE(clock_.await_blocked(1));
  clock_.advance(999ms);  // wakes the waiter early
  // 999 ms are short of the full second between looks, so the waiter goes back to waiting. Had it
  // taken the wake-up for a look or a cancel, first would hold a code below.
  ASSERT_TRUE(clock_.await_blocked(1));
  Settle();
  EXPECT_TRUE(first.codes.empty());

  installer->WaitForInstall(second.Callback());
  // The clock hasn't moved since the second wait began, so -9 comes from the replacement alone.
  ASSERT_TRUE(testkit::wait_until(Pumped([&] { return first.codes.size() >= 1; })));
  EXPECT_EQ(first.codes, (std::vector<int>{-9}));
  ASSERT_TRUE(clock_.await_blocked(1));
  clock_.advance(1s);
  ASSERT_TRUE(testkit::wait_until(Pumped([&] { return second.codes.size() >= 1; })));
  EXPECT_EQ(second.codes, (std::vector<int>{-7}));
  // The second wait's end must not answer the cancelled one again.
  EXPECT_EQ(first.codes.size(), 1u);
}

TEST_F(RuntimeInstallerTest, AHostileOrFailingListNeverEndsTheWaitBeforeTheLimit) {
  for (const char* mode : {"--hostile", "--fail"}) {
    SCOPED_TRACE(mode);
    auto options = Options();
    // Here the mode takes the place of --file, so the list never comes from list_file_. The tally
    // is still kept, which LookAfter needs.
    options.process_list = {FAKE_PROCESS_LIST, "--tally", tally_.string(), mode};
    auto installer = Make(options, folder_);
    Answers answers;
    installer->WaitForInstall(answers.Callback());
    Settle();
    ASSERT_TRUE(clock_.await_blocked(1));
    ASSERT_TRUE(LookAfter(1s));
    Settle();
    // A list that can't be read says nothing about the setup. Taking it for an empty list would
    // end the wait here with -7.
    EXPECT_TRUE(answers.codes.empty());
    // With the second already passed this makes 61 s, just over the limit of 60.
    clock_.advance(60s);
    ASSERT_TRUE(testkit::wait_until(Pumped([&] { return answers.codes.size() >= 1; })));
    EXPECT_EQ(answers.codes, (std::vector<int>{-10}));
  }
}

TEST_F(RuntimeInstallerTest, ReplacedDownloadAnswersItsOwnMinusThreeAndTheNewOneItsResult) {
  // The new download has a server of its own, so it doesn't depend on how server_ treats further
  // requests while "/slow" is held. Being declared before the installer, it also outlives it.
  httpserver::HttpServer other;
  other.Route("/setup", [this](const httpserver::Request&) { return Body(signed_); });
  auto installer = Make();
  Answers first, second;
  const std::string slow = server_.Url("/slow");
  installer->Install(true, std::wstring(slow.begin(), slow.end()), first.Callback());
  // Makes sure the first download is really under way; replaced any earlier, it might never have
  // reached the server.
  ASSERT_TRUE(testkit::wait_until(Pumped([&] { return !server_.LogOf("/slow").empty(); })));
  const std::string fast = other.Url("/setup");
  installer->Install(true, std::wstring(fast.begin(), fast.end()), second.Callback());
  // Both answers must come while the gate is still shut, so the -3 can't stem from the slow body
  // arriving.
  ASSERT_TRUE(testkit::wait_until(Pumped([&] { return first.codes.size() >= 1; })));
  ASSERT_TRUE(testkit::wait_until(Pumped([&] { return second.codes.size() >= 1; })));
  gate_.Release();
  EXPECT_EQ(first.codes, (std::vector<int>{-3}));
  EXPECT_EQ(second.codes, (std::vector<int>{-4}));
  Settle();
  // The gate has been opened, and the late body must not add a third answer.
  EXPECT_EQ(first.codes.size() + second.codes.size(), 2u);
}

TEST_F(RuntimeInstallerTest, OutlivesTheLastReferenceWhileDownloading) {
  auto installer = Make();
  std::weak_ptr<wv2::RuntimeInstaller> weak = installer;
  Answers answers;
  const std::string slow = server_.Url("/slow");
  installer->Install(true, std::wstring(slow.begin(), slow.end()), answers.Callback());
  // Drops the only reference the test holds. The running download has to keep the installer alive
  // by itself, or no answer could follow.
  installer.reset();
  ASSERT_TRUE(testkit::wait_until(Pumped([&] { return !server_.LogOf("/slow").empty(); })));
  EXPECT_FALSE(weak.expired());
  gate_.Release();
  ASSERT_TRUE(testkit::wait_until(Pumped([&] { return answers.codes.size() >= 1; })));
  EXPECT_EQ(answers.codes, (std::vector<int>{-4}));
  Settle();
  // The answer may arrive while the installer is still referenced by the work that delivers it;
  // Settle lets that finish first.
  EXPECT_TRUE(weak.expired());
}

TEST_F(RuntimeInstallerTest, RequestsFromAnotherThreadAreAnsweredOnTheCreatingThread) {
  auto installer = Make();
  WriteFile(list_file_, "");
  std::mutex mutex;
  Answers answers;
  // The lock matters only if answers come on the wrong threads: the vectors then stay intact, and
  // the check of the thread ids can report it.
  std::function<int(int)> record = [&](int code) {
    std::lock_guard<std::mutex> lock(mutex);
    return answers.Callback()(code);
  };
  std::thread other([&] {
    installer->Install(false, L"", record);
    installer->Install(true, L"", record);
  });
  // This thread doesn't pump messages during the join, so Install must return without waiting for
  // its answer.
  other.join();
  ASSERT_TRUE(testkit::wait_until(Pumped([&] { return answers.codes.size() >= 2; })));
  std::thread waiter([&] { installer->WaitForInstall(record); });
  waiter.join();
  Settle();
  ASSERT_TRUE(clock_.await_blocked(1));
  clock_.advance(1s);
  ASSERT_TRUE(testkit::wait_until(Pumped([&] { return answers.codes.size() >= 3; })));
  // In order: not installed and not asked to install, then the setup started, which writes the
  // marker. The wait then finds an empty process list and an installed runtime, hence -8.
  EXPECT_EQ(answers.codes, (std::vector<int>{-1, -4, -8}));
  for (std::uint32_t thread : answers.threads) EXPECT_EQ(thread, window::current_thread_id());
}

TEST_F(RuntimeInstallerTest, EmptyCallbacksAreAllowed) {
  auto installer = Make();
  installer->Install(false, L"", nullptr);
  installer->Install(true, L"", std::function<int(int)>());
  installer->WaitForInstall(nullptr);
  Answers answers;
  installer->Install(false, L"", answers.Callback());  // installed by then or not: one answer
  (void)testkit::wait_until(Pumped([&] { return fs::exists(marker_); }));
  ASSERT_TRUE(testkit::wait_until(Pumped([&] { return answers.codes.size() >= 1; })));
  std::weak_ptr<wv2::RuntimeInstaller> weak = installer;
  installer.reset();
  // The installer's last outside reference is gone, yet its wait still sits in the clock.
  // list_file_ is not written in this test, so the step goes past the 60 s limit, which ends the
  // wait whatever a look yields.
  ASSERT_TRUE(clock_.await_blocked(1));
  clock_.advance(61s);  // the silent wait ends too
  EXPECT_TRUE(testkit::wait_until(Pumped([&] { return weak.expired(); })));
}

TEST(RunAndCapture, ReadsAQuickCommandToItsEndAndRefusesWhatItCannotTrust) {
  using wv2::installer::RunAndCapture;
  // Starts with old text, so that a call which merely appended to it would show.
  std::string out = "stale";
  EXPECT_EQ(RunAndCapture({FAKE_PROCESS_LIST, "--text", "MicrosoftEdgeUpdate.exe"}, out), 0);
  EXPECT_EQ(out, "MicrosoftEdgeUpdate.exe\n");
  EXPECT_EQ(RunAndCapture({}, out), wv2::installer::kCaptureEmptyCommand);
  EXPECT_EQ(out, "");
  EXPECT_NE(RunAndCapture({FAKE_PROCESS_LIST, "--fail"}, out), 0);
  // A failed run leaves the text empty, not partly filled, so a caller can't mistake a fragment
  // for the whole list.
  EXPECT_EQ(out, "");
  EXPECT_NE(RunAndCapture({FAKE_PROCESS_LIST, "--hostile"}, out), 0);
  EXPECT_EQ(out, "");
  EXPECT_NE(RunAndCapture({"/nonexistent/ps"}, out), 0);
  std::string whole;
  // The same command succeeds once the limit, the last argument, is 32 MiB: its output is 20 MiB
  // (20,971,520 bytes). So it was the size that the default limit refused above, not the content.
  EXPECT_EQ(RunAndCapture({FAKE_PROCESS_LIST, "--hostile"}, whole, nullptr, 32u << 20), 0);
  EXPECT_EQ(whole.size(), 20u << 20);
}

}  // namespace
