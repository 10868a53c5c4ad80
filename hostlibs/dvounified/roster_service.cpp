#include "hostlibs/dvounified/roster_service.h"

namespace DVOUnified {

std::shared_ptr<Contact> RosterServiceImpl::getSelfContact() {
  std::lock_guard lock(mutex_);
  return self_;
}

void RosterServiceImpl::setSelfContact(std::shared_ptr<Contact> contact) {
  std::lock_guard lock(mutex_);
  self_ = std::move(contact);
}

}  // namespace DVOUnified
