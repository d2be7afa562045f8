// The renderer's scene from server-chosen layouts and rectangles: a
// program of updates, each with an optional new layout (up to four heads of
// any place and size), frames of pieces whose tiles and dirty rectangles lie
// anywhere (clip counts that match or not), and a cursor moving anywhere.
// A recording sink builds every target's clip records (desktop or ES) as the
// GL renderer uploads them. Checked: compacted offsets are the running sum
// of kept counts and match the kept set, every record lies inside its
// target, generations only grow, and a complete scene stays complete until
// the next layout.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zul/display/scene/scene.hpp>

namespace {

namespace zs = zul::display::render::scene;
namespace dp = zul::display::pipeline;

struct SceneReader {
  const std::uint8_t *p;
  std::size_t n;
  bool done() const { return n == 0; }
  std::uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::uint16_t u16() {
    const std::uint16_t hi = u8();
    return static_cast<std::uint16_t>(hi << 8 | u8());
  }
  std::uint32_t u32() {
    const std::uint32_t hi = u16();
    return hi << 16 | u16();
  }
  // Mostly small rectangles near the heads, sometimes anywhere in 32 bits.
  zul::display::Rect rect() {
    if (u8() & 0x80) return {u32(), u32(), u32(), u32()};
    return {u16() & 0x3ffu, u16() & 0x3ffu, u8() + 0u, u8() + 0u};
  }
};

std::uint32_t scene_rd16(const std::vector<std::uint8_t> &b, std::size_t at) { return b[at] | (b[at + 1] << 8); }

struct CheckingSink : zs::SceneSink {
  bool es = false;
  void layout_changed(std::span<zs::Target>) override {}
  bool draw(std::size_t, zs::Target &t) override {
    std::uint32_t sum = 0;
    std::vector<std::uint8_t> out;
    for (const zs::DrawCommand &c : t.commands) {
      if (c.compacted_offset != sum) std::abort();
      std::uint32_t bits = 0;
      for (std::uint32_t i = 0; i < c.data->dirty_rects.size(); ++i) bits += t.kept.test(c.initial_offset + i);
      if (bits != c.count) std::abort();
      sum += c.count;
      const std::size_t before = out.size();
      const std::size_t n = zs::write_clip_records(out, es, t.rect, *c.data, t.kept, c.initial_offset);
      if (n > c.count || out.size() - before != n * zs::clip_record_size(es)) std::abort();
    }
    if (sum != t.total) std::abort();
    const std::size_t rec = zs::clip_record_size(es);
    for (std::size_t at = 0; at + rec <= out.size(); at += rec) {
      const std::uint32_t right = es ? scene_rd16(out, at + 5 * 16) : scene_rd16(out, at + 4);
      const std::uint32_t bottom = es ? scene_rd16(out, at + 5 * 16 + 2) : scene_rd16(out, at + 6);
      if (right > t.rect.width || bottom > t.rect.height) std::abort();
    }
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  SceneReader in{data, size};
  const std::uint8_t flags = in.u8();
  zs::Scene scene((flags & 1) ? 1'000'000u : 0u);
  CheckingSink sink;
  sink.es = flags & 2;
  static int cursor_images[2];
  std::uint64_t last_generation = 0;
  std::int64_t now = 1'000'000;
  for (int step = 0; step < 32 && !in.done(); ++step) {
    const std::uint8_t op = in.u8();
    std::optional<zul::display::DisplayLayout> layout;
    if (op & 1) {
      std::vector<zul::display::DisplayHead> heads;
      const unsigned n = 1 + in.u8() % 4;
      for (unsigned h = 0; h < n; ++h) {
        zul::display::Rect r = in.rect();
        r.width = 1 + (r.width & 0xfff);  // the scene's bitmaps stay small
        r.height = 1 + (r.height & 0xfff);
        heads.push_back(zul::display::make_head("h" + std::to_string(h), r, false, std::nullopt));
      }
      layout = zul::display::DisplayLayout(std::move(heads));
    }
    std::vector<dp::DecompressedFrame> frames;
    const unsigned n_frames = in.u8() % 4;
    for (unsigned f = 0; f < n_frames; ++f) {
      dp::DecompressedFrame frame(step * 4 + f + 1, 0, 1, 0, 0);
      frame.inner().creation_time = now - in.u8() * 10'000;
      frame.inner().index = in.u8() % 4;
      const unsigned n_pieces = in.u8() % 4;
      for (unsigned p = 0; p < n_pieces; ++p) {
        auto d = std::make_unique<dp::DecompressedData>();
        const unsigned n_tiles = in.u8() % 4;
        for (unsigned t = 0; t < n_tiles; ++t) d->tiles.push_back({in.rect().to_c(), in.u32(), in.u8() % 5u});
        const unsigned n_rects = in.u8() % 12;
        for (unsigned r = 0; r < n_rects; ++r) d->dirty_rects.push_back(in.rect());
        d->origin_layer = static_cast<ZulDisplayLayer>(in.u8() % 3);
        frame.add_decompressed_data(std::move(d));
      }
      frames.push_back(std::move(frame));
    }
    const std::uint8_t c = in.u8();
    zs::SceneCursor cursor;
    if (c & 1) cursor = {&cursor_images[(c >> 1) & 1], in.u8(), in.u8(), in.u8() + 0u, in.u8() + 0u};
    const auto x = static_cast<std::int32_t>(in.u32()), y = static_cast<std::int32_t>(in.u32());
    const bool was_complete = scene.is_complete();
    now += 16'667;
    const std::uint64_t g = scene.update(in.u8() % 4, layout ? &*layout : nullptr, frames, cursor, x, y, (c & 2) != 0,
                                         sink, now);
    if (g != 0 && g <= last_generation) std::abort();
    if (g != 0) last_generation = g;
    if (was_complete && !layout && !scene.is_complete()) std::abort();
    for (const zs::Target &t : scene.targets())
      if (!t.commands.empty() || t.total != 0) std::abort();
    for (std::size_t h = 0; h < scene.targets().size(); ++h) {
      (void)scene.presented(h);
      (void)scene.mark_presented(h);
      (void)scene.needs_draw(g, scene.targets()[h].rect);
    }
  }
  return 0;
}
