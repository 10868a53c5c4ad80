// NTLM: the authenticator's steps, and the 401 and 407 exchanges of the
// client channel over loopback against the NTLM acceptor peer, a process of
// its own that checks the client's tokens with the system's mechanism and
// its own user file. This process's user file stands for the logged-on
// user.
#include "commkit/http/cm_http_ntlm_auth.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commkit/core/cm_thread_manager.h"
#include "commkit/core/cm_util.h"
#include "commkit/core/tests/test_support.h"
#include "commkit/http/cm_channel_http_client.h"
#include "commkit/http/cm_http_interface.h"
#include "commkit/http/cm_http_proxy_info.h"
#include "commkit/http/cm_http_proxy_progress.h"
#include "commkit/http/cm_http_url.h"
#include "commkit/transport/tests/connector_test_support.h"
#include "hostlibs/dvologger/testing/capture.h"
#include "platform/process.h"
#include "testkit/http_peer/http_peer.h"
#include "testkit/wait/wait.h"

// The NTLM mechanism fetches a digest for every credential and never frees
// it: the leak checker leaves those alone (our contexts and credentials it
// still checks). It needs whole allocation stacks to see them, as the
// system libraries keep no frame pointers.
extern "C" const char* __lsan_default_suppressions() { return "leak:EVP_MD_fetch\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

using cmtest::OnNet;
using Getter = ICmHttpAuthInfoGetter;

// "NTLMSSP\0" and message type 1 (negotiate) or 3 (authenticate), as the
// Base64 text of a header value begins.
constexpr char kNegotiatePrefix[] = "NTLM TlRMTVNTUAAB";
// Differs from the prefix above only in the last letter, which is what tells the two client
// messages apart in a header.
constexpr char kAuthenticatePrefix[] = "NTLM TlRMTVNTUAAD";

// A temporary folder with this process's user file, named by
// NTLM_USER_FILE while the object lives; `logon` false leaves no logged-on
// user at all.
class LogonUser {
 public:
  // The line has the form domain:user:password, and NTLMUSER is made from it by cutting at the
  // last colon and turning the first one into a backslash: "DOM:bob:pw-of-bob" gives "DOM\bob".
  // With logon true the line therefore needs both colons and a password without one. With logon
  // false the line is not taken apart and may be empty.
  LogonUser(const std::string& line, bool logon = true) {
    // The process id keeps test programs running side by side apart, and the counter does the same
    // for several objects in one process.
    dir_ = std::filesystem::temp_directory_path() /
           ("ntlm_auth_" + std::to_string(getpid()) + "_" + std::to_string(++count_));
    std::filesystem::create_directories(dir_);
    const std::string file = (dir_ / "me").string();
    std::ofstream(file) << line << "\n";
    if (logon) {
      setenv("NTLM_USER_FILE", file.c_str(), 1);
      setenv("NTLMUSER", line.substr(0, line.rfind(':')).replace(line.find(':'), 1, "\\").c_str(), 1);
    } else {
      unsetenv("NTLM_USER_FILE");
      unsetenv("NTLMUSER");
    }
  }
  // Clears both variables instead of restoring earlier values, so two of these objects must not
  // overlap. The folder also holds the peer's user file, so the peer has to be destroyed first;
  // the tests get this by declaring it after the user.
  ~LogonUser() {
    unsetenv("NTLM_USER_FILE");
    unsetenv("NTLMUSER");
    std::filesystem::remove_all(dir_);
  }
  const std::filesystem::path& Dir() const { return dir_; }

 private:
  static inline int count_ = 0;
  std::filesystem::path dir_;
};

// The acceptor peer: started with its own user file; collects its report
// lines ("<connection> <token> <status> <user>").
class NtlmPeer {
 public:
  // Starts the peer and waits until it has printed its port. When the launch fails, or no line
  // arrives within 30 seconds, the port stays 0, and the tests check for that before going on.
  NtlmPeer(const std::filesystem::path& dir, const std::string& users, bool proxy) {
    const std::string file = (dir / "peer_users").string();
    std::ofstream(file) << users;
    platform::process::LaunchOptions options;
    options.program = HTTP_NTLM_PEER;
    options.argv = {"http_ntlm_peer"};
    if (proxy) options.argv.push_back("--proxy");
    std::vector<std::string> env;
    // LogonUser may have put its variables into this process's environment. They are filtered out,
    // so that the peer checks tokens against its own user file and not the client's.
    for (const std::string& e : platform::process::environment_entries()) {
      if (e.rfind("NTLM_USER_FILE=", 0) != 0 && e.rfind("NTLMUSER=", 0) != 0) env.push_back(e);
    }
    env.push_back("NTLM_USER_FILE=" + file);
    options.environment = env;
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    std::error_code ec;
    child_ = platform::process::Child::launch(options, ec);
    // The reader thread has not been started and the pipes are null at this point; the destructor
    // tests for both.
    if (!child_) return;
    stdin_ = child_->take_stdin();
    stdout_ = child_->take_stdout();
    // Starts only after stdout_ is set, because Read uses that pointer without checking it.
    reader_ = std::thread([this] { Read(); });
    std::unique_lock<std::mutex> lock(mu_);
    // Waiting for ended_ as well lets a peer that exits without a line fail at once, not after the
    // full 30 seconds.
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !lines_.empty() || ended_; });
    if (!lines_.empty()) {
      port_ = static_cast<uint16_t>(std::stoi(lines_.front()));
      // The first line is the port and not a report. Removing it makes the first report the first
      // element of Lines().
      lines_.erase(lines_.begin());
    }
  }
  // The order matters: closing the input asks the peer to end, and it is killed only after 30
  // seconds. The interrupt then frees a reader still blocked on the pipe, and the join has to come
  // before the members the thread uses are destroyed.
  ~NtlmPeer() {
    stdin_.reset();  // the peer ends when its input closes
    if (child_ && !child_->wait(30000)) child_->kill();
    if (stdout_) stdout_->interrupt();
    if (reader_.joinable()) reader_.join();
  }
  uint16_t Port() const { return port_; }
  // Returns a copy made under the lock, as the reader thread may add lines at any moment.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Reports come through a pipe and may arrive after the client already has its answer, so tests
  // wait for the expected number before they compare. False after 60 seconds without enough lines.
  bool WaitLines(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return lines_.size() >= n; });
  }

 private:
  void Read() {
    // A read may end in the middle of a line, and the rest is kept here for the next one: "0 none
    // 4" followed by "01 -" and a line end gives one line.
    std::string partial;
    char buf[512];
    for (;;) {
      // Reads without holding the lock, so that Lines and WaitLines are not held up while the peer
      // is silent. A result of 0 or less ends the loop, be it the end of the output or an error.
      const long n = stdout_->read(buf, sizeof buf);
      if (n <= 0) break;
      partial.append(buf, static_cast<size_t>(n));
      std::lock_guard<std::mutex> lock(mu_);
      for (size_t eol; (eol = partial.find('\n')) != std::string::npos;) {
        lines_.push_back(partial.substr(0, eol));
        partial.erase(0, eol + 1);
      }
      cv_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock, so that the constructor cannot check the flag and then miss the wake-up
    // that follows.
    ended_ = true;
    cv_.notify_all();
  }

  std::unique_ptr<platform::process::Child> child_;
  std::unique_ptr<platform::process::PipeWriter> stdin_;
  std::unique_ptr<platform::process::PipeReader> stdout_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  uint16_t port_ = 0;
};

