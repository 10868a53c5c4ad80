// The one telemetry event of a migration run, "Migrate2KvoOrvial", over the
// client's telemetry service.
//
// MigrationTelemetryMgt has no lock: its calls come from the thread that
// starts a run and then from the run's worker, which never overlap within a
// run. `started_` is atomic because the holder of a finished run may be
// sending while the next run starts; the run therefore releases its holder
// before it lets the next one in. A missing service or a call outside an open
// event is only logged.
#ifndef MIGRATION_SRC_MIGRATION_TELEMETRY_H_
#define MIGRATION_SRC_MIGRATION_TELEMETRY_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace DVOUnified {
class ServiceFactory;
class TelemetryService;
}  // namespace DVOUnified

namespace migration {

inline constexpr const char kTelemetryEventName[] = "Migrate2KvoOrvial";

class IMigrationTelemetryMgt {
 public:
  virtual ~IMigrationTelemetryMgt() = default;
  virtual void startMigrationTelemetry() = 0;
  virtual void updateString(const std::string& key, const std::string& value) = 0;
  virtual void updateInteger(const std::string& key, std::int32_t value) = 0;
  virtual void incrementInteger(const std::string& key) = 0;
  virtual void stopMigrationTelemetry() = 0;
};

class MigrationTelemetryMgt : public IMigrationTelemetryMgt {
 public:
  explicit MigrationTelemetryMgt(std::shared_ptr<DVOUnified::TelemetryService> service);

  // The process-wide manager. The first call makes it with the telemetry
  // service of `factory` (none for an empty factory); later calls return it
  // whatever they pass.
  static std::shared_ptr<MigrationTelemetryMgt> getInstance(const std::shared_ptr<DVOUnified::ServiceFactory>& factory);

  void startMigrationTelemetry() override;
  void updateString(const std::string& key, const std::string& value) override;
  void updateInteger(const std::string& key, std::int32_t value) override;
  void incrementInteger(const std::string& key) override;
  void stopMigrationTelemetry() override;

 private:
  const std::shared_ptr<DVOUnified::TelemetryService> service_;
  std::atomic<bool> started_{false};
};

// One run's hold on the event: made when the run starts (opens the event),
// shared by the run's parts; the last one to go sends it.
class MigrationTelemetryHelper {
 public:
  explicit MigrationTelemetryHelper(std::shared_ptr<IMigrationTelemetryMgt> manager);
  ~MigrationTelemetryHelper();
  MigrationTelemetryHelper(const MigrationTelemetryHelper&) = delete;
  MigrationTelemetryHelper& operator=(const MigrationTelemetryHelper&) = delete;

  IMigrationTelemetryMgt& manager() const { return *manager_; }

 private:
  const std::shared_ptr<IMigrationTelemetryMgt> manager_;
};

}  // namespace migration

#endif  // MIGRATION_SRC_MIGRATION_TELEMETRY_H_
