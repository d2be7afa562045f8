#include "ivo/serial_queue.hpp"

#include <future>
#include <mutex>
#include <optional>

#include "ivo/label.h"
#include "ivo/log.hpp"
#include "wuk/runtime/runtime.h"
#include "wuk/runtime/sync.h"
#include "wuk/runtime/task.h"

namespace ivo {

namespace {
thread_local const SerialQueue::State *t_serial_current = nullptr;
}

struct SerialQueue::State {
  std::string label;
  std::mutex mutex;
  std::optional<wuk::rt::UnboundedSender<std::function<void()>>> tx;
  std::promise<void> done;
};

namespace {
// Runs one job with the queue's label as the thread's log tag.
// The job is also destroyed here, on the queue: what it holds may be the
// last reference to the queue's owner, whose destructor must then not wait
// for the queue.
void serial_run(const SerialQueue::State *state, const std::string &label, std::function<void()> job) {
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

// The queue's task: takes the jobs in order and runs each on the blocking
// pool (a job may read a file or ask the name service), one at a time.
wuk::rt::Task<void> serial_drain(std::shared_ptr<SerialQueue::State> state,
                                 wuk::rt::Receiver<std::function<void()>> rx) {
  for (;;) {
    auto next = rx.recv();
    std::optional<std::function<void()>> job = co_await std::move(next);
    if (!job) break;
    const SerialQueue::State *raw = state.get();
    std::string label = state->label;
    auto ran = wuk::rt::runtime().spawn_blocking(
        [raw, label, job = std::move(*job)]() mutable { serial_run(raw, label, std::move(job)); });
    co_await std::move(ran);
  }
  state->done.set_value();
}
}  // namespace

SerialQueue::SerialQueue(const std::string &name) : state_(std::make_shared<State>()) {
  state_->label = std::string(IVOUSBD_QUEUE_PREFIX) + name;
  if (state_->label.size() > 63) state_->label.resize(63);
  auto [tx, rx] = wuk::rt::unbounded_channel<std::function<void()>>();
  state_->tx.emplace(std::move(tx));
  wuk::rt::runtime().spawn(serial_drain(state_, std::move(rx))).detach();
}

SerialQueue::~SerialQueue() {
  auto finished = state_->done.get_future();
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->tx.reset();
  }
  // The drain task needs a runtime worker to finish: a runtime thread (a
  // task, or a source group's waiter on the blocking pool, also while the
  // runtime stops at exit and no worker is left) that waited here could
  // wait forever. There the queue ends as a dispatch queue does: its queued
  // jobs still run, in order, and the drain keeps their state.
  if (!isCurrent() && !wuk::rt::is_within_runtime()) finished.wait();
}

bool SerialQueue::async(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->tx && state_->tx->send(std::move(job)).is_ok();
}

void SerialQueue::sync(const std::function<void()> &job) {
  if (isCurrent()) {
    job();
    return;
  }
  std::promise<void> ran;
  auto waited = ran.get_future();
  bool queued = async([&] {
    try {
      job();
    } catch (...) {
    }
    ran.set_value();
  });
  if (queued) waited.wait();
}

bool SerialQueue::isCurrent() const { return t_serial_current == state_.get(); }
const std::string &SerialQueue::label() const { return state_->label; }

}  // namespace ivo
