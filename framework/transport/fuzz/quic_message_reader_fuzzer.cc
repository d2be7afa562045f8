// Arbitrary DATAGRAM payloads and stream bytes through the QUIC message
// reader: a connection's preamble router feeds the readers of streams 0, 4
// and 8, and each reader's stream bytes arrive in chunks of any size from a
// byte source of this driver (in place of the QUIC stream's receive half).
//
// Input: a flags byte (bit 0: the streams' peers are trusted from the
// start), then records, each a command byte (low 3 bits: what; the next
// bits: which stream and a kind):
//   0  a DATAGRAM frame as received: [len lo][len hi][bytes]
//   1  a datagram for the stream: its preamble (id, then a kind from the
//      command's top bits), then [len lo][len hi][bytes]
//   2  stream bytes: [len lo][len hi][bytes], one chunk
//   3  the stream ends: finished, or reset (top bit)
//   4  the reader is polled until it waits (an error ends it)
//   5  time moves on: [ms / 16]
//   6  the reader goes away
//   7  the connection fails (every queue closes)
// Checked after every record: messages stay within the stream's limits;
// the stream decoder buffers less than one frame under the limits; the
// datagram decoder's count stays within its budget; and a stream's router
// queue never holds more than its bound (frames for it beyond the bound
// since it was last emptied are counted as dropped).
//
// Build and run as the datagram fuzzer (see its header), target
// zul_quic_message_reader_fuzzer, seeds in
// framework/transport/fuzz/quic_message_reader_corpus.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "manual_clock.h"
#include "quic/reader/message_reader.h"

namespace {

using namespace wuk::quic;
using namespace wuk::quic::datagrams;
namespace dg = wuk::datagram;
using wuk::transport::StreamError;

[[noreturn]] void fail(const char *what, std::size_t a, std::size_t b) {
  std::fprintf(stderr, "%s: %zu vs %zu\n", what, a, b);
  std::abort();
}

struct FuzzWake : wuk::rt::WakeTarget {
  void wake() noexcept override {}
};

// What the driver has handed a stream and the stream has not yet read.
struct FuzzBytesState {
  std::deque<wuk::Bytes> chunks;
  bool finished = false;
  bool reset = false;
};

class FuzzBytes final : public StreamBytesSource {
 public:
  explicit FuzzBytes(std::shared_ptr<FuzzBytesState> s) : s_(std::move(s)) {}
  wuk::rt::Poll<wuk::Result<std::pair<std::size_t, bool>, StreamError>> poll_receive(std::span<wuk::Bytes> out,
                                                                                     wuk::rt::Context &) override {
    using R = wuk::Result<std::pair<std::size_t, bool>, StreamError>;
    std::size_t n = 0;
    while (n < out.size() && !s_->chunks.empty()) {
      out[n++] = std::move(s_->chunks.front());
      s_->chunks.pop_front();
    }
    if (n > 0) return R(std::pair<std::size_t, bool>(n, true));
    if (s_->reset) return R(wuk::err(StreamError::interrupted("stream reset by peer")));
    if (s_->finished) return R(std::pair<std::size_t, bool>(0, false));
    return wuk::rt::pending;
  }

