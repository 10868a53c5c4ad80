/*
 * Takes one migration run from the collected data to a final state. startMigration claims
 * in_progress_, fills a RunContext on the caller's thread and moves it into runWorker, which
 * exports, hands key and folder to the peer and then sleeps on stop_signal_. The peer's answers
 * and the user's cancel meet in notifyMigrationThreadStop, which stores a StopReason under lock_
 * and wakes the worker; finalState turns that reason into the reported state. endRun closes the
 * run's telemetry before it frees the flag, so the flag has to be the last thing a run gives up.
 */
#include "migration/src/migration_service.h"

#include "common/encoding/secure_string.h"
#include "common/task_runner/reaper.h"
#include "hostlibs/dvounified/service_factory.h"
#include "migration/src/data_collection.h"
#include "migration/src/export_files.h"
#include "migration/src/ipc/log.h"
#include "migration/src/migration_shm_ipc_mgt.h"
#include "migration/src/migration_telemetry.h"
#include "platform/clock.h"

namespace migration {
namespace {

std::string stopReasonText(MigrationService::StopReason reason) {
  switch (reason) {
    case MigrationService::None:
      return "None";
    case MigrationService::OrvialVerifyDataSuccess:
      return "OrvialVerifyDataSuccess";
    case MigrationService::OrvialVerifyDataFail:
      return "OrvialVerifyDataFail";
    case MigrationService::OrvialAccountNotMatch:
      return "OrvialAccountNotMatch";
    case MigrationService::UserCancelled:
      return "UserCancelled";
  }
  return "unknown";
}

// None is still stored when the deadline passed with no reason given, so it falls out of the
// switch and becomes TimeOut.
MigrationState finalState(MigrationService::StopReason reason) {
  switch (reason) {
    case MigrationService::OrvialVerifyDataSuccess:
      return MigrationState::OrvialVerifyDataSuccess;
    case MigrationService::OrvialVerifyDataFail:
      return MigrationState::OrvialVerifyDataFail;
    case MigrationService::OrvialAccountNotMatch:
      return MigrationState::OrvialAccountNotMatch;
    case MigrationService::UserCancelled:
      return MigrationState::UserCancelled;
    case MigrationService::None:
      break;
  }
  return MigrationState::TimeOut;
}

// Writes the outcome to telemetry before the callback hears of it. ParluneDataExportSuccess is an
// interim state and leaves result and errorCode alone, since the verdict is still to come. For a
// final state errorCode is the state's own number: UserCancelled gives result "usercancel" and
// errorCode 6.
struct StateReporter {
  StateCallback callback;
  std::shared_ptr<MigrationTelemetryHelper> telemetry;

  void operator()(MigrationState state) const {
    if (!callback) return;
    MIGRATION_LOG(DVOLOG_INFO, "report migration state: " << migrationStateText(state));
    if (state != ParluneDataExportSuccess && telemetry) {
      const char* result = state == MigrationState::OrvialVerifyDataSuccess ? "success"
                           : state == MigrationState::UserCancelled        ? "usercancel"
                                                                           : "failed";
      telemetry->manager().updateString("result", result);
      telemetry->manager().updateInteger("errorCode", static_cast<std::int32_t>(state));
    }
    callback(state);
  }
};

// The bytes are overwritten while size() still covers them; clear() alone would reset the length
// and leave the key in memory.
void wipe(std::string& text) {
  if (!text.empty()) dvo::secureWipe(text.data(), text.size());
  text.clear();
}

}  // namespace

// What one run owns. It belongs to the caller's thread until std::thread takes it, then to the
// worker, so its fields need no lock. The destructor wipes the channel key for runs that end
// before the worker does so itself.
struct MigrationService::RunContext {
  StateReporter reporter;
  std::shared_ptr<MigrationTelemetryHelper> telemetry;
  std::string channelId;
  std::string channelKey;
  std::shared_ptr<DataSource> source;

