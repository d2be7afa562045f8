#include "ivo/dispatch_source_group.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "ivo/log.hpp"
#include "ivo/reader.hpp"
#include "ivo/serial_queue.hpp"
#include "wuk/runtime/runtime.h"

namespace ivo {

namespace {
using SourceClock = std::chrono::steady_clock;

void group_guarded(const std::function<void()> &fn, const char *what) {
  try {
    fn();
  } catch (const std::exception &e) {
    log::message(log::kError, "{} handler exception caught: {}", what, e.what());
  } catch (...) {
    log::message(log::kError, "{} handler unknown exception caught", what);
  }
}
}  // namespace

namespace {
// The group whose waiter runs on this thread, if any.
thread_local const DispatchSourceGroup::State *t_group_waiter = nullptr;
}  // namespace

struct DispatchSourceGroup::State {
  struct Source {
    SourceType type;
    std::uint64_t handle;
    int fd = -1;  // the descriptor polled (a signalfd for a signal)
    std::function<void()> event, cancel;
    bool pending = false;  // an event waits on the queue
    SourceClock::time_point due;
  };

  explicit State(const std::string &name) : queue(name) {}
  ~State() {
    if (wake >= 0) ::close(wake);
  }

  SerialQueue queue;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Source>> sources;
  int active = 0;  // resumed sources whose cancel handler has not run
  bool resumed = false;
  bool cancelled = false;
  bool waiterRunning = false;
  int wake = -1;  // eventfd that wakes the waiter

  void poke() {
    if (wake >= 0) {
      std::uint64_t one = 1;
      if (::write(wake, &one, sizeof one) < 0) { /* the waiter wakes anyway */ }
    }
  }

  // The waiter: polls the descriptors, keeps the timers, and runs each
  // event's handler itself when the queue is idle (the thread that saw the
  // event already holds what the handler needs: no hand-off), else queues
  // it behind the queue's jobs.
  void run(std::shared_ptr<State> self) {
    t_group_waiter = this;
    std::vector<struct pollfd> fds;
    std::vector<std::shared_ptr<Source>> polled, ready;
    for (;;) {
      fds.clear();
      polled.clear();
      ready.clear();
      int timeout_ms = -1;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (cancelled) break;
        fds.push_back({wake, POLLIN, 0});
        auto now = SourceClock::now();
        for (auto &s : sources) {
          if (s->pending) continue;
          if (s->type == SourceType::Timer) {
            if (s->due <= now) {
              s->pending = true;
              ready.push_back(s);
              s->due = now + std::chrono::milliseconds(s->handle);
              continue;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(s->due - now).count() + 1;
            if (timeout_ms < 0 || left < timeout_ms) timeout_ms = static_cast<int>(left);
            continue;
          }
          short events = s->type == SourceType::Write ? POLLOUT : POLLIN;
          fds.push_back({s->fd, events, 0});
          polled.push_back(s);
        }
      }
      // Timers due: their handlers first, with the descriptors' events of now.
      int r = ::poll(fds.data(), fds.size(), ready.empty() ? timeout_ms : 0);
      if (r < 0 && errno != EINTR) break;
      if (fds[0].revents) {
        std::uint64_t count;
        if (::read(wake, &count, sizeof count) < 0) { /* drained already */ }
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (cancelled) break;
        for (std::size_t i = 1; i < fds.size(); ++i)
          if (fds[i].revents) {
            polled[i - 1]->pending = true;
            ready.push_back(polled[i - 1]);
          }
      }
      for (auto &s : ready) fire(self, s);
    }
    t_group_waiter = nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    waiterRunning = false;
    cv.notify_all();
  }

  // One event of the source (marked pending) goes to the queue, run at once
  // on this thread when the queue is idle.
  void fire(const std::shared_ptr<State> &self, const std::shared_ptr<Source> &s) {
    std::weak_ptr<State> weak = self;
    queue.runOrAsync([weak, s] {
      auto st = weak.lock();
      if (!st) return;
      {
        std::lock_guard<std::mutex> lock(st->mutex);
        if (st->cancelled) return;
      }
      if (s->type == SourceType::Signal) {
        struct signalfd_siginfo info;
        while (::read(s->fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        }
      }
      group_guarded(s->event, "event");
      {
        std::lock_guard<std::mutex> lock(st->mutex);
        s->pending = false;
      }
      // The waiter looks at the source again before it polls when it ran
      // the handler itself; else it is woken.
      if (t_group_waiter != st.get()) st->poke();
    });
  }
};

DispatchSourceGroup::DispatchSourceGroup(const std::string &name) : state_(std::make_shared<State>(name)) {
  state_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

DispatchSourceGroup::~DispatchSourceGroup() {
  wait(std::chrono::seconds(5));
  // A handler run by the waiter itself may end its own group: the waiter
  // then stops when the handler returns (the state, with the wake-up
  // descriptor, lives as long as it).
  if (t_group_waiter == state_.get()) return;
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return !state_->waiterRunning; });
}

const std::string &DispatchSourceGroup::label() const { return state_->queue.label(); }

int DispatchSourceGroup::addSource(SourceType type, std::uint64_t handle, std::function<void()> event,
                                   std::function<void()> cancel, std::size_t *index) {
  if (!event) return EINVAL;
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->active > 0 || state_->resumed) return EALREADY;
  if (state_->wake < 0) return ENOMEM;
  auto s = std::make_shared<State::Source>();
  s->type = type;
  s->handle = handle;
  s->event = std::move(event);
  s->cancel = std::move(cancel);
  if (type == SourceType::Read || type == SourceType::Write) {
    s->fd = static_cast<int>(handle);
    if (setNonBlocking(s->fd) != 0) return errno;
  } else if (type == SourceType::Signal) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, static_cast<int>(handle));
    s->fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (s->fd < 0) return ENOMEM;
  } else if (handle == 0) {
    return EINVAL;
  }
  state_->sources.push_back(std::move(s));
  if (index) *index = state_->sources.size() - 1;
  return 0;
}

int DispatchSourceGroup::resumeAll() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->active > 0 || state_->resumed) return EALREADY;
  if (state_->sources.empty()) return ENOENT;
  state_->resumed = true;
  state_->active = static_cast<int>(state_->sources.size());
  auto now = SourceClock::now();
  for (auto &s : state_->sources)
    if (s->type == SourceType::Timer) s->due = now + std::chrono::milliseconds(s->handle);
  state_->waiterRunning = true;
  std::shared_ptr<State> st = state_;
  wuk::rt::runtime().spawn_blocking([st] { st->run(st); }).detach();
  return 0;
}

void DispatchSourceGroup::cancelAll() {
  std::vector<std::shared_ptr<State::Source>> sources;
  bool resumed;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    resumed = state_->resumed;
    sources.swap(state_->sources);
  }
  state_->poke();
  std::shared_ptr<State> st = state_;
  for (auto &s : sources) {
    auto finish = [st, s, resumed] {
      if (resumed && s->cancel) group_guarded(s->cancel, "cancel");
      if (s->type == SourceType::Signal && s->fd >= 0) ::close(s->fd);
      if (!resumed) return;
      std::lock_guard<std::mutex> lock(st->mutex);
      if (--st->active < 0) st->active = 0;
      st->cv.notify_all();
    };
    if (!st->queue.async(finish)) finish();
  }
}

int DispatchSourceGroup::wait(std::chrono::milliseconds timeout) {
  cancelAll();
  if (state_->queue.isCurrent()) return 0;  // the handlers queued after this one cannot run yet
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->active == 0; }) ? 0 : ETIMEDOUT;
}

}  // namespace ivo
