// The frame provider driven by a server-chosen sequence of frames (any
// server grab time, frame id steps, quality-update-only and first-frame
// marks), pulls at any pace, mode switches, layouts and clocks set or unset
// from outside. Every frame pushed leaves exactly once, in push order,
// unless a reset emptied the queue; no arithmetic on the server's times may
// overflow (UBSan) or crash.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>

#include <zul/display/pipeline/frame_provider.hpp>

using namespace zul::display::pipeline;

namespace {
struct FpReader {
  const std::uint8_t *p;
  std::size_t n;
  std::uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | u8();
    return v;
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  FpReader r{data, size};
  std::int64_t now = 1'000'000'000;
  auto server = std::make_shared<ServerClock>();
  auto audio = std::make_shared<ServerClock>();
  FrameProvider p(server, audio, [&now] { return now; });
  std::deque<std::uint64_t> waiting;  // frame ids pushed and not yet out, in order
  std::uint64_t id = 0;
  // The server's grab time: any 64 bits, stepped modulo 2^64 (a step past
  // the top wraps, as the server's counter may; the harness itself must not
  // overflow).
  std::uint64_t grab = 0;
  int ops = 0;
  while (r.n > 0 && ops++ < 4096) {
    switch (r.u8() % 12) {
      case 0:
      case 1:
      case 2: {  // a frame: grab time near the last one, or anywhere
        const std::uint8_t kind = r.u8();
        id += kind & 0x80 ? r.u8() : 1;
        if (kind & 0x40) grab = r.u64();
        else grab += static_cast<std::uint64_t>(r.u8()) * 1000 - 64000;
        DecompressedFrame f(id, id, 1, 0, grab);
        if (!(kind & 1)) {
          auto d = std::make_unique<DecompressedData>();
          d->layer = ZUL_DISPLAY_LAYER_FRAME;
          d->origin_layer = ZUL_DISPLAY_LAYER_FRAME;
          f.add_decompressed_data(std::move(d));
        }
        if (kind & 2) f.mark_first_frame();
        p.push(f);
        waiting.push_back(id);
        break;
      }
      case 3:
      case 4:
      case 5: {  // a pull after some time
        now += static_cast<std::int64_t>(r.u8()) * 500;
        const PullResult out = p.pull();
        for (const auto &f : out.frames) {
          if (waiting.empty() || waiting.front() != f.frame_id()) __builtin_trap();
          waiting.pop_front();
        }
        if (p.len() != waiting.size()) __builtin_trap();
        break;
      }
      case 6: {
        const std::uint8_t m = r.u8() % 3;
        if (m == 0) p.set_smooth_playback(SmoothPlaybackMode::adaptive());
        else if (m == 1) p.set_smooth_playback(SmoothPlaybackMode::fixed(static_cast<std::int64_t>(r.u64())));
        else {
          p.set_smooth_playback(std::nullopt);
          waiting.clear();
        }
        break;
      }
      case 7: p.set_audio_sync(r.u8() & 1); break;
      case 8: {  // the clocks' other holders
        const std::uint8_t which = r.u8();
        ServerClock &c = which & 1 ? *audio : *server;
        if (which & 2) c.unset();
        else c.set_offset(static_cast<std::int64_t>(r.u64()));
        break;
      }
      case 9:
        p.push_layout(zul::display::DisplayLayout());
        waiting.clear();
        break;
      case 10:
        (void)p.is_backlogged(r.u8());
        (void)p.queue_limit();
        (void)p.is_holding();
        break;
      case 11: p.set_presentation_delay(r.u64(), r.u8() & 1); break;
    }
  }
  return 0;
}
