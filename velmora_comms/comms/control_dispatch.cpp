#include "velmora_comms/comms/control_dispatch.h"

#include "common/task_runner/reaper.h"

namespace velmora::comms {

ControlDispatch::~ControlDispatch() {
  stop();
  // Destroyed by one of its own handlers: that thread owns its state, ends by
  // itself once the handler returns, and is joined by the reaper.
  if (thread_.joinable()) parlune::tasks::join_on_reaper(std::move(thread_));
}

void ControlDispatch::start(handler_type handler) {
  stop();
  std::lock_guard join(join_mutex_);
  if (thread_.joinable()) thread_.join();
  // A fresh state: a thread asked to end from its own handler may still be
  // running that handler out of the old one.
  auto next = std::make_shared<State>();
  next->handler = std::move(handler);
  next->stopping = false;
  state_ = next;
  thread_ = std::thread([next] { run(next); });
}

bool ControlDispatch::push(std::int32_t type, std::string text) {
  const std::shared_ptr<State> state = state_;
  std::unique_lock lock(state->mutex);
  state->changed.wait(lock, [&] {
    return state->stopping || state->waiting.empty() ||
           state->waiting_bytes + text.size() <= kMaxWaitingBytes;
  });
  if (state->stopping) return false;
  state->waiting_bytes += text.size();
  state->waiting.emplace_back(type, std::move(text));
  state->changed.notify_all();
  return true;
}

void ControlDispatch::stop() {
  const std::shared_ptr<State> state = state_;
  {
    std::lock_guard lock(state->mutex);
    state->stopping = true;
    state->waiting.clear();
    state->waiting_bytes = 0;
  }
  state->changed.notify_all();
  // From a handler: only asked (above). Elsewhere, two stops at once take
  // turns at the join, which only one of them may make.
  if (on_handler_thread()) return;
  std::lock_guard join(join_mutex_);
  if (thread_.joinable()) thread_.join();
}

void ControlDispatch::run(const std::shared_ptr<State>& state) {
  state->thread_id.store(std::this_thread::get_id());
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->changed.wait(lock, [&] { return state->stopping || !state->waiting.empty(); });
    if (state->stopping) return;
    auto next = std::move(state->waiting.front());
    state->waiting.pop_front();
    state->waiting_bytes -= next.second.size();
    state->changed.notify_all();
    lock.unlock();
    state->handler(next.first, next.second);
    lock.lock();
  }
}

}  // namespace velmora::comms
