#include "velmora_comms/comms/control_dispatch.h"

#include <utility>


namespace velmora::comms {

ControlDispatch::ControlDispatch() : runner_(std::make_unique<parlune::tasks::TaskRunner>()) { runner_->start(true); }

ControlDispatch::~ControlDispatch() {
  stop();
  {
    std::lock_guard lock(mutex_);
    handle_.reset();
    session_.reset();
  }
  // Destroyed by one of its own handlers, the runner ends after that handler
  // and the reaper joins its thread.
}

void ControlDispatch::current(std::shared_ptr<Session>& session,
                              std::shared_ptr<parlune::tasks::TaskHandle>& handle) {
  std::lock_guard lock(mutex_);
  session = session_;
  handle = handle_;
}

void ControlDispatch::start(handler_type handler) {
  stop();
  auto session = std::make_shared<Session>(std::move(handler));
  auto handle = std::make_shared<parlune::tasks::TaskHandle>(*runner_);
  std::lock_guard lock(mutex_);
  session_ = std::move(session);
  handle_ = std::move(handle);
}

bool ControlDispatch::push(std::int32_t type, std::string text) {
  std::shared_ptr<Session> session;
  std::shared_ptr<parlune::tasks::TaskHandle> handle;
  current(session, handle);
  if (!session) return false;
  const std::size_t size = text.size();
  {
    std::unique_lock lock(session->mutex);
    session->changed.wait(lock, [&] {
      return session->stopping || session->waiting == 0 || session->waiting_bytes + size <= kMaxWaitingBytes;
    });
    if (session->stopping) return false;
    ++session->waiting;
    session->waiting_bytes += size;
  }
  // A stop from here on cancels the handle, and the task is skipped.
  handle->post([session, type, text = std::move(text)] { deliver(session, type, text); });
  return true;
}

void ControlDispatch::deliver(const std::shared_ptr<Session>& session, std::int32_t type, const std::string& text) {
  {
    std::lock_guard lock(session->mutex);
    if (session->stopping) return;
    --session->waiting;
    session->waiting_bytes -= text.size();
  }
  session->changed.notify_all();
  session->handler(type, text);
}

void ControlDispatch::stop() {
  std::shared_ptr<Session> session;
  std::shared_ptr<parlune::tasks::TaskHandle> handle;
  current(session, handle);
  if (!session) return;
  {
    std::lock_guard lock(session->mutex);
    session->stopping = true;
    session->waiting = 0;
    session->waiting_bytes = 0;
  }
  session->changed.notify_all();
  // Skips the queued packets and waits for a handler that runs; from that
  // very handler it returns at once.
  handle->cancel();
}

}  // namespace velmora::comms
