// Message rings between the socket tasks and the endpoint's event loop.
//
// A ring is one allocation of E entries, each a complete `struct mmsghdr`
// with its own address buffer, control-message buffer and payload buffer, so
// that a datagram is received, processed and sent where it lies. One side
// writes (`Producer`), one reads (`Consumer`); the cursors run freely over
// 32 bits and a slot is a cursor masked with E - 1. The header array holds
// every header twice (slots E..2E-1 mirror 0..E-1), so any run of up to E
// entries from any slot is one contiguous array for recvmmsg/sendmmsg.
//
// For receiving the receive task produces and the event loop consumes through
// `RxQueue`; for sending the event loop produces through `TxQueue::push` and
// the transmit task consumes.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quic/inet.h"
#include "quic/sync.h"
#include "wuk/runtime/poll.h"
#include "wuk/runtime/result.h"

namespace quic::io {

// Room for every control message either direction uses on Linux: IPv6 and
// IPv4 packet information, the traffic class or TOS byte, and the GRO/GSO
// segment size.
inline constexpr size_t CONTROL_LEN = 128;
// A socket address buffer (IPv6 is the larger family).
inline constexpr socklen_t NAME_LEN = sizeof(sockaddr_in6);
// The largest UDP payload the kernel hands over or takes in one call (IPv4).
inline constexpr uint32_t MAX_UDP_PAYLOAD = 65507;
// The largest datagram a receive entry reports (the UDP length field).
inline constexpr uint32_t MAX_RECV_LEN = 65535;

namespace ring {

// The per-entry block beside the headers: the I/O vector, control buffer and
// address buffer the entry's headers point at, and the GSO segment size of a
// transmit entry (0: one datagram).
struct alignas(8) Aux {
  iovec iov{};
  alignas(8) uint8_t control[CONTROL_LEN]{};
  sockaddr_in6 name{};
  uint16_t segment_size = 0;
};

struct Layout {
  size_t headers = 0;   // offset of the 2E headers
  size_t aux = 0;       // offset of the E auxiliary blocks
  size_t payloads = 0;  // offset of the E payload buffers
  size_t size = 0;      // total bytes
};
// Panics when the ring would not fit in memory (a caller's bug).
Layout layout(uint32_t entries, uint32_t payload_len);

// The ring's one allocation; freed when both sides are gone.
class Storage {
 public:
  Storage(uint32_t entries, uint32_t payload_len);
  ~Storage();
  Storage(const Storage &) = delete;
  Storage &operator=(const Storage &) = delete;
  std::atomic<uint32_t> &producer() { return *reinterpret_cast<std::atomic<uint32_t> *>(base_); }
  std::atomic<uint32_t> &consumer() { return *reinterpret_cast<std::atomic<uint32_t> *>(base_ + 128); }
  mmsghdr *headers() { return reinterpret_cast<mmsghdr *>(base_ + layout_.headers); }
  Aux *aux() { return reinterpret_cast<Aux *>(base_ + layout_.aux); }
  uint8_t *payload(uint32_t slot) { return base_ + layout_.payloads + size_t{slot} * payload_len_; }
  uint32_t entries() const { return entries_; }
  uint32_t payload_len() const { return payload_len_; }

 private:
  uint8_t *base_ = nullptr;
  Layout layout_;
  uint32_t entries_, payload_len_;
};

// What the two sides share and keep privately; `Producer` and `Consumer`
// differ only in which cursor is theirs.
class Side {
 public:
  Side(Side &&) noexcept = default;
  Side &operator=(Side &&) noexcept = default;
  // Refreshes the count of entries this side may use; true when there is one.
  bool acquire();
  // As acquire, but with nothing found registers the task's waker in the
  // ring and looks again (a release in between is not missed).
  bool poll_acquire(wuk::rt::Context &cx);
  // Registers the task's waker in the ring: the other side's next wake, or
  // its drop, wakes it.
  void register_waker(wuk::rt::Context &cx) { waker_.register_waker(cx.waker()); }
  // Entries known to be available from `position()` on.
  uint32_t len() const { return cached_len_; }
  // The run of available headers, contiguous through the mirror half.
  std::span<mmsghdr> data() { return {storage_->headers() + (position_ & mask_), cached_len_}; }
  // The slot of the n-th available entry.
  uint32_t slot(uint32_t n) const { return (position_ + n) & mask_; }
  // Hands n entries to the other side (both copies of their headers are made
  // equal first). Waking the other side is the caller's, once per batch.
  void release(uint32_t n);
  // Wakes the task on the other side.
  void wake() { waker_.wake(); }
  // False once the other side has been dropped.
  bool is_open() const { return waker_.is_open(); }
  uint32_t size() const { return mask_ + 1; }
  uint32_t payload_len() const { return storage_->payload_len(); }
  Storage &storage() { return *storage_; }
  uint32_t position() const { return position_; }

