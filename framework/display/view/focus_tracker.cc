// GCC 12 takes the empty std::optional<std::optional<bool>> that the
// receiver's poll builds for a closed channel as possibly uninitialised
// (-Wmaybe-uninitialized, a known false positive for optionals of small types).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <zul/display/focus_tracker.hpp>

#include <zul/core/fatal.hpp>
#include <zul/core/gtype.h>
#include <zul/log.hpp>

namespace zul::display {
namespace {
wuk::rt::Poll<std::optional<bool>> ended() { return std::optional<bool>(); }
}  // namespace

wuk::rt::Poll<std::optional<bool>> FocusChangeStream::poll_next(wuk::rt::Context &cx) {
  if (closed_) return ended();
  std::optional<bool> latest;
  while (true) {
    auto p = rx_.poll_recv(cx);
    if (p.is_pending()) break;  // open and drained; the waker is registered
    std::optional<bool> v = p.take();
    if (!v) {
      closed_ = true;
      break;
    }
    latest = *v;
  }
  if (!latest || *latest == last_) {
    if (closed_) return ended();
    return wuk::rt::pending;
  }
  last_ = *latest;
  return latest;
}

FocusTracker::~FocusTracker() {
  if (inner_ && --inner_->refs == 0) delete inner_;
}

FocusTracker FocusTracker::from_c(ZulFocusTracker *tracker) noexcept {
  ++tracker->refs;
  return FocusTracker(tracker);
}

void FocusTracker::set_focus(std::uintptr_t reporter, bool focused) {
  ZulFocusTracker &t = *inner_;
  if (t.in_call) zul::fatal("assertion failed: focus tracker re-entered");
  t.in_call = true;
  if (focused) t.focused_set.insert(reporter);
  else t.focused_set.erase(reporter);
  const bool now = !t.focused_set.empty();
  if (now == t.focused) {
    t.in_call = false;
    return;
  }
  t.focused = now;
  ZUL_LOG_INFO("ZUL:focus-tracker", "{} keyboard focus", now ? "Acquired" : "Lost");
  t.in_call = false;
  // A dropped stream gives the value back; nobody wants it then.
  if (t.subscriber) (void)t.subscriber->send(now);
}

FocusChangeStream FocusTracker::events() {
  auto [tx, rx] = wuk::rt::unbounded_channel<bool>();
  if (inner_->focused) (void)tx.send(true);
  // Replacing the sender closes the previous stream after its queued values.
  inner_->subscriber.emplace(std::move(tx));
  return FocusChangeStream(std::move(rx));
}

}  // namespace zul::display

namespace {
ZulFocusTracker *tracker_copy(ZulFocusTracker *tracker) { return zul_focus_tracker_ref(tracker); }
}  // namespace

extern "C" {

ZUL_DEFINE_BOXED_GET_TYPE(zul_focus_tracker_get_type, "ZulFocusTracker", tracker_copy, zul_focus_tracker_unref)

ZulFocusTracker *zul_focus_tracker_ref(ZulFocusTracker *tracker) {
  ZUL_REQUIRE_NON_NULL(tracker);
  ++tracker->refs;
  return tracker;
}

void zul_focus_tracker_unref(ZulFocusTracker *tracker) {
  ZUL_REQUIRE_NON_NULL(tracker);
  if (--tracker->refs == 0) delete tracker;
}

void zul_focus_tracker_set_focus(ZulFocusTracker *tracker, gpointer reporter, gboolean focused) {
  ZUL_REQUIRE_NON_NULL(tracker);
  // Held for the call: a reporter may drop the last other reference meanwhile.
  const auto held = zul::display::FocusTracker::from_c(tracker);
  zul::display::FocusTracker(held).set_focus(reinterpret_cast<std::uintptr_t>(reporter), focused != FALSE);
}

}  // extern "C"
