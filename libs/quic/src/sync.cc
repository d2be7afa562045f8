/*
 * Two wakeup tools for tasks on different threads. The atomic waker keeps two slots, each guarded
 * by a registering and a waking bit in one shared word, and the bits settle who may touch the
 * slot. The worker channel adds submitted work to a counter and wakes the receiver, which collects
 * it into credit_; the end of the last sender wakes it too, so that it can see the close.
 */
#include "quic/sync.h"

#include "wuk/runtime/panic.h"

namespace quic::sync::atomic_waker {

namespace detail {
namespace {
// Slot i owns bits 2i and 2i + 1: slot 1 uses 4 for registering and 8 for waking.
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
    // Holding the registering bit makes wake() leave the slot alone. The loop does not wait for
    // another registrar, so a slot needs one registering task at a time.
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
  // The slot is emptied before the bit is cleared, since a registrar may write to it right after.
  state.fetch_and(~wak, std::memory_order_release);
  taken.wake();
}
}  // namespace detail

std::pair<Handle, Handle> pair() {
  auto s = std::make_shared<detail::Storage>();
  return {Handle(s, 0), Handle(s, 1)};
}

}  // namespace quic::sync::atomic_waker

namespace quic::sync::worker {

void detail::State::wake_receiver() {
  // The waker is moved out under the lock but woken after its release, so the woken task can take
  // the lock in poll_acquire.
  wuk::rt::Waker w;
  {
    std::lock_guard l(m);
    w = std::move(waker);
    waker = wuk::rt::Waker();
  }
  w.wake();
}

void Sender::submit(uint64_t n) {
  if (!s_ || n == 0) return;
  s_->work.fetch_add(n, std::memory_order_acq_rel);
  s_->wake_receiver();
}

Sender Sender::clone() const {
  if (!s_) wuk::panic("a moved-from worker sender cannot be cloned");
  s_->senders.fetch_add(1, std::memory_order_relaxed);
  return Sender(s_);
}

void Sender::release() {
  if (!s_) return;
  if (s_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) s_->wake_receiver();
  s_.reset();
}

bool Receiver::take() {
  const uint64_t got = s_->work.exchange(0, std::memory_order_acq_rel);
  credit_ += got;
  return got != 0;
}

wuk::rt::Poll<std::optional<uint64_t>> Receiver::poll_acquire(const wuk::rt::Context &cx) {
  if (!s_) wuk::panic("a moved-from worker receiver cannot be polled");
  // Returns the whole balance without lowering it; an empty optional means that the channel is
  // closed.
  if (credit_ != 0 || take()) return std::optional<uint64_t>(credit_);
  if (!is_open()) return std::optional<uint64_t>();
  {
    std::lock_guard l(s_->m);
    s_->waker = cx.waker();
  }
  // Work or a close that came while the waker was being stored.
  if (take()) return std::optional<uint64_t>(credit_);
  if (!is_open()) return std::optional<uint64_t>();
  return wuk::rt::pending;
}

std::pair<Sender, Receiver> channel() {
  auto s = std::make_shared<detail::State>();
  return {Sender(s), Receiver(s)};
}

}  // namespace quic::sync::worker
