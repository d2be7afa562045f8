// Routing DATAGRAM frames between a QUIC connection and its streams.
#include "quic/routing/datagram_routing.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <zul/log.hpp>

namespace wuk::quic::datagrams {

std::string DatagramQueueClosed::display() const {
  return error ? error->display() : std::string("the stream's datagram queue is closed");
}

// ---- receiving ---------------------------------------------------------------

StreamDatagramReceiver::~StreamDatagramReceiver() {
  if (!consumer_) return;
  consumer_.reset();
  if (unsubscribe_) unsubscribe_(id_, generation_);
}

rt::Poll<Result<Datagram, DatagramQueueClosed>> StreamDatagramReceiver::poll_recv(rt::Context &cx) {
  auto p = consumer_->poll(cx);
  if (p.is_pending()) return rt::pending;
  std::optional<Datagram> d = p.take();
  // Datagrams still queued come out first; the error slot is looked at only when the queue yields
  // nothing more. An empty slot then means the queue was closed without a connection failure.
  if (d) return Result<Datagram, DatagramQueueClosed>(std::move(*d));
  const ConnectionError *e = error_->try_get();
  return Result<Datagram, DatagramQueueClosed>(
      err(DatagramQueueClosed{e ? std::optional<ConnectionError>(*e) : std::nullopt}));
}

StreamDatagramReceiver Receiver::subscribe_stream(StreamProtoId id, std::shared_ptr<transport::Span> span,
                                                  std::function<void(StreamProtoId, std::uint64_t)> unsubscribe) {
  auto [producer, consumer] = wuk::spsc::channel<Datagram>(kStreamQueueCapacity);
  const std::uint64_t generation = next_generation_++;
  // Stream ids are unique on a connection; should one come again, the
  // earlier reader finds its queue closed (its producer is released here).
  streams_.erase(id);
  // Shared by the entry and the stream's end, so the count stays readable after the entry has
  // gone.
  auto drops = std::make_shared<std::atomic<std::uint64_t>>(0);
  streams_.emplace(id, Entry{std::move(span), std::move(producer), generation, drops});
  return StreamDatagramReceiver(id, generation, error_, std::move(consumer), std::move(unsubscribe), std::move(drops));
}

void Receiver::unsubscribe(StreamProtoId id, std::uint64_t generation) {
  auto it = streams_.find(id);
  // The number tells an old subscription from its successor. If stream 4 is subscribed as number 0
  // and again as number 1, dropping the first end asks for (4, 0), finds number 1 and removes
  // nothing. After a connection error the map is empty and the call does nothing.
  if (it != streams_.end() && it->second.generation == generation) streams_.erase(it);
}

void Receiver::on_datagram(std::span<const std::uint8_t> payload) {
  // The payload is only borrowed for this call, while the datagram may wait in a queue long after
  // it, hence the copy.
  wuk::datagram::DatagramRaw raw{wuk::Bytes::copy_from(payload.data(), payload.size())};
  auto d = wuk::datagram::DatagramRaw::try_decode_preamble(std::move(raw));
  if (!d) {
    ZUL_LOG_TRACE(transport::log_target(), "Received a QUIC datagram with an invalid preamble. Discarded");
    return;
  }
  auto it = streams_.find(d->protocol_id);
  if (it == streams_.end()) {
    ZUL_LOG_TRACE(transport::log_target(), "Received a QUIC datagram for an unknown stream (proto id: {}). Discarded",
                  d->protocol_id);
    return;
  }
  transport::SpanGuard in_stream(it->second.span.get());
  // A refused push costs the new datagram, not the ones already waiting, and the router never
  // blocks on a slow reader. The count is relaxed because no other data is ordered by it.
  if (it->second.producer.push(std::move(*d)).is_err()) {
    it->second.drops->fetch_add(1, std::memory_order_relaxed);
    ZUL_LOG_DEBUG(transport::log_target(it->second.span.get()),
                  "Cannot receive QUIC datagram: full capacity reached. Discarded");
  }
}

void Receiver::on_connection_error(const ConnectionError &e) {
  // The error is in place before any queue closes: a reader that sees its
  // queue closed finds it.
  (void)error_->set(e);
  streams_.clear();
}

// ---- sending ---------------------------------------------------------------

namespace {
// Length of a QUIC variable-length integer: two bits give the size, which leaves 6, 14, 30 or 62
// bits for the value. So 63 takes one byte and 64 takes two.
std::size_t routing_varint_len(std::size_t v) noexcept {
  if (v < 64) return 1;
  if (v < 16384) return 2;
  if (v < (std::size_t{1} << 30)) return 4;
  return 8;
}

std::size_t routing_saturating_sub(std::size_t a, std::size_t b) noexcept { return a > b ? a - b : 0; }
}  // namespace

std::size_t datagram_payload_room(std::size_t remaining) noexcept {
  // The length field is sized for `remaining`, not for the smaller payload, so the result can be
  // slightly low near a size step but never too high. 1200 free bytes give 1200 - 1 - 2 = 1197;
  // too few bytes give 0 and do not wrap.
  return routing_saturating_sub(routing_saturating_sub(remaining, 1), routing_varint_len(remaining));
}

const char *name(DatagramSendFailure f) noexcept {
  return f == DatagramSendFailure::ExceedsPacketCapacity ? "ExceedsPacketCapacity" : "ExceedsPeerTransportLimits";
}

StreamDatagramSender::~StreamDatagramSender() {
  // A moved-from end has no queue any more and must not touch it.
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  // Datagrams already queued can still be sent. The cleared flag keeps `wanted` set, so
  // on_transmit keeps visiting the entry and removes it once the queue is empty.
  queue_->producer_alive = false;
  queue_->publish();
}

rt::Poll<Result<Ok, DatagramQueueClosed>> StreamDatagramSender::poll_ready(rt::Context &cx) {
  std::lock_guard lock(queue_->mutex);
  if (!queue_->consumer_alive) {
    const ConnectionError *e = error_->try_get();
    return Result<Ok, DatagramQueueClosed>(
        err(DatagramQueueClosed{e ? std::optional<ConnectionError>(*e) : std::nullopt}));
  }
  if (queue_->items.size() < kStreamQueueCapacity) return Result<Ok, DatagramQueueClosed>(ok);
  // Stored under the lock that on_transmit also takes to free a place, so no place can free
  // unnoticed between the check and the registration. One waker is kept: the latest poll's.
  queue_->producer_waker = cx.waker();
  return rt::pending;
}

void StreamDatagramSender::start_send(wuk::Bytes datagram) {
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->items.size() >= kStreamQueueCapacity) panic("must poll_ready before");
    // drop_entry empties the queue as it clears this flag, so a connection that fails between
    // poll_ready and this call ends here and does not trip the panic above.
    if (!queue_->consumer_alive) return;  // the connection has failed: nothing will send it
    queue_->items.push_back(std::move(datagram));
    queue_->publish();
  }
  // Called with the queue's mutex released: the connection's side takes that mutex while its own
  // state is locked, so calling into the connection while holding it would invite a deadlock.
  if (wake_connection_) wake_connection_();
}

