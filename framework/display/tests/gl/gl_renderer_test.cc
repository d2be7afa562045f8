// The GL renderer on a real GL context (Xvfb with Mesa's llvmpipe when no
// display is set): decoded pieces of every program slot painted into a
// head's target and read back with glReadPixels, against the colour
// library's conversion of the same planes (within 2 per channel); clips,
// heads, completeness and generations.
#include <gtest/gtest.h>

#include <epoxy/gl.h>
#include <gtk/gtk.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <pxq/pxq.h>
#include <zul/display/pipeline/image.hpp>
#include <zul/display/render/gl_renderer.hpp>
#include <zul/zul-gfx.h>

#include "gl_pictures.hpp"
#include "support/log_capture.hpp"
#include "support/xvfb.hpp"

namespace {

namespace dp = zul::display::pipeline;
namespace fb = zul::display::pipeline::fmt_bits;
using zul::display::DisplayLayout;
using zul::display::Rect;
using zul::display::render::GlRenderer;
using zul::display::render::RenderContext;
using namespace zul::display::gltest;

struct GlEnv {
  zul::testing::TestDisplay display;
  std::shared_ptr<RenderContext> context, es_context;
  std::string reason, es_reason;
  GlEnv() {
    if (!display.ok()) {
      reason = display.reason();
      return;
    }
    if (!gtk_init_check()) {
      reason = "no display: GTK could not open the X display";
      return;
    }
    auto c = RenderContext::create();
    if (!c) {
      reason = "no GL context: " + c.error();
      return;
    }
    context = std::move(c).value();
    auto es = RenderContext::create(nullptr, true);
    if (es) es_context = std::move(es).value();
    else es_reason = "no OpenGL ES context: " + es.error();
  }
};
GlEnv &gl_env() {
  static GlEnv env;  // the Xvfb it started ends with the process
  return env;
}

std::uint32_t pxq_pixel_format(std::uint32_t layout) {
  switch (layout) {
    case fb::BGRA: return PXQ_PIXEL_FORMAT_BGRA;
    case fb::RGB: return PXQ_PIXEL_FORMAT_RGB;
    case fb::I444: return PXQ_PIXEL_FORMAT_I444;
    case fb::I420: return PXQ_PIXEL_FORMAT_I420;
    default: return PXQ_PIXEL_FORMAT_NV12;
  }
}
std::uint32_t pxq_color_space(std::uint32_t format) {
  if (dp::layout_of(format) == fb::BGRA || dp::layout_of(format) == fb::RGB) return PXQ_COLOR_SPACE_RGB;
  const bool full = format & fb::FULL_RANGE;
  if ((format & 0x60000u) == fb::BT601) return full ? PXQ_COLOR_SPACE_BT601_FR : PXQ_COLOR_SPACE_BT601;
  return full ? PXQ_COLOR_SPACE_BT709_FR : PXQ_COLOR_SPACE_BT709;
}

// RGBA of the picture by the colour library.
std::vector<std::uint8_t> oracle_rgba(const Picture &p, std::uint32_t format) {
  if (p.layout == fb::BGRA || p.layout == fb::RGB) {  // no colour conversion: the bytes reordered
    const std::size_t n = std::size_t{p.width} * p.height, step = p.layout == fb::BGRA ? 4 : 3;
    std::vector<std::uint8_t> out(n * 4, 255);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t *px = &p.planes[0][i * step];
      out[i * 4 + 0] = p.layout == fb::BGRA ? px[2] : px[0];
      out[i * 4 + 1] = px[1];
      out[i * 4 + 2] = p.layout == fb::BGRA ? px[0] : px[2];
    }
    return out;
  }
  const PxqBufferFormat src{pxq_pixel_format(p.layout), pxq_color_space(format),
                            static_cast<std::uint32_t>(p.planes.size())};
  const PxqBufferFormat dst{PXQ_PIXEL_FORMAT_RGBA, PXQ_COLOR_SPACE_RGB, 1};
  std::vector<const std::uint8_t *> in;
  for (auto &pl : p.planes) in.push_back(pl.data());
  std::vector<std::uint8_t> out(std::size_t{p.width} * p.height * 4);
  std::uint8_t *outs[] = {out.data()};
  std::uint32_t error = 0;
  EXPECT_EQ(pxq_convert_image(p.width, p.height, &src, nullptr, in.data(), &dst, nullptr, outs, &error), 0) << error;
  return out;
}

