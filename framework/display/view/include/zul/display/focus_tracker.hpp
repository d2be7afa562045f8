// The focus tracker (C interface: <zul/zul-focus-tracker.h>): one boolean,
// "does the viewer have the keyboard focus", merged from several reporters,
// with a change stream for one subscriber.
//
// The tracker is single-threaded (its count is not atomic); the stream may be
// consumed on another thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>

#include <wuk/runtime/poll.h>
#include <wuk/runtime/sync.h>
#include <zul/zul-focus-tracker.h>

namespace zul::display {

// The subscriber's end: yields true (focus acquired) and false (lost),
// alternating and starting with true; a burst of changes between two polls
// collapses into its final state. Ends when a newer subscriber replaces it
// (after what was queued) or when the tracker is freed.
class FocusChangeStream {
 public:
  explicit FocusChangeStream(wuk::rt::Receiver<bool> rx) : rx_(std::move(rx)) {}
  FocusChangeStream(FocusChangeStream &&) noexcept = default;
  FocusChangeStream &operator=(FocusChangeStream &&) noexcept = default;

  // The next change, or nothing once the stream has ended.
  wuk::rt::Poll<std::optional<bool>> poll_next(wuk::rt::Context &cx);

  struct NextFuture {
    FocusChangeStream *stream;
    wuk::rt::Poll<std::optional<bool>> poll(wuk::rt::Context &cx) { return stream->poll_next(cx); }
  };
  NextFuture next() { return NextFuture{this}; }

 private:
  wuk::rt::Receiver<bool> rx_;
  bool last_ = false;
  bool closed_ = false;
};

}  // namespace zul::display

struct _ZulFocusTracker {
  unsigned refs = 1;
  std::set<std::uintptr_t> focused_set;
  bool focused = false;
  bool in_call = false;
  std::optional<wuk::rt::UnboundedSender<bool>> subscriber;
};

namespace zul::display {

// A counted handle; copies share the tracker.
class FocusTracker {
 public:
  FocusTracker() : inner_(new ZulFocusTracker) {}
  FocusTracker(const FocusTracker &other) noexcept : inner_(other.inner_) { ++inner_->refs; }
  FocusTracker(FocusTracker &&other) noexcept : inner_(other.inner_) { other.inner_ = nullptr; }
  FocusTracker &operator=(FocusTracker other) noexcept {
    std::swap(inner_, other.inner_);
    return *this;
  }
  ~FocusTracker();

  static FocusTracker from_c(ZulFocusTracker *tracker) noexcept;  // one more reference
  ZulFocusTracker *c_ptr() const noexcept { return inner_; }        // borrowed

  // Records the reporter's state; logs and streams a change of the overall state.
  void set_focus(std::uintptr_t reporter, bool focused);
  bool focused() const noexcept { return inner_->focused; }
  // A new stream (starting with true when focused now); ends the previous one.
  FocusChangeStream events();

 private:
  explicit FocusTracker(ZulFocusTracker *inner) noexcept : inner_(inner) {}
  ZulFocusTracker *inner_;
};

}  // namespace zul::display
