#include "hostlibs/dvounified/service_factory.h"

#include <jansson.h>

#include <cstdlib>
#include <typeinfo>

#include "hostlibs/dvounified/roster_service.h"

namespace DVOUnified {
namespace {

void setError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

}  // namespace

std::shared_ptr<ServiceFactory> ServiceFactory::getInstance() {
  static const std::shared_ptr<ServiceFactory> instance = [] {
    auto factory = std::make_shared<ServiceFactory>();
    if (const char* fixture = std::getenv("PARLUNE_DVOUNIFIED_FIXTURE"); fixture && *fixture) {
      factory->loadFixtureFile(fixture);
    }
    return factory;
  }();
  return instance;
}

ServiceFactory::ServiceFactory() : roster_(std::make_shared<RosterServiceImpl>()) {
  services_[typeid(RosterService).name()] = roster_;
}

std::shared_ptr<UnifiedService> ServiceFactory::getService(const std::string& typeName) {
  std::lock_guard lock(mutex_);
  auto found = services_.find(typeName);
  return found == services_.end() ? nullptr : found->second;
}

void ServiceFactory::registerService(const std::string& typeName, std::shared_ptr<UnifiedService> service) {
  std::lock_guard lock(mutex_);
  services_[typeName] = std::move(service);
}

bool ServiceFactory::loadFixtureText(const std::string& json, std::string* error) {
  json_error_t parseError{};
  json_t* root = json_loadb(json.data(), json.size(), 0, &parseError);
  if (!root) {
    setError(error, std::string("fixture does not parse: ") + parseError.text);
    return false;
  }
  bool ok = json_is_object(root);
  std::shared_ptr<Contact> self;
  bool haveSelf = false;
  if (ok) {
    if (json_t* roster = json_object_get(root, "roster")) {
      ok = json_is_object(roster);
      json_t* selfNode = ok ? json_object_get(roster, "self") : nullptr;
      if (selfNode && json_is_null(selfNode)) {
        haveSelf = true;
      } else if (selfNode) {
        json_t* account = json_is_object(selfNode) ? json_object_get(selfNode, "account") : nullptr;
        ok = account && json_is_string(account);
        if (ok) {
          self = std::make_shared<ContactImpl>(std::string(json_string_value(account), json_string_length(account)));
          haveSelf = true;
        }
      }
    }
  }
  json_decref(root);
  if (!ok) {
    setError(error, "fixture has the wrong form");
    return false;
  }
  if (haveSelf) roster_->setSelfContact(std::move(self));
  return true;
}

bool ServiceFactory::loadFixtureFile(const std::string& path, std::string* error) {
  json_error_t parseError{};
  json_t* root = json_load_file(path.c_str(), 0, &parseError);
  if (!root) {
    setError(error, std::string("fixture cannot be read: ") + parseError.text);
    return false;
  }
  char* text = json_dumps(root, JSON_COMPACT);
  json_decref(root);
  if (!text) {
    setError(error, "fixture cannot be read");
    return false;
  }
  std::string copy(text);
  std::free(text);
  return loadFixtureText(copy, error);
}

}  // namespace DVOUnified
