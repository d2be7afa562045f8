// Peer frames (STREAM, RESET_STREAM, STOP_SENDING, MAX_STREAM_DATA,
// STREAM_DATA_BLOCKED, MAX_DATA, MAX_STREAMS) in any order into a client's
// stream manager, with application reads, stops and writes and packets built,
// acknowledged and lost in between. Reads must hand out the peer's bytes in
// order, and the reassembly memory must stay within the announced windows
// plus the slot cap's overhead: per stream its window plus the two partly
// used allocation blocks at its edges, and never more slots than the cap.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "quic/stream_manager.h"

using namespace quic;
using namespace quic::stream;

namespace {

constexpr uint32_t FUZZ_STREAM_WINDOW = 65536;
constexpr uint32_t FUZZ_CONN_WINDOW = 200000;

uint8_t fuzz_byte(uint64_t id, uint64_t off) { return static_cast<uint8_t>(off * 13 + id); }

struct FuzzWaker final : wuk::rt::WakeTarget {
  void wake() noexcept override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::vector<uint8_t> pattern_base(1 << 17);
  Limits l;
  l.data_window = FUZZ_CONN_WINDOW;
  l.bidirectional_local_data_window = l.bidirectional_remote_data_window = l.unidirectional_data_window =
      FUZZ_STREAM_WINDOW;
  l.max_open_remote_bidirectional_streams = l.max_open_remote_unidirectional_streams = 8;
  l.max_send_buffer_size = 8192;
  const InitialLimits own{FUZZ_STREAM_WINDOW, FUZZ_STREAM_WINDOW, FUZZ_STREAM_WINDOW, FUZZ_CONN_WINDOW, 8, 8};
  const InitialLimits peer{4096, 4096, 4096, 20000, 4, 4};
  StreamManager m(l, EndpointType::Client, own, peer, Duration::from_millis(10));
  auto target = std::make_shared<FuzzWaker>();
  wuk::rt::Waker waker(target);
  wuk::rt::Context cx(waker);
  std::vector<uint8_t> scratch;
  std::vector<uint64_t> read_at(64, 0);  // by ID (IDs below 64)
  uint64_t pn = 0;
  std::vector<uint8_t> packet(1200);
  Timestamp now = Timestamp::from_micros(1'000'000);

  for (size_t i = 0; i + 6 <= size; i += 6) {
    const uint8_t op = data[i] % 12;
    const uint64_t id = data[i + 1] % 48;
    const uint64_t off = (uint64_t{data[i + 2]} << 8 | data[i + 3]) * ((data[i] >> 4) + 1);
    const uint64_t len = data[i + 4] * ((data[i + 5] & 7) + 1);
    const uint8_t extra = data[i + 5];
    Result<Ok, transport::Error> r = ok;
    switch (op) {
      case 0:
      case 1:
      case 2: {
        scratch.resize(len);
        for (uint64_t k = 0; k < len; ++k) scratch[k] = fuzz_byte(id, off + k);
        r = m.on_data(frame::Stream{VarInt::unchecked(id), VarInt::unchecked(off), scratch, (extra & 8) != 0,
                                    (extra & 16) != 0});
        break;
      }
      case 3:
        r = m.on_reset_stream({VarInt::unchecked(id), VarInt::unchecked(extra), VarInt::unchecked(off)});
        break;
      case 4: r = m.on_stop_sending({VarInt::unchecked(id), VarInt::unchecked(extra)}); break;
      case 5: r = m.on_max_stream_data({VarInt::unchecked(id), VarInt::unchecked(off)}); break;
      case 6: r = m.on_stream_data_blocked({VarInt::unchecked(id), VarInt::unchecked(off)}); break;
      case 7:
        if (extra & 1)
          m.on_max_data({VarInt::unchecked(off * 4)});
        else
          m.on_max_streams({(extra & 2) ? StreamType::Unidirectional : StreamType::Bidirectional,
                            VarInt::unchecked(extra >> 2)});
        break;
      case 8:
      case 9: {  // the application reads (or stops reading)
        ops::Request req;
        std::vector<wuk::Bytes> out(4);
        if (extra == 0xff)
          req.stop_sending({VarInt::unchecked(1)});
        else
          req.receive(out).with_watermark(0, (extra & 0x80) ? SIZE_MAX : extra * 64);
        auto resp = m.poll_request(id, req, (extra & 1) ? &cx : nullptr);
        if (resp.is_ok() && resp.value().rx) {
          for (size_t c = 0; c < resp.value().rx->consumed_chunks; ++c) {
            for (size_t k = 0; k < out[c].size(); ++k)
              if (out[c][k] != fuzz_byte(id, read_at[id] + k)) std::abort();
            read_at[id] += out[c].size();
          }
        }
        break;
      }
      case 10: {  // the application opens a stream and writes
        OpenToken t;
        auto p = m.poll_open_local_stream((extra & 1) ? StreamType::Unidirectional : StreamType::Bidirectional, t, cx);
        if (p.ready() && p.value().is_ok()) {
          std::vector<wuk::Bytes> v{wuk::Bytes::from_static(pattern_base.data(), len * 16)};
          ops::Request req;
          req.send(v);
          if (extra & 2) req.finish();
          (void)m.poll_request(p.value().value(), req, nullptr);
        }
        break;
      }
      default: {  // a packet out, acknowledged or lost; time goes on
        EncoderBuffer e(packet.data(), (extra & 1) ? packet.size() : 40);
        TransmitContext ctx(e, PacketNumber::create(PacketNumberSpace::ApplicationData, pn), now);
        m.on_transmit(ctx);
        const PacketRange range = PacketRange::one(PacketNumber::create(PacketNumberSpace::ApplicationData, pn));
        ++pn;
        if (extra & 2)
          m.on_packet_ack(range);
        else
          m.on_packet_loss(range);
        now = now + Duration::from_millis(extra);
        m.on_timeout(now);
        break;
      }
    }
    std::vector<wuk::rt::Waker> wakes;
    m.take_wakes(wakes);
    for (auto &w : wakes) w.wake();

    // The memory budget: what the peer may make us hold is bounded by what
    // we announced.
    uint64_t held = 0;
    bool over = false;
    m.container().for_each([&](const StreamImpl &s) {
      uint64_t stream_held = 0;
      for (const auto &slot : s.rx.buffer().slots()) stream_held += slot.capacity;
      if (stream_held > FUZZ_STREAM_WINDOW + 2 * 65536) over = true;
      if (s.rx.buffer().gaps() > receive_stream::slot_cap(FUZZ_STREAM_WINDOW)) over = true;
      held += stream_held;
    });
    if (over || held > FUZZ_CONN_WINDOW + m.container().size() * 2 * 65536) std::abort();
    if (m.incoming_bytes_progressed() > m.incoming().borrow()->released_window() + FUZZ_CONN_WINDOW) std::abort();
    if (r.is_err()) {
      if (!m.closed_with()) std::abort();  // a failing frame closes the manager
      break;
    }
  }
  return 0;
}
