#include "ivo/serial_queue.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "ivo/label.h"
#include "ivo/log.hpp"
#include "wuk/runtime/runtime.h"

namespace ivo {

namespace {
thread_local const SerialQueue::State *t_serial_current = nullptr;
}

// The queues whose drain waits for the inline job this thread runs (see
// `asyncAfterCaller`), null outside such a job.
namespace {
thread_local std::vector<std::shared_ptr<SerialQueue::State>> *t_serial_deferred = nullptr;
}

// The jobs wait in a list; one drain at a time takes them in order. A drain
// runs on the runtime's blocking pool (a job may read a file or ask the name
// service) from the moment a job arrives at an idle queue until the list is
// empty, so a burst of jobs costs one thread wake-up, not one per job; or on
// the thread that offered a job to an idle queue with `runOrAsync`.
struct SerialQueue::State {
  std::string label;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool draining = false;  // a drain owns the queue
  bool closed = false;    // the queue takes no more jobs
};

namespace {
// Runs one job with the queue's label as the thread's log tag.
// The job is also destroyed here, on the queue: what it holds may be the
// last reference to the queue's owner, whose destructor must then not wait
// for the queue.
void serial_run(const SerialQueue::State *state, const std::string &label, std::function<void()> &job) {
  const SerialQueue::State *before = t_serial_current;
  std::string label_before = log::currentQueueLabel();
  t_serial_current = state;
  log::setCurrentQueueLabel(label);
  try {
    job();
  } catch (const std::exception &e) {
    log::message(log::kError, "event handler exception caught: {}", e.what());
  } catch (...) {
    log::message(log::kError, "event handler unknown exception caught");
  }
  job = nullptr;
  t_serial_current = before;
  log::setCurrentQueueLabel(std::move(label_before));
}

// Takes the jobs in order until none is left, then gives the queue up.
void serial_drain(const std::shared_ptr<SerialQueue::State> &state) {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (state->jobs.empty()) {
        state->draining = false;
        state->cv.notify_all();
        return;
      }
      job = std::move(state->jobs.front());
      state->jobs.pop_front();
    }
    serial_run(state.get(), state->label, job);
  }
}

void serial_spawn_drain(std::shared_ptr<SerialQueue::State> state) {
  wuk::rt::runtime().spawn_blocking([state = std::move(state)] { serial_drain(state); }).detach();
}
}  // namespace

SerialQueue::SerialQueue(const std::string &name) : state_(std::make_shared<State>()) {
  state_->label = std::string(IVOUSBD_QUEUE_PREFIX) + name;
  if (state_->label.size() > 63) state_->label.resize(63);
}

SerialQueue::~SerialQueue() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->closed = true;
  // A drain needs a thread of the runtime's blocking pool: a runtime thread
  // (a task, or a source group's waiter on the blocking pool, also while the
  // runtime stops at exit and no thread is left) that waited here could wait
  // forever. There the queue ends as a dispatch queue does: its queued jobs
  // still run, in order, and the drain keeps their state.
  if (!isCurrent() && !wuk::rt::is_within_runtime()) state_->cv.wait(lock, [&] { return !state_->draining; });
}

bool SerialQueue::async(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->closed) return false;
    state_->jobs.push_back(std::move(job));
    if (state_->draining) return true;
    state_->draining = true;
  }
  serial_spawn_drain(state_);
  return true;
}

bool SerialQueue::runOrAsync(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->closed) return false;
    if (state_->draining || !state_->jobs.empty()) {
      state_->jobs.push_back(std::move(job));
      return true;
    }
    state_->draining = true;
  }
  std::vector<std::shared_ptr<State>> deferred;
  auto *outer = t_serial_deferred;
  t_serial_deferred = &deferred;
  serial_run(state_.get(), state_->label, job);
  t_serial_deferred = outer;
  // Jobs queued meanwhile go on on the pool, in their order.
  bool more;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    more = !state_->jobs.empty();
    if (!more) {
      state_->draining = false;
      state_->cv.notify_all();
    }
  }
  if (more) serial_spawn_drain(state_);
  // Then, on this thread, the queues that the job handed work to.
  for (auto &q : deferred) serial_drain(q);
  return true;
}

bool SerialQueue::asyncAfterCaller(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->closed) return false;
    state_->jobs.push_back(std::move(job));
    if (state_->draining) return true;
    state_->draining = true;
  }
  if (t_serial_deferred)
    t_serial_deferred->push_back(state_);
  else
    serial_spawn_drain(state_);
  return true;
}

void SerialQueue::sync(const std::function<void()> &job) {
  if (isCurrent()) {
    job();
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  bool ran = false;
  bool queued = async([&] {
    try {
      job();
    } catch (...) {
    }
    // Notified under the lock: the waiter's stack holds the variable.
    std::lock_guard<std::mutex> lock(m);
    ran = true;
    cv.notify_one();
  });
  if (!queued) return;
  std::unique_lock<std::mutex> lock(m);
  cv.wait(lock, [&] { return ran; });
}

bool SerialQueue::isCurrent() const { return t_serial_current == state_.get(); }
const std::string &SerialQueue::label() const { return state_->label; }

}  // namespace ivo
