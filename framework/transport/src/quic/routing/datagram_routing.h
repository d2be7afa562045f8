// The DATAGRAM frames of one QUIC connection, shared by all its transport
// streams. Every payload starts with a preamble (the stream's protocol id,
// which is its QUIC stream id, then a kind from 0 to 3): the Receiver routes
// each incoming frame to its stream's bounded queue by that id; the Sender
// collects each stream's outgoing queue and writes at most one datagram per
// stream into every packet the connection assembles.
//
// The connection calls both with its state locked; the streams' readers and
// writers run on their own tasks and meet them only in the queues, the
// shared capacity figure and the once-set connection error.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "quic/error.h"
#include "wuk/datagram/datagram.h"
#include "wuk/runtime/bytes.h"
#include "wuk/runtime/poll.h"
#include "wuk/runtime/result.h"
#include "wuk/runtime/spsc.h"
#include "wuk/runtime/task_util.h"
#include "wuk/transport/log.h"

namespace wuk::quic::datagrams {

using StreamProtoId = std::uint64_t;
using ConnectionError = ::quic::connection::Error;
using ErrorSlot = std::shared_ptr<wuk::SetOnce<ConnectionError>>;
using Datagram = wuk::datagram::DatagramRawPreamble;

// Places per stream and direction.
inline constexpr std::size_t kStreamQueueCapacity = 200;

// A stream's queue has gone: the connection's error when it failed, none
// when the queue was closed otherwise.
struct DatagramQueueClosed {
  std::optional<ConnectionError> error;
  std::string display() const;
};

// ---- receiving ---------------------------------------------------------------

class Receiver;

// A stream's count of datagrams dropped on one side, shared by the
// connection's router or sender and the stream.
using DropCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// A stream's end of its incoming queue. Dropping it removes the stream's
// entry (through `unsubscribe`, which on a live connection runs under the
// connection's lock).
class StreamDatagramReceiver {
 public:
  StreamDatagramReceiver(StreamDatagramReceiver &&) noexcept = default;
  StreamDatagramReceiver &operator=(StreamDatagramReceiver &&) noexcept = default;
  ~StreamDatagramReceiver();

  StreamProtoId proto_id() const noexcept { return id_; }
  // How many of this stream's datagrams the router dropped (full queue).
  const DropCounter &drops() const noexcept { return drops_; }
  // The next datagram; pending (woken on arrival) when none waits; closed
  // once the queue is drained and its producer gone.
  rt::Poll<Result<Datagram, DatagramQueueClosed>> poll_recv(rt::Context &cx);

 private:
  friend class Receiver;
  StreamDatagramReceiver(StreamProtoId id, std::uint64_t generation, ErrorSlot error,
                         wuk::spsc::Consumer<Datagram> consumer,
                         std::function<void(StreamProtoId, std::uint64_t)> unsubscribe, DropCounter drops)
      : id_(id), generation_(generation), error_(std::move(error)), consumer_(std::move(consumer)),
        unsubscribe_(std::move(unsubscribe)), drops_(std::move(drops)) {}
  StreamProtoId id_;
  std::uint64_t generation_;
  ErrorSlot error_;
  std::optional<wuk::spsc::Consumer<Datagram>> consumer_;
  std::function<void(StreamProtoId, std::uint64_t)> unsubscribe_;
  DropCounter drops_;
};

// The preamble router of one connection.
class Receiver {
 public:
  Receiver() : error_(std::make_shared<wuk::SetOnce<ConnectionError>>()) {}
  Receiver(const Receiver &) = delete;
  Receiver &operator=(const Receiver &) = delete;

  // A new incoming queue for the stream. `unsubscribe` is what the dropped
  // end calls with its id and subscription number (`unsubscribe` below, on
  // the connection's side).
  StreamDatagramReceiver subscribe_stream(StreamProtoId id, std::shared_ptr<transport::Span> span,
                                          std::function<void(StreamProtoId, std::uint64_t)> unsubscribe);
  // Removes the entry of that subscription; a later subscription of the same
  // id is left in place.
  void unsubscribe(StreamProtoId id, std::uint64_t generation);

  // One received DATAGRAM frame's payload, copied once. Frames without a
  // valid preamble, for no subscribed stream, or for a full queue are
  // dropped (logged).
  void on_datagram(std::span<const std::uint8_t> payload);
  // Records the error (the first one wins), then closes every queue.
  void on_connection_error(const ConnectionError &e);

  std::size_t stream_count() const noexcept { return streams_.size(); }
  const ErrorSlot &error_slot() const noexcept { return error_; }

 private:
  struct Entry {
    std::shared_ptr<transport::Span> span;
    wuk::spsc::Producer<Datagram> producer;
    std::uint64_t generation;
    DropCounter drops;
  };
  ErrorSlot error_;
  std::map<StreamProtoId, Entry> streams_;
  std::uint64_t next_generation_ = 0;
};

// ---- sending ---------------------------------------------------------------

// The packet the connection is assembling, as the sender needs it.
class DatagramPacket {
 public:
  virtual ~DatagramPacket() = default;
  // Bytes still free in the packet.
  virtual std::size_t remaining_capacity() const = 0;
  // Writes one DATAGRAM frame (without a length field when `last`); false
  // when it does not fit.
  virtual bool write_datagram_frame(std::span<const std::uint8_t> payload, bool last) = 0;
};

namespace detail {
// A stream's outgoing queue: bounded, one producer (the stream's writer)
// and one consumer (the sender); each knows whether the other still exists.
struct OutgoingQueue {
  std::mutex mutex;
  std::deque<wuk::Bytes> items;
  bool producer_alive = true;
  bool consumer_alive = true;
  rt::Waker producer_waker;
  // Whether the sender has anything to do here (a datagram queued, or the
  // producer gone), kept under the mutex after every change of either: the
  // sender is offered every packet the connection builds, and a stream
  // that sends no datagrams cost it a lock and its span for each.
  std::atomic<bool> wanted{false};
  void publish() { wanted.store(!items.empty() || !producer_alive, std::memory_order_release); }
};
}  // namespace detail

class Sender;

// A stream's end of its outgoing queue.
class StreamDatagramSender {
 public:
  StreamDatagramSender(StreamDatagramSender &&) noexcept = default;
  StreamDatagramSender &operator=(StreamDatagramSender &&) noexcept = default;
  ~StreamDatagramSender();

