// A serial queue: jobs run one at a time, in order, by one task of the shared
// runtime draining an unbounded channel. Its label ("<label>.<name>") is the
// log tag of every line its jobs write. Jobs must not block: blocking waits
// go to the runtime's blocking pool (wuk::rt::spawn_blocking).
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace ivo {

class SerialQueue {
 public:
  explicit SerialQueue(const std::string &name);
  // Lets the queued jobs run, then ends the queue's task.
  ~SerialQueue();
  SerialQueue(const SerialQueue &) = delete;
  SerialQueue &operator=(const SerialQueue &) = delete;

  // False when the queue has ended (the job is dropped).
  bool async(std::function<void()> job);
  // Runs the job on the queue and waits for it; on the queue itself, at once.
  void sync(const std::function<void()> &job);
  // True on a thread that runs one of this queue's jobs.
  bool isCurrent() const;
  const std::string &label() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ivo