// Records what the channel reports. The callbacks write while the test thread polls, so the
// vectors and the text are guarded by mu, and the readers return copies.
struct Sink : ICmChannelSink {
  void OnConnect(CmResult reason, ICmChannel* channel) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      connects.push_back(reason);
    }
    // The lock has been released by now, so a callback made from inside SendData can take mu
    // again; a std::mutex must not be locked twice by one thread.
    if (reason == CM_OK) {
      // A block of no bytes, so the request is sent without body data.
      CCmMessageBlock mb(0, nullptr, 0, 0);
      channel->SendData(mb);
    }
  }
  void OnReceive(CCmMessageBlock& data, ICmTransport*, CCmTransportParameter*) override {
    std::lock_guard<std::mutex> lock(mu);
    // Appends, because a body may arrive in several pieces.
    received += data.FlattenChained();
  }
  void OnSend(ICmTransport*, CCmTransportParameter*) override {}
  void OnDisconnect(CmResult reason, ICmTransport*) override {
    std::lock_guard<std::mutex> lock(mu);
    disconnects.push_back(reason);
  }
  std::string Received() {
    std::lock_guard<std::mutex> lock(mu);
    return received;
  }
  std::vector<CmResult> Disconnects() {
    std::lock_guard<std::mutex> lock(mu);
    return disconnects;
  }
  size_t Connects() {
    std::lock_guard<std::mutex> lock(mu);
    return connects.size();
  }
  std::mutex mu;
  std::vector<CmResult> connects;
  std::string received;
  std::vector<CmResult> disconnects;
};

