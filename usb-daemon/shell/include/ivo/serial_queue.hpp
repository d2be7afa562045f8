// A serial queue: jobs run one at a time, in order, on the shared runtime's
// blocking pool, so a job may read a file or ask the name service. A job
// that finds the queue idle starts a drain on the pool, which runs every job
// queued behind it before it gives the thread back (one wake-up per burst).
// Its label ("<label>.<name>") is the log tag of every line its jobs write.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace ivo {

class SerialQueue {
 public:
  explicit SerialQueue(const std::string &name);
  // Takes no more jobs and waits for the queued ones to run (not on a
  // thread of the runtime, nor on the queue itself: there they run later).
  ~SerialQueue();
  SerialQueue(const SerialQueue &) = delete;
  SerialQueue &operator=(const SerialQueue &) = delete;

  // False when the queue has ended (the job is dropped).
  bool async(std::function<void()> job);
  // On an idle queue, runs the job on the calling thread, as the queue
  // (what was queued meanwhile then goes on on the pool); else as `async`.
  // For a thread that already holds the data the job needs: no hand-off.
  bool runOrAsync(std::function<void()> job);
  // As `async`, except from inside a job that `runOrAsync` runs on its
  // caller's thread: an idle queue is then drained on that thread right
  // after that job (no wake-up of another thread). For completions of a
  // device that the caller's job has just handed work, which that job
  // never waits for.
  bool asyncAfterCaller(std::function<void()> job);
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
