// The run against fake_orvial, a separate program that plays the team-
// messaging client: it reads the export with its own code and answers.
#include "migration/src/migration_service.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/task_runner/reaper.h"
#include "hostlibs/dvologger/testing/capture.h"
#include "migration/src/data_collection.h"
#include "migration/src/ipc/tests/test_support.h"
#include "migration/src/tests/service_test_env.h"
#include "platform/process.h"
#include "platform/testing/fake_clock.h"
#include "testkit/wait/wait.h"

namespace migration::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// This answer is also given to collectDataSource in the first test, so the document expected there
// and the one the run exported rest on the same setting.
std::string videoAnswer(PreferenceSettingKey key) { return key == SendVideoAutomatically ? "true" : ""; }

// Records the states in order with the thread each came on.
class StateLog {
 public:
  // The returned callback keeps a bare pointer to this log, so the log must outlive the last state
  // of the run it is given to. The extra function runs after the lock is released and after
  // waiters are woken. A return from waitFor(1) therefore does not mean that the extra work for
  // state 1 is done.
  StateCallback callback(std::function<void(MigrationState)> also = nullptr) {
    return [this, also](MigrationState state) {
      {
        // Notified under the lock: once a waiter sees the state, this object
        // may go at any moment.
        std::lock_guard lock(mutex_);
        states_.push_back(state);
        threads_.push_back(std::this_thread::get_id());
        changed_.notify_all();
      }
      if (also) also(state);
    };
  }
  // Counts states recorded before the call too, so a state that came early is not missed. Gives
  // false when the limit passes first; more states than asked for also satisfy it.
  bool waitFor(std::size_t count, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return states_.size() >= count; });
  }
  std::vector<MigrationState> states() {
    std::lock_guard lock(mutex_);
    return states_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<MigrationState> states_;
  std::vector<std::thread::id> threads_;
};