// The credential source, scripted: each request takes the next answer.
struct FakeCredentials : ICmHttpProxyProgress, ICmHttpAuthInfoGetter {
  // One scripted reply. The user name and password are used only with GETTER_SUCCESS.
  struct Answer {
    int result;
    std::string user;
    std::string password;
  };
  void UpdateProxyProgress(const CCmString&, PROCESS_STATUS, void*) override {}
  void RemoveProxyAccess(void*) override {}
  CmResult CreateWwwAuthenticateInfo(const CCmString& hostAndPort, CCmHttpProxyInfo*& record) override {
    record = new CCmHttpProxyInfo();
    // The record goes out with one reference already counted, which the caller takes over.
    record->AddReference();
    record->Init(hostAndPort, CCmHttpProxyInfo::PROXY_WWW_AUTH);
    return CM_OK;
  }
  int GetAuthInfoFromDialog(const CCmString& challenge, CCmHttpProxyInfo* record, ICmObserver*,
                            int tryStored) override {
    // Notes the question before it looks for an answer, so that a question nobody scripted is
    // visible in Asked().
    std::lock_guard<std::mutex> lock(mu);
    asked.push_back(challenge);
    tryStoredFlags.push_back(tryStored);
    // An exhausted script answers with a failure, so an unexpected extra question ends the
    // exchange and does not leave it waiting.
    if (answers.empty()) return GETTER_FAILED;
    const Answer a = answers.front();
    answers.erase(answers.begin());
    if (a.result == GETTER_SUCCESS) {
      record->SetUserName(a.user);
      record->SetPasswd(a.password);
    }
    return a.result;
  }
  // The bypass (intranet) rules: whether a server may get the logged-on
  // user's credentials.
  int MayUseLogonCredentials(const CCmString& host, uint16_t) override {
    std::lock_guard<std::mutex> lock(mu);
    logonHosts.push_back(host);
    // Set to 1 by default, so a server counts as intranet unless the test says otherwise.
    return intranet;
  }
  // One object plays both roles, the progress interface and the getter it hands out.
  ICmHttpAuthInfoGetter* GetHttpAuthInfoGetter() override { return this; }
  void SaveAuthInfo() override {}
  void InterruptGetAuthInfoBlocked(ICmObserver*, int) override {}
  std::vector<std::string> Asked() {
    std::lock_guard<std::mutex> lock(mu);
    return asked;
  }
  std::mutex mu;
  std::vector<Answer> answers;
  std::vector<std::string> asked;
  std::vector<int> tryStoredFlags;
  std::vector<std::string> logonHosts;
  int intranet = 1;
};

// Goes through the network thread three times. OnNet hands back the function's result, so each
// round is over before the next starts, and work queued earlier, or queued by that work, gets its
// turn before the test looks at the outcome.
void Settle() {
  for (int i = 0; i < 3; ++i) OnNet([] { return CM_OK; });
}

class NtlmExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Some peers close the connection while the client may still write. The signal from such a
    // write would end the whole test program.
    signal(SIGPIPE, SIG_IGN);
    ASSERT_NE(CCmThreadManager::Instance(), nullptr);
    countBefore = CCmChannelHttpClient::GetInstanceCount();
    CmSetHttpProxyProgress(&fake);
  }
  // The channel has to be closed and its pending work finished before the instance count can show
  // a leak. The credential source is removed last, because a channel that is still closing could
  // ask for it.
  void TearDown() override {
    Close();
    Settle();
    EXPECT_EQ(CCmChannelHttpClient::GetInstanceCount(), countBefore);
    CmSetHttpProxyProgress(nullptr);
  }
  // A client for the URL; through a proxy at proxyPort when it is not 0,
  // with proxyUser and proxyPassword in its record.
  void Make(const std::string& url, uint16_t proxyPort = 0, const std::string& proxyUser = "",
            const std::string& proxyPassword = "") {
    // Creates the channel on the network thread, where it is also opened and released. The channel
    // member holds one reference until Close gives it up, while the reference to the URL ends
    // here, on success and on failure of the channel's creation alike.
    ASSERT_EQ(OnNet([&] {
                CCmHttpUrl* u = nullptr;
                CmResult rv = CCmChannelManager::Instance()->CreateUrl(u, url);
                if (rv != CM_OK) return rv;
                if (proxyPort == 0) {
                  rv = CCmChannelManager::Instance()->CreateChannelHttpClient(channel, u, 0);
                } else {
                  auto* proxy = new CCmHttpProxyInfo();
                  // Keeps the record alive through the call below; this reference is given up
                  // right after it.
                  proxy->AddReference();
                  proxy->Init("127.0.0.1", proxyPort, CCmHttpProxyInfo::PROXY_HTTP);
                  proxy->SetUserName(proxyUser);
                  proxy->SetPasswd(proxyPassword);
                  rv = CCmChannelManager::Instance()->CreateChannelHttpClientWithProxy(channel, u, proxy);
                  proxy->ReleaseReference();
                }
                u->ReleaseReference();
                return rv;
              }),
              CM_OK);
  }
  CmResult Open() {
    return OnNet([&] { return channel->AsyncOpen(&sink); });
  }
  void Close() {
    // Makes a second Close do nothing. Tests with a loop close the channel in each round, and
    // TearDown closes again.
    if (!channel) return;
    OnNet([&] {
      channel->Disconnect(CM_OK);
      channel->ReleaseReference();
      return CM_OK;
    });
    channel = nullptr;
  }
  // Opens, waits for the end of the exchange (a body or a disconnect).
  void Run() {
    ASSERT_EQ(Open(), CM_OK);
    // Either event ends the wait, so a failed exchange shows up as a disconnect the test can
    // inspect and not as a timeout.
    ASSERT_TRUE(testkit::wait_until([&] { return !sink.Received().empty() || !sink.Disconnects().empty(); }));
  }

  ICmChannelHttpClient* channel = nullptr;
  Sink sink;
  FakeCredentials fake;
  long countBefore = 0;
};

// The peer knows alice and bob. A logged-on user missing here, such as carol, is refused in spite
// of a well-formed token.
const char kPeerUsers[] = "DOM:alice:s3cret-alice\nDOM:bob:pw-of-bob\n";

