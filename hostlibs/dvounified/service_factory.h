// The client's service factory. getInstance hands out one process-wide factory;
// services are looked up by the run-time type name of their interface
// (typeid(RosterService).name()), an unknown name yields an empty pointer.
//
// This layer keeps its services in memory. The process-wide factory is filled on
// first use from the JSON fixture named by PARLUNE_DVOUNIFIED_FIXTURE when that
// variable is set, else it starts with an empty roster. Fixture form (every
// member optional; a member that is given replaces what it describes):
//   {"roster": {"self": CONTACT | null,
//               "groups": [{"name": "", "dn": "", "directory": false,
//                           "contacts": [CONTACT | null, ...] | null} | null, ...] | null}
//              | null,                         (null: no roster service)
//    "system": {"tmm": false, "version": [1, 2, 3, 4] | null} | null,
//                                              (absent or null: no system service)
//    "telemetry": true,                        (the shared recording service of
//                                               testing/recording_telemetry.h)
//    "config": {"key": "value", ...} | null,
//    "mediaDevices": {"speaker" | "microphone" | "ringer" | "camera":
//                     {"name", "selectionId", "deviceInterface", "hardwareId"} | null} | null,
//    "conversation": {"chatNotificationMode": 0, "legacyNotification": false,
//                     "messageSound": false} | null}
//                                              (client_services.h; null: no such service)
// CONTACT: {"account", "displayName", "firstName", "lastName", "companyName",
//   "jobTitle", "imAddress", "country", "state", "city", "street", "zipCode",
//   "uuid": text, "directory", "custom": bool, "photo": path, "emails": [text],
//   "customPhoto": text, "phones": [{"type": n, "number": text, "sip": text} | null]
//   (absent: no phone list), "class": "impl" (default) | "entry" (a contact
//   that is not a ContactImpl)}.
//
// Thread-safe.
#ifndef HOSTLIBS_DVOUNIFIED_SERVICE_FACTORY_H_
#define HOSTLIBS_DVOUNIFIED_SERVICE_FACTORY_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "hostlibs/dvounified/unified_service.h"

namespace DVOUnified {

class RosterServiceImpl;

class ServiceFactory {
 public:
  // The process-wide factory (never empty in this layer).
  static std::shared_ptr<ServiceFactory> getInstance();

  // A factory with an empty roster.
  ServiceFactory();
  virtual ~ServiceFactory() = default;

  virtual std::shared_ptr<UnifiedService> getService(const std::string& typeName);

  // Fills the store from fixture text or a fixture file; false (store
  // unchanged) when the JSON does not parse or has the wrong form.
  bool loadFixtureText(const std::string& json, std::string* error = nullptr);
  bool loadFixtureFile(const std::string& path, std::string* error = nullptr);

  // Registers or replaces a service under a type name.
  void registerService(const std::string& typeName, std::shared_ptr<UnifiedService> service);

  std::shared_ptr<RosterServiceImpl> roster() const { return roster_; }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<UnifiedService>> services_;  // guarded by mutex_
  std::shared_ptr<RosterServiceImpl> roster_;
};

}  // namespace DVOUnified

#endif  // HOSTLIBS_DVOUNIFIED_SERVICE_FACTORY_H_
