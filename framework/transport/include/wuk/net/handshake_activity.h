// Whether the peer of one server-side handshake has sent anything yet. A
// handshake listener holds a limited number of handshakes at once; a peer
// that connects and then says nothing must not keep one of those slots for
// the whole handshake time limit while others wait. The handshake reports
// its peer's first byte here; until then the listener may end it early: at
// its first-byte deadline, or when all slots are taken and a new connection
// waits (the oldest silent handshake gives way).
#pragma once

#include <atomic>
#include <chrono>

namespace wuk::net {

// How long a handshake waits for its peer's first byte unless configured
// otherwise: a client sends its first handshake message right after
// connecting, so this leaves room for a lost packet's retransmission.
inline constexpr std::chrono::seconds kDefaultFirstByteTimeout{2};

class HandshakeActivity {
 public:
  // The peer's first byte has arrived. Cheap to call again.
  void heard() noexcept {
    int silent = kSilent;
    if (state_.load(std::memory_order_relaxed) == kSilent)
      state_.compare_exchange_strong(silent, kHeard, std::memory_order_acq_rel);
  }
  bool has_heard() const noexcept { return state_.load(std::memory_order_acquire) == kHeard; }
  bool is_silent() const noexcept { return state_.load(std::memory_order_acquire) == kSilent; }
  // The listener gives up a handshake whose peer is still silent; false
  // when the peer was heard first (the handshake then runs on).
  bool try_give_up() noexcept {
    int silent = kSilent;
    return state_.compare_exchange_strong(silent, kGivenUp, std::memory_order_acq_rel);
  }

 private:
  enum : int { kSilent = 0, kHeard = 1, kGivenUp = 2 };
  std::atomic<int> state_{kSilent};
};

}  // namespace wuk::net