std::string Local(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/doc"; }

// Runs the same exchange against a server (401) and a proxy (407). Both must end with the
// logged-on user accepted and no question asked.
TEST_F(NtlmExchangeTest, LoggedOnUserAnswersWithoutAsking) {
  for (bool proxy : {false, true}) {
    SCOPED_TRACE(proxy ? "407" : "401");
    LogonUser me("DOM:bob:pw-of-bob");
    NtlmPeer peer(me.Dir(), kPeerUsers, proxy);
    ASSERT_NE(peer.Port(), 0);
    dvologger::testing::Capture capture;
    if (proxy) {
      // The host is only a name in the request; the connection goes to the peer on loopback, which
      // acts as the proxy.
      Make("http://origin.test/doc", peer.Port());
    } else {
      Make(Local(peer.Port()));
    }
    Run();
    EXPECT_EQ(sink.Received(), "user=DOM\\bob");
    EXPECT_TRUE(sink.Disconnects().empty());
    EXPECT_TRUE(fake.Asked().empty());
    // The challenge drops the first connection; both NTLM steps run on the
    // second.
    ASSERT_TRUE(peer.WaitLines(3));
    const std::string status = proxy ? "407" : "401";
    EXPECT_EQ(peer.Lines(), (std::vector<std::string>{"0 none " + status + " -", "1 negotiate " + status + " -",
                                                      "1 authenticate 200 DOM\\bob"}));
    // Neither the password nor the start of either client token may appear in the trace.
    EXPECT_FALSE(capture.contains("pw-of-bob"));
    EXPECT_FALSE(capture.contains("TlRMTVNTUAAB"));
    EXPECT_FALSE(capture.contains("TlRMTVNTUAAD"));
    Close();
    // The sink serves both rounds. With the old body left in it, the next Run would return at
    // once, before its own exchange.
    sink.received.clear();
  }
}

// A server outside the intranet rules never gets the logged-on user's
// credentials: it is asked for a user name at once. A proxy needs no rule.
TEST_F(NtlmExchangeTest, ServerOutsideTheIntranetRulesIsAskedInsteadOfTheLogonUser) {
  LogonUser me("DOM:bob:pw-of-bob");
  NtlmPeer peer(me.Dir(), kPeerUsers, false);
  ASSERT_NE(peer.Port(), 0);
  // Has to be set before Run, since the client asks for permission when the first challenge
  // arrives.
  fake.intranet = 0;
  fake.answers = {{Getter::GETTER_SUCCESS, "DOM\\alice", "s3cret-alice"}};
  Make(Local(peer.Port()));
  Run();
  EXPECT_EQ(sink.Received(), "user=DOM\\alice");
  // The getter sees the bare scheme name, as the first challenge carries no token.
  EXPECT_EQ(fake.Asked(), std::vector<std::string>{"NTLM"});
  EXPECT_EQ(fake.logonHosts, std::vector<std::string>{"127.0.0.1"});
  ASSERT_TRUE(peer.WaitLines(3));
  // The logged-on user is bob, so his name in any report would mean that his credentials were sent
  // after all.
  for (const std::string& line : peer.Lines()) EXPECT_EQ(line.find("bob"), std::string::npos) << line;
  EXPECT_EQ(peer.Lines().back(), "1 authenticate 200 DOM\\alice");
}

// Each attempt has a connection of its own: 0 receives the bare challenge, 1 carries both steps
// for the logged-on carol and is refused, and 2 carries both steps for alice. That makes the five
// reports.
TEST_F(NtlmExchangeTest, RefusedLogonThenAskedCredentialsAndNoSecretTraced) {
  LogonUser me("DOM:carol:unknown-to-the-peer");
  NtlmPeer peer(me.Dir(), kPeerUsers, false);
  ASSERT_NE(peer.Port(), 0);
  fake.answers = {{Getter::GETTER_SUCCESS, "DOM\\alice", "s3cret-alice"}};
  dvologger::testing::Capture capture;
  Make(Local(peer.Port()));
  Run();
  EXPECT_EQ(sink.Received(), "user=DOM\\alice");
  // Asked once, after the logged-on attempt, with the first-attempt flag.
  EXPECT_EQ(fake.Asked(), std::vector<std::string>{"NTLM"});
  // The refused logged-on attempt does not count as a try with asked credentials, so the first
  // question still has the flag 1.
  EXPECT_EQ(fake.tryStoredFlags, std::vector<int>{1});
  ASSERT_TRUE(peer.WaitLines(5));
  EXPECT_EQ(peer.Lines(), (std::vector<std::string>{"0 none 401 -", "1 negotiate 401 -", "1 authenticate 401 -",
                                                    "2 negotiate 401 -", "2 authenticate 200 DOM\\alice"}));
  for (const char* secret : {"s3cret-alice", "unknown-to-the-peer", "TlRMTVNTUAAB", "TlRMTVNTUAAD"}) {
    EXPECT_FALSE(capture.contains(secret)) << secret;
  }
}

TEST_F(NtlmExchangeTest, WrongPasswordThreeTimesGivesUpAndNoLogonUserAsksAtOnce) {
  LogonUser nobody("", false);
  NtlmPeer peer(nobody.Dir(), kPeerUsers, false);
  ASSERT_NE(peer.Port(), 0);
  // The fourth answer is correct but must stay unused: the client gives up after three refusals.
  // With no logged-on user, the first challenge already leads to a question.
  fake.answers = {{Getter::GETTER_SUCCESS, "DOM\\alice", "bad1"},
                  {Getter::GETTER_SUCCESS, "alice", "bad2"},
                  {Getter::GETTER_SUCCESS, "DOM\\alice", "bad3"},
                  {Getter::GETTER_SUCCESS, "DOM\\alice", "s3cret-alice"}};
  Make(Local(peer.Port()));
  Run();
  EXPECT_EQ(sink.Disconnects(), std::vector<CmResult>{CM_ERROR_HTTP_AUTH_GIVEN_UP});
  EXPECT_TRUE(sink.Received().empty());
  EXPECT_EQ(fake.Asked().size(), 3u);
  // Only the first question allows stored credentials; after a refusal, using them again would
  // repeat the same failure.
  EXPECT_EQ(fake.tryStoredFlags, (std::vector<int>{1, 0, 0}));
  // One report for the request without credentials and two for each of the three attempts: 1 + 3 *
  // 2 = 7.
  ASSERT_TRUE(peer.WaitLines(7));
  const std::vector<std::string> lines = peer.Lines();
  EXPECT_EQ(lines.front(), "0 none 401 -");
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].find(" 200 "), std::string::npos) << lines[i];
}