std::uint64_t StreamDatagramSender::datagram_frame_max_size() const noexcept {
  const std::uint64_t c = capacity_->load(std::memory_order_relaxed);
  // The comparison guards the unsigned subtraction: a figure of 1197 allows 1097 bytes, one of 90
  // allows 0.
  return std::min(c > 100 ? c - 100 : 0, max_payload_->load(std::memory_order_relaxed));
}

Sender::Sender(std::function<void()> wake_connection, std::uint64_t max_datagram_payload,
               std::optional<std::size_t> initial_room)
    : error_(std::make_shared<wuk::SetOnce<ConnectionError>>()), wake_connection_(std::move(wake_connection)),
      max_datagram_payload_(std::make_shared<std::atomic<std::uint64_t>>(max_datagram_payload)),
      room_cap_(initial_room),
      capacity_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
  // Without an initial room the published figure stays 0 until the first packet is offered,
  // although the internal average already starts at 1200.
  if (initial_room) {
    capacity_estimate_ = static_cast<double>(*initial_room);
    capacity_->store(*initial_room, std::memory_order_relaxed);
  }
}

Sender::~Sender() {
  for (Entry &e : streams_) drop_entry(e);
}

void Sender::drop_entry(Entry &e) {
  rt::Waker waker;
  {
    std::lock_guard lock(e.queue->mutex);
    e.queue->consumer_alive = false;
    e.queue->items.clear();
    e.queue->publish();
    // The waker is taken out under the lock but woken after it, so the woken writer can take the
    // mutex at once. It then finds `consumer_alive` false. Removing the entry itself is left to
    // the caller.
    waker = std::move(e.queue->producer_waker);
  }
  waker.wake();
}

StreamDatagramSender Sender::subscribe_stream(StreamProtoId id, std::shared_ptr<transport::Span> span) {
  auto queue = std::make_shared<detail::OutgoingQueue>();
  auto drops = std::make_shared<std::atomic<std::uint64_t>>(0);
  streams_.push_back(Entry{std::move(span), id, queue, 0, drops});
  // The capacity figure and the peer's limit are handed over as shared values, so later changes
  // reach streams that subscribed earlier.
  return StreamDatagramSender(error_, wake_connection_, capacity_, std::move(queue), max_datagram_payload_,
                              std::move(drops));
}

