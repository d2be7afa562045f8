// The reliable byte sender of the CRYPTO streams and of the stream send
// halves: it holds the pushed chunks (by reference), cuts them into frames as
// packets are built, remembers which ranges went into which packet, resends
// lost ranges, releases acknowledged bytes and tracks the FIN.
//
// Generic over a flow controller (`acquire(end)` returns the highest offset
// allowed, at most `end`; `finish()`) and a frame writer (`write_chunk(offset,
// view, fin, ctx)` writes one frame with as much of the view as fits and
// returns how many bytes it carried, 0 when none). The context offers
// `remaining_capacity()`, `packet_number()`, `transmission_constraint()`,
// `is_loss_recovery_probing()` and `mark_ack_eliciting()`.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "quic/error.h"
#include "quic/frame.h"
#include "quic/interval_set.h"
#include "quic/pn_map.h"
#include "quic/send_buffer.h"
#include "quic/value_sync.h"

namespace quic::data_sender {

// CRYPTO data has no flow-control limit.
struct CryptoFlowController {
  uint64_t acquire(uint64_t end) { return end; }
  void finish() {}
};

// Frame writers over a context that hands out its scatter buffer (`buffer()`).
namespace writer {
struct Crypto {
  template <class Ctx>
  size_t write_chunk(uint64_t offset, const buffer::View &v, bool, Ctx &ctx) {
    frame::CryptoViewOut f{VarInt::unchecked(offset), v};
    if (!f.try_fit(ctx.remaining_capacity()).is_ok() || f.data.len == 0) return 0;
    f.encode(ctx.buffer());
    return f.data.len;
  }
  template <class Ctx>
  bool write_fin_only(uint64_t, Ctx &) {
    return false;  // CRYPTO data has no FIN
  }
};
struct Stream {
  VarInt stream_id;
  template <class Ctx>
  size_t write_chunk(uint64_t offset, const buffer::View &v, bool fin, Ctx &ctx) {
    frame::StreamViewOut f{stream_id, VarInt::unchecked(offset), v};
    if (!f.try_fit(ctx.remaining_capacity()).is_ok() || f.data.len == 0) return 0;
    f.is_fin = fin && f.data.len == v.len;
    f.encode(ctx.buffer());
    return f.data.len;
  }
  // An empty STREAM frame with FIN at the final offset.
  template <class Ctx>
  bool write_fin_only(uint64_t offset, Ctx &ctx) {
    frame::StreamOut f{stream_id, VarInt::unchecked(offset), {}, false, true};
    if (!f.try_fit(ctx.remaining_capacity()).is_ok()) return false;
    f.encode(ctx.buffer());
    return true;
  }
};
}  // namespace writer

// Small fragments of large data are not sent: an interval of at least this
// many bytes waits for a packet with at least this much room.
inline constexpr size_t MIN_FRAGMENT = 32;
inline constexpr size_t MAX_OVERFLOW_RECORDS = 65534;

enum class Fin : uint8_t { NotSent, InFlight, Lost, Acknowledged };

template <class FlowController, class Writer>
class DataSender {
 public:
  enum class State : uint8_t { Sending, Finishing, Finished, Stopped };

  DataSender(FlowController fc, Writer w, uint32_t max_buffer_capacity)
      : flow_(std::move(fc)), writer_(std::move(w)), max_buffer_capacity_(max_buffer_capacity) {}

  // Appends a chunk (an empty one changes nothing).
  void push(wuk::Bytes chunk) {
    if (state_ != State::Sending) panic("data pushed after the stream was finished");
    if (auto iv = buffer_.push(std::move(chunk)))
      insert(pending_, iv->start, iv->end_inclusive, "pending should not have a limit");
  }
  // No more data: the FIN goes with the last byte (or alone).
  void finish() {
    if (state_ == State::Sending) {
      state_ = State::Finishing;
      fin_ = Fin::NotSent;
    }
  }
  // For CRYPTO data, which has no FIN: finished once all data is acknowledged.
  void finish_without_fin() {
    finish();
    fin_ = Fin::Acknowledged;
    check_finished();
  }
  void stop_sending(StreamError e) {
    if (state_ == State::Finished) return;
    state_ = State::Stopped;
    stop_error_ = e;
    buffer_.clear();
    pending_.clear();
    lost_.clear();
    first_.clear();
    overflow_.clear();
    free_ = NONE;
    used_ = 0;
    transmission_offset_ = 0;
    flow_.finish();
  }

