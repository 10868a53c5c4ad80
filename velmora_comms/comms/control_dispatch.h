// The hand-over between the "ctrl" reader and the control handlers.
//
// Each direction of "ctrl" holds one packet, and the handlers of a control
// packet reply on "ctrl" (confirmations, the settings after a handshake, info
// answers). A reader that kept its slot while its handler waited for the
// peer's slot would meet a peer doing the same: both would wait out the send
// time-out and one message would be lost. So the reader only copies the packet
// here and lets its slot go; a thread of this object's own runs the handler on
// each packet, one at a time, in arrival order.
#ifndef VELMORA_COMMS_COMMS_CONTROL_DISPATCH_H_
#define VELMORA_COMMS_COMMS_CONTROL_DISPATCH_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace velmora::comms {

class ControlDispatch {
 public:
  using handler_type = std::function<void(std::int32_t type, const std::string& text)>;

  // Packets waiting beyond this many bytes of text hold the reader (and so
  // the peer's sender) back, as a full ring would. Far more than any exchange
  // of the protocol keeps in flight: both sides holding back at once is again
  // the wait described above.
  static constexpr std::size_t kMaxWaitingBytes = std::size_t{16} << 20;

  ControlDispatch() = default;
  ~ControlDispatch();
  ControlDispatch(const ControlDispatch&) = delete;
  ControlDispatch& operator=(const ControlDispatch&) = delete;

  // Starts the handler thread (a running one is stopped first). Not from a
  // handler.
  void start(handler_type handler);

  // Queues one packet; waits while it would take the queue past
  // kMaxWaitingBytes (an empty queue takes any packet). False once stopped
  // (the packet is dropped, as an unread one in a closed ring is).
  bool push(std::int32_t type, std::string text);

  // Ends the handler thread after the packet it is handling; packets still
  // queued are dropped. Called from a handler, it only asks the thread to
  // end: the next `start`, `stop` or the destructor on another thread joins.
  // Two threads may stop at once.
  void stop();

  // True on the handler thread.
  bool on_handler_thread() const { return std::this_thread::get_id() == state_->thread_id.load(); }

 private:
  // Everything the handler thread touches, so that it may outlive this object
  // (destroyed by a handler, the thread ends after that handler returns).
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::pair<std::int32_t, std::string>> waiting;
    std::size_t waiting_bytes = 0;
    bool stopping = true;
    handler_type handler;
    std::atomic<std::thread::id> thread_id{};
  };
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::mutex join_mutex_;
  std::thread thread_;
};

}  // namespace velmora::comms

#endif  // VELMORA_COMMS_COMMS_CONTROL_DISPATCH_H_
