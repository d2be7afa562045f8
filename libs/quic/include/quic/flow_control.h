// Connection-level flow control (RFC 9000 section 4): how much the peer may
// send on all streams together, advertised with MAX_DATA as the application
// consumes, and how much we may send, with DATA_BLOCKED while that budget is
// exhausted. One of each is shared by the stream manager and every stream
// half; all use happens under the connection's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "quic/error.h"
#include "quic/frame.h"
#include "quic/value_sync.h"

namespace quic::stream {

// Frame writers of the connection-level syncs: the context writes the frame
// if it fits (`write_frame`, returning the packet number or nothing).
struct MaxDataToFrameWriter {
  template <class Ctx>
  std::optional<PacketNumber> write_value_as_frame(VarInt v, Ctx &ctx) {
    return ctx.write_frame(frame::MaxData{v});
  }
};
struct DataBlockedToFrameWriter {
  template <class Ctx>
  std::optional<PacketNumber> write_value_as_frame(VarInt v, Ctx &ctx) {
    return ctx.write_frame(frame::DataBlocked{v});
  }
};

// A controller shared by the manager and the stream halves. A borrow while
// another is live (a controller reached again from inside its own call) is
// a broken invariant, checked in debug builds.
template <class T>
class Shared {
 public:
  struct Cell {
    T value;
    bool borrowed = false;
  };
  // A borrow lives within a statement or a block while the Shared it came
  // from is held: it points at the cell and keeps no count of its own (a
  // copy of the owning pointer was two atomic operations for every window
  // a packet took or gave, on each end).
  class Ref {
   public:
    explicit Ref(Cell *c) : c_(c) {
#ifndef NDEBUG
      if (c_->borrowed) panic("already borrowed: BorrowMutError");
      c_->borrowed = true;
#endif
    }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    ~Ref() {
#ifndef NDEBUG
      c_->borrowed = false;
#endif
    }
    T *operator->() const { return &c_->value; }
    T &operator*() const { return c_->value; }

   private:
    Cell *c_;
  };

  template <class... A>
  static Shared make(A &&...a) {
    Shared s;
    s.c_ = std::make_shared<Cell>(Cell{T(std::forward<A>(a)...)});
    return s;
  }
  Ref borrow() const { return Ref(c_.get()); }

 private:
  std::shared_ptr<Cell> c_;
};

class IncomingConnectionFlowController {
 public:
  using MaxDataSync = sync::IncrementalValueSync<MaxDataToFrameWriter>;
  // The manager passes the connection data window twice. A window beyond
  // 32 bits is a configuration fault.
  IncomingConnectionFlowController(uint64_t initial_window, uint64_t desired_window);

  // The peer used n more bytes (new highest offsets on its streams).
  Result<Ok, transport::Error> acquire_window(uint64_t n);
  // The application consumed n bytes: the window slides, and MAX_DATA is
  // requested once a tenth of it was consumed since the last advertised value.
  void release_window(uint64_t n);
  uint64_t acquired_window() const { return acquired_; }
  uint64_t released_window() const { return released_; }
  uint32_t window() const { return window_; }
  const MaxDataSync &max_data() const { return sync_; }
  bool has_transmission_interest() const { return sync_.has_transmission_interest(); }

  template <class Ctx>
  void on_transmit(Ctx &ctx) {
    sync_.on_transmit(ctx);
  }
  template <class Range>
  void on_packet_ack(const Range &r) {
    sync_.on_packet_ack(r);
  }
  template <class Range>
  void on_packet_loss(const Range &r) {
    sync_.on_packet_loss(r);
  }

 private:
  MaxDataSync sync_;
  uint64_t acquired_ = 0;
  uint64_t released_ = 0;
  uint32_t window_;
};

class OutgoingConnectionFlowController {
 public:
  using DataBlockedSync = sync::PeriodicSync<VarInt, DataBlockedToFrameWriter>;
  static constexpr Duration INITIAL_BLOCKED_PERIOD = Duration::from_millis(999);

  explicit OutgoingConnectionFlowController(VarInt peer_initial_max_data)
      : sync_(INITIAL_BLOCKED_PERIOD), total_(peer_initial_max_data.value()), available_(total_) {}

  // Grants up to `requested` bytes; a shortfall blocks the connection and
  // asks for DATA_BLOCKED at the current limit.
  uint64_t acquire_window(uint64_t requested);
  uint64_t acquired_window() const { return total_ - available_; }
  uint64_t available_window() const { return available_; }
  uint64_t total_window() const { return total_; }
  // A MAX_DATA from the peer; one that does not raise the limit is ignored.
  // Returns whether the window grew.
  bool on_max_data(const frame::MaxData &f);
  void on_timeout(Timestamp now) { sync_.on_timeout(now); }
  void update_blocked_sync_period(Duration period);
  std::optional<Timestamp> next_expiration() const { return sync_.next_expiration(); }
  const DataBlockedSync &data_blocked() const { return sync_; }
  bool has_transmission_interest() const { return sync_.has_transmission_interest(); }

  template <class Ctx>
  void on_transmit(Ctx &ctx) {
    sync_.on_transmit(ctx);
  }
  template <class Range>
  void on_packet_ack(const Range &r) {
    sync_.on_packet_ack(r);
  }
  template <class Range>
  void on_packet_loss(const Range &r) {
    sync_.on_packet_loss(r);
  }

 private:
  DataBlockedSync sync_;
  uint64_t total_;
  uint64_t available_;
};

}  // namespace quic::stream
