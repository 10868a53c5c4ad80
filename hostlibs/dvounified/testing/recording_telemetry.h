// Test support: a telemetry service that records every call as one line of
// text, in call order, e.g.
//   "dataSet", "addString originType=", "addInteger numOfGroup=0",
//   "createEvent Migrate2KvoOrvial Migrate2KvoOrvial Migrate2KvoOrvial",
//   "setString Migrate2KvoOrvial Migrate2KvoOrvial result=failed",
//   "setInteger ... errorCode=2", "increment ... numOfPizzyGuy", "finish ...".
// Thread-safe. shared() is one process-wide instance that fixtures register.
#ifndef HOSTLIBS_DVOUNIFIED_TESTING_RECORDING_TELEMETRY_H_
#define HOSTLIBS_DVOUNIFIED_TESTING_RECORDING_TELEMETRY_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "hostlibs/dvounified/telemetry_service.h"

namespace DVOUnified::testing {

class RecordingTelemetryService : public TelemetryService {
 public:
  static std::shared_ptr<RecordingTelemetryService> shared() {
    static const auto instance = std::make_shared<RecordingTelemetryService>();
    return instance;
  }

  void createEvent(const std::string& name, const std::string& category, std::shared_ptr<TelemetryDataSet>,
                   const std::string& eventName) override {
    add("createEvent " + name + " " + category + " " + eventName);
  }
  std::shared_ptr<TelemetryDataSet> createDataSet() override {
    add("dataSet");
    return std::make_shared<DataSet>(this);
  }
  void setInteger(const std::string& name, const std::string& category, const std::string& key,
                  std::int32_t value) override {
    add("setInteger " + name + " " + category + " " + key + "=" + std::to_string(value));
  }
  void setString(const std::string& name, const std::string& category, const std::string& key,
                 const std::string& value) override {
    add("setString " + name + " " + category + " " + key + "=" + value);
  }
  void incrementInteger(const std::string& name, const std::string& category, const std::string& key) override {
    add("increment " + name + " " + category + " " + key);
  }
  void finishEvent(const std::string& name, const std::string& category) override {
    add("finish " + name + " " + category);
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  // Waits until a call equal to `line` was recorded (true) or the time is up.
  bool waitFor(const std::string& line, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const auto& call : calls_) {
        if (call == line) return true;
      }
      return false;
    });
  }

 private:
  class DataSet : public TelemetryDataSet {
   public:
    explicit DataSet(RecordingTelemetryService* owner) : owner_(owner) {}
    void addInteger(const std::string& key, std::int32_t value) override {
      owner_->add("addInteger " + key + "=" + std::to_string(value));
    }
    void addString(const std::string& key, const std::string& value) override {
      owner_->add("addString " + key + "=" + value);
    }

   private:
    RecordingTelemetryService* owner_;
  };

  void add(std::string line) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;  // guarded by mutex_
};

}  // namespace DVOUnified::testing

#endif  // HOSTLIBS_DVOUNIFIED_TESTING_RECORDING_TELEMETRY_H_
