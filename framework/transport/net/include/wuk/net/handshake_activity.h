// Whether the peer of one server-side handshake has sent anything yet. A
// handshake listener holds a limited number of handshakes at once; a peer
// that connects and then says nothing must not keep one of those slots for
// the whole handshake time limit while others wait. The handshake reports
// its peer's first byte here; until then the listener may end it early: at
// its first-byte deadline, or when all slots are taken and a new connection
// waits (the oldest silent handshake gives way).
//
// A peer is silent only while nothing of it waits in its socket either: in a
// burst, a handshake task may not have run yet when its peer's first bytes
// have long arrived. The handshake names its socket (`watch_input`) so that
// the listener looks there before it calls a peer silent.
#pragma once

#include <atomic>
#include <chrono>

namespace wuk::net {

// How long a handshake waits for its peer's first byte unless configured
// otherwise: a client sends its first handshake message right after
// connecting, so this leaves room for a lost packet's retransmission.
inline constexpr std::chrono::seconds kDefaultFirstByteTimeout{2};

namespace detail {
// True when the descriptor has input waiting (or its end) for a reader.
bool handshake_input_waiting(int fd) noexcept;
}  // namespace detail

class HandshakeActivity {
 public:
  // The socket the peer's bytes arrive on, looked at while it is silent.
  // The descriptor must stay open while the handshake runs (the handshake
  // owns it); a later look at a closed one finds nothing.
  void watch_input(int fd) noexcept { fd_.store(fd, std::memory_order_release); }
  // The peer's first byte has arrived. Cheap to call again.
  void heard() noexcept {
    int silent = kSilent;
    if (state_.load(std::memory_order_relaxed) == kSilent)
      state_.compare_exchange_strong(silent, kHeard, std::memory_order_acq_rel);
  }
  bool has_heard() const noexcept { return state_.load(std::memory_order_acquire) == kHeard; }
  // Silent: nothing heard and nothing waiting in the socket (bytes found
  // waiting count as heard from then on).
  bool is_silent() noexcept {
    if (state_.load(std::memory_order_acquire) != kSilent) return false;
    if (input_waiting()) {
      heard();
      return false;
    }
    return state_.load(std::memory_order_acquire) == kSilent;
  }
  // The listener gives up a handshake whose peer is still silent; false
  // when the peer was heard first, or its bytes wait in the socket (the
  // handshake then runs on).
  bool try_give_up() noexcept {
    if (!is_silent()) return false;
    int silent = kSilent;
    return state_.compare_exchange_strong(silent, kGivenUp, std::memory_order_acq_rel);
  }

 private:
  bool input_waiting() const noexcept {
    const int fd = fd_.load(std::memory_order_acquire);
    return fd >= 0 && detail::handshake_input_waiting(fd);
  }
  enum : int { kSilent = 0, kHeard = 1, kGivenUp = 2 };
  std::atomic<int> state_{kSilent};
  std::atomic<int> fd_{-1};
};

}  // namespace wuk::net
