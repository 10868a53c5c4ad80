// The PAC name look-ups: which calls are complete, waiting for a free
// look-up, and a look-up whose name server never answers, which neither the
// caller nor the process's exit waits for.
#include "commkit/http/cm_http_pac_resolver.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "commkit/http/testing/held_resolver.h"
#include "platform/testing/fake_clock.h"
#include "testkit/wait/wait.h"

extern char** environ;

namespace {
namespace http_pac_resolver_test {

using cmtest::HeldResolver;

// Answers for EAI_AGAIN: the name servers may answer later.
int TryAgain(const char*, const char*, const addrinfo*, addrinfo**) { return EAI_AGAIN; }

std::vector<CmPacLookup> Names(std::initializer_list<const char*> names) {
  std::vector<CmPacLookup> lookups;
  for (const char* name : names) lookups.push_back(CmPacLookup{name, CCmString(), false, false});
  return lookups;
}

class PacResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HeldResolver::Install();
    HeldResolver::SetAddress("a.test", "192.0.2.1");
  }
  void TearDown() override {
    HeldResolver::ReleaseAll();
    EXPECT_TRUE(testkit::wait_until([] { return CmPacLookupsRunning() == 0; }));
    HeldResolver::Uninstall();
  }
  platform::testing::FakeClock clock;
};

// A call is complete when every name got its answer in time, be it that it
// does not exist; not when one was late or failed for now.
TEST_F(PacResolverTest, CompleteOnlyWhenEveryNameWasAnswered) {
  auto lookups = Names({"a.test", "missing.test"});
  EXPECT_TRUE(CmPacResolveNames(lookups, clock.deadline_after(std::chrono::seconds(1)), clock));
  EXPECT_TRUE(lookups[0].resolved && lookups[0].answered);
  EXPECT_EQ(lookups[0].address, "192.0.2.1");
  EXPECT_TRUE(!lookups[1].resolved && lookups[1].answered);

  lookups = Names({"a.test", "hang-1.test"});
  bool complete = true;
  std::thread caller([&] { complete = CmPacResolveNames(lookups, clock.deadline_after(std::chrono::seconds(1)), clock); });
  // a.test has its answer; hang-1.test is still asked.
  EXPECT_TRUE(testkit::wait_until([] { return HeldResolver::Waiting() == 1 && CmPacLookupsRunning() == 1; }));
  EXPECT_TRUE(clock.await_blocked(1));
  clock.advance(std::chrono::seconds(1));
  caller.join();
  EXPECT_FALSE(complete);
  EXPECT_TRUE(lookups[0].answered);
  EXPECT_FALSE(lookups[1].answered);
  EXPECT_EQ(CmPacLookupsRunning(), 1u);  // still asking, on its own

  static const CmResolverFunctions again = {&TryAgain, &::freeaddrinfo, &::getnameinfo};
  CmSetResolverFunctionsForTesting(&again);
  lookups = Names({"a.test"});
  EXPECT_FALSE(CmPacResolveNames(lookups, clock.deadline_after(std::chrono::seconds(1)), clock));
  EXPECT_FALSE(lookups[0].answered);
}

// With every look-up of the process taken, a name waits for one to end and
// is then looked up; without one by the deadline it is not looked up at all.
TEST_F(PacResolverTest, ANameWaitsForAFreeLookUp) {
  std::vector<CmPacLookup> held(kMaxPacLookupThreads);
  for (std::size_t i = 0; i < held.size(); ++i) held[i].name = "hang-" + std::to_string(i);
  std::thread holder([&] { CmPacResolveNames(held, clock.deadline_after(std::chrono::seconds(1)), clock); });
  EXPECT_TRUE(testkit::wait_until([] { return HeldResolver::Waiting() == kMaxPacLookupThreads; }));
  EXPECT_TRUE(clock.await_blocked(1));
  clock.advance(std::chrono::seconds(1));
  holder.join();

  auto lookups = Names({"b.test", "a.test"});
  bool complete = true;
  std::thread caller([&] { complete = CmPacResolveNames(lookups, clock.deadline_after(std::chrono::seconds(1)), clock); });
  EXPECT_TRUE(clock.await_blocked(1));
  clock.advance(std::chrono::seconds(1));
  caller.join();
  EXPECT_FALSE(complete);
  EXPECT_EQ(HeldResolver::Asked("b.test"), 0);
  EXPECT_FALSE(lookups[0].answered || lookups[1].answered);

  lookups = Names({"a.test"});
  caller = std::thread([&] { complete = CmPacResolveNames(lookups, clock.deadline_after(std::chrono::seconds(1)), clock); });
  EXPECT_TRUE(clock.await_blocked(1));
  EXPECT_EQ(HeldResolver::Asked("a.test"), 0);
  HeldResolver::Release("hang-7");
  caller.join();
  EXPECT_TRUE(complete);
  EXPECT_EQ(lookups[0].address, "192.0.2.1");
}

// Run as a process of its own by the test below: asks a name whose server
// never answers, then exits.
TEST(PacResolverExit, DISABLED_AsksANameThatNeverAnswersThenExits) {
  HeldResolver::Install();
  auto lookups = Names({"hang-forever.test"});
  const platform::Clock& clock = platform::Clock::real();
  EXPECT_FALSE(CmPacResolveNames(lookups, clock.deadline_after(std::chrono::milliseconds(10)), clock));
  std::exit(0);
}

// A look-up that never returns holds up neither its caller nor the exit of
// the process.
TEST(PacResolverExit, ExitDoesNotWaitForALookUp) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args{self, "--gtest_also_run_disabled_tests",
                                "--gtest_filter=PacResolverExit.DISABLED_AsksANameThatNeverAnswersThenExits"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  int status = -1;
  const bool ended = testkit::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace http_pac_resolver_test
}  // namespace
