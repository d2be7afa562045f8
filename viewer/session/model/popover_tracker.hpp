// How many of a toolbar's popovers are open: a self-hiding toolbar stays
// while any is. A surplus close never drives the count below 0.
#pragma once

#include "platform/observable.hpp"

#include <algorithm>
#include <functional>
#include <cstdint>

namespace zul::viewer::session {

class PopoverTracker {
 public:
  const Observable<std::int64_t> &count() const { return count_; }
  bool isActive() const { return count_.get() > 0; }
  void opened() {
    count_.set(count_.get() + 1);
    if (changed) changed();
  }
  void closed() {
    count_.set(std::max<std::int64_t>(count_.get() - 1, 0));
    if (changed) changed();
  }
  // Told at once after each opening and closing (the observable announces
  // before its change, a re-read comes later): the window's keyboard grab
  // is let go before a popover takes the keyboard.
  std::function<void()> changed;

  // A popover's presented flag as its button sees it: changes after the
  // first look are counted (none without a tracker).
  class Binding {
   public:
    Binding(PopoverTracker *tracker, bool initially_presented) : tracker_(tracker), presented_(initially_presented) {}
    void set_presented(bool presented) {
      if (presented == presented_) return;
      presented_ = presented;
      if (!tracker_) return;
      if (presented)
        tracker_->opened();
      else
        tracker_->closed();
    }
    bool presented() const { return presented_; }

   private:
    PopoverTracker *tracker_;
    bool presented_;
  };

 private:
  Observable<std::int64_t> count_{0};
};

}  // namespace zul::viewer::session