dp::DecompressedFrame frame_of(std::vector<std::unique_ptr<dp::DecompressedData>> pieces) {
  static std::uint64_t id = 1;
  dp::DecompressedFrame f(id, id, 1, 0, 0);
  ++id;
  for (auto &d : pieces) f.add_decompressed_data(std::move(d));
  return f;
}

DisplayLayout layout(const char *text) { return DisplayLayout::parse(text).value(); }

// Every case runs on desktop GL (clip records in a buffer texture) and on
// OpenGL ES (clip records as vertices).
class GlRendererTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    GlEnv &env = gl_env();
    if (!env.context) GTEST_SKIP() << env.reason;
    context = GetParam() ? env.es_context.get() : env.context.get();
    if (!context) GTEST_SKIP() << env.es_reason;
    ASSERT_EQ(context->is_es(), GetParam());
    ASSERT_TRUE(context->bind());
    auto r = GlRenderer::create(*context);
    ASSERT_TRUE(r) << r.error();
    renderer = std::move(r).value();
  }
  void TearDown() override {
    renderer.reset();
    if (context) context->unbind();
  }
  RenderContext *context = nullptr;
  std::uint64_t update(std::optional<DisplayLayout> l, std::vector<dp::DecompressedFrame> frames) {
    return renderer->update(l, frames);
  }
  std::unique_ptr<GlRenderer> renderer;
};

// The largest channel difference between the head's pixels inside `r`
// (head-local) and the picture's, and whether everything outside is black.
struct Compare {
  int max_diff = 0;
  bool outside_black = true;
};
Compare compare(const std::vector<std::uint8_t> &head, std::uint32_t head_w, std::uint32_t head_h, Rect r,
                const std::vector<std::uint8_t> &want, std::uint32_t want_w, std::int32_t ox, std::int32_t oy) {
  Compare c;
  for (std::uint32_t y = 0; y < head_h; ++y)
    for (std::uint32_t x = 0; x < head_w; ++x) {
      const std::uint8_t *px = &head[(std::size_t{y} * head_w + x) * 4];
      if (x >= r.x && x - r.x < r.width && y >= r.y && y - r.y < r.height) {
        const std::uint8_t *w = &want[(static_cast<std::size_t>(y - oy) * want_w + (x - ox)) * 4];
        for (int k = 0; k < 3; ++k) {
          const int d = std::abs(int(px[k]) - int(w[k]));
          if (d > 2 && c.max_diff <= 2 && std::getenv("ZUL_GL_TEST_DEBUG"))
            fprintf(stderr, "at %u,%u got %d %d %d %d want %d %d %d\n", x, y, px[0], px[1], px[2], px[3], w[0], w[1], w[2]);
          c.max_diff = std::max(c.max_diff, d);
        }
      } else if (px[0] || px[1] || px[2] || px[3] != 255) {
        c.outside_black = false;
      }
    }
  return c;
}

