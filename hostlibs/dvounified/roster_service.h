// The client's contact service, as far as the migration components use it:
// the signed-in user's own contact, whose account text is the user's e-mail
// address, and the roster's groups with their contacts.
//
// Records (contacts, groups, phone entries) are immutable once made and may be
// read from any thread.
#ifndef HOSTLIBS_DVOUNIFIED_ROSTER_SERVICE_H_
#define HOSTLIBS_DVOUNIFIED_ROSTER_SERVICE_H_

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hostlibs/dvounified/unified_service.h"

namespace DVOUnified {

class PhoneNumber {
 public:
  PhoneNumber(int type, std::string number, std::string sipAddress)
      : type_(type), number_(std::move(number)), sip_(std::move(sipAddress)) {}
  int getType() const { return type_; }
  const std::string& getNumber() const { return number_; }
  const std::string& getSipAddress() const { return sip_; }

 private:
  int type_;
  std::string number_;
  std::string sip_;
};

using PhoneNumberList = std::vector<std::shared_ptr<PhoneNumber>>;

// The text fields and flags every contact has.
struct ContactFields {
  std::string account;
  std::string displayName;
  std::string firstName;
  std::string lastName;
  std::string companyName;
  std::string jobTitle;
  std::string imAddress;
  std::string country;
  std::string state;
  std::string city;
  std::string street;
  std::string zipCode;
  std::string uuid;
  bool directory = false;
  bool custom = false;
  std::shared_ptr<PhoneNumberList> phones;  // empty: the contact has no phone list
};

class Contact {
 public:
  explicit Contact(ContactFields fields) : fields_(std::move(fields)) {}
  virtual ~Contact() = default;
  virtual std::string getAccount() const { return fields_.account; }
  const std::string& getDisplayName() const { return fields_.displayName; }
  const std::string& getFirstName() const { return fields_.firstName; }
  const std::string& getLastName() const { return fields_.lastName; }
  const std::string& getCompanyName() const { return fields_.companyName; }
  const std::string& getJobTitle() const { return fields_.jobTitle; }
  const std::string& getImAddress() const { return fields_.imAddress; }
  const std::string& getCountry() const { return fields_.country; }
  const std::string& getState() const { return fields_.state; }
  const std::string& getCity() const { return fields_.city; }
  const std::string& getStreet() const { return fields_.street; }
  const std::string& getZipCode() const { return fields_.zipCode; }
  const std::string& getUuid() const { return fields_.uuid; }
  bool isDirectoryContact() const { return fields_.directory; }
  bool isCustomContact() const { return fields_.custom; }
  std::shared_ptr<PhoneNumberList> getPhoneNumbers() const { return fields_.phones; }

 private:
  ContactFields fields_;
};

// The photo a custom contact was given by hand.
class PhotoReference {
 public:
  explicit PhotoReference(std::string text) : text_(std::move(text)) {}
  const std::string& getText() const { return text_; }

 private:
  std::string text_;
};

// What the client's own contacts add: the cached photo, the e-mail addresses
// and the custom photo.
class ContactImpl : public Contact {
 public:
  explicit ContactImpl(std::string account) : Contact(withAccount(std::move(account))) {}
  ContactImpl(ContactFields fields, std::string photoPath, std::vector<std::string> emails,
              std::shared_ptr<PhotoReference> customPhoto)
      : Contact(std::move(fields)),
        photo_(std::move(photoPath)),
        emails_(std::move(emails)),
        custom_photo_(std::move(customPhoto)) {}
  const std::string& getCachedPhotoStorageLocation() const { return photo_; }
  const std::vector<std::string>& getEmailAddressesList() const { return emails_; }
  std::shared_ptr<PhotoReference> getCustomPhoto() const { return custom_photo_; }

 private:
  static ContactFields withAccount(std::string account) {
    ContactFields fields;
    fields.account = std::move(account);
    return fields;
  }

  std::string photo_;
  std::vector<std::string> emails_;
  std::shared_ptr<PhotoReference> custom_photo_;
};

// A contact that a directory search returned and the client never stored: it
// is a Contact, not a ContactImpl.
class DirectoryEntryContact : public Contact {
 public:
  using Contact::Contact;
};

using ContactList = std::vector<std::shared_ptr<Contact>>;

class Group {
 public:
  Group(std::string name, std::string distinguishedName, bool directory, std::shared_ptr<ContactList> contacts)
      : name_(std::move(name)), dn_(std::move(distinguishedName)), directory_(directory), contacts_(std::move(contacts)) {}
  const std::string& getName() const { return name_; }
  const std::string& getDistinguishedName() const { return dn_; }
  bool isDirectoryGroup() const { return directory_; }
  std::shared_ptr<ContactList> getContacts() const { return contacts_; }

 private:
  std::string name_;
  std::string dn_;
  bool directory_;
  std::shared_ptr<ContactList> contacts_;
};

using GroupList = std::vector<std::shared_ptr<Group>>;

class RosterService : public UnifiedService {
 public:
  // The self contact, or an empty pointer while nobody is signed in.
  virtual std::shared_ptr<Contact> getSelfContact() = 0;
  // The roster's groups in roster order, or an empty pointer.
  virtual std::shared_ptr<GroupList> getGroups() = 0;
};

// The in-memory roster of this layer. Thread-safe.
class RosterServiceImpl : public RosterService {
 public:
  std::shared_ptr<Contact> getSelfContact() override;
  std::shared_ptr<GroupList> getGroups() override;
  void setSelfContact(std::shared_ptr<Contact> contact);
  void setGroups(std::shared_ptr<GroupList> groups);

 private:
  std::mutex mutex_;
  std::shared_ptr<Contact> self_;        // guarded by mutex_
  std::shared_ptr<GroupList> groups_;    // guarded by mutex_
};

}  // namespace DVOUnified

#endif  // HOSTLIBS_DVOUNIFIED_ROSTER_SERVICE_H_
