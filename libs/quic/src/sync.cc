#include "quic/sync.h"

namespace quic::sync::atomic_waker {

namespace detail {
namespace {
constexpr uint32_t registering(int i) { return 1u << (2 * i); }
constexpr uint32_t waking(int i) { return 2u << (2 * i); }
}  // namespace

void Storage::register_waker(int i, const wuk::rt::Waker &w) {
  const uint32_t reg = registering(i), wak = waking(i);
  uint32_t cur = state.load(std::memory_order_acquire);
  for (;;) {
    if (cur & wak) {
      w.wake();  // being woken right now: poll again
      return;
    }
    if (state.compare_exchange_weak(cur, cur | reg, std::memory_order_acquire)) break;
  }
  slots[i] = w;
  cur = state.fetch_and(~reg, std::memory_order_acq_rel);
  if (cur & wak) {
    // A wake arrived while registering: hand it on.
    wuk::rt::Waker taken = std::move(slots[i]);
    slots[i] = wuk::rt::Waker();
    state.fetch_and(~wak, std::memory_order_release);
    taken.wake();
  }
}

void Storage::wake(int i) {
  const uint32_t reg = registering(i), wak = waking(i);
  uint32_t prev = state.fetch_or(wak, std::memory_order_acq_rel);
  if (prev & (reg | wak)) return;  // the registrar, or another waker, will do it
  wuk::rt::Waker taken = std::move(slots[i]);
  slots[i] = wuk::rt::Waker();
  state.fetch_and(~wak, std::memory_order_release);
  taken.wake();
}
}  // namespace detail

std::pair<Handle, Handle> pair() {
  auto s = std::make_shared<detail::Storage>();
  return {Handle(s, 0), Handle(s, 1)};
}

}  // namespace quic::sync::atomic_waker
