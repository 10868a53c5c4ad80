/*
 * Collects the user's contacts and settings from the client's services and turns them into one XML
 * document. collectDataSource first checks the services, then calls the list, group and contact
 * serialisers from the outside in, and the settings serialiser, as the migration type asks. These
 * return their XML as strings and pass avatar paths and counts back through reference parameters
 * that belong to the DataSource. Telemetry counts contacts one by one on the way and gets the
 * group and avatar totals at the end.
 */
#include "migration/src/data_collection.h"

#include "hostlibs/dvounified/system_service.h"
#include "hostlibs/tbm_core_utils/tbm_core_utils.h"
#include "migration/src/ipc/log.h"
#include "migration/src/migration_telemetry.h"
#include "migration/src/xml_builder.h"

namespace migration {
namespace {

// serializeContactList leaves out the group with exactly this name, together with its contacts.
constexpr const char kBotGroupName[] = "_BotGroup";
constexpr const char kDocumentVersion[] = "1.0";

// Codes outside 0 to 3, negative ones included, become "unknown", so the type attribute has a text
// for each number.
std::string phoneTypeText(int type) {
  switch (type) {
    case 0:
      return "business";
    case 1:
      return "home";
    case 2:
      return "mobile";
    case 3:
      return "other";
    default:
      return "unknown";
  }
}

std::shared_ptr<IMigrationTelemetryMgt> telemetry() { return MigrationTelemetryMgt::getInstance(nullptr); }

}  // namespace

// Decides which preferences are exported, in which order and under which key text. A preference
// without a row here is not asked for and does not reach the document. The table is built on the
// first call and shared afterwards.
const std::vector<PreferenceKeyEntry>& preferenceKeyTable() {
  static const std::vector<PreferenceKeyEntry> table = {
      {SelectedSpeaker, "SelectedSpeaker"},
      {SelectedSpeaker_SelectionId, "SelectedSpeaker_SelectionId"},
      {SelectedSpeaker_DeviceInterface, "SelectedSpeaker_DeviceInterface"},
      {SelectedSpeaker_HardwareId, "SelectedSpeaker_HardwareId"},
      {SelectedMicrophone, "SelectedMicrophone"},
      {SelectedMicrophone_SelectionId, "SelectedMicrophone_SelectionId"},
      {SelectedMicrophone_DeviceInterface, "SelectedMicrophone_DeviceInterface"},
      {SelectedMicrophone_HardwareId, "SelectedMicrophone_HardwareId"},
      {SelectedRinger, "SelectedRinger"},
      {SelectedRinger_SelectionId, "SelectedRinger_SelectionId"},
      {SelectedRinger_DeviceInterface, "SelectedRinger_DeviceInterface"},
      {SelectedRinger_HardwareId, "SelectedRinger_HardwareId"},
      {SelectedCamera, "SelectedCamera"},
      {SelectedCamera_SelectionId, "SelectedCamera_SelectionId"},
      {SelectedCamera_DeviceInterface, "SelectedCamera_DeviceInterface"},
      {SelectedCamera_HardwareId, "SelectedCamera_HardwareId"},
      {PlayRingerOnAllDevices, "PlayRingerOnAllDevices"},
      {GroupMessageNotifications, "GroupMessageNotifications"},
      {MentionNotifications, "MentionNotifications"},
      {IncomingMessageAlertSound, "IncomingMessageAlertSound"},
      {IncomingCallAlertSound, "IncomingCallAlertSound"},
      {DesktopMessageSoundNotifications, "DesktopMessageSoundNotifications"},
      {DesktopCallSoundNotifications, "DesktopCallSoundNotifications"},
      {SendVideoAutomatically, "SendVideoAutomatically"},
      {SuppressOneToOneCallNotifications, "SuppressOneToOneCallNotifications"},
  };
  return table;
}

// Each check relies on the one before it, so the first thing missing is logged and ends the test.
// An account is required because it becomes the selfUser element of the document.
bool areServicesReady(const std::shared_ptr<DVOUnified::ServiceFactory>& factory) {
  if (!factory) {
    MIGRATION_LOG(DVOLOG_ERROR, "ServiceFactory is null");
    return false;
  }
  if (!getService<DVOUnified::SystemService>(factory)) {
    MIGRATION_LOG(DVOLOG_ERROR, "SystemService is null");
    return false;
  }
  auto roster = getService<DVOUnified::RosterService>(factory);
  if (!roster) {
    MIGRATION_LOG(DVOLOG_ERROR, "RosterService is null");
    return false;
  }
  auto self = roster->getSelfContact();
  if (!self) {
    MIGRATION_LOG(DVOLOG_ERROR, "self contact is null");
    return false;
  }
  if (self->getAccount().empty()) {
    MIGRATION_LOG(DVOLOG_ERROR, "self contact account is empty");
    return false;
  }
  return true;
}

std::string buildDescription(const std::shared_ptr<DVOUnified::ProductInfo>& productInfo) {
  std::string text = "migrate Parlune contents to Sarnet Orvial";
  auto version = productInfo ? productInfo->getVersion() : nullptr;
  if (version) {
    text += ", Parlune version: " + std::to_string(version->getMajor()) + "." + std::to_string(version->getMinor()) +
            "." + std::to_string(version->getBuild()) + "." + std::to_string(version->getRevision());
  }
  return text;
}

// In TMM mode only the custom flag decides, so a contact that is both directory and custom is
// "parlune_tmm_custom_contact". Outside it both flags count, and the same contact is
// "parlune_directory_custom_contact".
std::string getContactType(const DVOUnified::Contact& contact, bool tmmMode) {
  const bool directory = contact.isDirectoryContact();
  const bool custom = contact.isCustomContact();
  if (tmmMode) return custom ? "parlune_tmm_custom_contact" : "parlune_tmm_directory_contact";
  if (directory) return custom ? "parlune_directory_custom_contact" : "parlune_directory_contact";
  return custom ? "parlune_custom_contact" : "parlune_xmpp_contact";
}

std::string serializeEmails(const std::vector<std::string>& emails) {
  std::string content;
  // The last argument is true for text that comes from the user's data and false for markup
  // already built here or for fixed words. The other serialisers keep to the same rule.
  for (const std::string& email : emails) content += makeElement("email", email, true);
  return makeElement("emails", content, false);
}

// A null list gives no elements at all, while an empty list still gives both containers without
// entries. Number and SIP address are handled separately, so one entry can add to both: type 2
// with a number but no SIP address gives just a phone element of type "mobile".
std::string serializePhones(const std::shared_ptr<DVOUnified::PhoneNumberList>& phones) {
  if (!phones) return {};
  std::string numbers;
  std::string sips;
  for (const auto& entry : *phones) {
    if (!entry) continue;
    const std::string type = phoneTypeText(entry->getType());
    if (!entry->getNumber().empty()) {
      numbers += makeEmptyElement("phone", {{"number", entry->getNumber()}, {"type", type}});
    }
    if (!entry->getSipAddress().empty()) {
      sips += makeEmptyElement("sip", {{"type", type}, {"uri", entry->getSipAddress()}});
    }
  }
  return makeElement("phones", numbers, false) + makeElement("sipAddresses", sips, false);
}

// Returns an empty string for a null contact or one that is not a ContactImpl, before any avatar
// or telemetry count is touched. Otherwise it writes the same elements for each contact, leaving a
// value empty where there is none.
std::string serializeContact(const std::shared_ptr<DVOUnified::Contact>& contact,
                             std::vector<std::string>& avatarFiles, bool tmmMode) {
  auto impl = std::dynamic_pointer_cast<DVOUnified::ContactImpl>(contact);
  if (!impl) return {};
  const std::string photoPath = impl->getCachedPhotoStorageLocation();
  const std::string photoName = TBMCoreUtils::FileUtils::getFileName(photoPath);
  // The list gets the full path while the document holds the file name. Nothing removes duplicates
  // here, so two contacts with the same photo add its path twice.
  if (!photoName.empty()) avatarFiles.push_back(photoPath);

  const bool directory = impl->isDirectoryContact();
  const bool custom = impl->isCustomContact();
  std::string avatar = photoName;
  // A custom contact in TMM mode names its avatar by the text of its custom photo, or by nothing
  // if it has none. A cached photo file has already been added to the list above and stays there.
  if (tmmMode && custom) {
    auto reference = impl->getCustomPhoto();
    avatar = reference ? reference->getText() : std::string();
  }
  std::string content;
  content += makeElement("type", getContactType(*impl, tmmMode), false);
  // Filled for directory contacts in TMM mode; the others get the element with an empty value.
  content += makeElement("uuid", tmmMode && directory ? impl->getUuid() : std::string(), true);
  content += makeElement("displayName", impl->getDisplayName(), true);
  content += makeElement("firstName", impl->getFirstName(), true);
  content += makeElement("lastName", impl->getLastName(), true);
  content += makeElement("companyName", impl->getCompanyName(), true);
  content += makeElement("jobTitle", impl->getJobTitle(), true);
  content += makeElement("imAddress", impl->getImAddress(), true);
  content += makeElement("country", impl->getCountry(), true);
  content += makeElement("state", impl->getState(), true);
  content += makeElement("city", impl->getCity(), true);
  content += makeElement("street", impl->getStreet(), true);
  content += makeElement("zipCode", impl->getZipCode(), true);
  content += makeElement("avatar", avatar, true);
  content += serializeEmails(impl->getEmailAddressesList());
  content += serializePhones(impl->getPhoneNumbers());

  // The two modes count by different flags. A contact that is both directory and custom adds to
  // numOfPizzyGuy in TMM mode but to numOfNormalContacts outside it.
  const bool pizzy = tmmMode ? custom : !directory;
  telemetry()->incrementInteger(pizzy ? "numOfPizzyGuy" : "numOfNormalContacts");
  return makeElement("contact", content, false);
}

std::string serializeGroup(const std::shared_ptr<DVOUnified::Group>& group, std::vector<std::string>& avatarFiles,
                           std::int32_t& contactCount, bool tmmMode) {
  if (!group) return {};
  // A directory group is written as one element with its name and distinguished name. Its contacts
  // are neither listed nor counted.
  if (group->isDirectoryGroup()) {
    MIGRATION_LOG(DVOLOG_INFO, "directory group");
    return makeEmptyElement("directoryGroup", {{"DN", group->getDistinguishedName()}, {"name", group->getName()}});
  }
  std::string content;
  if (auto contacts = group->getContacts()) {
    for (const auto& contact : *contacts) {
      // Counted before it is serialised, so the count covers each entry of the list, including a
      // null one that adds no element.
      ++contactCount;
      content += serializeContact(contact, avatarFiles, tmmMode);
    }
  }
  return makeElementWithAttributes("group", {{"name", group->getName()}}, content, false);
}

// Adds to the counters and the avatar list it is given and does not reset them. A null roster or
// group list gives an empty contactList element.
std::string serializeContactList(const std::shared_ptr<DVOUnified::RosterService>& roster,
                                 std::vector<std::string>& avatarFiles, std::int32_t& groupCount,
                                 std::int32_t& contactCount, bool tmmMode) {
  std::string content;
  auto groups = roster ? roster->getGroups() : nullptr;
  if (groups) {
    for (const auto& group : *groups) {
      // Null groups and the bot group are skipped before the count, so groupCount matches the
      // groups written, directory groups included.
      if (!group || group->getName() == kBotGroupName) continue;
      ++groupCount;
      content += serializeGroup(group, avatarFiles, contactCount, tmmMode);
    }
  }
  return makeElement("contactList", content, false);
}

// Without a function to ask, there is no setting element at all and the count stays as it was.
std::string serializeSetting(PreferenceRetrieveFunc retrieveFunc, std::int32_t& settingCount) {
  if (!retrieveFunc) {
    MIGRATION_LOG(DVOLOG_WARNING, "retrieveFunc is empty!");
    return {};
  }
  std::string items;
  for (const PreferenceKeyEntry& entry : preferenceKeyTable()) {
    const std::string value = retrieveFunc(entry.key);
    MIGRATION_LOG(DVOLOG_INFO, "setting={" << entry.text << "," << value << "}");
    // A preference with an empty value is written and counted too, so a full pass adds 25, the
    // number of rows in the table.
    items += makeEmptyElement("item", {{"key", entry.text}, {"value", value}});
    ++settingCount;
  }
  return makeOpenTag("setting", {}) + items + makeCloseTag("setting");
}

// Returns null when the services are not ready. Otherwise the caller gets a new DataSource with
// the document, the avatar paths and the counts. The mode and the self contact are read once, so
// the whole document is built on the same answers.
std::shared_ptr<DataSource> collectDataSource(MigrationType type,
                                              const std::shared_ptr<DVOUnified::ServiceFactory>& factory,
                                              PreferenceRetrieveFunc retrieveFunc) {
  if (!areServicesReady(factory)) return nullptr;
  // Bound to this factory's telemetry service unless a run bound it already.
  auto manager = MigrationTelemetryMgt::getInstance(factory);
  auto system = getService<DVOUnified::SystemService>(factory);
  auto roster = getService<DVOUnified::RosterService>(factory);
  auto self = roster ? roster->getSelfContact() : nullptr;
  // The services are the client's: they may go between the check and here.
  if (!system || !self) return nullptr;
  const bool tmmMode = system->isTmmMode();
  const std::string description = buildDescription(system->getProductInfo());
  MIGRATION_LOG(DVOLOG_INFO, "version:" << kDocumentVersion << ", description: " << description);

  auto source = std::make_shared<DataSource>();
  std::string content = makeElement("sourceApp", "Parlune", false);
  content += makeElement("selfUser", self->getAccount(), true);
  // ContactsAndSettings passes both this test and the next, so its contact list comes before the
  // settings in the document.
  if (type == Contacts || type == ContactsAndSettings) {
    content += serializeContactList(roster, source->avatarFiles, source->groupCount, source->contactCount, tmmMode);
  }
  if (type == Settings || type == ContactsAndSettings) {
    content += serializeSetting(std::move(retrieveFunc), source->settingCount);
  }
  // The root element is put around the finished content last, because the serialisers return whole
  // strings and do not write into an open document.
  source->xmlContent = makeElementWithAttributes(
      "migration", {{"description", description}, {"version", kDocumentVersion}}, content, false);
  MIGRATION_LOG(DVOLOG_INFO, "collect number of groups: " << source->groupCount << ", number of contacts: "
                                                          << source->contactCount << ", number of avatars: "
                                                          << source->avatarFiles.size()
                                                          << ", number of settings: " << source->settingCount);
  // These are totals set once per collection, unlike the contact numbers, which serializeContact
  // raised one at a time. The avatar number is the length of the path list, so a photo shared by
  // two contacts counts twice.
  manager->updateInteger("numOfGroup", source->groupCount);
  manager->updateInteger("numOfAvatar", static_cast<std::int32_t>(source->avatarFiles.size()));
  return source;
}

}  // namespace migration