  ~RunContext() { wipe(channelKey); }
};

std::shared_ptr<IMigrationService> getMigrationService() {
  static const std::shared_ptr<MigrationService> holder =
      std::make_shared<MigrationService>(DVOUnified::ServiceFactory::getInstance());
  return holder;
}

MigrationService::MigrationService(std::shared_ptr<DVOUnified::ServiceFactory> factory)
    : MigrationService(std::move(factory), platform::Clock::real()) {}

MigrationService::MigrationService(std::shared_ptr<DVOUnified::ServiceFactory> factory, platform::Clock& clock)
    : clock_(&clock), factory_(std::move(factory)) {}

MigrationService::~MigrationService() {
  // A thread that has finished stays joinable until it is joined, and destroying a joinable
  // std::thread terminates the process.
  if (!worker_.joinable()) return;
  if (worker_.get_id() == std::this_thread::get_id()) {
    // The last reference went in the run's last step, on the worker itself,
    // which cannot join itself: the reaper joins it once it has ended.
    parlune::tasks::join_on_reaper(std::move(worker_));
  } else {
    // The worker held a reference until its last step, so it is ending.
    worker_.join();
  }
}

void MigrationService::setVerdictClock(platform::Clock& clock) {
  std::lock_guard lock(lock_);
  clock_ = &clock;
}

void MigrationService::setVerdictTimeout(std::chrono::steady_clock::duration timeout) {
  std::lock_guard lock(lock_);
  verdict_timeout_ = timeout;
}

std::chrono::steady_clock::duration MigrationService::verdictTimeout() {
  std::lock_guard lock(lock_);
  return verdict_timeout_;
}

bool MigrationService::startMigration(MigrationOriginType origin, MigrationType type, const std::string& channelId,
                                      PreferenceRetrieveFunc retrieveFunc, StateCallback stateCallback) {
  bool idle = false;
  // Of several callers at once, one swaps false for true and goes on; that claim is also what
  // makes it the sole user of worker_ below.
  if (!in_progress_.compare_exchange_strong(idle, true)) {
    MIGRATION_LOG(DVOLOG_INFO, "migration is already started");
    return false;
  }
  MIGRATION_LOG(DVOLOG_INFO, "start migration");
  {
    std::lock_guard lock(lock_);
    // A reason left from the last run, say UserCancelled, would satisfy the wait's predicate and
    // end the new run's wait at once.
    stop_reason_ = None;
  }
  // The previous run cleared the flag as its last step: its thread is ending.
  if (worker_.joinable()) worker_.join();

  auto context = std::make_unique<RunContext>();
  // Creating the helper opens the telemetry event, so it has to come before the updates below,
  // which are refused while no event is open.
  context->telemetry = std::make_shared<MigrationTelemetryHelper>(MigrationTelemetryMgt::getInstance(factory_));
  context->telemetry->manager().updateString("originType", originTypeText(origin));
  context->telemetry->manager().updateString("dataType", migrationTypeText(type));
  context->reporter = StateReporter{std::move(stateCallback), context->telemetry};

  context->source = collectDataSource(type, factory_, std::move(retrieveFunc));
  if (!context->source) {
    MIGRATION_LOG(DVOLOG_ERROR, "failed to collect data");
    context->reporter(ParluneDataExportFail);
    endRun(*this, *context);
    return false;
  }
  // One count above zero is enough to go on: 0 groups, 0 contacts and 1 setting still start the
  // worker.
  if (context->source->groupCount == 0 && context->source->contactCount == 0 && context->source->settingCount == 0) {
    MIGRATION_LOG(DVOLOG_INFO, "no data to migrate");
    context->reporter(NoDataToMigrate);
    endRun(*this, *context);
    return false;
  }
  // This may come back empty when the channel settings cannot be read. The run still starts;
  // startIpc refuses the empty key on the worker, and the caller hears ParluneDataExportFail
  // there.
  context->channelKey = MigrationShmIpcMgt::generateIpcEncryptKey(factory_, channelId);
  context->channelId = channelId;
  try {
    worker_ = std::thread(&MigrationService::runWorker, shared_from_this(), std::move(context));
  } catch (const std::exception& e) {
    // shared_from_this or the thread failed: the context is still ours.
    MIGRATION_LOG(DVOLOG_ERROR, "cannot start the migration worker: " << e.what());
    // If shared_from_this threw, the context is untouched, because std::move alone takes nothing.
    // If the thread could not start after taking its arguments, the context was destroyed with
    // them, its telemetry included, and the flag is what is left to clear.
    if (context) {
      context->reporter(ParluneDataExportFail);
      endRun(*this, *context);
    } else {
      in_progress_.store(false);
    }
    return false;
  }
  return true;
}

// The reporter goes first because it shares the telemetry helper and would keep it alive past the
// reset below. The flag goes last because the telemetry manager is one shared instance that
// refuses to start an event while another is open.
void MigrationService::endRun(MigrationService& service, RunContext& context) {
  context.reporter = StateReporter{};
  context.telemetry.reset();  // the last reference: the event is sent here
  context.source.reset();
  service.in_progress_.store(false);
}

// Holds the service through self for the whole run, so the raw pointers and references taken from
// it stay valid. The failing exits wipe the data key if there is one, report, and then call
// endRun.
void MigrationService::runWorker(std::shared_ptr<MigrationService> self, std::unique_ptr<RunContext> context) {
  RunContext& run = *context;
  MIGRATION_LOG(DVOLOG_INFO, "start migration working thread");
  const std::string folder = getExportDirectory();
  std::string dataKey = generateAES256EncrytionKey();
  if (dataKey.empty()) {
    MIGRATION_LOG(DVOLOG_ERROR, "Fail to generate data encryption key.");
    run.reporter(ParluneDataExportFail);
    endRun(*self, run);
    return;
  }
  if (!exportDataSource(run.source, folder, dataKey)) {
    MIGRATION_LOG(DVOLOG_ERROR, "export data fail");
    wipe(dataKey);
    run.reporter(ParluneDataExportFail);
    endRun(*self, run);
    return;
  }
  // The collected data is on disk now and need not stay in memory during the verdict wait.
  run.source.reset();
  // The manager keeps a bare pointer to the service as its callback, so it must be gone before
  // self is released at the end.
  auto manager = std::make_shared<MigrationShmIpcMgt>(self.get());
  manager->setIpcId(run.channelId);
  if (!manager->startIpc(run.channelKey)) {
    MIGRATION_LOG(DVOLOG_ERROR, "start IPC channel fail");
    wipe(dataKey);
    run.reporter(ParluneDataExportFail);
    manager.reset();
    endRun(*self, run);
    return;
  }
  wipe(run.channelKey);
  manager->sendData(IpcMessage::DataKey, dataKey);
  manager->sendData(IpcMessage::DataPath, folder);
  manager->sendFinished();
  wipe(dataKey);
  run.reporter(ParluneDataExportSuccess);

  // A reason that arrives during the export is not lost: it stays in stop_reason_, and the
  // predicate finds it when the wait begins. A spurious wake-up finds None and sleeps on.
  StopReason reason = None;
  {
    std::unique_lock lock(self->lock_);
    platform::Clock& clock = *self->clock_;
    const auto deadline = clock.deadline_after(self->verdict_timeout_);
    clock.wait_until(lock, self->stop_signal_, deadline, [&self] { return self->stop_reason_ != None; });
    // Read from the field under the same lock, so a reason stored just as the deadline passes
    // still counts.
    reason = self->stop_reason_;
  }
  // Reported without the lock, so a callback may call stopMigration.
  run.reporter(finalState(reason));
  // The channel closes before endRun lets another run in, because stop_reason_ belongs to the
  // service and a late verdict would land in the next run.
  manager->stopIpc();
  manager.reset();
  endRun(*self, run);
  context.reset();
  // The last step: when this was the last reference, the service ends here.
  self.reset();
}

void MigrationService::stopMigration() { notifyMigrationThreadStop(UserCancelled); }

// Does not interrupt an export under way; the reason takes effect at the verdict wait. Until the
// worker reads it, a later reason replaces an earlier one.
void MigrationService::notifyMigrationThreadStop(StopReason reason) {
  const bool running = in_progress_.load();
  MIGRATION_LOG(DVOLOG_INFO, "stop resaon: " << stopReasonText(reason) << ", in orogress: " << (running ? 1 : 0));
  if (!running) return;
  {
    std::lock_guard lock(lock_);
    stop_reason_ = reason;
  }
  stop_signal_.notify_one();
}

// The peer's numbers are not StopReason values and cannot be cast: 1 from the peer means
// OrvialAccountNotMatch, which is 3 in StopReason. Other numbers are ignored and the wait goes on.
void MigrationService::onOrvialState(IpcMessage::OrvialStates state) {
  switch (static_cast<std::int16_t>(state)) {
    case 0:
      notifyMigrationThreadStop(OrvialVerifyDataSuccess);
      break;
    case 1:
      notifyMigrationThreadStop(OrvialAccountNotMatch);
      break;
    case 2:
      notifyMigrationThreadStop(OrvialVerifyDataFail);
      break;
    default:
      break;
  }
}

void MigrationService::onUnknowMessage() { notifyMigrationThreadStop(OrvialAccountNotMatch); }

}  // namespace migration