// The user name in the proxy record goes before the logged-on user: bob is logged on and known to
// the peer, yet alice is the one accepted.
TEST_F(NtlmExchangeTest, ProxyRecordWithAUserNameAnswersUnasked) {
  LogonUser me("DOM:bob:pw-of-bob");
  NtlmPeer peer(me.Dir(), kPeerUsers, true);
  ASSERT_NE(peer.Port(), 0);
  Make("http://origin.test/doc", peer.Port(), "DOM\\alice", "s3cret-alice");
  Run();
  EXPECT_EQ(sink.Received(), "user=DOM\\alice");
  EXPECT_TRUE(fake.Asked().empty());
}

// Challenge tokens the client cannot use end the exchange once, cleanly.
TEST_F(NtlmExchangeTest, BadChallengeTokensFailOnce) {
  LogonUser me("DOM:bob:pw-of-bob");
  CCmString garbage;
  // The length is passed by hand and has to match the text, 28 characters.
  CM_Base64Encode("not an NTLM challenge at all", 28, garbage);
  // Three kinds of unusable second challenge: text that is not Base64, Base64 that holds no NTLM
  // message, and no token at all.
  const std::string bad[] = {"NTLM %%%not-base64%%%", "NTLM " + garbage, "NTLM"};
  for (const std::string& challenge : bad) {
    SCOPED_TRACE(challenge);
    httppeer::HttpPeer peer;
    const std::string first = "HTTP/1.1 401 Auth\r\nWWW-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n";
    peer.Push(first);
    peer.Push("HTTP/1.1 401 Auth\r\nWWW-Authenticate: " + challenge + "\r\nContent-Length: 0\r\n\r\n");
    Make(Local(peer.Port()));
    Run();
    // Gives a surplus disconnect or request the chance to appear before the counts are checked.
    Settle();
    EXPECT_EQ(sink.Disconnects(), std::vector<CmResult>{CM_ERROR_FAILURE});
    // The first request has no credentials and the second carries the negotiate message. The
    // unusable answer to that one must not lead to a third.
    EXPECT_EQ(peer.Requests(), 2);
    EXPECT_EQ(peer.Connections(), 2);
    EXPECT_NE(peer.Received(1).find(std::string("Authorization: ") + kNegotiatePrefix), std::string::npos);
    Close();
    // The next round would otherwise end its wait on this disconnect.
    sink.disconnects.clear();
  }
}

// The connection of the logged-on attempt closes before any answer: the
// request goes again without credentials, and the next challenge asks.
TEST_F(NtlmExchangeTest, ClosedLogonAttemptSendsAgainAndThenAsks) {
  LogonUser me("DOM:bob:pw-of-bob");
  httppeer::HttpPeer peer;
  const std::string challenge = "HTTP/1.1 401 Auth\r\nWWW-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n";
  peer.Push(challenge);
  // Closes the second connection with no reply at all, which is the answer to the negotiate
  // message of the logged-on user.
  peer.Push("", httppeer::Reply::kClose);
  peer.Push(challenge);
  // Cancelling ends the exchange at the first question, so the test needs no further replies from
  // the peer.
  fake.answers = {{Getter::GETTER_CANCELLED, "", ""}};
  Make(Local(peer.Port()));
  Run();
  Settle();
  EXPECT_EQ(sink.Disconnects(), std::vector<CmResult>{CM_ERROR_HTTP_AUTH_CANCELLED});
  EXPECT_EQ(fake.Asked(), std::vector<std::string>{"NTLM"});
  // Has to hold before the requests are looked up by connection number below.
  ASSERT_EQ(peer.Connections(), 3);
  EXPECT_NE(peer.Received(1).find(std::string("Authorization: ") + kNegotiatePrefix), std::string::npos);
  // The third request goes out without credentials: the logged-on attempt is not repeated after
  // its connection was lost.
  EXPECT_EQ(peer.Received(2).find("Authorization:"), std::string::npos) << peer.Received(2);
}

// ---- the authenticator alone ----

