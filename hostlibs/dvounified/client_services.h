// The client's configuration, media-device and conversation services, as far
// as the migration plug-in reads them. In-memory and thread-safe; a JSON
// fixture fills them (service_factory.h).
#ifndef HOSTLIBS_DVOUNIFIED_CLIENT_SERVICES_H_
#define HOSTLIBS_DVOUNIFIED_CLIENT_SERVICES_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hostlibs/dvounified/unified_service.h"

namespace DVOUnified {

struct ConfigEntry {
  bool defined = false;
  std::wstring value;
};

// A subscription to one key's changes; disconnecting stops the calls.
class ConfigSubscription {
 public:
  virtual ~ConfigSubscription() = default;
  virtual bool isConnected() const = 0;
  virtual void disconnect() = 0;
};

class ConfigService : public UnifiedService {
 public:
  using ChangeHandler = std::function<void(const std::string& key, const std::wstring& value)>;
  virtual ConfigEntry getEntry(const std::string& key) = 0;
  virtual void setValue(const std::string& key, const std::wstring& value) = 0;
  // The handler runs on the thread that sets the value, without a lock held.
  virtual std::shared_ptr<ConfigSubscription> subscribe(const std::string& key, ChangeHandler handler) = 0;
};

class ConfigServiceImpl : public ConfigService {
 public:
  ConfigEntry getEntry(const std::string& key) override;
  void setValue(const std::string& key, const std::wstring& value) override;
  std::shared_ptr<ConfigSubscription> subscribe(const std::string& key, ChangeHandler handler) override;

 private:
  struct Subscriber;
  std::mutex mutex_;
  std::map<std::string, std::wstring> values_;                       // guarded by mutex_
  std::multimap<std::string, std::shared_ptr<Subscriber>> handlers_;  // guarded by mutex_
};

struct MediaDevice {
  std::string name;
  std::string selectionId;
  std::string deviceInterface;
  std::string hardwareId;
};

class MediaDeviceService : public UnifiedService {
 public:
  // Empty pointers while nothing is selected.
  virtual std::shared_ptr<MediaDevice> getSelectedSpeaker() = 0;
  virtual std::shared_ptr<MediaDevice> getSelectedMicrophone() = 0;
  virtual std::shared_ptr<MediaDevice> getSelectedRinger() = 0;
  virtual std::shared_ptr<MediaDevice> getSelectedCamera() = 0;
};

class MediaDeviceServiceImpl : public MediaDeviceService {
 public:
  enum Role { kSpeaker, kMicrophone, kRinger, kCamera };
  void select(Role role, std::shared_ptr<MediaDevice> device);
  std::shared_ptr<MediaDevice> getSelectedSpeaker() override { return get(kSpeaker); }
  std::shared_ptr<MediaDevice> getSelectedMicrophone() override { return get(kMicrophone); }
  std::shared_ptr<MediaDevice> getSelectedRinger() override { return get(kRinger); }
  std::shared_ptr<MediaDevice> getSelectedCamera() override { return get(kCamera); }

 private:
  std::shared_ptr<MediaDevice> get(Role role);
  std::mutex mutex_;
  std::shared_ptr<MediaDevice> selected_[4];  // guarded by mutex_
};

class InstantMessageConversationService : public UnifiedService {
 public:
  virtual int getChatNotificationMode() = 0;
  virtual bool isLegacyNotificationEnabled() = 0;
  virtual bool isMessageSoundEnabled() = 0;
};

class InstantMessageConversationServiceImpl : public InstantMessageConversationService {
 public:
  InstantMessageConversationServiceImpl(int mode, bool legacy, bool sound) : mode_(mode), legacy_(legacy), sound_(sound) {}
  int getChatNotificationMode() override { return mode_; }
  bool isLegacyNotificationEnabled() override { return legacy_; }
  bool isMessageSoundEnabled() override { return sound_; }

 private:
  const int mode_;
  const bool legacy_;
  const bool sound_;
};

}  // namespace DVOUnified

#endif  // HOSTLIBS_DVOUNIFIED_CLIENT_SERVICES_H_
