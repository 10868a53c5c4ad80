// The client's telemetry service: an event is opened over a data set whose
// keys are declared first, its keys are set while it is open, and finishing it
// sends it. The three name arguments of each call identify the event.
#ifndef HOSTLIBS_DVOUNIFIED_TELEMETRY_SERVICE_H_
#define HOSTLIBS_DVOUNIFIED_TELEMETRY_SERVICE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "hostlibs/dvounified/unified_service.h"

namespace DVOUnified {

class TelemetryDataSet {
 public:
  virtual ~TelemetryDataSet() = default;
  virtual void addInteger(const std::string& key, std::int32_t defaultValue) = 0;
  virtual void addString(const std::string& key, const std::string& defaultValue) = 0;
};

class TelemetryService : public UnifiedService {
 public:
  virtual void createEvent(const std::string& name, const std::string& category,
                           std::shared_ptr<TelemetryDataSet> dataSet, const std::string& eventName) = 0;
  virtual std::shared_ptr<TelemetryDataSet> createDataSet() = 0;
  virtual void setInteger(const std::string& name, const std::string& category, const std::string& key,
                          std::int32_t value) = 0;
  virtual void setString(const std::string& name, const std::string& category, const std::string& key,
                         const std::string& value) = 0;
  virtual void incrementInteger(const std::string& name, const std::string& category, const std::string& key) = 0;
  virtual void finishEvent(const std::string& name, const std::string& category) = 0;
};

}  // namespace DVOUnified

#endif  // HOSTLIBS_DVOUNIFIED_TELEMETRY_SERVICE_H_
