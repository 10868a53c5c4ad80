// The client's contact service, as far as the migration components use it: the
// signed-in user's own contact, whose account text is the user's e-mail address.
#ifndef HOSTLIBS_DVOUNIFIED_ROSTER_SERVICE_H_
#define HOSTLIBS_DVOUNIFIED_ROSTER_SERVICE_H_

#include <memory>
#include <mutex>
#include <string>

#include "hostlibs/dvounified/unified_service.h"

namespace DVOUnified {

class Contact {
 public:
  virtual ~Contact() = default;
  virtual std::string getAccount() const = 0;
};

class ContactImpl : public Contact {
 public:
  explicit ContactImpl(std::string account) : account_(std::move(account)) {}
  std::string getAccount() const override { return account_; }

 private:
  std::string account_;
};

class RosterService : public UnifiedService {
 public:
  // The self contact, or an empty pointer while nobody is signed in.
  virtual std::shared_ptr<Contact> getSelfContact() = 0;
};

// The in-memory roster of this layer. Thread-safe.
class RosterServiceImpl : public RosterService {
 public:
  std::shared_ptr<Contact> getSelfContact() override;
  void setSelfContact(std::shared_ptr<Contact> contact);

 private:
  std::mutex mutex_;
  std::shared_ptr<Contact> self_;  // guarded by mutex_
};

}  // namespace DVOUnified

#endif  // HOSTLIBS_DVOUNIFIED_ROSTER_SERVICE_H_
