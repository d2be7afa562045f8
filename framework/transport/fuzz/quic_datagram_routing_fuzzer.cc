// Arbitrary bytes as a peer's DATAGRAM frames and as the room of the
// packets a connection offers. The input is a list of records: a command
// byte, then for a datagram a length byte and that many bytes. Streams 0, 4
// and 8 are subscribed; each queue must stay within its bound whatever
// arrives, and every datagram handed to a stream must carry its id.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "quic/routing/datagram_routing.h"

namespace {

using namespace wuk::quic::datagrams;

struct FuzzWake : wuk::rt::WakeTarget {
  void wake() noexcept override {}
};

struct FuzzPacket : DatagramPacket {
  std::size_t room;
  explicit FuzzPacket(std::size_t r) : room(r) {}
  std::size_t remaining_capacity() const override { return room; }
  bool write_datagram_frame(std::span<const std::uint8_t> payload, bool last) override {
    const std::size_t need = 1 + payload.size() + (last ? 0 : 8);
    if (need > room) return false;
    room -= need;
    return true;
  }
};

void fuzz_check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  Receiver receiver;
  Sender sender({}, 1200);
  const StreamProtoId ids[] = {0, 4, 8};
  std::vector<std::optional<StreamDatagramReceiver>> readers;
  std::vector<StreamDatagramSender> writers;
  for (StreamProtoId id : ids) {
    readers.emplace_back(receiver.subscribe_stream(id, wuk::transport::Span::disabled(),
                                                   [&receiver](StreamProtoId i, std::uint64_t g) {
                                                     receiver.unsubscribe(i, g);
                                                   }));
    writers.push_back(sender.subscribe_stream(id, wuk::transport::Span::disabled()));
  }
  auto target = std::make_shared<FuzzWake>();
  wuk::rt::Waker waker(target);
  wuk::rt::Context cx(waker);
  std::size_t held[3] = {0, 0, 0};
  std::size_t largest_room = 1200;

  std::size_t at = 0;
  while (at < size) {
    const std::uint8_t cmd = data[at++];
    switch (cmd % 6) {
      case 0:
      case 1: {  // a received frame
        const std::size_t len = at < size ? data[at++] : 0;
        const std::size_t n = std::min(len, size - at);
        receiver.on_datagram(std::span<const std::uint8_t>(data + at, n));
        at += n;
        break;
      }
      case 2: {  // a stream reads everything it has
        const std::size_t i = (cmd / 6) % 3;
        if (!readers[i]) break;
        held[i] = 0;
        for (;;) {
          auto p = readers[i]->poll_recv(cx);
          if (p.is_pending()) break;
          auto r = p.take();
          if (r.is_err()) break;
          fuzz_check(r.value().protocol_id == ids[i]);
          fuzz_check(r.value().preamble_len <= r.value().raw.bytes.size());
        }
        break;
      }
      case 3: {  // a stream queues a datagram
        const std::size_t i = (cmd / 6) % 3;
        const std::size_t len = at < size ? data[at++] * 8 : 0;
        auto p = writers[i].poll_ready(cx);
        if (p.is_pending() || p.take().is_err()) break;
        writers[i].start_send(wuk::Bytes::from_vector(std::vector<std::uint8_t>(len, 1)));
        break;
      }
      case 4: {  // the connection offers a packet
        const std::size_t room = at < size ? data[at++] * 6 : 0;
        FuzzPacket packet(room);
        sender.on_transmit(packet);
        // The estimate follows the rooms offered: never above the largest
        // (or the 1200 it starts from).
        largest_room = std::max(largest_room, room);
        fuzz_check(sender.capacity_stats() <= largest_room);
        break;
      }
      case 5: {  // a reader goes away
        const std::size_t i = (cmd / 6) % 3;
        readers[i].reset();
        break;
      }
    }
  }
  // Nothing a peer sends grows a queue past its bound.
  for (std::size_t i = 0; i < 3; ++i) {
    if (!readers[i]) continue;
    std::size_t queued = 0;
    while (true) {
      auto p = readers[i]->poll_recv(cx);
      if (p.is_pending() || p.take().is_err()) break;
      ++queued;
    }
    fuzz_check(queued <= kStreamQueueCapacity);
  }
  (void)held;
  receiver.on_connection_error(::quic::connection::Error::closed(quic::endpoint::Location::Remote));
  sender.on_connection_error(::quic::connection::Error::closed(quic::endpoint::Location::Remote));
  return 0;
}