TEST_P(GlRendererTest, EveryProgramSlotMatchesTheColourLibrary) {
  struct Case { const char *name; std::uint32_t format; bool video; };
  const Case cases[] = {
      {"BGRA", fb::BGRA | fb::MEM | fb::CS_RGB, false},
      {"RGB", fb::RGB | fb::MEM | fb::CS_RGB, false},
      {"I444 BT.601 full (JPEG)", fb::I444 | fb::MEM | fb::BT601 | fb::FULL_RANGE, false},
      {"I420 BT.601 limited", fb::I420 | fb::MEM | fb::BT601, false},
      {"NV12 BT.709 limited", fb::NV12 | fb::MEM | fb::BT709, false},
      {"I420 BT.709 full", fb::I420 | fb::MEM | fb::BT709 | fb::FULL_RANGE, false},
      {"video I420 BT.709 (FFmpeg)", fb::I420 | fb::FFMPEG | fb::BT709, true},
      {"video NV12 BT.601 (FFmpeg)", fb::NV12 | fb::FFMPEG | fb::BT601, true},
  };
  unsigned seed = 1;
  for (const Case &c : cases) {
    // An odd-sized tile at an odd place of one head: chroma of ceil(w/2) x ceil(h/2).
    const Picture pic = make_picture(c.format, 37, 23, seed++);
    const Rect at{5, 3, 37, 23};
    auto piece = c.video ? video_piece(pic, c.format, at) : memory_piece(pic, c.format, at, {at});
    std::vector<std::unique_ptr<dp::DecompressedData>> pieces;
    pieces.push_back(std::move(piece));
    // Incomplete (the head is not painted whole): drawn, though no view is told.
    EXPECT_EQ(update(layout("64x48"), {frame_of(std::move(pieces))}), 0u) << c.name;
    EXPECT_EQ(renderer->clip_records_drawn(), 1u) << c.name << ": drawn through its clip record";
    const Compare cmp = compare(renderer->read_head(0), 64, 48, at, oracle_rgba(pic, c.format), 37, 5, 3);
    EXPECT_LE(cmp.max_diff, 2) << c.name;
    EXPECT_TRUE(cmp.outside_black) << c.name;
  }
}

TEST_P(GlRendererTest, OnlyDirtyRectanglesArePaintedOnEachHead) {
  const std::uint32_t f = fb::BGRA | fb::MEM | fb::CS_RGB;
  const Picture pic = make_picture(f, 48, 16, 7);
  // Two heads side by side; the tile straddles them; two clips, one per head.
  update(layout("40x32,40x32+40+0"), {});
  const Rect tile{20, 8, 48, 16};
  const Rect left{24, 8, 8, 8}, right{44, 16, 12, 8};
  std::vector<std::unique_ptr<dp::DecompressedData>> pieces;
  pieces.push_back(memory_piece(pic, f, tile, {left, right}));
  update(std::nullopt, {frame_of(std::move(pieces))});
  const auto want = oracle_rgba(pic, f);
  const Compare a = compare(renderer->read_head(0), 40, 32, {24, 8, 8, 8}, want, 48, 20, 8);
  const Compare b = compare(renderer->read_head(1), 40, 32, {4, 16, 12, 8}, want, 48, -20, 8);
  EXPECT_LE(a.max_diff, 2);
  EXPECT_LE(b.max_diff, 2);
  EXPECT_TRUE(a.outside_black);
  EXPECT_TRUE(b.outside_black);
  EXPECT_EQ(renderer->head_rect(1), (Rect{40, 0, 40, 32}));
}