  // Ready when a place is free; pending (woken when one frees); closed with
  // the connection's error once the sender dropped the queue.
  rt::Poll<Result<Ok, DatagramQueueClosed>> poll_ready(rt::Context &cx);
  // Queues a whole payload (preamble included) and wakes the connection. A
  // full queue is a programming error ("must poll_ready before").
  void start_send(wuk::Bytes datagram);
  // The largest payload the stream's encoder may produce now: the capacity
  // figure less 100 (0 below that), at most the peer's limit.
  std::uint64_t datagram_frame_max_size() const noexcept;
  // How many of this stream's datagrams the sender dropped (too large for
  // the peer, or four tries without room).
  const DropCounter &drops() const noexcept { return drops_; }

 private:
  friend class Sender;
  StreamDatagramSender(ErrorSlot error, std::function<void()> wake_connection,
                       std::shared_ptr<std::atomic<std::uint64_t>> capacity,
                       std::shared_ptr<detail::OutgoingQueue> queue,
                       std::shared_ptr<std::atomic<std::uint64_t>> max_payload, DropCounter drops)
      : error_(std::move(error)), wake_connection_(std::move(wake_connection)), capacity_(std::move(capacity)),
        queue_(std::move(queue)), max_payload_(std::move(max_payload)), drops_(std::move(drops)) {}
  ErrorSlot error_;
  std::function<void()> wake_connection_;
  std::shared_ptr<std::atomic<std::uint64_t>> capacity_;
  std::shared_ptr<detail::OutgoingQueue> queue_;
  std::shared_ptr<std::atomic<std::uint64_t>> max_payload_;
  DropCounter drops_;
};

// Why a datagram was dropped on the sending side.
enum class DatagramSendFailure { ExceedsPacketCapacity, ExceedsPeerTransportLimits };
const char *name(DatagramSendFailure f) noexcept;

class Sender {
 public:
  // `wake_connection` asks the connection to assemble packets again;
  // `max_datagram_payload` is the peer's limit.
  // With `initial_room`, the capacity figure starts there (the DATAGRAM
  // room of an empty packet) rather than at 0, so that the first
  // unreliable messages need not wait for a packet to be offered, and
  // never goes above it: a path whose MTU search found room for larger
  // datagrams (loopback) still gets unreliable messages and their recovery
  // datagrams sized for a 1200-byte path (larger ones made each loss cost
  // more and the recovery datagrams padded to their size).
  Sender(std::function<void()> wake_connection, std::uint64_t max_datagram_payload,
         std::optional<std::size_t> initial_room = std::nullopt);
  Sender(const Sender &) = delete;
  Sender &operator=(const Sender &) = delete;
  ~Sender();

  StreamDatagramSender subscribe_stream(StreamProtoId id, std::shared_ptr<transport::Span> span);

  // Offers room in a packet: updates the capacity figure, then writes at
  // most one datagram of each stream, in subscription order. A datagram
  // gets four tries before it is dropped as too large for the room.
  void on_transmit(DatagramPacket &packet);
  // The capacity step of on_transmit alone.
  void record_capacity_stats(std::size_t remaining_capacity);
  bool has_transmission_interest() const;
  // The peer's limit, once its transport parameters are known.
  void set_max_datagram_payload(std::uint64_t v) noexcept { max_datagram_payload_->store(v, std::memory_order_relaxed); }
  std::uint64_t max_datagram_payload() const noexcept { return max_datagram_payload_->load(std::memory_order_relaxed); }
  // Records the error (the first one wins), then drops every queue.
  void on_connection_error(const ConnectionError &e);

  double capacity_estimate() const noexcept { return capacity_estimate_; }
  std::uint64_t capacity_stats() const noexcept { return capacity_->load(std::memory_order_relaxed); }
  std::size_t stream_count() const noexcept { return streams_.size(); }
  const ErrorSlot &error_slot() const noexcept { return error_; }

 private:
  struct Entry {
    std::shared_ptr<transport::Span> span;
    StreamProtoId id;
    std::shared_ptr<detail::OutgoingQueue> queue;
    unsigned failed_attempts = 0;
    DropCounter drops;
  };
  void drop_entry(Entry &e);
  std::vector<Entry> streams_;
  ErrorSlot error_;
  std::function<void()> wake_connection_;
  std::shared_ptr<std::atomic<std::uint64_t>> max_datagram_payload_;
  double capacity_estimate_ = 1200.0;
  std::optional<std::size_t> room_cap_;  // the initial room
  std::shared_ptr<std::atomic<std::uint64_t>> capacity_;
};

// The DATAGRAM payload room of a packet with `remaining` bytes free: less
// the frame type and the length field.
std::size_t datagram_payload_room(std::size_t remaining) noexcept;

}  // namespace wuk::quic::datagrams
