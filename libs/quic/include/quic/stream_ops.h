// Stream operation requests and responses, the stream-ID iterator, and the
// two stream state machines (RFC 9000 sections 3.1 and 3.2) with their
// Graphviz text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quic/codec.h"
#include "quic/error.h"
#include "wuk/runtime/bytes.h"

namespace quic::stream {

// Gathers what a caller wants from a stream into one Request and reports the outcome per direction
// in a Response. Builder calls fill a send part and a receive part, each created when first
// touched, so an absent part means nothing was asked of that direction. A Response is pending as
// soon as one direction promises a wake-up. Separately, two state machines follow the receiving
// and sending halves of a stream, and their events change state only through go(), which refuses
// an event that does not apply.
struct StreamId {
  VarInt id;
  std::string debug() const { return "StreamId(" + id.debug() + ")"; }
  friend auto operator<=>(const StreamId &, const StreamId &) = default;
};

// The IDs of one initiator and direction from `next` to `last` inclusive.
class StreamIter {
 public:
  StreamIter(StreamId first, StreamId last) : next_(first), last_(last) {}
  std::optional<StreamId> next();

 private:
  StreamId next_, last_;
  // The range includes its last ID, so next_ equal to last_ still leaves one ID to hand out and
  // the end needs its own flag.
  bool finished_ = false;
};

namespace ops {

// A chunk a request sends from or receives into: reference-counted bytes,
// moved between the caller and the stream without copying.
using Chunk = wuk::Bytes;

struct SendPart {
  // The span only views the caller's array, which must outlive the request. An empty span still
  // counts as present, unlike none.
  std::optional<std::span<Chunk>> chunks;  // data to send, or none
  std::optional<application::Error> reset;
  bool flush = false;
  bool finish = false;
  bool detached = false;
};

struct ReceivePart {
  std::optional<std::span<Chunk>> chunks;  // buffers to receive into, or none
  size_t low_watermark = 0;
  size_t high_watermark = SIZE_MAX;
  std::optional<application::Error> stop_sending;
  bool detached = false;
};

class Request {
 public:
  Request &send(std::span<Chunk> chunks) { tx().chunks = chunks; return *this; }
  Request &flush() { tx().flush = true; return *this; }
  Request &finish() { tx().finish = true; return *this; }
  Request &reset(application::Error e) { tx().reset = e; return *this; }
  Request &detach_tx() { tx().detached = true; return *this; }
  Request &receive(std::span<Chunk> chunks) { rx().chunks = chunks; return *this; }
  Request &stop_sending(application::Error e) { rx().stop_sending = e; return *this; }
  // The bounds may come in either order: (10, 3) gives low 3 and high 10.
  Request &with_watermark(size_t a, size_t b) {
    rx().low_watermark = std::min(a, b);
    rx().high_watermark = std::max(a, b);
    return *this;
  }
  // Low never ends up above high, because the latest call wins and drags the other bound along:
  // low 20 on a 3..10 range gives 20..20.
  Request &with_low_watermark(size_t x) {
    rx().low_watermark = x;
    rx().high_watermark = std::max(rx().high_watermark, x);
    return *this;
  }
  // The mirror case: high 2 on a 3..10 range gives 2..2.
  Request &with_high_watermark(size_t x) {
    rx().high_watermark = x;
    rx().low_watermark = std::min(rx().low_watermark, x);
    return *this;
  }
  Request &detach_rx() { rx().detached = true; return *this; }

  const std::optional<SendPart> &tx_part() const { return tx_; }
  const std::optional<ReceivePart> &rx_part() const { return rx_; }
  // Unlike tx(), this creates nothing: null means no send part was requested. The pointer aims
  // into this request and is valid only while it lives in place.
  SendPart *tx_mut() { return tx_ ? &*tx_ : nullptr; }
  ReceivePart *rx_mut() { return rx_ ? &*rx_ : nullptr; }

