/*
 * Runs one task at a time on a named worker thread that can be asked to stop, and provides a
 * blocking job queue that a worker can drain. Stopping is cooperative: request_terminate() and
 * terminate() set a flag, and the task notices it through wait_for_terminate(). The flags live in
 * a state block shared with the running task, so that the task can outlast the thread_t that
 * started it. The queue has its own lock and ends its loop through close(), independently of the
 * thread's flag.
 */
#include "headset/devices/dci/thread.h"

#include <chrono>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "headset/devices/dci/dci_exception.h"
#include "headset/devices/dci/logger.h"
#include "platform/clock.h"

namespace ulkora::dci {

// Starts no thread yet. The clock is kept by address, so it must outlive this object.
thread_t::thread_t(std::wstring name, const platform::Clock& clock)
    : clock_(&clock), state_(std::make_shared<state_t>(std::move(name))) {
  logger().debug(L"thread [%s]: constructor\n", state_->name.c_str());
}

thread_t::~thread_t() {
  logger().debug(L"thread [%s]: destructor\n", state_->name.c_str());
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->terminate_requested = true;
    // Makes any later start() return -1, whereas terminate_requested alone would be cleared by it.
    state_->closing = true;
  }
  state_->cv.notify_all();
  // Stops the runner: its task has returned or returns now. Let go from
  // inside the task, the runner ends after it and the reaper joins its thread;
  // the task touches only the state it shares until then.
  runner_.reset();
}

int thread_t::start(std::function<void()> task) {
  // Held to the end of start(), so a task that finishes at once cannot clear running before it is
  // set below. Otherwise running would stay true and terminate() would wait forever.
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->running || state_->closing) return -1;
  // The previous task has returned (running is false); its runner goes.
  runner_.reset();
  state_->terminate_requested = false;
  auto runner = std::make_unique<parlune::tasks::TaskRunner>(*clock_);
  std::thread::id worker;
  try {
    runner->start(true);
    // Runs on the worker ahead of the task, just to fetch its id for the log line. It takes no
    // lock of this class, so waiting for it with the mutex held is harmless.
    worker = runner->run_sync([] { return std::this_thread::get_id(); });
  } catch (const std::system_error&) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  // The lambda owns a reference to the state and the task itself, and does not capture this.
  runner->post([state = state_, task = std::move(task)] { body(*state, task); });
  runner_ = std::move(runner);
  state_->running = true;
  std::wostringstream id;
  id << std::hex << std::hash<std::thread::id>()(worker);
  logger().debug(L"thread [%s]: thread started with id [0x%s]\n", state_->name.c_str(), id.str().c_str());
  return 0;
}

// Exceptions end here, so that running is cleared and waiters are woken however the task finishes.
void thread_t::body(state_t& state, const std::function<void()>& task) {
  try {
    task();
  } catch (const dci_exception& e) {
    logger().critical(L"thread [%s] terminated due to unhandled DCI exception: error %d, message: %s\n",
                      state.name.c_str(), e.code(), e.wmessage().c_str());
  } catch (const std::exception& e) {
    logger().critical(L"thread [%s] terminated abnormally due to unhandled exception [%S]\n", state.name.c_str(),
                      e.what());
  } catch (...) {
    logger().critical(L"thread [%s] terminated abnormally due to unhandled exception [%S]\n", state.name.c_str(),
                      "unknown");
  }
  logger().debug(L"thread [%s]: callback ended\n", state.name.c_str());
  {
    // start() may still hold the lock while it records the new thread.
    std::lock_guard<std::mutex> lock(state.mutex);
    state.running = false;
  }
  state.cv.notify_all();
  logger().debug(L"thread [%s]: exiting\n", state.name.c_str());
}

void thread_t::request_terminate() {
  logger().debug(L"thread [%s]: instructing thread to terminate\n", state_->name.c_str());
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->terminate_requested = true;
  }
  state_->cv.notify_all();
}

// A request made before the call is not lost, as the flag stays set until the next start().
bool thread_t::wait_for_terminate(std::int64_t timeout_ms) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (state_->terminate_requested) return true;
  const auto deadline = clock_->deadline_after(std::chrono::milliseconds(timeout_ms));
  return clock_->wait_until(lock, state_->cv, deadline, [this] { return state_->terminate_requested; });
}

// Must not be called from the task itself: running turns false only after the task returns. With
// no task running it returns at once, and a later start() clears the request.
int thread_t::terminate() {
  logger().debug(L"thread [%s]: instructing thread to terminate\n", state_->name.c_str());
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->terminate_requested = true;
  }
  state_->cv.notify_all();
  logger().debug(L"thread [%s]: waiting for thread to terminate\n", state_->name.c_str());
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->cv.wait(lock, [this] { return !state_->running; });
  }
  logger().debug(L"thread [%s]: thread terminated\n", state_->name.c_str());
  return 0;
}

void job_queue_t::push(std::unique_ptr<job_t> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

// Handles jobs in push order until close(). The job must not be null, since it is dereferenced for
// the handler.
void job_queue_t::run(const std::function<void(const job_t&)>& handler) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Tested before the queue, so jobs still waiting at close() are not handled.
    if (closed_) return;
    if (jobs_.empty()) {
      // Needs no predicate, because the loop checks both conditions again after each wake-up,
      // spurious or not.
      cv_.wait(lock);
      continue;
    }
    std::unique_ptr<job_t> job = std::move(jobs_.front());
    jobs_.pop_front();
    // The handler runs unlocked, so it may itself call push(), clear() or close().
    lock.unlock();
    handler(*job);
    // Destroys the job before the lock is taken again, keeping its destructor outside the lock.
    job.reset();
    lock.lock();
  }
}

// Drops waiting jobs; one already taken by run() is unaffected.
void job_queue_t::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  jobs_.clear();
}

void job_queue_t::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  // Wakes every waiting run(), where push() wakes one for its single job.
  cv_.notify_all();
}

}  // namespace ulkora::dci
