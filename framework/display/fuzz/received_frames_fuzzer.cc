// The received-frames bookkeeping driven by a server-chosen sequence of
// layouts, stream starts, tiles (rectangles, clips, units, layers), swaps,
// removals and resets; decodes run on their threads and complete on the main
// context. Nothing may crash, leak or write outside its buffer, and no layout
// may make the client hold more than the caps allow: layouts draw many heads
// and sides up to past the largest texture, and the time buffers a taken
// layout keeps must stay within the budget of a layout at the caps.
#include <glib.h>

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <vector>

#include <zul/display/pipeline/received_frames.hpp>

using namespace zul::display::pipeline;
using zul::display::Rect;

namespace {
struct Reader {
  const std::uint8_t *p;
  std::size_t n;
  std::uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::uint32_t small() { return u8() % 80; }
  std::uint32_t u16() {
    const std::uint32_t hi = u8();
    return hi << 8 | u8();
  }
  // Mostly small; else any 16-bit side, the largest texture side, or past it.
  std::uint32_t side() {
    switch (u8() % 8) {
      case 0: return u16();
      case 1: return 65535;
      case 2: return 65536 + u16();
      default: return small();
    }
  }
};

// The grids of a layout at the caps: every head's cells, each a stamp, and
// a partial column and row of cells per head.
constexpr std::uint64_t kTimeBufferBudget =
    (kMaxLayoutPixels / (kTimeBufferBlockSize * kTimeBufferBlockSize) +
     kMaxLayoutHeads * (2 * (kMaxHeadSide / kTimeBufferBlockSize + 1) + 1)) *
    sizeof(std::uint64_t);
}  // namespace

// Each stream's decompressor runs a decode thread of its own, so an input
// starts and joins a few threads. Under ASan a thread's start and end map
// and unmap its fake stack for use-after-return detection (and the unmaps
// flush every CPU's TLB): that made up most of an input's time. The
// bookkeeping driven here runs on the fuzzer's thread; the decoders those
// threads run keep use-after-return detection in their own fuzz targets
// (jpeg_tile, lz4_tile), which decode on the fuzzer's thread.
extern "C" const char *__asan_default_options() { return "detect_stack_use_after_return=0"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // One main context for every input: each input leaves it drained.
  static GMainContext *const ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  {
    ReceivedFrames frames(ctx);
    auto acks = frames.acks();
    auto tiles = frames.tile_events();
    FrameReceiver rx = frames.frame_receiver();
    Reader r{data, size};
    int steps = 0;
    while (r.n > 0 && steps++ < 64) {
      switch (r.u8() % 8) {
        case 0: {
          std::vector<zul::display::DisplayHead> heads;
          const std::uint8_t many = r.u8();
          const int n = many < 224 ? 1 + many % 3 : 1 + many % 40;
          for (int i = 0; i < n; ++i) {
            const std::uint32_t x = r.small(), y = r.small();
            const std::uint32_t w = r.side();
            const std::uint32_t h = r.side();
            heads.push_back(zul::display::make_head("h" + std::to_string(i), {x, y, w, h}, i == 0, std::nullopt));
          }
          zul::display::DisplayLayout layout(std::move(heads));
          const bool within = check_layout_limits(layout).is_ok();
          const std::optional<zul::display::DisplayLayout> before = frames.layout();
          const bool taken = frames.set_layout(std::move(layout), r.u8() & 1);
          // A layout is taken exactly when it is within the caps; a refused
          // one leaves the layout as it was.
          if (taken != within) std::abort();
          if (!taken && before.has_value() != frames.layout().has_value()) std::abort();
          if (frames.time_buffer_bytes() > kTimeBufferBudget) std::abort();
          break;
        }
        case 1: {
          static const Capabilities caps[] = {{1}, {1, 24}, {2, 9}};
          FrameStream s;
          s.layer = static_cast<DisplayLayer>(r.u8() % 3);
          // Bytes are read into named values one by one: the order in which
          // function arguments are evaluated differs between compilers, and a
          // saved input must mean the same under clang's fuzzer and a gcc replay.
          const bool jpeg = r.u8() & 1;
          const Capabilities c = jpeg ? Capabilities{9} : caps[r.u8() % 3];
          const bool flag = r.u8() & 1;
          const std::uint32_t id = r.u8() % 4;
          s.decompressor = std::make_unique<DisplayDecompressor>(jpeg ? Codec::Jpg : Codec::Lz4, MediaOptions{}, c, flag);
          frames.add_stream(id, std::move(s));
          break;
        }
        case 2:
        case 3: {
          TileUpdate t;
          t.stream_id = r.u8() % 4;
          t.frame_index = r.u8();
          t.codec_frame_id = r.u8() % 3;
          t.rect = Rect{r.small(), r.small(), r.small(), r.small()};
          const int clips = r.u8() % 3;
          for (int i = 0; i < clips; ++i) t.clip_rects.push_back({r.small(), r.small(), r.small(), r.small()});
          t.has_units = r.u8() & 1;
          t.origin_layer = r.u8() % 5;
          t.unreliable_tile = r.u8() & 1;
          t.stream_supports_unreliable = r.u8() & 1;
          std::vector<std::uint8_t> payload(r.u8() % 32);
          for (auto &b : payload) b = r.u8();
          std::vector<CompressedUnit> units;
          if (t.has_units)
            for (const auto &c : t.clip_rects)
              units.push_back({0, static_cast<std::uint32_t>(payload.size()), c.width, c.height});
          t.data = DisplayCompressedData::build(std::move(payload), t.rect.width, t.rect.height, std::move(units)).value();
          (void)frames.push_tile(std::move(t));
          break;
        }
        case 4: {
          const std::uint64_t send = r.u8(), grab = r.u8();
          const bool first = r.u8() & 1;
          (void)frames.swap(send, grab, first);
          break;
        }
        case 5: frames.remove_stream(r.u8() % 4); break;
        case 6:
          if (r.u8() % 4 == 0) frames.clear();
          break;
        case 7: {
          const std::uint32_t id = r.u8() % 4;
          const auto layer = static_cast<DisplayLayer>(r.u8() % 3);
          const std::uint64_t frame_index = r.u8();
          (void)frames.handle_mirror_mode(id, layer, frame_index, 0);
          break;
        }
      }
      while (g_main_context_iteration(ctx, FALSE)) {
      }
      while (auto ev = rx.poll_next_event()) {
        if (ev->frame) frames.remove(*ev->frame);
      }
    }
    frames.clear();  // joins the decode threads
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    while (acks.try_recv().is_ok()) {
    }
    while (tiles.try_recv().is_ok()) {
    }
  }
  while (g_main_context_iteration(ctx, FALSE)) {
  }
  g_main_context_pop_thread_default(ctx);
  return 0;
}
