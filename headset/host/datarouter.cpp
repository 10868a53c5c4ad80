/*
 * Moves texts between the pipes and the host: the read loop passes each message to the event
 * handler, and outgoing texts wait in a bounded queue for the write runner. writeState_ steers the
 * write side: texts that arrive before kWriting are only queued, and the first DoWrite after the
 * opening drains them. Abort can cut in from another thread, so pipe pointers are set and cleared
 * under pipes_mutex_, while mutex_ covers the queue and state. The two mutexes are never held
 * together, and no pipe read or write runs under either.
 */
#include "headset/host/datarouter.h"

#include <cstring>
#include <utility>
#include <vector>

#include "headset/host/eventdatahandler.h"
#include "headset/host/headsethost.h"
#include "headset/host/logger.h"
#include "platform/message_pipe.h"

namespace {

constexpr const char* kStopMarker = "EOF";

void ForwardToEventHandler(const std::string& text) {
  auto shp = CSHP::GetInstance();
  // With no event handler in place the text is dropped here.
  if (auto handler = shp->eventDataHandler()) handler->OnDataToHeadset(text);
}

}  // namespace

CDataRouter::CDataRouter() = default;

CDataRouter::~CDataRouter() {
  // Abort has to precede the join: the read loop otherwise ends only on the stop marker or a
  // failed read, and the join would wait for one of them.
  Abort();
  if (readThread_.joinable()) readThread_.join();
  writeRunner_.stop();
}

void CDataRouter::SendDataToParlune(const std::string& text) {
  ZAD_LOG("CDataRouter::SendDataToParlune", "datarouter", "start to send data to Parlune: " << text);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The newest text is the one given up: with 1024 waiting, the next is logged and dropped, and
    // those already queued keep their order.
    if (queue_.size() >= kMaxQueuedTexts) {
      ZAD_LOG("CDataRouter::SendDataToParlune", "datarouter",
              "send queue is full (" << kMaxQueuedTexts << " texts), dropping a text of " << text.size()
                                     << " bytes");
      return;
    }
    queue_.push_back(text);
    // Before the pipe is open the opening drains the queue; afterwards a
    // write task goes out per text. The destructor stops the write thread
    // before the members go.
    if (writeState_ != WriteState::kWriting) return;
  }
  writeRunner_.post([this] { DoWrite(); });
}

std::unique_ptr<platform::MessagePipe> CDataRouter::OpenPipe(const std::string& name) {
  std::error_code ec;
  auto pipe = platform::MessagePipe::connect(name, kBusyWaitMs, ec);
  if (pipe) {
    ZAD_LOG("CDataRouter::OpenPipe", "datarouter", name << " pipe handle is valid");
    return pipe;
  }
  if (ec == std::errc::timed_out) {
    // The 20 seconds are fixed text matching kBusyWaitMs (20000 ms), so a change to the constant
    // must be repeated here.
    ZAD_LOG("CDataRouter::OpenPipe", "datarouter", "Could not open pipe: 20 second wait timed out.");
  } else {
    ZAD_LOG("CDataRouter::OpenPipe", "datarouter", "Could not open pipe. GLE=" << ec.value());
  }
  return nullptr;
}

void CDataRouter::RunThreadReadPipe() {
  auto pipe = OpenPipe(readPipeName);
  if (!pipe) {
    ZAD_LOG("CDataRouter::RunThreadReadPipe", "datarouter", "failed to open read pipe");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(pipes_mutex_);
    readPipe_ = std::move(pipe);
    // Covers an Abort that ran while the pipe was still opening and found no readPipe_ to shut
    // down. Abort sets aborted_ before it takes pipes_mutex_, so either it sees the pointer or
    // this line sees the flag.
    if (aborted_) readPipe_->shutdown();
  }
  DoRead();
}

void CDataRouter::RunThreadWritePipe() {
  auto pipe = OpenPipe(writePipeName);
  if (!pipe) {
    ZAD_LOG("CDataRouter::RunThreadWritePipe", "datarouter", "failed to open write pipe");
    EndWriting();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(pipes_mutex_);
    writePipe_ = std::move(pipe);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set only once writePipe_ is in place, because DoWrite uses the pointer without a further
    // check in this state.
    writeState_ = WriteState::kWriting;
  }
  DoWrite();
}

// Both pipe names must be set before this call, since the new threads read them without a lock.
void CDataRouter::StartThreads() {
  readThread_ = std::thread([this] { RunThreadReadPipe(); });
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (writeState_ != WriteState::kNotStarted) return;
    writeState_ = WriteState::kOpening;
  }
  writeRunner_.start(true);
  writeRunner_.post([this] { RunThreadWritePipe(); });
}

