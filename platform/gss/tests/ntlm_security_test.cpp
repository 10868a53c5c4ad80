// NTLM contexts through the real GSSAPI mechanism: an initiator and an
// acceptor in this process, the acceptor checking a user file the test
// writes.
#include "platform/gss/ntlm_security.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

// The NTLM mechanism fetches a digest for every credential and never frees
// it, and keeps a little of every acceptor credential after its release:
// the leak checker leaves those alone (and our acceptor side with them). It
// needs whole allocation stacks to see them, as the system libraries keep
// no frame pointers.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:EVP_MD_fetch\nleak:platform::ntlm::Acceptor::step\n";
}
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

using platform::ntlm::Acceptor;
using platform::ntlm::Initiator;
using platform::ntlm::Step;

class NtlmSecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::ntlm::mechanism_available()) << platform::ntlm::mechanism_name();
    dir_ = std::filesystem::temp_directory_path() / ("ntlm_security_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    file_ = (dir_ / "users").string();
    std::ofstream(file_) << "DOM:alice:s3cret\nDOM:bob:pw-of-bob\n";
    setenv("NTLM_USER_FILE", file_.c_str(), 1);
    unsetenv("NTLMUSER");
  }
  void TearDown() override {
    unsetenv("NTLM_USER_FILE");
    unsetenv("NTLMUSER");
    std::filesystem::remove_all(dir_);
  }
  // Runs the whole exchange; the acceptor's last outcome and the user it
  // saw.
  Step Exchange(Initiator& initiator, std::string& user, std::string& error) {
    Acceptor acceptor;
    std::string fromAcceptor;
    for (int round = 0; round < 4; ++round) {
      std::string token;
      const Step mine = initiator.step(fromAcceptor, token, error);
      if (mine == Step::kFailed) return mine;
      if (round == 0) {
        EXPECT_EQ(token.compare(0, 9, std::string("NTLMSSP\0\1", 9)), 0) << "a negotiate message first";
      }
      const Step theirs = acceptor.step(token, fromAcceptor, user, error);
      if (theirs != Step::kContinue) return theirs;
    }
    return Step::kFailed;
  }
  std::filesystem::path dir_;
  std::string file_;
};

TEST_F(NtlmSecurityTest, PasswordsRightAndWrong) {
  struct Case {
    const char* user;
    const char* password;
    bool acquired;
    Step outcome;
    const char* seen;
  };
  const Case cases[] = {
      {"DOM\\alice", "s3cret", true, Step::kComplete, "DOM\\alice"},
      {"alice", "s3cret", true, Step::kComplete, "alice"},
      {"DOM\\alice", "wrong", true, Step::kFailed, ""},
      {"OTHER\\alice", "s3cret", true, Step::kFailed, ""},
      {"DOM\\nobody", "s3cret", true, Step::kFailed, ""},
      {"DOM\\alice", nullptr, false, Step::kFailed, ""},
      {"DOM\\alice", "", false, Step::kFailed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " / " + (c.password ? c.password : "(null)"));
    Initiator initiator;
    std::string error;
    ASSERT_EQ(initiator.acquire(c.user, c.password, error), c.acquired) << error;
    if (!c.acquired) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    std::string user;
    EXPECT_EQ(Exchange(initiator, user, error), c.outcome);
    EXPECT_EQ(user, c.seen);
    if (c.outcome == Step::kFailed) {
      EXPECT_FALSE(error.empty());
      if (c.password) {
        EXPECT_EQ(error.find(c.password), std::string::npos) << error;
      }
    }
  }
}

TEST_F(NtlmSecurityTest, DefaultCredentialsAreTheUserFilesNamedUser) {
  // The mechanism's logged-on user is the first of its user file.
  const std::string mine = (dir_ / "me").string();
  std::ofstream(mine) << "DOM:bob:pw-of-bob\n";
  setenv("NTLM_USER_FILE", mine.c_str(), 1);
  setenv("NTLMUSER", "DOM\\bob", 1);
  EXPECT_TRUE(platform::ntlm::default_credentials_available());
  Initiator initiator;
  std::string error;
  ASSERT_TRUE(initiator.acquire("", nullptr, error)) << error;
  std::string user;
  EXPECT_EQ(Exchange(initiator, user, error), Step::kComplete) << error;
  EXPECT_EQ(user, "DOM\\bob");

  // No user file: no logged-on user to be had.
  unsetenv("NTLM_USER_FILE");
  EXPECT_FALSE(platform::ntlm::default_credentials_available());
  Initiator none;
  EXPECT_FALSE(none.acquire("", nullptr, error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(none.has_credentials());
  std::string token;
  EXPECT_EQ(none.step("", token, error), Step::kFailed);
}

TEST_F(NtlmSecurityTest, BadTokensFailOnBothSides) {
  const std::string garbage[] = {std::string("x"), std::string("NTLMSSP\0\2\0\0\0", 12), std::string(300, 'A')};
  for (const std::string& bad : garbage) {
    SCOPED_TRACE(bad.size());
    Initiator initiator;
    std::string error;
    ASSERT_TRUE(initiator.acquire("DOM\\alice", "s3cret", error)) << error;
    std::string token;
    ASSERT_EQ(initiator.step("", token, error), Step::kContinue) << error;
    error.clear();
    EXPECT_EQ(initiator.step(bad, token, error), Step::kFailed);
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(token.empty());

    Acceptor acceptor;
    std::string user;
    error.clear();
    EXPECT_EQ(acceptor.step(bad, token, user, error), Step::kFailed);
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
