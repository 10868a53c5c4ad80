/*
 * Holds the self contact and the groups behind one mutex. Setters swap the whole pointer, so a
 * caller keeps the object it got even after a replacement.
 */
#include "hostlibs/dvounified/roster_service.h"

namespace DVOUnified {

std::shared_ptr<Contact> RosterServiceImpl::getSelfContact() {
  std::lock_guard lock(mutex_);
  return self_;
}

std::shared_ptr<GroupList> RosterServiceImpl::getGroups() {
  std::lock_guard lock(mutex_);
  return groups_;
}

void RosterServiceImpl::setSelfContact(std::shared_ptr<Contact> contact) {
  std::lock_guard lock(mutex_);
  self_ = std::move(contact);
}

void RosterServiceImpl::setGroups(std::shared_ptr<GroupList> groups) {
  std::lock_guard lock(mutex_);
  groups_ = std::move(groups);
}

}  // namespace DVOUnified