  State state() const { return state_; }
  Fin fin() const { return fin_; }
  const std::optional<StreamError> &stop_error() const { return stop_error_; }
  const buffer::Buffer &send_buffer() const { return buffer_; }
  const IntervalSet<VarInt> &pending() const { return pending_; }
  const IntervalSet<VarInt> &lost() const { return lost_; }
  uint64_t transmission_offset() const { return transmission_offset_; }
  uint32_t max_buffer_capacity() const { return max_buffer_capacity_; }
  size_t overflow_records() const { return used_; }
  FlowController &flow_controller() { return flow_; }
  bool has_transmission_interest() const {
    return !lost_.is_empty() || transmission_offset_ < buffer_.end_offset() ||
           (state_ == State::Finishing && (fin_ == Fin::NotSent || fin_ == Fin::Lost));
  }

  template <class Ctx>
  void on_transmit(Ctx &ctx) {
    if (state_ == State::Finished || state_ == State::Stopped) return;
    const auto c = ctx.transmission_constraint();
    bool had_lost = false;
    if (transmission::can_retransmit(c)) {
      while (!lost_.is_empty()) {
        had_lost = true;
        auto iv = lost_.intervals().front();
        lost_.pop_front();
        auto sent = transmit_interval(iv.start.value(), iv.end.value(), ctx);
        if (!sent) {
          insert(lost_, iv.start.value(), iv.end.value(), "lost should not have a limit");
          return;
        }
        if (*sent < iv.end.value()) {
          insert(lost_, *sent + 1, iv.end.value(), "lost should not have a limit");
          break;
        }
      }
    }
    if (transmission::can_transmit(c)) {
      if (transmission_offset_ < buffer_.end_offset()) {
        auto sent = transmit_interval(transmission_offset_, buffer_.end_offset() - 1, ctx);
        if (!sent) return;
        transmission_offset_ = *sent + 1;
      } else if (state_ == State::Finishing && (fin_ == Fin::NotSent || fin_ == Fin::Lost) &&
                 transmission_offset_ == buffer_.end_offset()) {
        transmit_fin_only(ctx);
      }
    }
    if (!had_lost && ctx.is_loss_recovery_probing()) {
      for (auto iv : std::vector(pending_.begin(), pending_.end())) {
        if (iv.start.value() >= transmission_offset_) break;
        const uint64_t end = std::min(iv.end.value(), transmission_offset_ - 1);
        auto sent = transmit_interval(iv.start.value(), end, ctx);
        if (!sent || *sent < end) break;
      }
    }
  }

  void on_packet_ack(PacketNumber first, PacketNumber last) {
    bool found = false;
    for_each_removed(first, last, [&](uint64_t off, uint16_t len) {
      found = true;
      remove(pending_, off, off + len - 1);
    });
    if (found) {
      lost_.intersect(pending_);
      if (auto lo = pending_.min_value()) {
        buffer_.release(lo->value());
      } else {
        buffer_.release_all();
        first_.clear();
        overflow_.clear();
        free_ = NONE;
        used_ = 0;
      }
    }
    if (state_ == State::Finishing && fin_ == Fin::InFlight && fin_packet_ >= first && fin_packet_ <= last)
      fin_ = Fin::Acknowledged;
    check_finished();
  }

  void on_packet_loss(PacketNumber first, PacketNumber last) {
    bool found = false;
    for_each_removed(first, last, [&](uint64_t off, uint16_t len) {
      found = true;
      insert(lost_, off, off + len - 1, "lost should not have a limit");
    });
    if (found) lost_.intersect(pending_);
    if (state_ == State::Finishing && fin_ == Fin::InFlight && fin_packet_ >= first && fin_packet_ <= last)
      fin_ = Fin::Lost;
  }

  // Every recorded transmission counts as lost (a Retry voids the Initial
  // CRYPTO data in flight).
  void on_all_lost() {
    first_.for_each([&](PacketNumber, const Record &r) {
      insert(lost_, r.offset, r.offset + r.len - 1, "lost should not have a limit");
      for (uint16_t i = r.next; i != NONE; i = overflow_[i].next)
        insert(lost_, overflow_[i].offset, overflow_[i].offset + overflow_[i].len - 1, "lost should not have a limit");
    });
    first_.clear();
    overflow_.clear();
    free_ = NONE;
    used_ = 0;
    lost_.intersect(pending_);
  }