// Which views must draw again: nothing while a head has a cell never
// painted; then the heads a tile was painted on, and those the drawn cursor
// arrives on or leaves.
TEST_P(GlRendererTest, AGenerationConcernsOnlyTheHeadsItChanged) {
  const std::uint32_t f = fb::BGRA | fb::MEM | fb::CS_RGB;
  const Rect h0{0, 0, 40, 32}, h1{40, 0, 40, 32};
  EXPECT_EQ(update(layout("40x32,40x32+40+0"), {}), 0u);
  const auto paint = [&](Rect r) {
    std::vector<std::unique_ptr<dp::DecompressedData>> pieces;
    pieces.push_back(memory_piece(make_picture(f, r.width, r.height, 3), f, r, {r}));
    return update(std::nullopt, {frame_of(std::move(pieces))});
  };
  EXPECT_EQ(paint(h0), 0u) << "head 1 never painted";
  EXPECT_FALSE(renderer->needs_draw(0, h0));
  const std::uint64_t g1 = paint(h1);
  ASSERT_NE(g1, 0u);
  EXPECT_TRUE(renderer->needs_draw(0, h0)) << "completeness reached: both";
  EXPECT_TRUE(renderer->needs_draw(0, h1));
  EXPECT_FALSE(renderer->needs_draw(g1, h0));
  EXPECT_FALSE(renderer->needs_draw(0, Rect{0, 0, 10, 10})) << "no such head";
  const std::uint64_t g2 = paint({44, 8, 16, 16});
  ASSERT_GT(g2, g1);
  EXPECT_FALSE(renderer->needs_draw(g1, h0)) << "the tile was on the other head";
  EXPECT_TRUE(renderer->needs_draw(g1, h1));
  int cursor = 0;  // any address stands for a cursor here
  renderer->set_pointer(&cursor, 10, 10, true, {0, 0, 8, 8});
  const std::uint64_t g3 = update(std::nullopt, {});
  ASSERT_GT(g3, g2);
  EXPECT_TRUE(renderer->needs_draw(g2, h0));
  EXPECT_TRUE(renderer->needs_draw(g2, h1)) << "a new cursor is new to every head";
  renderer->set_pointer(&cursor, 14, 10, false);
  const std::uint64_t g4 = update(std::nullopt, {});
  ASSERT_GT(g4, g3);
  EXPECT_TRUE(renderer->needs_draw(g3, h0));
  EXPECT_FALSE(renderer->needs_draw(g3, h1)) << "moved within head 0";
  renderer->set_pointer(&cursor, 50, 10, false);
  const std::uint64_t g5 = update(std::nullopt, {});
  ASSERT_GT(g5, g4);
  EXPECT_TRUE(renderer->needs_draw(g4, h0)) << "the cursor left it";
  EXPECT_TRUE(renderer->needs_draw(g4, h1)) << "and arrived here";
  renderer->set_pointer(&cursor, 50, 10, false);
  EXPECT_EQ(update(std::nullopt, {}), 0u) << "an unmoved cursor changes nothing";
}

TEST_P(GlRendererTest, CompleteOnceEveryCellOfEveryHeadIsPaintedAndAgainAfterALayout) {
  const std::uint32_t f = fb::BGRA | fb::MEM | fb::CS_RGB;
  EXPECT_EQ(update(layout("40x20"), {}), 0u) << "incomplete before and after";
  EXPECT_FALSE(renderer->is_complete());
  const auto paint = [&](Rect r) {
    std::vector<std::unique_ptr<dp::DecompressedData>> pieces;
    pieces.push_back(memory_piece(make_picture(f, r.width, r.height, 3), f, r, {r}));
    return update(std::nullopt, {frame_of(std::move(pieces))});
  };
  const std::uint64_t g1 = paint({0, 0, 40, 12});
  EXPECT_FALSE(renderer->is_complete()) << "the bottom row of cells is not painted";
  const std::uint64_t g2 = paint({0, 16, 40, 4});
  EXPECT_TRUE(renderer->is_complete());
  EXPECT_EQ(g1, 0u);
  EXPECT_NE(g2, 0u);
  EXPECT_EQ(update(std::nullopt, {}), 0u) << "nothing new: generation 0";
  EXPECT_NE(update(layout("40x20"), {}), 0u);
  EXPECT_FALSE(renderer->is_complete());
}