 private:
  // Creates the part on first use, so flush() alone yields a send part while rx_part() stays
  // empty.
  SendPart &tx() { return tx_ ? *tx_ : tx_.emplace(); }
  ReceivePart &rx() { return rx_ ? *rx_ : rx_.emplace(); }
  std::optional<SendPart> tx_;
  std::optional<ReceivePart> rx_;
};

enum class Status : uint8_t { Open, Finishing, Finished, Resetting, Reset };

struct TxResponse {
  size_t bytes = 0;
  size_t chunks = 0;
  size_t consumed_bytes = 0;
  size_t consumed_chunks = 0;
  Status status = Status::Open;
  std::optional<StreamError> reset_error;  // with status Reset
  bool will_wake = false;
};

struct RxResponse {
  size_t bytes = 0;
  size_t chunks = 0;
  size_t consumed_bytes = 0;
  size_t consumed_chunks = 0;
  Status status = Status::Open;
  std::optional<StreamError> reset_error;  // with status Reset
  bool will_wake = false;
};

struct Response {
  std::optional<TxResponse> tx;
  std::optional<RxResponse> rx;
  bool is_pending() const { return (tx && tx->will_wake) || (rx && rx->will_wake); }
  // Pending (none) or ready with the response.
  std::optional<Response> into_poll() const {
    // One waiting direction holds back the whole response, even if the other made progress; its
    // counts remain readable in this object. With neither part present the response is ready.
    if (is_pending()) return std::nullopt;
    return *this;
  }
};

}  // namespace ops

namespace state {

// A state machine described by its transitions, for the Graphviz text.
struct Transition {
  std::string_view from;
  std::string_view event;
  std::string_view to;
};

// Title and transitions are views, so the text and table behind them must outlive this value.
struct Dot {
  std::string_view title;
  std::span<const Transition> transitions;
  std::string display() const;
};

namespace recv {
enum class State : uint8_t { Recv, SizeKnown, DataRecvd, DataRead, ResetRecvd, ResetRead };
const char *name(State s);
class Receiver {
 public:
  State state() const { return s_; }
  bool on_receive_fin() { return go({State::Recv}, State::SizeKnown); }
  // Needs the final size first: straight from Recv this returns false.
  bool on_receive_all_data() { return go({State::SizeKnown}, State::DataRecvd); }
  bool on_app_read_all_data() { return go({State::DataRecvd}, State::DataRead); }
  // Once all data has arrived a reset is refused, so the application can still read to DataRead.
  bool on_reset() { return go({State::Recv, State::SizeKnown}, State::ResetRecvd); }
  bool on_app_read_reset() { return go({State::ResetRecvd}, State::ResetRead); }
  bool is_terminal() const { return s_ == State::DataRead || s_ == State::ResetRead; }
  static Dot dot(std::string_view title);

 private:
  // Applies a transition; false (unchanged) when the event has none from here.
  bool go(std::initializer_list<State> from, State to) {
    for (State f : from)
      if (s_ == f) {
        s_ = to;
        return true;
      }
    return false;
  }
  State s_ = State::Recv;
};
}  // namespace recv

namespace send {
enum class State : uint8_t { Ready, Send, DataSent, DataRecvd, ResetQueued, ResetSent, ResetRecvd };
const char *name(State s);
class Sender {
 public:
  State state() const { return s_; }
  bool on_send_stream() { return go({State::Ready}, State::Send); }
  bool on_send_fin() { return go({State::Ready, State::Send}, State::DataSent); }
  // ResetQueued is accepted because the last acknowledgement may arrive before the queued reset is
  // sent; on_send_reset() then returns false.
  bool on_recv_all_acks() { return go({State::DataSent, State::ResetQueued}, State::DataRecvd); }
  bool on_queue_reset() { return go({State::Ready, State::Send, State::DataSent}, State::ResetQueued); }
  bool on_send_reset() {
    // Queuing first is optional: a reset may be sent directly from the earlier states.
    return go({State::Ready, State::Send, State::DataSent, State::ResetQueued}, State::ResetSent);
  }
  bool on_recv_reset_ack() { return go({State::ResetSent}, State::ResetRecvd); }
  // No event lists either state as a source, so the machine stays there.
  bool is_terminal() const { return s_ == State::DataRecvd || s_ == State::ResetRecvd; }
  static Dot dot(std::string_view title);

 private:
  // A repeated event is refused too: a second on_send_fin() finds DataSent, which is not among its
  // sources, and returns false.
  bool go(std::initializer_list<State> from, State to) {
    for (State f : from)
      if (s_ == f) {
        s_ = to;
        return true;
      }
    return false;
  }
  State s_ = State::Ready;
};
}  // namespace send

}  // namespace state
}  // namespace quic::stream
