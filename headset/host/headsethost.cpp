/*
 * Turns the command line into two pipe names and a parent process id, builds the router and worker
 * objects, and then keeps the main thread waiting until the host should end. Initialize must
 * succeed before MonitorParent, because it opens the watch that MonitorParent waits on. Another
 * thread ends that wait through the stop event, which sets a flag and wakes the watch. The flag,
 * not the wake-up itself, decides that the host stops; the parent's end leaves the process at once
 * instead.
 */
#include "headset/host/headsethost.h"

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "common/encoding/encoding.h"
#include "headset/host/datarouter.h"
#include "headset/host/eventdatahandler.h"
#include "headset/host/eventrouter.h"
#include "headset/host/fields.h"
#include "headset/host/logger.h"
#include "platform/message_pipe.h"
#include "platform/process_watch.h"

namespace {

constexpr std::size_t kNameBufferSize = 2048;

std::shared_ptr<CSHP>& Slot() {
  static std::shared_ptr<CSHP> slot;
  return slot;
}

// Decodes one pipe-name field into at most 2047 bytes, up to its first NUL.
bool DecodeName(const std::string& field, std::string& name, std::string& error, const char* which) {
  std::vector<std::uint8_t> bytes;
  if (dvo::base64Decode(field, bytes) != dvo::kDecodeOk || bytes.empty()) {
    error = std::string("the ") + which + " field is not Base64";
    return false;
  }
  // A longer name is cut, not refused: 3000 decoded bytes leave 2047 to search for a NUL, and the
  // cut name must still pass the pipe-name check below.
  const std::size_t n = std::min(bytes.size(), kNameBufferSize - 1);
  const auto* text = reinterpret_cast<const char*>(bytes.data());
  name.assign(text, strnlen(text, n));
  if (!platform::is_valid_pipe_name(name)) {
    error = std::string("the ") + which + " name is not a pipe name of this user";
    name.clear();
    return false;
  }
  return true;
}

}  // namespace

CStopEvent& CStopEvent::Instance() {
  static CStopEvent event;
  return event;
}

// Sets the flag and wakes the watch under one lock, so that Attach(nullptr) cannot return while a
// wake on the old watch is still running.
void CStopEvent::Set() {
  std::lock_guard<std::mutex> lock(mutex_);
  set_ = true;
  if (watch_) watch_->wake();
}

bool CStopEvent::TakeIfSet() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(set_, false);
}

void CStopEvent::Attach(platform::ProcessWatch* watch) {
  std::lock_guard<std::mutex> lock(mutex_);
  watch_ = watch;
  // A Set() made before there was a watch would otherwise be lost, and the wait would go on.
  if (watch_ && set_) watch_->wake();
}

std::shared_ptr<CSHP> CSHP::GetInstance() {
  auto& slot = Slot();
  if (!slot) slot = std::make_shared<CSHP>();
  return slot;
}

// The handler is built from the two routers, so they must stay declared before it in the class:
// members are built in that order.
CSHP::CSHP()
    : eventRouter_(std::make_shared<CEventRouter>()),
      dataRouter_(std::make_shared<CDataRouter>()),
      eventDataHandler_(std::make_shared<CEventDataHandler>(eventRouter_, dataRouter_)) {}

// The body runs before the members are destroyed, so the stop event lets go of the watch while it
// still exists.
CSHP::~CSHP() { CStopEvent::Instance().Attach(nullptr); }

bool CSHP::ResolveArgv(const std::string& commandLine, std::string& readPipe, std::string& writePipe,
                       std::int32_t& parent, std::string& error) {
  const std::vector<std::string> fields = SplitFields(commandLine);
  if (fields.size() != 3) {
    error = "the command line must hold three fields, it holds " + std::to_string(fields.size());
    return false;
  }
  // Names go to locals first, so a later bad field leaves the caller's outputs as they were; only
  // `error` changes.
  std::string read_name, write_name;
  if (!DecodeName(fields[0], read_name, error, "read-pipe") || !DecodeName(fields[1], write_name, error, "write-pipe")) {
    return false;
  }
  std::vector<std::uint8_t> handle;
  if (dvo::base64Decode(fields[2], handle) != dvo::kDecodeOk || handle.size() != 4) {
    error = "the parent field must decode to exactly 4 bytes";
    return false;
  }
  readPipe = read_name;
  writePipe = write_name;
  // Lowest byte first: 39 30 00 00 (hexadecimal) gives 0x3039, process 12345. FF FF FF FF gives
  // -1, which InitMonitoringEvents turns away.
  parent = static_cast<std::int32_t>(static_cast<std::uint32_t>(handle[0]) | static_cast<std::uint32_t>(handle[1]) << 8 |
                                     static_cast<std::uint32_t>(handle[2]) << 16 |
                                     static_cast<std::uint32_t>(handle[3]) << 24);
  return true;
}