class NtlmAuthTest : public ::testing::Test {
 protected:
  // GenerateCredentials takes a channel, so one is built on the network thread. These tests do not
  // open it, so no connection to the URL's port is made.
  void SetUp() override {
    ASSERT_NE(CCmThreadManager::Instance(), nullptr);
    ASSERT_EQ(OnNet([&] {
                auto* u = new CCmHttpUrl();
                u->AddReference();
                u->Init("http://127.0.0.1:1/x");
                channel = new CCmChannelHttpClient(u, 0u);
                channel->AddReference();
                u->ReleaseReference();
                return CM_OK;
              }),
              CM_OK);
    // The scheme is looked up without regard to case: "ntlm" here and "NTLM" further down both
    // find it.
    auth = ACmHttpAuthenticator::GetAuthenticatorFromScheme("ntlm");
    ASSERT_NE(auth, nullptr);
    auth->AddReference();
  }
  void TearDown() override {
    auth->ReleaseReference();
    // The channel was created on the network thread and is released there too.
    OnNet([&] {
      channel->ReleaseReference();
      return CM_OK;
    });
  }
  // Without a user name the step uses the logged-on user's credentials.
  std::string Step(const char* challenge, const char* user = "", const char* password = "") {
    return auth->GenerateCredentials(channel, challenge, user, password);
  }
  CCmChannelHttpClient* channel = nullptr;
  ACmHttpAuthenticator* auth = nullptr;
};

// An authenticator has two steps, and a failed one counts. The foreign challenge uses the first,
// the negotiate message the second, and any later call gives an empty text.
TEST_F(NtlmAuthTest, TwoStepsAndTheirFailures) {
  LogonUser me("DOM:bob:pw-of-bob");
  EXPECT_EQ(std::string(auth->GetSchemeName()), "NTLM");
  EXPECT_EQ(auth->IsPreemptive(), 0);
  EXPECT_EQ(auth->CanUseLogonCredentials(), 1);
  EXPECT_EQ(Step("Basic realm=x"), "");  // not an NTLM challenge: the step is used up
  EXPECT_EQ(auth->GetStepsDone(), 1);
  const std::string negotiate = Step("NTLM");  // a failed first step left the conversation new
  EXPECT_EQ(negotiate.rfind(kNegotiatePrefix, 0), 0u) << negotiate;
  EXPECT_TRUE(auth->HaveAuthenticateComplete());
  EXPECT_EQ(Step("NTLM"), "");  // no third step

  // A second step without a token gives nothing and completes.
  ACmHttpAuthenticator* other = ACmHttpAuthenticator::GetAuthenticatorFromScheme("NTLM");
  // The lookup returns an object that the test has to hold itself, and the release at the end of
  // this block gives it up.
  other->AddReference();
  EXPECT_EQ(other->GenerateCredentials(channel, "NTLM", "DOM\\alice", "pw").rfind(kNegotiatePrefix, 0), 0u);
  // Blanks after the scheme do not count as a token. The step fails, yet the authenticator is
  // complete afterwards, so a caller that checks for completion does not try again.
  EXPECT_EQ(other->GenerateCredentials(channel, "NTLM   ", "DOM\\alice", "pw"), "");
  EXPECT_TRUE(other->HaveAuthenticateComplete());
  other->ReleaseReference();

  // A part of a scheme name does not match.
  EXPECT_EQ(ACmHttpAuthenticator::GetAuthenticatorFromScheme("NTL"), nullptr);
  // A null channel gives an empty text like the other failures.
  EXPECT_EQ(auth->GenerateCredentials(nullptr, "NTLM", "", ""), "");
}

// With no logged-on user the check answers 0, so a client can go straight to asking. A step tried
// anyway gives an empty text and no token.
TEST_F(NtlmAuthTest, NoLogonUserMeansNoLogonAttempt) {
  LogonUser nobody("", false);
  EXPECT_EQ(auth->CanUseLogonCredentials(), 0);
  EXPECT_EQ(Step("NTLM"), "");  // and an empty user name finds no credentials
}

// A backslash anywhere marks the name as having a domain, even in front as in "\alice", and such a
// name is left alone. Otherwise the domain and a backslash are put before it, unless the domain is
// empty.
TEST(NtlmUserName, DomainGoesInFrontOfANameWithoutOne) {
  struct Case {
    const char* user;
    const char* domain;
    const char* name;
  };
  const Case cases[] = {
      {"alice", "corp.example", "corp.example\\alice"},
      {"alice", "", "alice"},
      {"DOM\\alice", "corp.example", "DOM\\alice"},
      {"\\alice", "corp.example", "\\alice"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CCmHttpNTLMAuth::QualifiedUserName(c.user, c.domain), c.name) << c.user;
  }
}

}  // namespace