 private:
  std::shared_ptr<FuzzBytesState> s_;
};

struct FuzzStream {
  StreamProtoId id;
  std::shared_ptr<wuk::wire::DecoderLimits> limits;
  std::shared_ptr<FuzzBytesState> bytes;
  std::optional<MessageReader> reader;
  // Frames for this stream since its queue was last seen empty, and the
  // router's drop count then.
  std::size_t routed = 0;
  std::uint64_t drops_then = 0;
};

void check_message(const FuzzStream &s, const wuk::wire::TransportMessage &m) {
  if (const auto *app = m.application()) {
    if (app->body().total_len() > s.limits->max_body_len())
      fail("body beyond the limit", app->body().total_len(), s.limits->max_body_len());
    if (app->payload().total_len() > s.limits->max_payload_len())
      fail("payload beyond the limit", app->payload().total_len(), s.limits->max_payload_len());
    (void)app->debug_text();
  } else {
    (void)m.control()->debug_text();
  }
}

std::size_t take_len(const std::uint8_t *data, std::size_t size, std::size_t &at) {
  std::size_t len = 0;
  if (at < size) len = data[at++];
  if (at < size) len |= std::size_t{data[at++]} << 8;
  return std::min(len, size - at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  dgtest::ManualClock clock(std::chrono::seconds(10));
  Receiver receiver;
  std::vector<FuzzStream> streams;
  std::vector<DropCounter> drop_counters;
  for (StreamProtoId id : {StreamProtoId{0}, StreamProtoId{4}, StreamProtoId{8}}) {
    FuzzStream s;
    s.id = id;
    s.limits = wuk::wire::DecoderLimits::create();
    if (flags & 1) s.limits->mark_peer_as_trusted();
    s.bytes = std::make_shared<FuzzBytesState>();
    auto rx = receiver.subscribe_stream(id, wuk::transport::Span::disabled(),
                                        [&receiver](StreamProtoId i, std::uint64_t g) { receiver.unsubscribe(i, g); });
    drop_counters.push_back(rx.drops());
    s.reader.emplace(std::make_unique<FuzzBytes>(s.bytes), std::move(rx), s.limits, wuk::transport::Span::disabled(),
                     dgtest::manual_runtime(&clock));
    streams.push_back(std::move(s));
  }
  auto target = std::make_shared<FuzzWake>();
  wuk::rt::Waker waker(target);
  wuk::rt::Context cx(waker);
  const auto drops_of = [&](std::size_t i) -> std::uint64_t {
    return drop_counters[i] ? drop_counters[i]->load(std::memory_order_relaxed) : 0;
  };

  bool connection_failed = false;
  std::size_t at = 1;
  while (at < size) {
    const std::uint8_t cmd = data[at++];
    const std::size_t i = (cmd >> 3) % 3;
    FuzzStream &s = streams[i];
    switch (cmd & 7) {
      case 0: {
        const std::size_t n = take_len(data, size, at);
        receiver.on_datagram(std::span<const std::uint8_t>(data + at, n));
        at += n;
        break;
      }
      case 1: {
        const std::size_t n = take_len(data, size, at);
        std::vector<std::uint8_t> frame;
        frame.push_back(static_cast<std::uint8_t>(s.id));
        frame.push_back(static_cast<std::uint8_t>((cmd >> 6) & 3));
        frame.insert(frame.end(), data + at, data + at + n);
        at += n;
        receiver.on_datagram(frame);
        if (!connection_failed) ++s.routed;  // a failed connection queues nothing
        break;
      }
      case 2: {
        const std::size_t n = take_len(data, size, at);
        if (!s.bytes->finished && !s.bytes->reset) s.bytes->chunks.push_back(wuk::Bytes::copy_from(data + at, n));
        at += n;
        break;
      }
      case 3:
        if (cmd & 0x80)
          s.bytes->reset = true;
        else
          s.bytes->finished = true;
        break;
      case 4: {
        if (!s.reader) break;
        for (int k = 0;; ++k) {
          if (k == 100000) std::abort();  // the reader must not spin
          auto p = s.reader->poll_read(cx);
          if (p.is_pending()) {
            // Waiting: its queue is empty.
            s.routed = 0;
            s.drops_then = drops_of(i);
            break;
          }
          auto r = p.take();
          if (auto *m = std::get_if<wuk::wire::TransportMessage>(&r)) {
            check_message(s, *m);
          } else if (auto *e = std::get_if<IoQuicEvent>(&r)) {
            (void)e->debug_text();
          } else {
            // The stream's worker ends on any error.
            s.reader.reset();
            break;
          }
        }
        break;
      }
      case 5:
        clock.now += std::chrono::milliseconds(16 * (at < size ? data[at++] : 0));
        break;
      case 6:
        s.reader.reset();
        break;
      case 7:
        receiver.on_connection_error(::quic::connection::Error::closed(quic::endpoint::Location::Remote));
        connection_failed = true;
        break;
    }
    for (std::size_t j = 0; j < streams.size(); ++j) {
      FuzzStream &t = streams[j];
      if (!t.reader) continue;
      const auto &dec = t.reader->stream_decoder();
      // Waiting for the rest of one frame at most: its header, extended
      // header, body, payload and trailer with their padding.
      const std::uint64_t frame = 24 + t.limits->max_body_len() + t.limits->max_payload_len() + 3 * 7;
      if (dec.buffered() >= frame) fail("stream bytes buffered beyond one frame", dec.buffered(), frame);
      auto &dgr = t.reader->datagram_decoder().reader();
      if (dgr.memory_in_use() > dgr.memory_budget())
        fail("datagram reader over its budget", dgr.memory_in_use(), dgr.memory_budget());
      const std::uint64_t dropped = drops_of(j) - t.drops_then;
      if (t.routed > kStreamQueueCapacity && dropped < t.routed - kStreamQueueCapacity)
        fail("router queue beyond its bound", t.routed - dropped, kStreamQueueCapacity);
    }
  }
  receiver.on_connection_error(::quic::connection::Error::closed(quic::endpoint::Location::Remote));
  return 0;
}