bool CSHP::ResolveArgvFromParentProc(const std::string& commandLine) {
  ZAD_LOG("CSHP::ResolveArgvFromParentProc", "headsethost", "raw cmd from parent: " << commandLine);
  std::string error;
  if (!ResolveArgv(commandLine, readPipeName_, writePipeName_, parent_, error)) {
    ZAD_LOG_AT(2, "CSHP::ResolveArgvFromParentProc", "headsethost", "bad command line: " << error);
    return false;
  }
  ZAD_LOG("CSHP::ResolveArgvFromParentProc", "headsethost",
          "read-pipe name: " << readPipeName_ << ", write-pipe name: " << writePipeName_ << ", parent handle: "
                             << std::hex << static_cast<std::uint32_t>(parent_));
  return true;
}

bool CSHP::Initialize(const std::string& commandLine) {
  // A command line the host cannot use ends it at once: there would be no pipe
  // to read and no parent to watch.
  if (!ResolveArgvFromParentProc(commandLine)) return false;
  dataRouter_->readPipeName = readPipeName_;
  dataRouter_->writePipeName = writePipeName_;
  eventDataHandler_->RegisterEventHandlers();
  if (!InitMonitoringEvents()) {
    ZAD_LOG("CSHP::Initialize", "headsethost", "failed to init events of monitoring parent");
    return false;
  }
  ZAD_LOG("CSHP::Initialize", "headsethost", "zad initialized");
  return true;
}

bool CSHP::InitMonitoringEvents() {
  if (parent_ <= 0) {
    ZAD_LOG("CSHP::InitMonitoringEvents", "headsethost",
            "failed to create event: monitorParent, parent proc handle: " << std::hex
                                                                          << static_cast<std::uint32_t>(parent_));
    return false;
  }
  std::error_code ec;
  parentWatch_ = platform::ProcessWatch::open(parent_, ec);
  if (!parentWatch_) {
    ZAD_LOG("CSHP::InitMonitoringEvents", "headsethost",
            "failed to create event: monitorParent, parent proc handle: " << std::hex
                                                                          << static_cast<std::uint32_t>(parent_)
                                                                          << std::dec << ", last error: " << ec.value());
    return false;
  }
  CStopEvent::Instance().Attach(parentWatch_.get());
  return true;
}

int CSHP::MonitorParent() {
  for (;;) {
    const auto result = parentWatch_->wait(-1);
    // Tested before the wait's result, so a requested stop takes the orderly way out even when the
    // parent ended at the same moment.
    if (CStopEvent::Instance().TakeIfSet()) {
      ZAD_LOG("CSHP::MonitorParent", "headsethost", "event0 (detected stop flag) is signaled");
      dataRouter_->StopWork();
      eventDataHandler_->StopWork();
      break;
    }
    if (result == platform::ProcessWatch::WaitResult::kEnded) {
      ZAD_LOG("CSHP::MonitorParent", "headsethost", "event1 (detected parent exiting) is signaled");
      // Ends the process without destructors or exit handlers; nothing after this line runs,
      // including main's flush of the log.
      std::_Exit(0);
    }
    // Woken, but the flag was not set: there is nothing to do, so wait again.
    if (result == platform::ProcessWatch::WaitResult::kWoken) continue;
    // The wait itself failed: stop the workers before the entry point returns.
    ZAD_LOG("CSHP::MonitorParent", "headsethost", "Wait error: " << errno);
    dataRouter_->Abort();
    eventDataHandler_->Abort();
    dataRouter_->StopWork();
    eventDataHandler_->StopWork();
    break;
  }
  // Detach before the reset, or a late Set() would wake a destroyed watch.
  CStopEvent::Instance().Attach(nullptr);
  parentWatch_.reset();
  ZAD_LOG("CSHP::MonitorParent", "headsethost", "Current process is to exit");
  return 0;
}