// A file that cannot be opened gives an empty list, so callers check the size before they index
// into it.
std::vector<std::string> lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Compares the whole text of a call, value included. The recorder is shared by the process, so a
// test that runs several cases clears it between them, or an earlier case's call would count.
bool recorded(const std::string& call) {
  const auto calls = RecordingTelemetryService::shared()->calls();
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// Holds one service on a fake clock, with two photos and a roster to export. Time for the verdict
// passes only when a test advances clock_. A usual test starts a run, waits in log_ for the export
// state, lets the peer, a stop or the clock end the run, and then waits for the telemetry event
// before it reads the recorded calls.
class MigrationServiceTest : public ::testing::Test {
 protected:
  MigrationServiceTest() {
    fs::create_directories(env_.root() / "photos");
    fs::create_directories(plain());
    // The length is passed because the bytes hold a zero: 6 bytes before it, the zero itself and
    // "bo" make 9. Without the length the string would end at the zero.
    bo_ = photo("bo.png", std::string("\x89PNG\r\n\0bo", 9));
    cy_ = photo("cy.face.jpg", std::string(5000, 'c'));
    // Bo stands in both groups with the same photo. The first test therefore expects 2 groups,
    // three contact counts in the order Bo, Cy, Bo, and 3 avatars, although there are only two
    // photo files.
    factory_ = makeFactory({group("Team", {contact(fields("Bo <b>"), bo_), contact(fields("Cy", true), cy_)}),
                            group("Friends", {contact(fields("Bo <b>"), bo_)})});
    service_ = make();
  }

  // This body runs before any member is destroyed. That matters for log_, which is declared last
  // and would go first while a worker could still report a state into it.
  ~MigrationServiceTest() override {
    // The worker lets go of the service as its last step; waiting for that
    // makes this thread the one that ends the service and joins the worker.
    testkit::wait_until([this] { return !service_ || service_.use_count() == 1; });
  }

  // Reads factory_ at the time of the call. A test that puts another factory there has to make a
  // new service as well, since the old one was built with the old factory.
  std::shared_ptr<MigrationService> make() {
    return std::make_shared<MigrationService>(factory_, clock_);
  }
  std::string photo(const std::string& name, const std::string& bytes) {
    const fs::path path = env_.root() / "photos" / name;
    writeAll(path, bytes);
    return path.string();
  }
  fs::path plain() const { return env_.root() / "plain"; }
  // The name follows id_, so a test that changes id_ between cases gets a fresh report for each of
  // them.
  fs::path report() const { return env_.root() / ("report-" + id_ + ".txt"); }

  // Callback and preference function are passed on as they are, null included; some tests rely on
  // that. The result is that of startMigration: false for a refused start and for a collection
  // that failed.
  bool start(StateCallback callback, MigrationType type = ContactsAndSettings, MigrationOriginType origin = Manual,
             PreferenceRetrieveFunc retrieve = videoAnswer) {
    return service_->startMigration(origin, type, id_, std::move(retrieve), std::move(callback));
  }

  // The peer finds the run by id_ and the settings file, so id_ must not change between start and
  // this call. The launch is checked with EXPECT because ASSERT needs a function that returns
  // void; a caller may therefore get null.
  std::unique_ptr<platform::process::Child> peer(const std::string& script) {
    platform::process::LaunchOptions options;
    options.program = FAKE_ORVIAL_PROGRAM;
    options.argv = {FAKE_ORVIAL_PROGRAM, "--settings",  env_.settingsPath().string(), "--channel",
                    id_,                 "--email",     "ann@example.com",            "--report",
                    report().string(),   "--script",    script,                       "--plain-out",
                    plain().string(),    "--timeout-ms", "20000"};
    std::error_code ec;
    auto child = platform::process::Child::launch(options, ec);
    EXPECT_NE(child, nullptr) << ec.message();
    return child;
  }

  // Waits for the run's event to be sent (the run is over then).
  void awaitEventSent() { EXPECT_TRUE(RecordingTelemetryService::shared()->waitFor("finish " + kNames, 20s)); }

  // Members are destroyed in reverse order, so the private folder and the clock, declared before
  // the service, outlast it.
  PrivateEnvironment env_;
  platform::testing::FakeClock clock_;
  std::string bo_, cy_;
  std::shared_ptr<DVOUnified::ServiceFactory> factory_;
  std::shared_ptr<MigrationService> service_;
  std::string id_ = uniqueTopic("run");
  StateLog log_;
};

TEST_F(MigrationServiceTest, AVerifiedRunHandsOverFilesThePeerCanRead) {
  std::vector<std::string> atStateZero;
  // Copies the calls made up to the export state, while the callback still holds up the run. The
  // copy is compared only after the event is sent, when nothing writes to it any more.
  ASSERT_TRUE(start(log_.callback([&](MigrationState s) {
    if (s == ParluneDataExportSuccess) atStateZero = RecordingTelemetryService::shared()->calls();
  })));
  ASSERT_TRUE(log_.waitFor(1));
  auto child = peer("wait:4,verify");
  ASSERT_TRUE(log_.waitFor(2));
  EXPECT_EQ(log_.states(), (std::vector<MigrationState>{ParluneDataExportSuccess, OrvialVerifyDataSuccess}));
  EXPECT_NE(log_.threads()[0], std::this_thread::get_id());
  EXPECT_EQ(child->wait(20000), 0);
  const auto report = lines(this->report());
  // Four messages from the run, the number the script waits for, and the peer's own verify line
  // make 5. The check stops the test here if the report is short, as the lines below index into
  // it.
  ASSERT_EQ(report.size(), 5u);
  EXPECT_EQ(report[0], "ready");
  EXPECT_EQ(report[3], "finished");
  EXPECT_EQ(report[4], "verify 0");

  awaitEventSent();
  const auto calls = RecordingTelemetryService::shared()->calls();
  // What the peer deciphered is the document and the photos, byte for byte.
  auto expected = collectDataSource(ContactsAndSettings, factory_, videoAnswer);
  // Collecting again from the same factory and answers must give the same document. The photos
  // show the naming: only the last extension is replaced, so cy.face.jpg becomes cy.face.dat and
  // not cy.dat.
  EXPECT_EQ(readAll(plain() / "migration.dat"), expected->xmlContent);
  EXPECT_EQ(readAll(plain() / "bo.dat"), readAll(bo_));
  EXPECT_EQ(readAll(plain() / "cy.face.dat"), readAll(cy_));

  // The first ten calls declare the fields with their start values and create the event. Those
  // after them fill it in and finish it, and the order is part of what is checked.
  const std::vector<std::string> keys(calls.begin(), calls.begin() + 10);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "dataSet", "addString originType=", "addString dataType=", "addInteger numOfGroup=0",
                      "addInteger numOfNormalContacts=0", "addInteger numOfPizzyGuy=0", "addInteger numOfAvatar=0",
                      "addString result=", "addInteger errorCode=0", "createEvent " + kNames + " Migrate2KvoOrvial"}));
  const std::vector<std::string> rest(calls.begin() + 10, calls.end());
  EXPECT_EQ(rest, (std::vector<std::string>{
                      "setString " + kNames + " originType=manual", "setString " + kNames + " dataType=contactsAndsettings",
                      "increment " + kNames + " numOfPizzyGuy", "increment " + kNames + " numOfNormalContacts",
                      "increment " + kNames + " numOfPizzyGuy", "setInteger " + kNames + " numOfGroup=2",
                      "setInteger " + kNames + " numOfAvatar=3", "setString " + kNames + " result=success",
                      "setInteger " + kNames + " errorCode=3", "finish " + kNames}));
  // State 0 alone sets no result.
  for (const auto& call : atStateZero) EXPECT_EQ(call.find("setString " + kNames + " result="), std::string::npos) << call;
  // Ten calls to create the event, then two for origin and data type, three contact counts, the
  // group number and the avatar number: 10 + 2 + 3 + 2 = 17. Result, error code and finish follow
  // later.
  EXPECT_EQ(atStateZero.size(), 17u);
}