// Two pieces over the same cells in one flush: only the newer is drawn
// (one clip record), and its pixels are what the head shows; pieces of
// every memory layout in one flush share the clip buffer.
TEST_P(GlRendererTest, AnOlderPieceUnderANewerOneIsNotDrawn) {
  const std::uint32_t f = fb::BGRA | fb::MEM | fb::CS_RGB;
  update(layout("32x32"), {});
  const Rect r{0, 0, 32, 32};
  const Picture older = make_picture(f, 32, 32, 11), newer = make_picture(f, 32, 32, 12);
  std::vector<std::unique_ptr<dp::DecompressedData>> a, b;
  a.push_back(memory_piece(older, f, r, {r}));
  b.push_back(memory_piece(newer, f, r, {r}));
  EXPECT_NE(update(std::nullopt, {frame_of(std::move(a)), frame_of(std::move(b))}), 0u);
  EXPECT_EQ(renderer->clip_records_drawn(), 1u);
  EXPECT_LE(compare(renderer->read_head(0), 32, 32, r, oracle_rgba(newer, f), 32, 0, 0).max_diff, 2);

  const std::uint32_t formats[] = {fb::RGB | fb::MEM | fb::CS_RGB, fb::I444 | fb::MEM | fb::BT601 | fb::FULL_RANGE,
                                   fb::I420 | fb::MEM | fb::BT709, fb::NV12 | fb::MEM | fb::BT601};
  std::vector<dp::DecompressedFrame> frames;
  std::vector<Picture> pictures;
  for (std::size_t i = 0; i < 4; ++i) {
    const Rect at{static_cast<std::uint32_t>(i % 2) * 16, static_cast<std::uint32_t>(i / 2) * 16, 15, 13};
    pictures.push_back(make_picture(formats[i], 15, 13, 20 + static_cast<unsigned>(i)));
    std::vector<std::unique_ptr<dp::DecompressedData>> pieces;
    pieces.push_back(memory_piece(pictures.back(), formats[i], at, {at}));
    frames.push_back(frame_of(std::move(pieces)));
  }
  update(std::nullopt, frames);
  EXPECT_EQ(renderer->clip_records_drawn(), 4u);
  const auto head = renderer->read_head(0);
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint32_t x = static_cast<std::uint32_t>(i % 2) * 16, y = static_cast<std::uint32_t>(i / 2) * 16;
    // Only the piece's own rectangle is compared (the others lie outside it).
    const Compare c = compare(head, 32, 32, {x, y, 15, 13}, oracle_rgba(pictures[i], formats[i]), 15,
                              static_cast<std::int32_t>(x), static_cast<std::int32_t>(y));
    EXPECT_LE(c.max_diff, 2) << i;
  }
}

// An FFmpeg picture whose kept rectangles cover part of it: only their
// bounding box is uploaded (on even corners), and only the rectangles are
// painted, each matching the colour library.
TEST_P(GlRendererTest, AVideoPictureIsDrawnFromTheCropOfItsKeptRectangles) {
  for (const std::uint32_t f : {fb::NV12 | fb::FFMPEG | fb::BT709, fb::I420 | fb::FFMPEG | fb::BT601}) {
    update(layout("64x48"), {});
    const Picture pic = make_picture(f, 47, 33, 31);
    const Rect at{5, 3, 47, 33};
    const Rect a{8, 8, 11, 7}, b{33, 21, 9, 9};
    auto piece = video_piece(pic, f, at);
    piece->dirty_rects = {a, b};
    piece->tiles[0].num_clips = 2;
    std::vector<std::unique_ptr<dp::DecompressedData>> pieces;
    pieces.push_back(std::move(piece));
    update(std::nullopt, {frame_of(std::move(pieces))});
    EXPECT_EQ(renderer->clip_records_drawn(), 2u) << f;
    const auto head = renderer->read_head(0);
    const auto want = oracle_rgba(pic, f);
    EXPECT_LE(compare(head, 64, 48, a, want, 47, 5, 3).max_diff, 2) << f;
    EXPECT_LE(compare(head, 64, 48, b, want, 47, 5, 3).max_diff, 2) << f;
    // Between the two rectangles, inside the crop, nothing was painted.
    const std::uint8_t *px = &head[(std::size_t{16} * 64 + 25) * 4];
    EXPECT_EQ(px[0] + px[1] + px[2], 0) << f;
  }
}