 protected:
  Side(std::shared_ptr<Storage> s, sync::atomic_waker::Handle w, bool producer);

 private:
  uint32_t other_cursor() const;
  std::shared_ptr<Storage> storage_;
  sync::atomic_waker::Handle waker_;
  bool producer_;
  uint32_t mask_;
  uint32_t position_ = 0;  // this side's own cursor
  uint32_t cached_other_;  // the other side's cursor as last seen (+E for the producer)
  uint32_t cached_len_;
};

class Producer : public Side {
 private:
  friend std::pair<Producer, class Consumer> pair(uint32_t, uint32_t);
  Producer(std::shared_ptr<Storage> s, sync::atomic_waker::Handle w) : Side(std::move(s), std::move(w), true) {}
};
class Consumer : public Side {
 private:
  friend std::pair<Producer, Consumer> pair(uint32_t, uint32_t);
  Consumer(std::shared_ptr<Storage> s, sync::atomic_waker::Handle w) : Side(std::move(s), std::move(w), false) {}
};

// A ring of `entries` (a power of two, at least 1) of `payload_len` bytes.
std::pair<Producer, Consumer> pair(uint32_t entries, uint32_t payload_len);

// Entries for a ring of `buffer_bytes` in `payload_len` slots: rounded down,
// then up to the next power of two (0 becomes 1).
uint32_t entries_for(uint64_t buffer_bytes, uint32_t payload_len);

}  // namespace ring

// One received entry, decoded.
struct RxDatagram {
  SocketAddress remote;
  SocketAddress local;
  ExplicitCongestionNotification ecn = ExplicitCongestionNotification::NotEct;
  std::span<uint8_t> payload;
  // The size of each coalesced datagram (GRO); the last may be shorter.
  uint32_t segment_size = 0;
  // Calls f(span) for each datagram of the payload.
  template <class F>
  void for_each_segment(F &&f) const {
    size_t step = segment_size ? segment_size : payload.size();
    for (size_t off = 0; off < payload.size(); off += step) f(payload.subspan(off, std::min(step, payload.size() - off)));
  }
};

// What the control messages of a received datagram said.
struct RxControl {
  ExplicitCongestionNotification ecn = ExplicitCongestionNotification::NotEct;
  std::optional<SocketAddress> local;  // from packet information, port 0
  uint32_t segment_size = 0;           // from GRO, 0 when absent
};
// Walks a received control buffer. Malformed messages end the walk; what was
// read before them stays.
RxControl parse_control(std::span<const uint8_t> control);

// The entry as the kernel left it: none when it holds no usable address or
// the kernel cut the datagram short (MSG_TRUNC). `local` is the receiving
// socket's address, used when no packet information says otherwise.
std::optional<RxDatagram> rx_read(const mmsghdr &h, const SocketAddress &local);

// Socket-address conversions of this platform.
SocketAddress from_sockaddr(const sockaddr_in6 &name, socklen_t len, bool *ok);
socklen_t to_sockaddr(const SocketAddress &a, sockaddr_in6 &out);

// The receive side of the event loop: consumers in creation order.
struct Rx {
  std::vector<ring::Consumer> rings;
  uint32_t max_payload = 0;
  SocketAddress local;
  uint64_t truncated = 0;  // datagrams dropped because the kernel cut them
};

// The endpoint's view of the receive rings for one turn.
class RxQueue {
 public:
  explicit RxQueue(Rx &rx) : rx_(rx) {}
  // Calls f(const RxDatagram &) for every filled entry of every ring, in
  // order, then resets the entries, releases them and wakes each ring's
  // receive task. Entries without a usable address, truncated ones and
  // empty ones are skipped.
  template <class F>
  void for_each(F &&f) {
    for (auto &c : rx_.rings) {
      c.acquire();
      uint32_t n = c.len();
      auto run = c.data();
      for (uint32_t i = 0; i < n; ++i) {
        auto d = read(run[i]);
        if (d && !d->payload.empty()) f(*d);
        reset(run[i], c.payload_len());
      }
      if (n) c.release(n);
      c.wake();
    }
  }
  const SocketAddress &local_address() const { return rx_.local; }
  uint32_t max_payload() const { return rx_.max_payload; }

