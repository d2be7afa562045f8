// The main thread's queue: posted work and one-shot timers, and the clock
// they run on. GlibMainLoop attaches to a GLib main context; ManualMainLoop
// is the stand-in whose clock moves only when told, for tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <glib.h>

namespace zul::viewer {

class Timer {
 public:
  virtual ~Timer() = default;
  // The action will not run; safe to call more than once.
  virtual void invalidate() = 0;
};

class MainLoop {
 public:
  using Clock = std::chrono::system_clock;
  virtual ~MainLoop() = default;
  virtual Clock::time_point now() const = 0;
  virtual void post(std::function<void()> work) = 0;
  virtual std::shared_ptr<Timer> start_timer(std::chrono::milliseconds delay, std::function<void()> action) = 0;
};

class GlibMainLoop final : public MainLoop {
 public:
  // The context must outlive this object; null is the thread-default one.
  explicit GlibMainLoop(GMainContext *context);
  ~GlibMainLoop() override;
  Clock::time_point now() const override { return Clock::now(); }
  void post(std::function<void()> work) override;
  std::shared_ptr<Timer> start_timer(std::chrono::milliseconds delay, std::function<void()> action) override;

 private:
  GMainContext *context_;
};

class ManualMainLoop final : public MainLoop {
 public:
  explicit ManualMainLoop(Clock::time_point start = Clock::time_point(std::chrono::seconds(1700000000)))
      : now_(start) {}
  Clock::time_point now() const override { return now_; }
  void post(std::function<void()> work) override { posted_.push_back(std::move(work)); }
  std::shared_ptr<Timer> start_timer(std::chrono::milliseconds delay, std::function<void()> action) override;

  // Runs the posted work (and what it posts), then moves the clock forward
  // by `by`, firing each timer at its due time in order.
  void run_posted();
  void advance(std::chrono::milliseconds by);
  std::size_t pending_timers() const;

 private:
  struct ManualTimer;
  Clock::time_point now_;
  std::vector<std::function<void()>> posted_;
  // As on GLib's loop, a timer whose last handle is dropped does not run.
  std::vector<std::weak_ptr<ManualTimer>> timers_;
};

}  // namespace zul::viewer
