/*
 * Queues incoming messages and handles one per runner task: the stop marker shuts the host side
 * down, and other messages are decrypted, split into fields and passed to the handler found under
 * the decoded first field. The end is recorded in ended_, set by the stop marker, by Abort on an
 * empty queue, or after the last queued message of an aborted run. StopWork waits for that flag
 * before it stops the runner. Handlers run without mutex_ held.
 */
#include "headset/host/eventdatahandler.h"

#include <algorithm>
#include <cstring>

#include "common/encoding/encoding.h"
#include "headset/host/datarouter.h"
#include "headset/host/eventrouter.h"
#include "headset/host/fields.h"
#include "headset/host/logger.h"

namespace {
constexpr const char* kEventStopMarker = "EOF";
}  // namespace

CEventDataHandler::CEventDataHandler(std::shared_ptr<CEventRouter> eventRouter, std::shared_ptr<CDataRouter> dataRouter)
    : eventRouter_(std::move(eventRouter)), dataRouter_(std::move(dataRouter)) {}

CEventDataHandler::~CEventDataHandler() {
  Abort();
  runner_.stop();
}

void CEventDataHandler::RegisterHandler(const std::string& name, Handler handler) {
  handlers_[name] = std::move(handler);
}

void CEventDataHandler::StartHandleEvents() {
  ZAD_LOG("CEventDataHandler::StartHandleEvents", "eventdatahandler",
          "start the handling thread to handle the received Parlune data");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_) return;
    started_ = true;
  }
  runner_.start(true);
}

void CEventDataHandler::OnDataToHeadset(const std::string& text) {
  ZAD_LOG("CEventDataHandler::OnDataToHeadset", "eventdatahandler", "start to handle data from Parlune: " << text);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.size() >= kMaxQueuedEvents) {
      ZAD_LOG("CEventDataHandler::OnDataToHeadset", "eventdatahandler",
              "event queue is full (" << kMaxQueuedEvents << " messages), dropping a message of " << text.size()
                                      << " bytes");
      return;
    }
    // Queued before the task is posted, so the task finds its message.
    queue_.push_back(text);
  }
  // One task per message; the runner keeps them in arrival order. The
  // destructor stops the runner before the members go.
  runner_.post([this] { HandleReceivedData(); });
}

void CEventDataHandler::StopWork() {
  ZAD_LOG("CEventDataHandler::StopWork", "eventdatahandler", "stop to work");
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Without a started runner no task would ever set ended_, and the wait could hang.
    if (!started_) return;
    condition_.wait(lock, [&] { return ended_; });
  }
  // The lock is released by now, because a task still running may need mutex_.
  runner_.stop();
}

void CEventDataHandler::Abort() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    aborted_ = true;
    // Messages already queued are still handled; the last one ends it.
    if (queue_.empty()) ended_ = true;
  }
  // Sent even if messages remain; StopWork's predicate then sees ended_ still false and keeps
  // waiting.
  condition_.notify_all();
}

void CEventDataHandler::EndHandling() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
  }
  condition_.notify_all();
}

void CEventDataHandler::HandleReceivedData() {
  std::string text;
  bool last = false;  // aborted, and this is the last message queued
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_ || queue_.empty()) return;
    text = std::move(queue_.front());
    queue_.pop_front();
    // With two messages queued at Abort, the first removal leaves one and last stays false; the
    // second empties the queue and last becomes true. Messages that arrive while that last one is
    // handled are left unhandled.
    last = aborted_ && queue_.empty();
  }
  HandleMessage(text);
  if (last) EndHandling();
}

void CEventDataHandler::HandleMessage(const std::string& text) {
  // The marker travels as plain text, so it is compared before any decryption.
  if (text == kEventStopMarker) {
    ZAD_LOG("CEventDataHandler::HandleReceivedData", "eventdatahandler",
            "detected stop-flag, exiting this thread, and notify to stop this proc");
    dataRouter_->SendDataToParlune(kEventStopMarker);
    eventRouter_->pluginLoader().UnloadPlugins();
    CSHPLogger::GetInstance()->flush();
    // Comes last so that it does not wake StopWork while plug-ins are still being unloaded or the
    // log is unflushed.
    EndHandling();
    return;
  }
  ZAD_LOG("CEventDataHandler::HandleReceivedData", "eventdatahandler", "usual Parlune event, encrypted data: " << text);
  const std::string plain = DecryptFromBase64(text);
  // The plain message carries call details: only its size goes to the log.
  ZAD_LOG("CEventDataHandler::HandleReceivedData", "eventdatahandler",
          "usual Parlune event, decrypted data: " << plain.size() << " bytes");
  DeserializeAndSendEvent(plain);
}

void CEventDataHandler::DeserializeAndSendEvent(const std::string& text) {
  const Fields fields = SplitFields(text);
  ZAD_LOG("CEventDataHandler::DeserializeAndSendEvent", "eventdatahandler",
          "Event Type: " << fields[0] << ", parameters count: " << fields.size());
  std::vector<std::uint8_t> decoded;
  dvo::base64Decode(fields[0], decoded);
  std::string name;
  // Names of up to 2047 decoded bytes pass; 2048 or more are logged with an empty name and
  // dropped.
  bool too_long = decoded.size() > kDecodeBufferSize - 1;
  if (!too_long && !decoded.empty()) {
    const auto* bytes = reinterpret_cast<const char*>(decoded.data());
    // Cuts the name at its first NUL, as the map lookup compares whole strings: nine bytes
    // "Settings\0" become the eight-character key "Settings".
    name.assign(bytes, strnlen(bytes, decoded.size()));
  }
  ZAD_LOG("CEventDataHandler::DeserializeAndSendEvent", "eventdatahandler", "Parlune event type: " << name);
  if (too_long) return;
  const auto it = handlers_.find(name);
  // Unknown names are ignored. The handler gets the fields unchanged, so index 0 is still the
  // encoded name and parameters start at 1.
  if (it != handlers_.end()) it->second(fields);
}