void CDataRouter::DoRead() {
  std::vector<char> buffer(kReadBufferSize);
  for (;;) {
    std::memset(buffer.data(), 0, buffer.size());
    std::error_code ec;
    const long n = readPipe_->read(buffer.data(), buffer.size(), ec);
    const std::size_t got = n > 0 ? static_cast<std::size_t>(n) : 0;
    // Must be tested before the general n <= 0 case below, which would end the reading for good.
    if (n < 0 && ec == std::errc::message_size) {
      // The pipe has consumed the whole message; the next one is intact.
      ZAD_LOG_AT(2, "CDataRouter::DoRead", "datarouter",
                 "dropped a message longer than " << kReadBufferSize << " bytes");
      continue;
    }
    // The text stops at the first NUL but never runs past the bytes received: the four bytes
    // "EOF\0" give "EOF" and match the marker, while a full 4096-byte message without a NUL is
    // taken whole.
    const std::string text(buffer.data(), strnlen(buffer.data(), got));
    if (n <= 0) {
      ZAD_LOG("CDataRouter::DoRead", "datarouter",
              "failed to read data from pipe, data: " << text << ", error: " << ec.value());
      break;
    }
    // Forwarding comes before the marker test so that the event handler receives "EOF" too and can
    // end its own work.
    ForwardToEventHandler(text);
    ZAD_LOG("CDataRouter::DoRead", "datarouter", "Received raw data, start dispatching to Parlune: " << text);
    if (text == kStopMarker) {
      ZAD_LOG("CDataRouter::DoRead", "datarouter", "detected stop-work flag, exit this thread");
      break;
    }
  }
  std::lock_guard<std::mutex> lock(pipes_mutex_);
  readPipe_.reset();
}

void CDataRouter::DoWrite() {
  for (;;) {
    std::string text;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (writeState_ != WriteState::kWriting) return;  // ended, or a task queued before the opening
      // Tested before the empty queue on purpose. After Abort on an idle router the posted task
      // finds nothing queued; returning for that reason would skip EndWriting and leave StopWork
      // waiting.
      if (aborted_) break;
      if (queue_.empty()) return;  // the next text posts the next task
      text = std::move(queue_.front());
      queue_.pop_front();
    }
    if (text.empty()) continue;
    std::error_code ec;
    if (!writePipe_->write(text.data(), text.size(), ec)) {
      ZAD_LOG("CDataRouter::DoWrite", "datarouter",
              "failed to write data to pipe, data: " << text << ", error: " << ec.value());
      break;
    }
    // A message-mode socket hands each message over whole; there is nothing to flush.
    ZAD_LOG("CDataRouter::DoWrite", "datarouter", "succeed to write data to pipe: " << text);
    if (text == kStopMarker) {
      ZAD_LOG("CDataRouter::DoWrite", "datarouter", "detected stop-work flag, exit this thread");
      // Signalled only after the marker was written; a failed write or an Abort ends the loop
      // without setting the event.
      CStopEvent::Instance().Set();
      break;
    }
  }
  EndWriting();
}

void CDataRouter::EndWriting() {
  {
    std::lock_guard<std::mutex> lock(pipes_mutex_);
    // The lock keeps Abort from calling shutdown on a pipe that is being destroyed.
    writePipe_.reset();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    writeState_ = WriteState::kEnded;
  }
  condition_.notify_all();
}

void CDataRouter::StopWork() {
  ZAD_LOG("CDataRouter::StopWork", "datarouter", "stop to work");
  if (readThread_.joinable()) readThread_.join();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (writeState_ == WriteState::kNotStarted) return;
    // The predicate also covers writing that ended before this wait began, when the notification
    // has already passed.
    condition_.wait(lock, [&] { return writeState_ == WriteState::kEnded; });
  }
  writeRunner_.stop();
}

void CDataRouter::Abort() {
  bool writing = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before the pipes are touched, so that a pipe opened later is caught by the flag.
    aborted_ = true;
    writing = writeState_ == WriteState::kWriting;
  }
  // An idle write side learns of it from a task of its own.
  if (writing) writeRunner_.post([this] { DoWrite(); });
  std::lock_guard<std::mutex> lock(pipes_mutex_);
  if (readPipe_) readPipe_->shutdown();
  if (writePipe_) writePipe_->shutdown();
}

bool CDataRouter::HasPendingData() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A text that DoWrite has already taken off the queue no longer counts, even while its write is
  // in progress.
  return !queue_.empty();
}

std::deque<std::string> CDataRouter::TakePendingForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(queue_, {});
}
