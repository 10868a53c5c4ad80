// Takes in everything the client sends: the read thread queues each message,
// the event handling thread (the worker of a task runner of the handler's
// own) deciphers it, cuts it into fields and runs the handler registered
// under its event name, one message at a time in arrival order. "EOF" is
// answered with "EOF", the plug-ins are unloaded and the handling ends:
// messages queued after it are never handled.
//
// Also builds messages for the client: the field appenders, the send
// operations and the enciphering of a plain message into a pipe message; and
// keeps the client state that the handlers store between events (vendor,
// call and subscriber lists, voicemail, muted flag, locale, active device,
// registration status, HTTP response cache).
//
// Thread rules: OnDataToHeadset on the read thread; the handlers on the event
// handling thread; the appenders, the send operations, EncryptToBase64 and the
// state accessors on any thread. The queue mutex guards the event queue only;
// the state mutex guards the handler state only and is never held while a
// plug-in runs. The handler map is filled before the thread starts and only
// read after. Record lists are replaced only on the event handling thread, so
// that thread may hand their arrays to plug-ins without the lock.
#ifndef HEADSET_HOST_EVENTDATAHANDLER_H_
#define HEADSET_HOST_EVENTDATAHANDLER_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/task_runner/task_runner.h"
#include "headset/host/accessory_api.h"

class CEventRouter;
class CDataRouter;

class CEventDataHandler {
 public:
  using Fields = std::vector<std::string>;
  using Handler = std::function<void(const Fields&)>;

  static constexpr std::size_t kDecodeBufferSize = 2048;
  // Messages beyond this many waiting are dropped (and logged).
  static constexpr std::size_t kMaxQueuedEvents = 1024;
  static constexpr std::size_t kMaxRecords = 20;
  // Bounds on what the client's sizes and counts may make the host allocate.
  static constexpr std::int32_t kMaxLentBufferSize = 64 * 1024;
  static constexpr std::int32_t kMaxCapabilityEntries = 256;
  static constexpr std::size_t kMaxHttpCacheEntries = 256;
  static constexpr std::int32_t kMaxHttpPackages = 1024;
  // Subscriber lists lent to plug-ins through cwrapper_getSubscriberInfo that
  // are kept alive after being replaced.
  static constexpr std::size_t kMaxLentSubscriberLists = 64;

  CEventDataHandler(std::shared_ptr<CEventRouter> eventRouter, std::shared_ptr<CDataRouter> dataRouter);
  ~CEventDataHandler();

  // Puts the 44 client event handlers into the map. Returns true.
  bool RegisterEventHandlers();
  // Registers (or replaces) the handler of one event name.
  void RegisterHandler(const std::string& name, Handler handler);
  std::size_t HandlerCount() const { return handlers_.size(); }
  // Starts the event handling thread once; messages queued before wait.
  void StartHandleEvents();
  void OnDataToHeadset(const std::string& text);
  // Waits until the handling has ended ("EOF" handled, or Abort) and stops
  // the event handling thread; returns at once when it never started.
  void StopWork();
  // Makes the handling end without "EOF", once the messages already queued
  // have been handled.
  void Abort();

  // Cuts one deciphered message and runs its handler.
  void DeserializeAndSendEvent(const std::string& text);

  // Message building (any thread).
  static void AppendEventName(std::string& message, int index);
  static void AppendShortField(std::string& message, int value);
  static void AppendIntField(std::string& message, std::int32_t value);
  static void AppendTextField(std::string& message, const char* text);
  static void AppendByteField(std::string& message, char value);
  static void AppendTwoTextFields(std::string& message, const char* a, const char* b);
  static void AppendTextAndByteFields(std::string& message, const char* text, char value);
  static void AppendTextAndIntFields(std::string& message, const char* text, std::int32_t value);
  static void AppendRequestFields(std::string& message, std::int32_t a, const char* b, const char* c, std::int32_t d);
  static void AppendTextAndShortFields(std::string& message, const char* text, int value);
  static void AppendShortAndIntListFields(std::string& message, int value, std::int32_t* const* list,
                                          std::int32_t count);
  static void AppendShortAndTextFields(std::string& message, int value, const char* text);
  static void AppendTwoIntFields(std::string& message, std::int32_t a, std::int32_t b);
  // The pipe message for a plain message; empty when enciphering fails.
  static std::string EncryptToBase64(const std::string& plain);
  // The plain message of a pipe message, up to its first NUL; empty on any failure.
  static std::string DecryptFromBase64(const std::string& message);

  // Send operations (any thread): build, encipher and queue one message.
  void SendMessage(const std::string& plain);
  void SendEvent(int index);
  void SendEventWithText(int index, const char* text);
  void SendEventWithTwoTexts(int index, const char* a, const char* b);
  void SendEventWithThreeTexts(int index, const char* a, const char* b, const char* c);
  void SendEventWithInt(int index, std::int32_t value);
  void SendEventWithTextAndInt(int index, const char* text, std::int32_t value);
  void SendEventWithShort(int index, int value);
  void SendLogMessage(std::int32_t level, const char* text);

  // Handler state (any thread, under the state mutex).
  std::string CurrentVendor() const;
  std::int32_t MicrophoneMuted() const;
  void SetMicrophoneMuted(std::int32_t muted);
  std::int32_t CallCount() const;
  std::size_t HttpCacheSize() const;
  // cwrapper_getAllCallInfo: copies up to `n` stored call records into the
  // caller's records (null entries skipped); returns the stored count.
  std::int32_t CopyCallInfo(AccessoryCallInfo** out, std::int32_t n) const;
  // cwrapper_getSubscriberInfo: for up to `n` stored records, a non-null
  // caller entry receives a copy; a null entry is set to a host-owned copy
  // that outlives later replacements of the list. Returns how many were given.
  std::int32_t LendSubscriberInfo(AccessorySubscriberInfo** out, std::int32_t n);