TEST_F(MigrationServiceTest, ThePeersVerdictBecomesTheFinalState) {
  // Type 9 is no known message and is taken as a peer of another account. In 65536, which is
  // 0x10000, the low 16 bits are 0, and the run ends as it does for verdict 0.
  const struct {
    const char* script;
    MigrationState state;
    const char* result;
  } cases[] = {{"wait:4,state:2", OrvialVerifyDataFail, "failed"},
               {"wait:4,state:1", OrvialAccountNotMatch, "failed"},
               {"wait:4,type:9", OrvialAccountNotMatch, "failed"},
               {"wait:4,state:65536", OrvialVerifyDataSuccess, "success"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // Done only after the previous case has seen its event finished, so no late call of that run
    // lands in the cleared list. Without the clearing, awaitEventSent would be satisfied by the
    // old finish.
    RecordingTelemetryService::shared()->clear();
    id_ = uniqueTopic("verdict");
    StateLog log;
    // The previous case's run sends its event, then lets the next one in.
    ASSERT_TRUE(testkit::wait_until([&] { return start(log.callback()); }));
    ASSERT_TRUE(log.waitFor(1));
    auto child = peer(c.script);
    ASSERT_TRUE(log.waitFor(2));
    EXPECT_EQ(log.states(), (std::vector<MigrationState>{ParluneDataExportSuccess, c.state}));
    EXPECT_EQ(child->wait(20000), 0);
    awaitEventSent();
    EXPECT_TRUE(recorded("setString " + kNames + " result=" + c.result));
    EXPECT_TRUE(recorded("setInteger " + kNames + " errorCode=" + std::to_string(c.state)));
  }
}

TEST_F(MigrationServiceTest, StopDuringTheWaitCancelsAndACallbackMayStopToo) {
  ASSERT_TRUE(start(log_.callback([this](MigrationState s) {
    // Called from the final state: must not deadlock on the service's lock.
    if (s != ParluneDataExportSuccess) service_->stopMigration();
  })));
  ASSERT_TRUE(log_.waitFor(1));
  // The worker is now asleep on the fake clock, so the stop below meets a run that is really
  // waiting for its verdict and not one still on its way there.
  ASSERT_TRUE(clock_.await_blocked(1));
  // A second start while the run waits is refused and reports nothing.
  StateLog other;
  dvologger::testing::Capture capture;
  EXPECT_FALSE(start(other.callback()));
  EXPECT_TRUE(capture.contains("migration is already started"));
  service_->stopMigration();
  ASSERT_TRUE(log_.waitFor(2));
  EXPECT_EQ(log_.states(), (std::vector<MigrationState>{ParluneDataExportSuccess, UserCancelled}));
  awaitEventSent();
  // Checked after the run's event is sent, so a state wrongly passed to the refused caller during
  // the run would show up here.
  EXPECT_TRUE(other.states().empty());
  EXPECT_TRUE(recorded("setString " + kNames + " result=usercancel"));
  EXPECT_TRUE(recorded("setInteger " + kNames + " errorCode=6"));
  EXPECT_TRUE(capture.contains("stop resaon: UserCancelled, in orogress: 1"));
}

TEST_F(MigrationServiceTest, NoVerdictOrAnIgnoredOneTimesOutOnTheClock) {
  EXPECT_EQ(service_->verdictTimeout(), std::chrono::seconds(300));
  ASSERT_TRUE(start(log_.callback()));
  ASSERT_TRUE(log_.waitFor(1));
  // Verdict 3 does not end the run. The peer's exit is awaited before the clock moves, so the
  // message has been sent by the time the deadline is tested.
  auto child = peer("wait:4,state:3,sleep:300");
  EXPECT_EQ(child->wait(20000), 0);
  ASSERT_TRUE(clock_.await_blocked(1));
  // Just before the deadline the worker looks again and goes on waiting.
  clock_.advance(299s);
  ASSERT_TRUE(clock_.await_blocked(1));
  EXPECT_EQ(log_.states().size(), 1u);
  // 299 s and 1 s add up to exactly the 300 s of verdictTimeout, so reaching the deadline is
  // enough to time out. The worker had to be blocked again first, to show that it had taken in the
  // earlier advance.
  clock_.advance(1s);
  ASSERT_TRUE(log_.waitFor(2));
  EXPECT_EQ(log_.states(), (std::vector<MigrationState>{ParluneDataExportSuccess, TimeOut}));
  awaitEventSent();
  EXPECT_TRUE(recorded("setString " + kNames + " result=failed"));
  EXPECT_TRUE(recorded("setInteger " + kNames + " errorCode=7"));
}

TEST_F(MigrationServiceTest, AVerdictBeforeTheWaitEndsItAtOnce) {
  dvologger::testing::Capture capture;
  // Declared out here because the callback fills it on the worker, while its exit is checked on
  // this thread after the run's last state.
  std::unique_ptr<platform::process::Child> child;
  ASSERT_TRUE(start(log_.callback([&](MigrationState s) {
    if (s != ParluneDataExportSuccess) return;
    // Still on the worker, before its wait: the verdict arrives now.
    child = peer("wait:4,state:0");
    EXPECT_TRUE(
        testkit::wait_until([&] { return capture.contains("stop resaon: OrvialVerifyDataSuccess, in orogress: 1"); }));
  })));
  // The clock is never advanced in this test, so the second state can come only from the verdict
  // that was already there when the wait began.
  ASSERT_TRUE(log_.waitFor(2));
  EXPECT_EQ(log_.states(), (std::vector<MigrationState>{ParluneDataExportSuccess, OrvialVerifyDataSuccess}));
  EXPECT_EQ(clock_.blocked(), 0u);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->wait(20000), 0);
}

