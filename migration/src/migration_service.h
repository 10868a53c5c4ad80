// The migration service: one run at a time collects the user's data on the
// caller's thread, then a worker thread exports it enciphered, hands the data
// key and the export folder to the team-messaging client over the migration
// channel, reports state 0 and waits (300 s by default) for the client's
// verdict, which becomes the run's final state. Each run is one telemetry event.
//
// Threads: startMigration and stopMigration come from the client's UI thread;
// the channel's receive thread calls onOrvialState and onUnknowMessage. States
// 1 and 2 of a failed or empty collection are reported on the caller's thread
// before startMigration returns false; every other state on the worker, never
// with the service's lock held, so a state callback may call stopMigration.
// The run's telemetry event is sent before the next run is let in.
//
// Owned by a shared pointer (the worker holds one for the length of its run).
// Each run has a thread of its own that ends with the run, so once no run is
// in progress the service leaves no thread behind (the client waits for the
// module's threads to end before it unloads it).
#ifndef MIGRATION_SRC_MIGRATION_SERVICE_H_
#define MIGRATION_SRC_MIGRATION_SERVICE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "migration/src/migration_ipc_mgt.h"
#include "migration/src/migration_types.h"

#define P2O_EXPORT __attribute__((visibility("default")))

namespace DVOUnified {
class ServiceFactory;
}
namespace platform {
class Clock;
}

namespace migration {

class P2O_EXPORT IMigrationService {
 public:
  virtual ~IMigrationService() = default;
  // True when the worker was started. False when a run is in progress
  // (nothing reported) or after reporting state 1 or 2 on this thread.
  virtual bool startMigration(MigrationOriginType origin, MigrationType type, const std::string& channelId,
                              PreferenceRetrieveFunc retrieveFunc, StateCallback stateCallback) = 0;
  // Ends a run's wait for the verdict with state 6; only logs while idle.
  virtual void stopMigration() = 0;
};

// The process's service, made on the first call (from any number of threads
// at once) with DVOUnified::ServiceFactory::getInstance().
P2O_EXPORT std::shared_ptr<IMigrationService> getMigrationService();

class P2O_EXPORT MigrationService : public IMigrationService,
                                    public IMigrationIpcMgtCallback,
                                    public std::enable_shared_from_this<MigrationService> {
 public:
  enum StopReason : std::int32_t {
    None = 0,
    OrvialVerifyDataSuccess = 1,
    OrvialVerifyDataFail = 2,
    OrvialAccountNotMatch = 3,
    UserCancelled = 4,
  };
  static constexpr std::chrono::seconds kDefaultVerdictTimeout{300};

  explicit MigrationService(std::shared_ptr<DVOUnified::ServiceFactory> factory);
  // The same with the clock of the verdict wait (see setVerdictClock); the
  // one above uses the real clock.
  MigrationService(std::shared_ptr<DVOUnified::ServiceFactory> factory, platform::Clock& clock);
  ~MigrationService() override;
  MigrationService(const MigrationService&) = delete;
  MigrationService& operator=(const MigrationService&) = delete;

  bool startMigration(MigrationOriginType origin, MigrationType type, const std::string& channelId,
                      PreferenceRetrieveFunc retrieveFunc, StateCallback stateCallback) override;
  void stopMigration() override;

  void onOrvialIpcReady() override {}
  void onOrvialIpcFinished() override {}
  void onOrvialState(IpcMessage::OrvialStates state) override;
  void onUnknowMessage() override;

  // The clock and the length of the verdict wait (tests drive a fake clock).
  // Read when a run's wait begins. The clock must outlive the service.
  void setVerdictClock(platform::Clock& clock);
  void setVerdictTimeout(std::chrono::steady_clock::duration timeout);
  std::chrono::steady_clock::duration verdictTimeout();

 private:
  struct RunContext;
  static void runWorker(std::shared_ptr<MigrationService> self, std::unique_ptr<RunContext> context);
  void notifyMigrationThreadStop(StopReason reason);
  // Ends a run on either thread: the telemetry event goes first, then the flag.
  static void endRun(MigrationService& service, RunContext& context);

  std::mutex lock_;
  std::condition_variable stop_signal_;
  std::atomic<bool> in_progress_{false};
  StopReason stop_reason_ = None;                                          // guarded by lock_
  platform::Clock* clock_;                                                 // guarded by lock_
  std::chrono::steady_clock::duration verdict_timeout_ = kDefaultVerdictTimeout;  // guarded by lock_
  const std::shared_ptr<DVOUnified::ServiceFactory> factory_;
  // The last run's worker; only startMigration (admitted by in_progress_) and
  // the destructor touch it.
  std::thread worker_;
};

}  // namespace migration

#endif  // MIGRATION_SRC_MIGRATION_SERVICE_H_
