// A serial queue with a set of event sources (a descriptor readable or
// writable, a repeating timer, a signal) whose handlers run on that queue,
// are guarded against exceptions, and whose end can be awaited. The sources
// are watched by one waiter on the runtime's blocking pool, which runs each
// event's handler as a job of the queue: on its own thread when the queue is
// idle, else behind the queue's jobs. A descriptor is not watched again
// until its handler has run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ivo {

class DispatchSourceGroup {
 public:
  enum class SourceType { Read, Write, Timer, Signal };

  explicit DispatchSourceGroup(const std::string &name);
  // Cancels every source and waits at most 5 seconds for the handlers.
  ~DispatchSourceGroup();
  DispatchSourceGroup(const DispatchSourceGroup &) = delete;
  DispatchSourceGroup &operator=(const DispatchSourceGroup &) = delete;

  // `handle`: the descriptor (made non-blocking), the timer's interval in
  // milliseconds, or the signal number (the signal must be blocked in every
  // thread). EINVAL without event handler, EALREADY once resumed, errno of
  // a descriptor that cannot be made non-blocking.
  int addSource(SourceType type, std::uint64_t handle, std::function<void()> event,
                std::function<void()> cancel = {}, std::size_t *index = nullptr);
  // EALREADY when resumed already, ENOENT without sources.
  int resumeAll();
  // Cancels every source; their cancel handlers run on the queue.
  void cancelAll();
  // cancelAll, then 0 when every cancel handler ran by then, else ETIMEDOUT.
  int wait(std::chrono::milliseconds timeout);
  const std::string &label() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ivo