TEST_F(MigrationServiceTest, FailedCollectionsReportOnTheCallersThread) {
  struct Case {
    // The log line the case must produce. The function after it damages a factory that was sound
    // until then, and the state is the single one the caller should get.
    const char* line;
    std::function<void(DVOUnified::ServiceFactory&)> spoil;
    MigrationType type;
    MigrationState state;
  };
  const Case cases[] = {
      {"SystemService is null",
       [](DVOUnified::ServiceFactory& f) { f.registerService(typeid(DVOUnified::SystemService).name(), nullptr); },
       ContactsAndSettings, ParluneDataExportFail},
      {"RosterService is null",
       [](DVOUnified::ServiceFactory& f) { f.registerService(typeid(DVOUnified::RosterService).name(), nullptr); },
       ContactsAndSettings, ParluneDataExportFail},
      {"self contact is null", [](DVOUnified::ServiceFactory& f) { f.roster()->setSelfContact(nullptr); },
       ContactsAndSettings, ParluneDataExportFail},
      {"self contact account is empty",
       [](DVOUnified::ServiceFactory& f) { f.roster()->setSelfContact(std::make_shared<DVOUnified::ContactImpl>("")); },
       ContactsAndSettings, ParluneDataExportFail},
      {"no data to migrate",
       [](DVOUnified::ServiceFactory& f) {
         // The only group left is _BotGroup, whose contact does not count as data to migrate. With
         // the type limited to Contacts, nothing remains for the run.
         f.roster()->setGroups(std::make_shared<DVOUnified::GroupList>(
             DVOUnified::GroupList{group("_BotGroup", {contact(fields("Bot"), "/p/bot.png")})}));
       },
       Contacts, NoDataToMigrate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    RecordingTelemetryService::shared()->clear();
    factory_ = makeFactory({group("G", {contact(fields("Bo"))})});
    c.spoil(*factory_);
    service_ = make();
    StateLog log;
    dvologger::testing::Capture capture;
    EXPECT_FALSE(start(log.callback(), c.type));
    EXPECT_EQ(log.states(), std::vector<MigrationState>{c.state});
    // The list has one entry, this thread: the state was reported inside startMigration, before it
    // returned false. That is why the telemetry below can be checked without waiting.
    EXPECT_EQ(log.threads(), std::vector<std::thread::id>{std::this_thread::get_id()});
    EXPECT_TRUE(capture.contains(c.line));
    EXPECT_TRUE(recorded("setString " + kNames + " result=failed"));
    EXPECT_TRUE(recorded("setInteger " + kNames + " errorCode=" + std::to_string(c.state)));
    EXPECT_TRUE(recorded("finish " + kNames));
  }
  // Settings without a preference callback: nothing to migrate either.
  RecordingTelemetryService::shared()->clear();
  StateLog log;
  EXPECT_FALSE(start(log.callback(), Settings, static_cast<MigrationOriginType>(9), nullptr));
  EXPECT_EQ(log.states(), std::vector<MigrationState>{NoDataToMigrate});
  EXPECT_TRUE(recorded("setString " + kNames + " originType=unknowType"));
  EXPECT_TRUE(recorded("setString " + kNames + " dataType=settings"));
}

TEST_F(MigrationServiceTest, ARunAfterAFailedExportIsLetInWithItsOwnEvent) {
  // The roster still names the photo, so collecting succeeds and start returns true. The missing
  // file is noticed only in the export, which then ends the run with its first and only state.
  fs::remove(bo_);
  ASSERT_TRUE(start(log_.callback()));
  ASSERT_TRUE(log_.waitFor(1));
  EXPECT_EQ(log_.states(), std::vector<MigrationState>{ParluneDataExportFail});
  writeAll(bo_, "back again");
  dvologger::testing::Capture capture;
  StateLog second;
  // Let in as soon as the first run is over, and by then its event is sent.
  ASSERT_TRUE(testkit::wait_until([&] { return start(second.callback()); }));
  EXPECT_FALSE(capture.contains("Telemetry Event already created!"));
  const auto calls = RecordingTelemetryService::shared()->calls();
  // The second run is already let in but still waits for its verdict, so the one finish belongs to
  // the first run.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "finish " + kNames), 1);
  ASSERT_TRUE(second.waitFor(1));
  ASSERT_TRUE(clock_.await_blocked(1));
  service_->stopMigration();
  ASSERT_TRUE(second.waitFor(2));
  EXPECT_EQ(second.states(), (std::vector<MigrationState>{ParluneDataExportSuccess, UserCancelled}));
}

TEST_F(MigrationServiceTest, AServiceLetGoDuringItsRunEndsOnItsWorkerWhichIsJoined) {
  // A service of its own, not service_, so that the reset below drops the last reference held by
  // the test. The weak pointer shows when the object is gone without keeping it alive.
  auto service = std::make_shared<MigrationService>(factory_);
  service->setVerdictClock(clock_);
  const std::weak_ptr<MigrationService> weak = service;
  ASSERT_TRUE(service->startMigration(Manual, ContactsAndSettings, id_, videoAnswer, log_.callback()));
  ASSERT_TRUE(log_.waitFor(1));
  ASSERT_TRUE(clock_.await_blocked(1));
  service.reset();  // the worker holds the last reference now
  clock_.advance(300s);
  ASSERT_TRUE(log_.waitFor(2));
  EXPECT_EQ(log_.states(), (std::vector<MigrationState>{ParluneDataExportSuccess, TimeOut}));
  // Ended in the run's last step, on the worker, whose thread the reaper
  // joins.
  ASSERT_TRUE(testkit::wait_until([&] { return weak.expired(); }));
  parlune::tasks::wait_for_reaper();
  // Needs no wait: the service has ended by now, and the event is sent before the run's last step.
  EXPECT_TRUE(recorded("finish " + kNames));
}

TEST_F(MigrationServiceTest, WithoutAStateCallbackTheRunSetsNoResult) {
  ASSERT_TRUE(start(nullptr));
  // With no callback there is no log to wait in. The blocked clock is the sign that the export is
  // over and the run waits for its verdict.
  ASSERT_TRUE(clock_.await_blocked(1));
  service_->stopMigration();
  awaitEventSent();
  for (const auto& call : RecordingTelemetryService::shared()->calls()) {
    EXPECT_EQ(call.find("setString " + kNames + " result="), std::string::npos) << call;
    EXPECT_EQ(call.find("setInteger " + kNames + " errorCode="), std::string::npos) << call;
  }
}

TEST_F(MigrationServiceTest, AnIdleStopOnlyWritesItsLine) {
  dvologger::testing::Capture capture;
  service_->stopMigration();
  service_->onOrvialState(IpcMessage::VerifyDataSuccess);
  const auto records = capture.records();
  // Exactly one record for each of the two calls. With no run in progress they start no telemetry
  // event either, which the last check confirms.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].text, "stop resaon: UserCancelled, in orogress: 0");
  EXPECT_EQ(records[0].function, "migration::MigrationService::notifyMigrationThreadStop");
  EXPECT_EQ(records[1].text, "stop resaon: OrvialVerifyDataSuccess, in orogress: 0");
  EXPECT_TRUE(RecordingTelemetryService::shared()->calls().empty());
}

TEST(MigrationServiceInstance, ThreadsCallingFirstGetOneService) {
  // Each thread counts itself in and spins until both are there, so the two first calls come as
  // close together as possible. The results go to separate variables that are read only after the
  // joins.
  std::atomic<int> ready{0};
  std::shared_ptr<IMigrationService> a, b;
  std::thread one([&] {
    ++ready;
    while (ready.load() < 2) {
    }
    a = getMigrationService();
  });
  std::thread two([&] {
    ++ready;
    while (ready.load() < 2) {
    }
    b = getMigrationService();
  });
  one.join();
  two.join();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(getMigrationService(), a);
  EXPECT_NE(std::dynamic_pointer_cast<MigrationService>(a), nullptr);
}

}  // namespace
}  // namespace migration::testing