 private:
  static constexpr uint16_t NONE = 0xffff;
  struct Record {
    uint64_t offset = 0;
    uint16_t len = 0;
    uint16_t next = NONE;
  };

  static void insert(IntervalSet<VarInt> &s, uint64_t a, uint64_t b, const char *what) {
    if (!s.insert(VarInt::unchecked(a), VarInt::unchecked(b)).is_ok()) panic(what);
  }
  static void remove(IntervalSet<VarInt> &s, uint64_t a, uint64_t b) {
    if (!s.remove(VarInt::unchecked(a), VarInt::unchecked(b)).is_ok()) panic("pending should not have a limit");
  }

  void check_finished() {
    if (state_ == State::Finishing && fin_ == Fin::Acknowledged && first_.is_empty() && pending_.is_empty() &&
        lost_.is_empty()) {
      state_ = State::Finished;
      buffer_.release_all();
      flow_.finish();
    }
  }

  template <class F>
  void for_each_removed(PacketNumber first, PacketNumber last, F &&f) {
    auto it = first_.remove_range(first, last);
    while (auto e = it.next()) {
      const Record &r = e->second;
      f(r.offset, r.len);
      for (uint16_t i = r.next; i != NONE;) {
        const uint16_t next = overflow_[i].next;
        f(overflow_[i].offset, overflow_[i].len);
        overflow_[i].next = free_;
        free_ = i;
        --used_;
        i = next;
      }
    }
  }

  void record(PacketNumber pn, uint64_t offset, uint16_t len) {
    Record *head = first_.get(pn);
    if (!head) {
      first_.insert(pn, Record{offset, len, NONE});
      return;
    }
    uint16_t idx;
    if (free_ != NONE) {
      idx = free_;
      free_ = overflow_[idx].next;
    } else {
      idx = static_cast<uint16_t>(overflow_.size());
      overflow_.push_back({});
    }
    overflow_[idx] = Record{offset, len, head->next};
    head->next = idx;
    ++used_;
  }

  // Sends the start of [a, b]; returns the last offset written, or nothing.
  template <class Ctx>
  std::optional<uint64_t> transmit_interval(uint64_t a, uint64_t b, Ctx &ctx) {
    const size_t room = ctx.remaining_capacity();
    if (room == 0) return std::nullopt;
    if ((b - a + 1 >= MIN_FRAGMENT && room < MIN_FRAGMENT) || used_ >= MAX_OVERFLOW_RECORDS) return std::nullopt;
    const uint64_t most = std::min<uint64_t>(room, 65535);
    uint64_t end = std::min(b, a + most - 1);
    const uint64_t granted = flow_.acquire(end + 1);
    if (granted <= a) return std::nullopt;
    end = std::min(end, granted - 1);
    const bool fin = state_ == State::Finishing && end == buffer_.end_offset() - 1;
    const size_t n = writer_.write_chunk(a, buffer_.view(a, static_cast<size_t>(end - a + 1)), fin, ctx);
    if (n == 0) return std::nullopt;
    ctx.mark_ack_eliciting();
    const PacketNumber pn = ctx.packet_number();
    record(pn, a, static_cast<uint16_t>(n));
    if (fin && a + n - 1 == end && fin_ != Fin::InFlight && fin_ != Fin::Acknowledged) {
      fin_ = Fin::InFlight;
      fin_packet_ = pn;
    }
    return a + n - 1;
  }

  // A FIN after all data was sent: an empty frame at the final offset.
  template <class Ctx>
  void transmit_fin_only(Ctx &ctx) {
    if (writer_.write_fin_only(buffer_.end_offset(), ctx)) {
      ctx.mark_ack_eliciting();
      fin_ = Fin::InFlight;
      fin_packet_ = ctx.packet_number();
    }
  }

  FlowController flow_;
  Writer writer_;
  buffer::Buffer buffer_;
  packet_number::Map<Record> first_;
  std::vector<Record> overflow_;
  uint16_t free_ = NONE;
  size_t used_ = 0;
  IntervalSet<VarInt> pending_, lost_;
  uint64_t transmission_offset_ = 0;
  State state_ = State::Sending;
  Fin fin_ = Fin::NotSent;
  PacketNumber fin_packet_{};
  std::optional<StreamError> stop_error_;
  uint32_t max_buffer_capacity_;
};

}  // namespace quic::data_sender
