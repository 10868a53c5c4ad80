// The hand-over between the "ctrl" reader and the control handlers.
//
// Each direction of "ctrl" holds one packet, and the handlers of a control
// packet reply on "ctrl" (confirmations, the settings after a handshake, info
// answers). A reader that kept its slot while its handler waited for the
// peer's slot would meet a peer doing the same: both would wait out the send
// time-out and one message would be lost. So the reader only copies the packet
// here and lets its slot go; a task runner of this object's own runs the
// handler on each packet, one at a time, in arrival order, never on the
// reader's thread.
#ifndef VELMORA_COMMS_COMMS_CONTROL_DISPATCH_H_
#define VELMORA_COMMS_COMMS_CONTROL_DISPATCH_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/task_runner/task_runner.h"

namespace velmora::comms {

class ControlDispatch {
 public:
  using handler_type = std::function<void(std::int32_t type, const std::string& text)>;

  // Packets waiting beyond this many bytes of text hold the reader (and so
  // the peer's sender) back, as a full ring would. Far more than any exchange
  // of the protocol keeps in flight: both sides holding back at once is again
  // the wait described above.
  static constexpr std::size_t kMaxWaitingBytes = std::size_t{16} << 20;

  // Starts the runner; no handler runs before start.
  ControlDispatch();
  ~ControlDispatch();
  ControlDispatch(const ControlDispatch&) = delete;
  ControlDispatch& operator=(const ControlDispatch&) = delete;

  // Starts handing packets to `handler` (a running hand-over is stopped
  // first). Not from a handler.
  void start(handler_type handler);

  // Queues one packet; waits while it would take the queue past
  // kMaxWaitingBytes (an empty queue takes any packet). False once stopped
  // (the packet is dropped, as an unread one in a closed ring is).
  bool push(std::int32_t type, std::string text);

  // Ends the hand-over after the packet being handled; packets still queued
  // are dropped. Waits for a handler that runs, except when called from a
  // handler, where it only asks: the next `start`, `stop` or the destructor
  // on another thread waits for that handler. Two threads may stop at once.
  void stop();

  // True on the thread that runs the handlers.
  bool on_handler_thread() const { return runner_->on_worker(); }

 private:
  // One hand-over (start to stop): what its queued tasks touch, so that a
  // task of an earlier one finds its own counts.
  struct Session {
    explicit Session(handler_type on_packet) : handler(std::move(on_packet)) {}
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t waiting = 0;        // packets queued, not yet taken; guarded by mutex
    std::size_t waiting_bytes = 0;  // their text; guarded by mutex
    bool stopping = false;          // guarded by mutex
    const handler_type handler;
  };
  static void deliver(const std::shared_ptr<Session>& session, std::int32_t type, const std::string& text);
  // The current session and its handle, copied under mutex_.
  void current(std::shared_ptr<Session>& session, std::shared_ptr<parlune::tasks::TaskHandle>& handle);

  std::unique_ptr<parlune::tasks::TaskRunner> runner_;
  std::mutex mutex_;
  std::shared_ptr<Session> session_;                     // guarded by mutex_; empty before start
  std::shared_ptr<parlune::tasks::TaskHandle> handle_;  // guarded by mutex_; posts the session's tasks
};

}  // namespace velmora::comms

#endif  // VELMORA_COMMS_COMMS_CONTROL_DISPATCH_H_
