/*
 * Keeps a map from interface type names to service objects and fills it from JSON fixtures. A load
 * runs in two phases: the read helpers first turn the JSON into local objects, returning false on
 * a value of the wrong type, and only when the whole text has passed are the results moved into
 * the roster and the map. The roster object is made once by the constructor and filled in place,
 * while the other services are swapped for new objects. Lookups and later changes to the map take
 * mutex_.
 */
#include "hostlibs/dvounified/service_factory.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <typeinfo>

#include "platform/checked_parse.h"
#include "hostlibs/dvounified/client_services.h"
#include "hostlibs/dvounified/roster_service.h"
#include "hostlibs/dvounified/system_service.h"
#include "hostlibs/dvounified/telemetry_service.h"
#include "hostlibs/dvounified/testing/recording_telemetry.h"
#include "platform/text.h"

namespace DVOUnified {
namespace {

// The error string is optional, and getInstance passes none, so with a null pointer the text is
// just dropped.
void setError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

}  // namespace

std::shared_ptr<ServiceFactory> ServiceFactory::getInstance() {
  // The initializer of a function-local static runs once even when several threads arrive
  // together, so the fixture is loaded before any caller gets the factory.
  static const std::shared_ptr<ServiceFactory> instance = [] {
    auto factory = std::make_shared<ServiceFactory>();
    // An empty variable counts as unset. The result of the load is not looked at: a refused
    // fixture leaves the empty roster made by the constructor.
    if (const char* fixture = std::getenv("PARLUNE_DVOUNIFIED_FIXTURE"); fixture && *fixture) {
      factory->loadFixtureFile(fixture);
    }
    return factory;
  }();
  return instance;
}

ServiceFactory::ServiceFactory() : roster_(std::make_shared<RosterServiceImpl>()) {
  // The key is the interface name, not that of RosterServiceImpl, because callers look up by
  // interface. roster_ and the map entry share one object, so loadFixtureText can fill it without
  // a lookup or a cast.
  services_[typeid(RosterService).name()] = roster_;
}

// The pointer is copied out under the lock, so a service the caller holds lives on after a later
// load replaces or erases its entry.
std::shared_ptr<UnifiedService> ServiceFactory::getService(const std::string& typeName) {
  std::lock_guard lock(mutex_);
  auto found = services_.find(typeName);
  return found == services_.end() ? nullptr : found->second;
}

void ServiceFactory::registerService(const std::string& typeName, std::shared_ptr<UnifiedService> service) {
  std::lock_guard lock(mutex_);
  services_[typeName] = std::move(service);
}

namespace {

using nlohmann::json;

// An absent key succeeds and leaves out untouched, so callers set the default beforehand. Another
// type fails, JSON null included: {"account": 7} gives false, while {} gives true and keeps the
// old text.
bool readText(const json& node, const char* key, std::string& out) {
  const auto it = node.find(key);
  if (it == node.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readBool(const json& node, const char* key, bool& out) {
  const auto it = node.find(key);
  if (it == node.end()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// A JSON null is valid and gives an empty pointer, so the return value tells bad input from no
// contact. out is set only at the end, after the fields have passed.
bool readContact(const json& node, std::shared_ptr<Contact>& out) {
  out.reset();
  if (node.is_null()) return true;
  if (!node.is_object()) return false;
  ContactFields f;
  bool ok = readText(node, "account", f.account) && readText(node, "displayName", f.displayName) &&
            readText(node, "firstName", f.firstName) && readText(node, "lastName", f.lastName) &&
            readText(node, "companyName", f.companyName) && readText(node, "jobTitle", f.jobTitle) &&
            readText(node, "imAddress", f.imAddress) && readText(node, "country", f.country) &&
            readText(node, "state", f.state) && readText(node, "city", f.city) &&
            readText(node, "street", f.street) && readText(node, "zipCode", f.zipCode) &&
            readText(node, "uuid", f.uuid) && readBool(node, "directory", f.directory) &&
            readBool(node, "custom", f.custom);
  if (!ok) return false;
  if (const auto phones = node.find("phones"); phones != node.end() && !phones->is_null()) {
    if (!phones->is_array()) return false;
    f.phones = std::make_shared<PhoneNumberList>();
    for (const json& entry : *phones) {
      if (entry.is_null()) {
        // A null entry keeps its place, so a list of one number and one null yields two elements.
        f.phones->push_back(nullptr);
        continue;
      }
      std::string number, sip;
      const auto type = entry.is_object() ? entry.find("type") : entry.end();
      // The order matters: type may be dereferenced only once the entry is known to be an object
      // that has one. type is required, while number and sip stay empty when absent.
      if (!entry.is_object() || type == entry.end() || !type->is_number_integer() ||
          !readText(entry, "number", number) || !readText(entry, "sip", sip)) {
        return false;
      }
      f.phones->push_back(std::make_shared<PhoneNumber>(type->get<int>(), number, sip));
    }
  }
  std::string kind = "impl", photo;
  if (!readText(node, "class", kind) || !readText(node, "photo", photo)) return false;
  // This branch moves f away, so it must return before the ContactImpl below takes it. emails and
  // customPhoto are read further down and play no part for an entry.
  if (kind == "entry") {
    out = std::make_shared<DirectoryEntryContact>(std::move(f));
    return true;
  }
  if (kind != "impl") return false;
  std::vector<std::string> emails;
  if (const auto list = node.find("emails"); list != node.end()) {
    // Unlike phones and customPhoto, emails may not be null, since null is not an array.
    if (!list->is_array()) return false;
    for (const json& e : *list) {
      if (!e.is_string()) return false;
      emails.push_back(e.get<std::string>());
    }
  }
  std::shared_ptr<PhotoReference> customPhoto;
  if (const auto c = node.find("customPhoto"); c != node.end() && !c->is_null()) {
    if (!c->is_string()) return false;
    customPhoto = std::make_shared<PhotoReference>(c->get<std::string>());
  }
  out = std::make_shared<ContactImpl>(std::move(f), std::move(photo), std::move(emails), std::move(customPhoto));
  return true;
}

bool readGroups(const json& node, std::shared_ptr<GroupList>& out) {
  out.reset();
  if (node.is_null()) return true;
  if (!node.is_array()) return false;
  out = std::make_shared<GroupList>();
  for (const json& g : node) {
    if (g.is_null()) {
      out->push_back(nullptr);
      continue;
    }
    if (!g.is_object()) return false;
    std::string name, dn;
    bool directory = false;
    if (!readText(g, "name", name) || !readText(g, "dn", dn) || !readBool(g, "directory", directory)) return false;
    // Stays an empty pointer when contacts is absent or null; [] gives a list without elements
    // instead.
    std::shared_ptr<ContactList> contacts;
    if (const auto list = g.find("contacts"); list != g.end() && !list->is_null()) {
      if (!list->is_array()) return false;
      contacts = std::make_shared<ContactList>();
      for (const json& c : *list) {
        std::shared_ptr<Contact> contact;
        if (!readContact(c, contact)) return false;
        contacts->push_back(std::move(contact));
      }
    }
    out->push_back(std::make_shared<Group>(name, dn, directory, std::move(contacts)));
  }
  return true;
}

bool readConfig(const json& node, std::shared_ptr<ConfigServiceImpl>& out) {
  // null succeeds with out left empty, which loadFixtureText takes as removal of the service; a
  // number, text or array fails.
  if (!node.is_object()) return node.is_null();
  out = std::make_shared<ConfigServiceImpl>();
  for (const auto& [key, value] : node.items()) {
    if (!value.is_string()) return false;
    auto wide = platform::text::utf8_to_wide(value.get<std::string>());
    if (!wide) return false;
    out->setValue(key, *wide);
  }
  return true;
}

bool readDevices(const json& node, std::shared_ptr<MediaDeviceServiceImpl>& out) {
  if (!node.is_object()) return node.is_null();
  out = std::make_shared<MediaDeviceServiceImpl>();
  const std::pair<const char*, MediaDeviceServiceImpl::Role> roles[] = {
      {"speaker", MediaDeviceServiceImpl::kSpeaker},
      {"microphone", MediaDeviceServiceImpl::kMicrophone},
      {"ringer", MediaDeviceServiceImpl::kRinger},
      {"camera", MediaDeviceServiceImpl::kCamera}};
  // Only these four names are looked up, so other keys are ignored. A role that is absent or null
  // is skipped and gets no select call.
  for (const auto& [name, role] : roles) {
    const auto it = node.find(name);
    if (it == node.end() || it->is_null()) continue;
    if (!it->is_object()) return false;
    auto device = std::make_shared<MediaDevice>();
    if (!readText(*it, "name", device->name) || !readText(*it, "selectionId", device->selectionId) ||
        !readText(*it, "deviceInterface", device->deviceInterface) || !readText(*it, "hardwareId", device->hardwareId)) {
      return false;
    }
    out->select(role, std::move(device));
  }
  return true;
}

bool readConversation(const json& node, std::shared_ptr<InstantMessageConversationService>& out) {
  if (!node.is_object()) return node.is_null();
  int mode = 0;
  bool legacy = false, sound = false;
  if (const auto m = node.find("chatNotificationMode"); m != node.end()) {
    if (!m->is_number_integer()) return false;
    mode = m->get<int>();
  }
  if (!readBool(node, "legacyNotification", legacy) || !readBool(node, "messageSound", sound)) return false;
  // Built only after the three settings have passed; an absent one keeps the 0 or false set above.
  out = std::make_shared<InstantMessageConversationServiceImpl>(mode, legacy, sound);
  return true;
}

}  // namespace

bool ServiceFactory::loadFixtureText(const std::string& text, std::string* error) {
  parlune::json::ParseResult result{};
  const json root = parlune::json::parse(text, &result);
  if (root.is_discarded()) {
    setError(error, "fixture does not parse");
    return false;
  }
  bool ok = root.is_object();
  // These flags tell an absent member from a null one, which the empty pointers below cannot:
  // {"self": null} clears the contact, {} leaves it alone.
  bool haveSelf = false, haveGroups = false, dropRoster = false;
  std::shared_ptr<Contact> self;
  std::shared_ptr<GroupList> groups;
  if (ok) {
    if (const auto roster = root.find("roster"); roster != root.end()) {
      if (roster->is_null()) {
        dropRoster = true;
      } else if (!roster->is_object()) {
        ok = false;
      } else {
        if (const auto s = roster->find("self"); s != roster->end()) {
          haveSelf = true;
          ok = readContact(*s, self);
        }
        // Testing ok first keeps a valid groups member from overwriting the failure of a bad self.
        if (const auto g = roster->find("groups"); ok && g != roster->end()) {
          haveGroups = true;
          ok = readGroups(*g, groups);
        }
      }
    }
  }
  bool haveSystem = false;
  std::shared_ptr<SystemService> system;
  // After a failure end() stands in for the search and the body is skipped, so the first false in
  // ok survives to the check below.
  if (const auto node = ok ? root.find("system") : root.end(); ok && node != root.end()) {
    haveSystem = true;
    if (node->is_object()) {
      bool tmm = false;
      ok = readBool(*node, "tmm", tmm);
      std::shared_ptr<ProductVersion> version;
      if (const auto v = node->find("version"); ok && v != node->end() && !v->is_null()) {
        ok = v->is_array() && v->size() == 4;
        // The size check comes first, so the index stays in range. [1, 2, 3, 4] passes; [1, 2, -3,
        // 4] stops at i = 2, because a negative number is not stored as unsigned.
        for (std::size_t i = 0; ok && i < 4; ++i) ok = (*v)[i].is_number_unsigned();
        if (ok) {
          version = std::make_shared<ProductVersion>((*v)[0].get<unsigned>(), (*v)[1].get<unsigned>(),
                                                     (*v)[2].get<unsigned>(), (*v)[3].get<unsigned>());
        }
      }
      system = std::make_shared<SystemServiceImpl>(std::make_shared<ProductInfo>(version), tmm);
    } else {
      ok = node->is_null();
    }
  }
  bool telemetry = false;
  if (ok) ok = readBool(root, "telemetry", telemetry);
  // Each of these, when present, replaces its service (null removes it).
  std::vector<std::pair<std::string, std::shared_ptr<UnifiedService>>> replaced;
  if (const auto node = ok ? root.find("config") : root.end(); ok && node != root.end()) {
    std::shared_ptr<ConfigServiceImpl> config;
    ok = readConfig(*node, config);
    replaced.emplace_back(typeid(ConfigService).name(), config);
  }
  if (const auto node = ok ? root.find("mediaDevices") : root.end(); ok && node != root.end()) {
    std::shared_ptr<MediaDeviceServiceImpl> devices;
    ok = readDevices(*node, devices);
    replaced.emplace_back(typeid(MediaDeviceService).name(), devices);
  }
  if (const auto node = ok ? root.find("conversation") : root.end(); ok && node != root.end()) {
    std::shared_ptr<InstantMessageConversationService> conversation;
    ok = readConversation(*node, conversation);
    replaced.emplace_back(typeid(InstantMessageConversationService).name(), conversation);
  }
  // Up to here only locals were written, so returning now leaves the roster and the map as they
  // were. Below this point there is no failure return, and a new check belongs above it.
  if (!ok) {
    setError(error, "fixture has the wrong form");
    return false;
  }
  if (haveSelf) roster_->setSelfContact(std::move(self));
  if (haveGroups) roster_->setGroups(std::move(groups));
  // The map is written directly from here on: registerService locks the same non-recursive mutex
  // and would deadlock.
  std::lock_guard lock(mutex_);
  if (dropRoster) services_.erase(typeid(RosterService).name());
  if (haveSystem) {
    if (system) {
      services_[typeid(SystemService).name()] = system;
    } else {
      services_.erase(typeid(SystemService).name());
    }
  }
  // false has the same effect as an absent member: a telemetry service that is already registered
  // stays.
  if (telemetry) services_[typeid(TelemetryService).name()] = testing::RecordingTelemetryService::shared();
  for (auto& [name, service] : replaced) {
    if (service) {
      services_[name] = std::move(service);
    } else {
      services_.erase(name);
    }
  }
  return true;
}

bool ServiceFactory::loadFixtureFile(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    setError(error, "fixture cannot be read: " + path);
    return false;
  }
  std::ostringstream text;
  // An empty file gives empty text, which is then reported as a fixture that does not parse, not
  // as one that cannot be read.
  text << in.rdbuf();
  return loadFixtureText(text.str(), error);
}

}  // namespace DVOUnified