  // What the replay after loading hands to a vendor's plug-in (event handling
  // thread only: the subscriber array stays valid until the next handler).
  struct ReplayState {
    std::string locale;
    AccessorySubscriberInfo** subscribers = nullptr;
    std::int32_t subscriberCount = 0;
    std::int32_t voicemail = 0;
    std::int32_t activeDeviceType = 0;
    std::string activeDeviceId;
    std::string activeDeviceName;
    std::int32_t phoneStatus = 0;
  };
  ReplayState GetReplayState();

  const std::shared_ptr<CEventRouter>& eventRouter() const { return eventRouter_; }
  const std::shared_ptr<CDataRouter>& dataRouter() const { return dataRouter_; }

 private:
  // Takes the message at the head of the queue and handles it (one task per
  // queued message).
  void HandleReceivedData();
  void HandleMessage(const std::string& text);
  // No message is handled any more; wakes StopWork.
  void EndHandling();

  // Handlers of the client events.
  using CallSlot = AccessoryStatus (*AccessoryCallbacks::*)(AccessoryCallInfo*, AccessoryCallInfo**, std::int32_t);
  void loadlib(const Fields& f);
  void MicrophoneAudioMute(const Fields& f);
  void MicrophoneAudioUnmute(const Fields& f);
  void VideoStarted(const Fields& f);
  void VideoStopped(const Fields& f);
  void CallEvent(const Fields& f, const char* name, std::size_t minFields, CallSlot slot);
  void SpeakerVolumeChanged(const Fields& f);
  void SpeakerAudioMute(const Fields& f);
  void Voicemail(const Fields& f);
  void SetDeviceMicrophoneVolume(const Fields& f);
  void SetDeviceSpeakerVolume(const Fields& f);
  void ActiveDeviceChanged(const Fields& f);
  void NotifySubscriberNumbers(const Fields& f);
  void PhoneRegistrationStatusChanged(const Fields& f);
  void DialDigitsEntered(const Fields& f);
  void SetLocale(const Fields& f);
  void StartUpgrade(const Fields& f);
  void HttpResponse(const Fields& f);
  void GetHeadsetConfig(const Fields& f);
  void SetHeadsetConfig(const Fields& f);
  void HeadsetConfigUrl(const Fields& f);
  void HeadsetConfigCheck(const Fields& f);
  void ResetHeadsetConfig(const Fields& f);
  void GetHeadsetFirmwareVersion(const Fields& f);
  void GetHeadsetCapabilityByDeviceId(const Fields& f);
  void HeadsetControlChange(const Fields& f);
  void GetSettingsPage(const Fields& f);
  void Settings(const Fields& f);
  void SendHeadsetTestCmd(const Fields& f);
  void UiToHeadsetChannel(const Fields& f);
  void ReturnAllCallInfo(const Fields& f);
  void ReturnVoicemailsNum(const Fields& f);
  void ReturnSubscriberInfo(const Fields& f);
  void ReturnIsMicrophoneMuted(const Fields& f);

  // Decodes `count` records from fields[first...]; false when any has the
  // wrong length.
  template <typename Record>
  static bool DecodeRecords(const Fields& f, std::size_t first, std::size_t count,
                            std::vector<std::unique_ptr<Record>>& out);
  void ReplaceCallList(std::vector<std::unique_ptr<AccessoryCallInfo>> records);
  void ReplaceSubscriberList(std::vector<std::unique_ptr<AccessorySubscriberInfo>> records);

  std::shared_ptr<CEventRouter> eventRouter_;
  std::shared_ptr<CDataRouter> dataRouter_;

  // Handler state, guarded by stateMutex_.
  mutable std::mutex stateMutex_;
  std::string currentVendor_;
  std::vector<std::unique_ptr<AccessoryCallInfo>> callRecords_;
  std::vector<AccessoryCallInfo*> callList_;
  std::vector<std::unique_ptr<AccessorySubscriberInfo>> subscriberRecords_;
  std::vector<AccessorySubscriberInfo*> subscriberList_;
  std::uint64_t subscriberGeneration_ = 0;
  std::uint64_t lentGeneration_ = ~std::uint64_t{0};
  std::deque<std::vector<std::unique_ptr<AccessorySubscriberInfo>>> lentSubscribers_;
  std::int32_t voicemail_ = 0;
  std::int32_t microphoneMuted_ = 0;
  std::string locale_;
  std::int32_t activeDeviceType_ = 0;
  std::string activeDeviceId_;
  std::string activeDeviceName_;
  std::int32_t phoneStatus_ = 0;
  struct HttpEntry {
    std::vector<std::string> slots;
    std::uint64_t created = 0;
  };
  std::unordered_map<std::int32_t, HttpEntry> httpCache_;
  std::uint64_t httpCounter_ = 0;

  std::unordered_map<std::string, Handler> handlers_;
  std::deque<std::string> queue_;  // guarded by mutex_
  bool aborted_ = false;           // guarded by mutex_
  bool ended_ = false;             // guarded by mutex_; "EOF" handled, or aborted and drained
  bool started_ = false;           // guarded by mutex_
  std::mutex mutex_;
  std::condition_variable condition_;  // ended_ was set
  // Last: its worker runs the handling and is stopped before the rest goes.
  parlune::tasks::TaskRunner runner_;
};

// The 42 host-to-client event names, by index.
extern const char* const kHostEventNames[42];

// Log forms of texts that must not reach the log in the clear.
std::string MaskedForLog(const char* text);  // "*" for every byte
std::string SizeForLog(const char* text);    // "<n bytes>"

#endif  // HEADSET_HOST_EVENTDATAHANDLER_H_