// What a server can send that the renderer cannot draw is refused with a
// warning, and the rest of the layout and frame still draws.
TEST_P(GlRendererTest, HeadsTooLargeAndPicturesThatDoNotFitAreRefused) {
  zul::testing::LogCapture log;
  update(layout("70000x16,16x16+70000+0"), {});
  ASSERT_EQ(renderer->head_count(), 2u);
  EXPECT_EQ(renderer->head_texture(0), 0u) << "wider than 65535 px: no target";
  EXPECT_NE(renderer->head_texture(1), 0u);
  bool warned = false;
  for (auto &r : log.records())
    warned = warned || (r.target == "ZUL:gl-renderer" && r.message.find("not drawn") != std::string::npos);
  EXPECT_TRUE(warned);

  // An FFmpeg picture in two tiles, and one whose chroma stride is not whole
  // texels: both discarded with a warning, nothing painted.
  const std::uint32_t f = fb::NV12 | fb::FFMPEG | fb::BT709;
  update(layout("32x32"), {});
  const Picture pic = make_picture(f, 16, 16, 9);
  auto two = video_piece(pic, f, {0, 0, 16, 16});
  two->tiles.push_back({Rect{16, 0, 16, 16}.to_c(), 0, 1});
  two->dirty_rects.push_back({16, 0, 16, 16});
  auto odd = video_piece(pic, f, {0, 16, 16, 16});
  std::get<std::shared_ptr<dp::MediaDescriptor>>(odd->target)->frame->linesize[1] = 33;
  std::vector<std::unique_ptr<dp::DecompressedData>> pieces;
  pieces.push_back(std::move(two));
  pieces.push_back(std::move(odd));
  log.clear();
  EXPECT_EQ(update(std::nullopt, {frame_of(std::move(pieces))}), 0u);
  const auto head = renderer->read_head(0);
  EXPECT_TRUE(std::all_of(head.begin(), head.end(), [n = 0](std::uint8_t v) mutable { return (n++ % 4 == 3) ? v == 255 : v == 0; }));
  int warnings = 0;
  for (auto &r : log.records())
    if (r.target == "ZUL:gl-renderer" && r.message.rfind("Discarding", 0) == 0) ++warnings;
  EXPECT_EQ(warnings, 2);
}

// One memory piece of several tiles, each its own picture, side by side
// from `at` (every tile one clip, the tile whole).
std::unique_ptr<dp::DecompressedData> tiled_piece(const std::vector<Picture> &pics, std::uint32_t format, Rect at) {
  std::size_t size = 0;
  for (const Picture &p : pics)
    for (auto &pl : p.planes) size += pl.size();
  auto d = pooled_piece(size, format, at.width, at.height);
  auto bytes = std::get<dp::BufferHandle>(d->target).as_slice();
  std::uint32_t x = at.x;
  for (const Picture &p : pics) {
    const Rect r{x, at.y, p.width, p.height};
    const std::size_t o = d->image_offset;
    EXPECT_TRUE(d->add_tile(r, 1));
    std::size_t k = o;
    for (auto &pl : p.planes) {
      std::copy(pl.begin(), pl.end(), bytes.begin() + static_cast<std::ptrdiff_t>(k));
      k += pl.size();
    }
    d->dirty_rects.push_back(r);
    x += p.width;
  }
  return d;
}

