// Takes in everything the client sends: the read thread queues each message,
// the event handling thread deciphers it, cuts it into fields and runs the
// handler registered under its event name. "EOF" is answered with "EOF", the
// plug-ins are unloaded and the thread ends.
//
// Also builds messages for the client: the field appenders and the
// enciphering of a plain message into a pipe message.
//
// Thread rules: OnDataToHeadset on the read thread; everything else that
// handles messages on the event handling thread; the appenders and
// EncryptToBase64 on any thread. The queue mutex guards the event queue only;
// the handler map is filled before the thread starts and only read after.
#ifndef HEADSET_HOST_EVENTDATAHANDLER_H_
#define HEADSET_HOST_EVENTDATAHANDLER_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

class CEventRouter;
class CDataRouter;

class CEventDataHandler {
 public:
  using Fields = std::vector<std::string>;
  using Handler = std::function<void(const Fields&)>;

  static constexpr std::size_t kDecodeBufferSize = 2048;
  // Messages beyond this many waiting are dropped (and logged).
  static constexpr std::size_t kMaxQueuedEvents = 1024;

  CEventDataHandler(std::shared_ptr<CEventRouter> eventRouter, std::shared_ptr<CDataRouter> dataRouter);
  ~CEventDataHandler();

  // Puts the client event handlers into the map. Returns true.
  bool RegisterEventHandlers();
  // Registers (or replaces) the handler of one event name.
  void RegisterHandler(const std::string& name, Handler handler);
  void StartHandleEvents();
  void OnDataToHeadset(const std::string& text);
  // Waits for the event handling thread to end.
  void StopWork();
  // Makes the event handling thread end without "EOF".
  void Abort();

  // Cuts one deciphered message and runs its handler.
  void DeserializeAndSendEvent(const std::string& text);

  // Message building (any thread).
  static void AppendEventName(std::string& message, int index);
  static void AppendShortField(std::string& message, int value);
  static void AppendIntField(std::string& message, std::int32_t value);
  static void AppendTextField(std::string& message, const char* text);
  static void AppendByteField(std::string& message, char value);
  // The pipe message for a plain message; empty when enciphering fails.
  static std::string EncryptToBase64(const std::string& plain);
  // The plain message of a pipe message, up to its first NUL; empty on any failure.
  static std::string DecryptFromBase64(const std::string& message);

  const std::shared_ptr<CEventRouter>& eventRouter() const { return eventRouter_; }
  const std::shared_ptr<CDataRouter>& dataRouter() const { return dataRouter_; }

 private:
  void HandleReceivedData();

  std::shared_ptr<CEventRouter> eventRouter_;
  std::shared_ptr<CDataRouter> dataRouter_;
  std::unordered_map<std::string, Handler> handlers_;
  std::thread thread_;
  std::deque<std::string> queue_;  // guarded by mutex_
  bool aborted_ = false;           // guarded by mutex_
  std::mutex mutex_;
  std::condition_variable condition_;
};

// The 42 host-to-client event names, by index.
extern const char* const kHostEventNames[42];

#endif  // HEADSET_HOST_EVENTDATAHANDLER_H_