 private:
  std::optional<RxDatagram> read(const mmsghdr &h);
  static void reset(mmsghdr &h, uint32_t payload_len);
  Rx &rx_;
};

// Written into a transmit entry beside the payload.
struct TxHeader {
  SocketAddress remote;
  SocketAddress local;  // all zeros: the kernel picks the source
  ExplicitCongestionNotification ecn = ExplicitCongestionNotification::NotEct;
  // The datagram goes in an entry of its own: nothing before or after it is
  // coalesced with it (an MTU probe, which the kernel may refuse).
  bool alone = false;
};

enum class PushError : uint8_t { EmptyPayload, AtCapacity };
const char *push_error_text(PushError e);

// Segment coalescing state shared by the transmit side and its tasks: a task
// whose kernel refuses a segmented send turns it off for all of them.
struct GsoState {
  explicit GsoState(uint16_t max) : max_segments(max) {}
  std::atomic<uint16_t> max_segments;
};

// The bytes one turn of the event loop writes into the transmit rings before
// the socket gets them. A pass that sealed all a connection's windows allow
// (megabytes) before the first send left the peer idle meanwhile, and the
// two ends took turns instead of working at once; at this size each turn is
// still eight full segmented sends.
inline constexpr uint32_t TX_TURN_BUDGET = 512 * 1024;

// The transmit side of the event loop.
struct Tx {
  std::vector<ring::Producer> rings;
  uint32_t max_payload = 1228;  // the largest datagram a push may write
  bool full = true;
  std::shared_ptr<GsoState> gso;
  // At most this many bytes a turn (0: as many as the rings take); a turn
  // that reached it leaves `budget_spent` set, and the loop runs the next
  // turn at once.
  uint32_t turn_budget = TX_TURN_BUDGET;
  bool budget_spent = false;
};

// The endpoint's view of the transmit rings for one turn. Consecutive pushes
// of datagrams for one address pair and ECN mark are coalesced into one entry
// sent with UDP_SEGMENT (while segmenting is on): a shorter one ends the
// entry, and a longer one than the first starts an entry of its own. Once
// the turn's pushes reached the rings' turn budget, a push is refused as at
// capacity.
class TxQueue {
 public:
  explicit TxQueue(Tx &tx);
  ~TxQueue() { flush(); }
  TxQueue(const TxQueue &) = delete;

  // write(std::span<uint8_t>) -> size_t writes one datagram into the span
  // and returns its length; 0 commits nothing.
  template <class W>
  wuk::Result<size_t, PushError> push(const TxHeader &h, W &&write) {
    auto room = reserve(h);
    if (room.is_err()) return wuk::err(room.error());
    size_t n = write(room.value());
    return commit(h, n);
  }
  // Commits the entry being coalesced and wakes the transmit task of the
  // current ring if it got entries since its last wake.
  void flush();
  uint32_t capacity() const { return capacity_; }
  uint32_t max_payload() const { return tx_.max_payload; }
  // Called before an entry becomes visible to the transmit task (and
  // before a datagram written into one entry moves to the next), so that
  // a writer whose datagrams are finished later (sealed a batch at a time)
  // finishes them first; none by default.
  void set_before_release(void (*fn)(void *), void *ctx) {
    before_release_ = fn;
    before_release_ctx_ = ctx;
  }

 private:
  wuk::Result<std::span<uint8_t>, PushError> reserve(const TxHeader &h);
  wuk::Result<std::span<uint8_t>, PushError> next_entry();
  wuk::Result<size_t, PushError> commit(const TxHeader &h, size_t n);
  void close_entry();
  Tx &tx_;
  size_t current_ = 0;
  uint32_t capacity_ = 0;
  uint32_t unsignalled_ = 0;
  uint64_t turn_bytes_ = 0;
  uint16_t max_segments_ = 1;
  // The entry being filled (not yet visible to the transmit task).
  bool open_ = false;
  TxHeader open_header_;
  uint32_t open_len_ = 0;
  uint32_t open_segment_ = 0;
  uint16_t open_count_ = 0;
  bool open_closed_ = false;  // a shorter segment ended it
  void (*before_release_)(void *) = nullptr;
  void *before_release_ctx_ = nullptr;
};

// Writes the control messages of a transmit entry; returns their length.
size_t write_tx_control(uint8_t *control, size_t room, const TxHeader &h, uint16_t segment_size);

}  // namespace quic::io
