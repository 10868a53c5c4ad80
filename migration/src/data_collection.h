// Collection of the signed-in user's groups, contacts and preferences from
// the client's services into one DataSource: the whole migration document, the
// photo files to export and the counts of what was written.
//
// Everything here runs on the thread that starts a run and only reads the
// client's services. The preference callback is called 25 times on that thread.
#ifndef MIGRATION_SRC_DATA_COLLECTION_H_
#define MIGRATION_SRC_DATA_COLLECTION_H_

#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "hostlibs/dvounified/roster_service.h"
#include "hostlibs/dvounified/service_factory.h"
#include "migration/src/migration_types.h"

namespace DVOUnified {
class ProductInfo;
}

namespace migration {

struct DataSource {
  std::string xmlContent;
  // Photo paths of the written contacts in the order met (repeats kept).
  std::vector<std::string> avatarFiles;
  std::int32_t groupCount = 0;    // written groups, directory groups included
  std::int32_t contactCount = 0;  // entries of the normal groups' lists, written or not
  std::int32_t settingCount = 0;  // 25, or 0 without callback or settings
};

// The (value, key text) pairs of the preference keys, in value order.
struct PreferenceKeyEntry {
  PreferenceSettingKey key;
  const char* text;
};
const std::vector<PreferenceKeyEntry>& preferenceKeyTable();

// The service registered under the type name of T, cast to T; empty when
// missing or of another class.
template <typename T>
std::shared_ptr<T> getService(const std::shared_ptr<DVOUnified::ServiceFactory>& factory) {
  if (!factory) return nullptr;
  return std::dynamic_pointer_cast<T>(factory->getService(typeid(T).name()));
}

bool areServicesReady(const std::shared_ptr<DVOUnified::ServiceFactory>& factory);
// Empty exactly when areServicesReady fails.
std::shared_ptr<DataSource> collectDataSource(MigrationType type,
                                              const std::shared_ptr<DVOUnified::ServiceFactory>& factory,
                                              PreferenceRetrieveFunc retrieveFunc);

std::string serializeContactList(const std::shared_ptr<DVOUnified::RosterService>& roster,
                                 std::vector<std::string>& avatarFiles, std::int32_t& groupCount,
                                 std::int32_t& contactCount, bool tmmMode);
std::string serializeGroup(const std::shared_ptr<DVOUnified::Group>& group, std::vector<std::string>& avatarFiles,
                           std::int32_t& contactCount, bool tmmMode);
std::string serializeContact(const std::shared_ptr<DVOUnified::Contact>& contact,
                             std::vector<std::string>& avatarFiles, bool tmmMode);
std::string serializeEmails(const std::vector<std::string>& emails);
std::string serializePhones(const std::shared_ptr<DVOUnified::PhoneNumberList>& phones);
std::string serializeSetting(PreferenceRetrieveFunc retrieveFunc, std::int32_t& settingCount);
std::string getContactType(const DVOUnified::Contact& contact, bool tmmMode);
std::string buildDescription(const std::shared_ptr<DVOUnified::ProductInfo>& productInfo);

}  // namespace migration

#endif  // MIGRATION_SRC_DATA_COLLECTION_H_