void Sender::record_capacity_stats(std::size_t remaining_capacity) {
  std::size_t payload_room = datagram_payload_room(remaining_capacity);
  // Each sample is capped before it enters the average; as the average starts at the cap, it can
  // never rise above it.
  if (room_cap_) payload_room = std::min(payload_room, *room_cap_);
  const double room = static_cast<double>(payload_room);
  // Moving average in which a new packet weighs one eighth. From 1200, a packet with 1000 bytes
  // free (room 997) gives 124.625 + 1050 = 1174.625, published as 1174.
  capacity_estimate_ = 0.125 * room + 0.875 * capacity_estimate_;
  std::uint64_t stats = 0;
  // Converting a double beyond the integer's range is undefined in C++, so large values are
  // clamped first.
  if (capacity_estimate_ >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
    stats = std::numeric_limits<std::uint64_t>::max();
  else if (capacity_estimate_ > 0)
    stats = static_cast<std::uint64_t>(capacity_estimate_);
  capacity_->store(stats, std::memory_order_relaxed);
}

bool Sender::has_transmission_interest() const {
  for (const Entry &e : streams_) {
    if (!e.queue->wanted.load(std::memory_order_acquire)) continue;
    std::lock_guard lock(e.queue->mutex);
    // `wanted` is also set when only the producer has gone; the queue itself is checked so that a
    // finished stream does not ask for a packet.
    if (!e.queue->items.empty()) return true;
  }
  return false;
}

void Sender::on_transmit(DatagramPacket &packet) {
  // Measured before any datagram is written here, and for every packet offered, even when no
  // stream has something to send.
  record_capacity_stats(packet.remaining_capacity());
  bool again = false;
  for (auto it = streams_.begin(); it != streams_.end();) {
    Entry &e = *it;
    // Nothing queued and the producer still there: nothing to do (a
    // datagram queued meanwhile wakes the connection for a later packet).
    if (!e.queue->wanted.load(std::memory_order_acquire)) {
      ++it;
      continue;
    }
    transport::SpanGuard in_stream(e.span.get());
    std::unique_lock lock(e.queue->mutex);
    if (e.queue->items.empty()) {
      if (!e.queue->producer_alive) {
        e.queue->consumer_alive = false;
        // Unlocked before the erase, because the entry may hold the last reference to the queue
        // and thus to the locked mutex.
        lock.unlock();
        it = streams_.erase(it);
      } else {
        ++it;
      }
      continue;
    }
    // The queue's first datagram is written without the lock: the writer
    // only appends, and nobody else takes from the front.
    wuk::Bytes d = e.queue->items.front();
    lock.unlock();
    std::optional<DatagramSendFailure> failure;
    bool written = false;
    // Checked again at sending time, since the limit can change after the datagram was queued.
    if (d.size() > max_datagram_payload_->load(std::memory_order_relaxed)) {
      failure = DatagramSendFailure::ExceedsPeerTransportLimits;
    } else {
      // Exactly one byte more than the payload is free: enough for the frame type but not for a
      // length field. A DATAGRAM frame without a length runs to the end of the packet, so this is
      // the one case that may omit it.
      const bool last = packet.remaining_capacity() == d.size() + 1;
      written = packet.write_datagram_frame(std::span<const std::uint8_t>(d.data(), d.size()), last);
      if (!written) {
        // Refusals with the count at 0, 1 and 2 leave the datagram at the front for a later
        // packet; the fourth drops it. Meanwhile the stream's later datagrams wait behind it,
        // which keeps their order.
        if (e.failed_attempts <= 2) {
          ++e.failed_attempts;
          again = true;
          ++it;
          continue;
        }
        failure = DatagramSendFailure::ExceedsPacketCapacity;
      }
    }
    if (failure) {
      e.drops->fetch_add(1, std::memory_order_relaxed);
      ZUL_LOG_DEBUG(transport::log_target(e.span.get()),
                    "Cannot send QUIC datagram: {} (datagram size: {}, packet capacity: {}). Discarded", name(*failure),
                    d.size(), datagram_payload_room(packet.remaining_capacity()));
    }
    // Sent and dropped datagrams both leave the queue here. The writer may have appended while the
    // lock was free, but the front is still the datagram handled above.
    lock.lock();
    e.queue->items.pop_front();
    e.queue->publish();
    // The tries belong to the front datagram, so the next one starts with its full four.
    e.failed_attempts = 0;
    // One datagram per stream goes into a packet, so whatever is left needs another one.
    if (!e.queue->items.empty()) again = true;
    // A place freed: a writer waiting for one may go on.
    rt::Waker waker = std::move(e.queue->producer_waker);
    lock.unlock();
    waker.wake();
    ++it;
  }
  // A single wake after the loop serves all streams that still have something to send.
  if (again && wake_connection_) wake_connection_();
}

void Sender::on_connection_error(const ConnectionError &e) {
  (void)error_->set(e);
  // The error is already set at this point, so a writer woken by drop_entry finds it in
  // poll_ready.
  for (Entry &entry : streams_) drop_entry(entry);
  streams_.clear();
}

}  // namespace wuk::quic::datagrams