// A piece taller than one atlas texture goes into several, split between
// whole tiles, each drawn through its own records; a tile taller than an
// atlas texture alone is drawn rectangle by rectangle. Atlas textures are
// capped at one row of 3072 texels here, so small pieces show it.
TEST_P(GlRendererTest, AnAtlasTallerThanTheTextureLimitIsSplitBetweenTiles) {
  renderer->limit_atlas_rows(1);
  struct Case {
    const char *name;
    std::uint32_t format;
    std::uint32_t tile_w, tile_h, tiles;
    std::uint64_t pages, records;
  };
  const Case cases[] = {
      // 2048 texels a tile: no two share a row.
      {"BGRA, three pages", fb::BGRA | fb::MEM | fb::CS_RGB, 64, 32, 3, 3, 3},
      // 40x24 I420 = 1440 texels: two tiles a row.
      {"I420, two pages", fb::I420 | fb::MEM | fb::BT601, 40, 24, 3, 2, 3},
      // 96x48 RGB = 13824 texels: one tile is more than a page.
      {"RGB, no page", fb::RGB | fb::MEM | fb::CS_RGB, 64, 48, 2, 0, 0},
  };
  unsigned seed = 40;
  for (const Case &c : cases) {
    std::vector<Picture> pics;
    for (std::uint32_t i = 0; i < c.tiles; ++i) pics.push_back(make_picture(c.format, c.tile_w, c.tile_h, seed++));
    const Rect at{4, 6, c.tile_w * c.tiles, c.tile_h};
    std::vector<std::unique_ptr<dp::DecompressedData>> pieces;
    pieces.push_back(tiled_piece(pics, c.format, at));
    const std::uint32_t hw = 4 + c.tile_w * c.tiles + 4, hh = 6 + c.tile_h + 2;
    update(layout(fmt::format("{}x{}", hw, hh).c_str()), {frame_of(std::move(pieces))});
    EXPECT_EQ(renderer->atlas_pages_uploaded(), c.pages) << c.name;
    EXPECT_EQ(renderer->clip_records_drawn(), c.records) << c.name;
    const auto head = renderer->read_head(0);
    for (std::uint32_t i = 0; i < c.tiles; ++i) {
      const std::int32_t ox = static_cast<std::int32_t>(4 + i * c.tile_w);
      const Compare cmp = compare(head, hw, hh, {static_cast<std::uint32_t>(ox), 6, c.tile_w, c.tile_h},
                                  oracle_rgba(pics[i], c.format), c.tile_w, ox, 6);
      EXPECT_LE(cmp.max_diff, 2) << c.name << " tile " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Api, GlRendererTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Gles" : "DesktopGl"; });

// The C tables: a render context and renderer made through them, a frame
// painting two heads handed over as C frames, each head drawn into the
// caller's framebuffer at twice its size, and the tracked frame reported
// through the present token of the second head's draw only.
TEST(GfxTables, TheRendererDrawsAHeadIntoTheCallersFramebufferAndReportsTheTrackedFrame) {
  if (!gl_env().context) GTEST_SKIP() << gl_env().reason;
  ZulRendererCaps caps = ZUL_RENDERER_CAP_NONE;
  ZulGfxRenderContext *ctx = zul_gfx_render_context_create(ZUL_RENDERER_TYPE_HARDWARE, nullptr, &caps);
  ASSERT_NE(ctx, nullptr);
  EXPECT_TRUE(caps & ZUL_RENDERER_CAP_PIXEL_FORMAT_SELECT);
  EXPECT_EQ(zul_gfx_render_context_get_caps(ctx), caps);
  EXPECT_EQ(zul_gfx_render_context_get_video_context(ctx), nullptr);
  ASSERT_TRUE(zul_gfx_render_context_bind(ctx));
  ZulGfxRenderer *r = zul_gfx_renderer_gl_new(ctx, caps, 0);
  ASSERT_NE(r, nullptr);
  std::vector<std::uint64_t> reported;
  zul_gfx_renderer_set_present_callback(
      r, +[](guint64 v, gpointer out) { static_cast<std::vector<std::uint64_t> *>(out)->push_back(v); }, &reported);

  // One piece in one colour over both heads.
  const std::uint32_t f = fb::BGRA | fb::MEM | fb::CS_RGB;
  Picture pic = make_picture(f, 32, 16, 5);
  for (std::size_t i = 0; i < pic.planes[0].size(); i += 4) {
    pic.planes[0][i] = 40;
    pic.planes[0][i + 1] = 160;
    pic.planes[0][i + 2] = 220;
  }
  std::vector<std::unique_ptr<dp::DecompressedData>> pieces;
  pieces.push_back(memory_piece(pic, f, {0, 0, 32, 16}, {{0, 0, 32, 16}}));
  const dp::DecompressedFrame frame = frame_of(std::move(pieces));
  const DisplayLayout two = layout("16x16,16x16+16+0");
  GPtrArray *frames = g_ptr_array_new();
  g_ptr_array_add(frames, frame.c_ptr());
  const gint32 position[2] = {0, 0};
  const guint64 generation = zul_gfx_renderer_update(r, 0, two.c_ptr(), frames, nullptr, position, FALSE);
  g_ptr_array_unref(frames);
  EXPECT_NE(generation, 0u);
  EXPECT_TRUE(zul_gfx_renderer_is_complete(r));
  const ZulRect heads[2] = {{0, 0, 16, 16}, {16, 0, 16, 16}};
  EXPECT_TRUE(zul_gfx_renderer_needs_draw(r, 0, &heads[0]));
  EXPECT_FALSE(zul_gfx_renderer_needs_draw(r, generation, &heads[1]));

  unsigned texture = 0, fbo = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 32, 32, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  for (int h = 0; h < 2; ++h) {
    zul_gfx_renderer_setup_framebuffer(r, fbo);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ZulGfxPresentToken *token = zul_gfx_renderer_draw(r, &heads[h], 2.0);
    ASSERT_NE(token, nullptr) << h;
    std::vector<std::uint8_t> px(32 * 32 * 4);
    glReadPixels(0, 0, 32, 32, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    int diff = 0;
    for (std::size_t i = 0; i < px.size(); i += 4)
      diff = std::max({diff, std::abs(px[i] - 220), std::abs(px[i + 1] - 160), std::abs(px[i + 2] - 40)});
    EXPECT_LE(diff, 2) << "head " << h << " fills the 32x32 framebuffer";
    zul_gfx_renderer_setup_framebuffer(r, 0);
    zul_gfx_present_token_free(token);
    EXPECT_EQ(reported.size(), static_cast<std::size_t>(h)) << "reported once its last head is drawn";
  }
  const ZulRect none{8, 0, 16, 16};
  EXPECT_EQ(zul_gfx_renderer_draw(r, &none, 1.0), nullptr) << "no head has that rectangle";
  EXPECT_EQ(zul_gfx_uniform_set_gl_get_weights_index(fb::I420 | fb::MEM | fb::BT601 | fb::FULL_RANGE), 2);

  glDeleteFramebuffers(1, &fbo);
  glDeleteTextures(1, &texture);
  zul_gfx_renderer_unref(r);
  zul_gfx_render_context_unbind(ctx);
  zul_gfx_render_context_unref(ctx);
  gl_env().context->unbind();
}

TEST(GlWeights, IndexOfImageFormats) {
  struct Case { std::uint32_t format; int index; };
  for (const Case &c : {Case{fb::BGRA | fb::MEM | fb::CS_RGB, -1}, Case{fb::I420 | fb::MEM | fb::BT601, 0},
                        Case{fb::I420 | fb::MEM | fb::BT709, 1}, Case{fb::I420 | fb::MEM, 1},
                        Case{fb::I420 | fb::MEM | fb::BT601 | fb::FULL_RANGE, 2},
                        Case{fb::NV12 | fb::FFMPEG | fb::BT709 | fb::FULL_RANGE, 3}})
    EXPECT_EQ(zul::display::render::weights_index(c.format), c.index) << std::hex << c.format;
}

}  // namespace
