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
#include <map>
#include <memory>
#include <optional>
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
#include "support/temp_dir.h"
#include "support/xvfb.hpp"
#include "support/peer_skip.hpp"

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
    // The process's first renderers: what they say of GL, kept for the
    // case that reads it (no renderer is made before this one).
    if (context->bind()) {
      zul::testing::LogCapture logs(zul::log::Level::Info);
      for (int i = 0; i < 2; ++i) (void)GlRenderer::create(*context);
      first_renderer_lines = logs.take_messages("ZUL:gl-renderer");
      context->unbind();
    }
  }
  std::vector<std::string> first_renderer_lines;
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
    if (!env.context) ZUL_SKIP_WITHOUT_PEER(env.reason);
    context = GetParam() ? env.es_context.get() : env.context.get();
    if (!context) ZUL_SKIP_WITHOUT_PEER(env.es_reason);
    ASSERT_EQ(context->is_es(), GetParam());
    ASSERT_TRUE(context->bind());
    auto r = GlRenderer::create(*context);
    ASSERT_TRUE(r) << r.error();
    renderer = std::move(r).value();
    // The conversion programs are what these cases hold; the processor's
    // conversion has its own.
    renderer->set_processor_conversion(false);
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

// The first renderer of the process says once which GL it draws with; a
// second one says nothing more.
TEST(GlRendererInfo, TheFirstRendererNamesItsGlOnce) {
  GlEnv &env = gl_env();
  if (!env.context) ZUL_SKIP_WITHOUT_PEER(env.reason);
  std::vector<std::string> gl_lines;
  for (const auto &line : env.first_renderer_lines)
    if (line.starts_with("GL")) gl_lines.push_back(line);
  ASSERT_EQ(gl_lines.size(), 4u) << ::testing::PrintToString(env.first_renderer_lines);
  const char *const prefixes[] = {"GL vendor:    ", "GL renderer:  ", "GL version:   ", "GLSL version: "};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(gl_lines[i].starts_with(prefixes[i])) << gl_lines[i];
    EXPECT_GT(gl_lines[i].size(), std::string_view(prefixes[i]).size()) << gl_lines[i];
  }
  // The shaders' version follows the context's: 4.00 core from GL 4.0 on.
  ASSERT_TRUE(env.context->bind());
  const int version = epoxy_gl_version();
  const std::string prelude = zul::display::render::glsl_prelude(env.context->is_es());
  env.context->unbind();
  if (!env.context->is_es()) {
    EXPECT_TRUE(prelude.starts_with(version >= 40 ? "#version 400 core\n" : "#version 150 core\n")) << prelude;
  }
  EXPECT_EQ(gl_lines[3], env.context->is_es() ? "GLSL version: 300 es"
                         : version >= 40      ? "GLSL version: 400 core"
                                              : "GLSL version: 150 core")
      << "GL " << version;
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
    // BGRA needs no conversion: copied into the target, not drawn.
    const bool copied = dp::layout_of(c.format) == fb::BGRA;
    EXPECT_EQ(renderer->clip_records_drawn(), copied ? 0u : 1u) << c.name << ": drawn through its clip record";
    EXPECT_EQ(renderer->rects_copied(), copied ? 1u : 0u) << c.name;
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

// With the conversion on the processor (a software rasteriser's default)
// every kind of piece is converted by the colour library and copied in:
// memory layouts, FFmpeg pictures and pixel buffers, a whole odd-sized tile
// and a rectangle of it at odd corners (chroma taken from the tile's even
// grid), nothing drawn, nothing outside the rectangles touched.
TEST_P(GlRendererTest, EveryKindConvertedOnTheProcessorMatchesTheColourLibrary) {
  renderer->set_processor_conversion(true);
  enum class Source { Memory, Ffmpeg, PixelBuffer };
  struct Case { const char *name; std::uint32_t format; Source source; };
  const Case cases[] = {
      {"RGB", fb::RGB | fb::MEM | fb::CS_RGB, Source::Memory},
      {"I444 BT.601 full (JPEG)", fb::I444 | fb::MEM | fb::BT601 | fb::FULL_RANGE, Source::Memory},
      {"I420 BT.601 limited", fb::I420 | fb::MEM | fb::BT601, Source::Memory},
      {"I420 BT.601 full (JPEG)", fb::I420 | fb::MEM | fb::BT601 | fb::FULL_RANGE, Source::Memory},
      {"NV12 BT.709 limited", fb::NV12 | fb::MEM | fb::BT709, Source::Memory},
      {"video I420 BT.709 (FFmpeg)", fb::I420 | fb::FFMPEG | fb::BT709, Source::Ffmpeg},
      {"video NV12 BT.601 (FFmpeg)", fb::NV12 | fb::FFMPEG | fb::BT601, Source::Ffmpeg},
      {"NV12 BT.709 pixel buffer", fb::NV12 | fb::VT | fb::BT709, Source::PixelBuffer},
  };
  unsigned seed = 70;
  for (const Case &c : cases)
    for (const bool part : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.name << (part ? ", a rectangle at odd corners" : ", the whole tile"));
      const Picture pic = make_picture(c.format, 37, 23, seed++);
      const Rect at{6, 4, 37, 23};
      const Rect drawn = part ? Rect{11, 7, 19, 11} : at;
      std::unique_ptr<dp::DecompressedData> piece =
          c.source == Source::Ffmpeg        ? video_piece(pic, c.format, at)
          : c.source == Source::PixelBuffer ? pixel_buffer_piece(pixel_buffer_of(pic), c.format, at)
                                            : memory_piece(pic, c.format, at, {at});
      piece->dirty_rects = {drawn};
      std::vector<std::unique_ptr<dp::DecompressedData>> pieces;
      pieces.push_back(std::move(piece));
      update(layout("64x48"), {frame_of(std::move(pieces))});
      // The colour library makes no RGBA of RGB: OpenGL ES draws it.
      const bool drawn_by_gl = GetParam() && dp::layout_of(c.format) == fb::RGB;
      EXPECT_EQ(renderer->clip_records_drawn(), drawn_by_gl ? 1u : 0u);
      EXPECT_EQ(renderer->rects_copied(), drawn_by_gl ? 0u : 1u);
      const Compare cmp = compare(renderer->read_head(0), 64, 48, drawn, oracle_rgba(pic, c.format), 37, 6, 4);
      EXPECT_EQ(cmp.max_diff, 0) << "the colour library's own pixels";
      EXPECT_TRUE(cmp.outside_black);
    }
}

// A BGRA piece is copied into the target: only its kept rectangles, each
// clipped to the head, always opaque (a server's fourth byte is padding,
// not alpha), in the target's own byte order on desktop GL and OpenGL ES.
TEST_P(GlRendererTest, ABgraPieceIsCopiedOpaqueIntoItsRectanglesOnly) {
  const std::uint32_t f = fb::BGRA | fb::MEM | fb::CS_RGB;
  Picture pic = make_picture(f, 40, 20, 9);
  for (std::size_t k = 3; k < pic.planes[0].size(); k += 4) pic.planes[0][k] = static_cast<std::uint8_t>(k * 13);
  // One head 48x32; the tile reaches past its right edge; two rectangles,
  // one of them partly outside the head.
  update(layout("48x32"), {});
  const Rect tile{20, 6, 40, 20};
  const Rect inside{22, 8, 10, 6}, across{40, 14, 20, 10};
  std::vector<std::unique_ptr<dp::DecompressedData>> pieces;
  pieces.push_back(memory_piece(pic, f, tile, {inside, across}));
  update(std::nullopt, {frame_of(std::move(pieces))});
  EXPECT_EQ(renderer->rects_copied(), 2u);
  EXPECT_EQ(renderer->clip_records_drawn(), 0u);
  const auto head = renderer->read_head(0);
  const auto want = oracle_rgba(pic, f);
  const Rect on_head[] = {inside, {40, 14, 8, 10}};
  for (std::uint32_t y = 0; y < 32; ++y)
    for (std::uint32_t x = 0; x < 48; ++x) {
      const std::uint8_t *px = &head[(std::size_t{y} * 48 + x) * 4];
      bool in = false;
      for (const Rect &r : on_head) in = in || (x - r.x < r.width && y - r.y < r.height && x >= r.x && y >= r.y);
      const std::uint8_t *w = in ? &want[(std::size_t{y - tile.y} * tile.width + (x - tile.x)) * 4] : nullptr;
      ASSERT_EQ(px[3], 255) << x << "," << y << ": opaque everywhere";
      for (int k = 0; k < 3; ++k) ASSERT_EQ(px[k], in ? w[k] : 0) << x << "," << y << " channel " << k;
    }
}

// With memory heads whose copies reach the target only after the views
// have shown them (set_defer_target_uploads), a piece drawn by GL and a
// piece copied in that overlap, in either order within one update, leave
// the newer on top in the memory picture and in the target alike (the
// drawn piece's part is read back from the target after the draws: a copy
// not yet in the target would be undone in the memory, or the copy's
// later upload would cover the newer draw).
TEST_P(GlRendererTest, MemoryHeadsAndTargetsAgreeWhenDrawnAndCopiedPiecesOverlap) {
  renderer->set_memory_heads(true);
  renderer->set_defer_target_uploads(true);
  const std::uint32_t bgra = fb::BGRA | fb::MEM | fb::CS_RGB, i420 = fb::I420 | fb::MEM | fb::BT601 | fb::FULL_RANGE;
  update(layout("64x48"), {});
  struct Piece {
    std::uint32_t format;
    Rect at;
  };
  struct Case {
    const char *name;
    Piece older, newer;
  };
  const Case cases[] = {
      {"drawn, then copied over it", {i420, {0, 0, 40, 30}}, {bgra, {20, 10, 40, 30}}},
      {"copied, then drawn over it", {bgra, {0, 0, 40, 30}}, {i420, {20, 10, 40, 30}}},
  };
  unsigned seed = 90;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Picture older = make_picture(c.older.format, c.older.at.width, c.older.at.height, seed++);
    const Picture newer = make_picture(c.newer.format, c.newer.at.width, c.newer.at.height, seed++);
    std::vector<dp::DecompressedFrame> frames;
    for (const auto &[pic, piece] : {std::pair{&older, c.older}, std::pair{&newer, c.newer}}) {
      std::vector<std::unique_ptr<dp::DecompressedData>> pieces;
      pieces.push_back(memory_piece(*pic, piece.format, piece.at, {piece.at}));
      frames.push_back(frame_of(std::move(pieces)));
    }
    update(std::nullopt, std::move(frames));
    EXPECT_GT(renderer->clip_records_drawn(), 0u) << "the I420 piece is drawn";
    renderer->upload_pending();
    const auto target = renderer->read_head(0);
    const std::shared_ptr<std::uint32_t[]> memory = renderer->head_pixels(0);
    ASSERT_NE(memory, nullptr);
    const auto want_older = oracle_rgba(older, c.older.format), want_newer = oracle_rgba(newer, c.newer.format);
    int worst_target = 0, worst_memory = 0;
    for (std::uint32_t y = 0; y < 48; ++y)
      for (std::uint32_t x = 0; x < 64; ++x) {
        const auto inside = [&](const Rect &r) { return x >= r.x && y >= r.y && x < r.right() && y < r.bottom(); };
        const std::uint8_t black[4] = {0, 0, 0, 255};
        const std::uint8_t *w =
            inside(c.newer.at)   ? &want_newer[(std::size_t{y - c.newer.at.y} * c.newer.at.width + (x - c.newer.at.x)) * 4]
            : inside(c.older.at) ? &want_older[(std::size_t{y - c.older.at.y} * c.older.at.width + (x - c.older.at.x)) * 4]
                                 : black;
        const std::uint8_t *t = &target[(std::size_t{y} * 64 + x) * 4];
        const std::uint32_t m = memory[std::size_t{y} * 64 + x];  // B, G, R, X
        const std::uint8_t mem[3] = {std::uint8_t(m >> 16), std::uint8_t(m >> 8), std::uint8_t(m)};
        for (int k = 0; k < 3; ++k) {
          worst_target = std::max(worst_target, std::abs(int(t[k]) - int(w[k])));
          worst_memory = std::max(worst_memory, std::abs(int(mem[k]) - int(w[k])));
        }
      }
    EXPECT_LE(worst_target, 2) << "the target";
    EXPECT_LE(worst_memory, 2) << "the memory picture";
  }
}

// On the memory path the copied pieces reach the target only when a reader
// of the target asks: after many updates they are still waiting, their
// rectangles few (a head's go as one box past the limit), and a reader
// (read_head) then finds the target equal to the memory picture. Every
// update uploaded the one before, though only views painting from memory
// were there: on a software rasteriser a quarter of the viewer's time.
TEST_P(GlRendererTest, MemoryPathCopiesWaitForAReaderOfTheTarget) {
  if (GetParam()) GTEST_SKIP() << "OpenGL ES targets are filled at once (their byte order is not the memory's)";
  renderer->set_memory_heads(true);
  renderer->set_defer_target_uploads(true);
  const std::uint32_t bgra = fb::BGRA | fb::MEM | fb::CS_RGB;
  update(layout("64x48"), {});
  unsigned seed = 7;
  for (int round = 0; round < 100; ++round) {
    const Rect at{static_cast<std::uint32_t>(round % 8) * 8, static_cast<std::uint32_t>(round % 6) * 8, 8, 8};
    const Picture pic = make_picture(bgra, at.width, at.height, seed++);
    std::vector<std::unique_ptr<dp::DecompressedData>> pieces;
    pieces.push_back(memory_piece(pic, bgra, at, {at}));
    std::vector<dp::DecompressedFrame> frames;
    frames.push_back(frame_of(std::move(pieces)));
    update(std::nullopt, std::move(frames));
  }
  EXPECT_EQ(renderer->rects_copied(), 1u) << "the last update copied its piece";
  EXPECT_TRUE(renderer->has_pending_uploads()) << "nothing reached the target before a reader asked";
  EXPECT_LE(renderer->pending_upload_count(), 65u) << "the waiting rectangles stay few";
  const auto target = renderer->read_head(0);
  EXPECT_FALSE(renderer->has_pending_uploads());
  const std::shared_ptr<std::uint32_t[]> memory = renderer->head_pixels(0);
  ASSERT_NE(memory, nullptr);
  int worst = 0;
  for (std::size_t i = 0; i < std::size_t{64} * 48; ++i) {
    const std::uint32_t m = memory[i];  // B, G, R, X
    const int want[3] = {int(m >> 16 & 0xff), int(m >> 8 & 0xff), int(m & 0xff)};
    for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(int(target[i * 4 + k]) - want[k]));
  }
  EXPECT_EQ(worst, 0) << "the target holds the memory picture";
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
  EXPECT_EQ(renderer->rects_copied(), 1u) << "the newer one alone";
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
    std::uint64_t pages, records, copied;
  };
  const Case cases[] = {
      // BGRA takes no atlas: each tile's rectangle is copied into the target.
      {"BGRA, copied", fb::BGRA | fb::MEM | fb::CS_RGB, 64, 32, 3, 0, 0, 3},
      // 40x24 I420 = 1440 texels: two tiles a row.
      {"I420, two pages", fb::I420 | fb::MEM | fb::BT601, 40, 24, 3, 2, 3, 0},
      // 96x48 RGB = 13824 texels: one tile is more than a page.
      {"RGB, no page", fb::RGB | fb::MEM | fb::CS_RGB, 64, 48, 2, 0, 0, 0},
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
    EXPECT_EQ(renderer->rects_copied(), c.copied) << c.name;
    const auto head = renderer->read_head(0);
    for (std::uint32_t i = 0; i < c.tiles; ++i) {
      const std::int32_t ox = static_cast<std::int32_t>(4 + i * c.tile_w);
      const Compare cmp = compare(head, hw, hh, {static_cast<std::uint32_t>(ox), 6, c.tile_w, c.tile_h},
                                  oracle_rgba(pics[i], c.format), c.tile_w, ox, 6);
      EXPECT_LE(cmp.max_diff, 2) << c.name << " tile " << i;
    }
  }
}

// NV12 as the ffmpeg CLI writes it (rawvideo: w x h luma bytes, then
// ceil(h/2) rows of ceil(w/2) UV pairs): a test pattern converted, or first
// coded as H.264 by libx264 and decoded again.
std::optional<Picture> ffmpeg_nv12(std::uint32_t w, std::uint32_t h, bool via_h264, std::string &why) {
  if (std::string(ZUL_FFMPEG).empty()) {
    why = "needs the ffmpeg CLI (Debian ffmpeg)";
    return std::nullopt;
  }
  zul::test::TempDir dir;
  const std::string out = dir / "out.nv12";
  // The pattern comes in even sizes only: an odd one is scaled from the next even size.
  std::string cmd = fmt::format("{} -nostdin -loglevel error -y -f lavfi -i testsrc2=size={}x{}:rate=30 -frames:v 1 "
                                "-vf scale={}:{} ",
                                ZUL_FFMPEG, (w + 1) & ~1u, (h + 1) & ~1u, w, h);
  if (via_h264) {
    const std::string coded = dir / "in.h264";
    cmd += fmt::format("-pix_fmt yuv420p -c:v libx264 -f h264 {} && {} -nostdin -loglevel error -y -i {} ", coded,
                       ZUL_FFMPEG, coded);
  }
  cmd += "-f rawvideo -pix_fmt nv12 " + out;
  if (std::system(cmd.c_str()) != 0) {
    why = "ffmpeg failed: " + cmd;
    return std::nullopt;
  }
  const std::string bytes = zul::test::read_file(out);
  const std::size_t luma = std::size_t{w} * h, chroma = std::size_t{2} * ((w + 1) / 2) * ((h + 1) / 2);
  if (bytes.size() != luma + chroma) {
    why = fmt::format("ffmpeg wrote {} bytes of NV12 for {}x{}, not {}", bytes.size(), w, h, luma + chroma);
    return std::nullopt;
  }
  Picture p{fb::NV12, w, h, {}};
  p.planes.emplace_back(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(luma));
  p.planes.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(luma), bytes.end());
  return p;
}

// Platform pixel buffers are drawn as video frames of the render context's
// video context, through their own program: FFmpeg's NV12 output in a pixel
// buffer, read back against the colour library. Odd sizes have chroma of
// ceil(w/2) x ceil(h/2).
TEST_P(GlRendererTest, VideoFramesOfPixelBuffersMatchTheColourLibrary) {
  ASSERT_EQ(renderer->video_context_kind(), ZUL_GFX_VIDEO_CONTEXT_VT);
  struct Case { const char *name; std::uint32_t w, h; bool via_h264; std::uint32_t format; };
  const Case cases[] = {
      {"H.264 decoded, BT.601", 64, 48, true, fb::NV12 | fb::VT | fb::BT601},
      {"converted, odd size, BT.709", 37, 23, false, fb::NV12 | fb::VT | fb::BT709},
      {"converted, 1x1, BT.601 full", 1, 1, false, fb::NV12 | fb::VT | fb::BT601 | fb::FULL_RANGE},
      {"converted, odd width only, BT.709 full", 21, 16, false, fb::NV12 | fb::VT | fb::BT709 | fb::FULL_RANGE},
  };
  for (const Case &c : cases) {
    // Made once for both APIs' runs.
    static std::map<std::string, std::optional<Picture>> made;
    static std::string why;
    if (!made.count(c.name)) made[c.name] = ffmpeg_nv12(c.w, c.h, c.via_h264, why);
    const std::optional<Picture> &pic = made[c.name];
    ASSERT_TRUE(pic) << why;
    const Rect at{3, 5, c.w, c.h};
    std::vector<std::unique_ptr<dp::DecompressedData>> pieces;
    pieces.push_back(pixel_buffer_piece(pixel_buffer_of(*pic), c.format, at));
    update(layout("72x56"), {frame_of(std::move(pieces))});
    EXPECT_EQ(renderer->clip_records_drawn(), 1u) << c.name;
    const Compare cmp = compare(renderer->read_head(0), 72, 56, at, oracle_rgba(*pic, c.format), c.w, 3, 5);
    EXPECT_LE(cmp.max_diff, 2) << c.name;
    EXPECT_TRUE(cmp.outside_black) << c.name;
  }
}

// A pixel buffer that the same flush shows twice, changed in between
// flushes: the video context's cached frame is set up again (the surface's
// seed moved), and a later flush shows the new picture.
TEST_P(GlRendererTest, AChangedPixelBufferIsShownAnew) {
  const std::uint32_t f = fb::NV12 | fb::VT | fb::BT709;
  const Picture first = make_picture(f, 32, 16, 51), second = make_picture(f, 32, 16, 52);
  auto pb = pixel_buffer_of(first);
  const Rect at{0, 0, 32, 16};
  const auto show = [&] {
    std::vector<std::unique_ptr<dp::DecompressedData>> pieces;
    pieces.push_back(pixel_buffer_piece(pb, f, at));
    update(std::nullopt, {frame_of(std::move(pieces))});
  };
  update(layout("32x16"), {});
  show();
  EXPECT_LE(compare(renderer->read_head(0), 32, 16, at, oracle_rgba(first, f), 32, 0, 0).max_diff, 2);
  show();
  EXPECT_LE(compare(renderer->read_head(0), 32, 16, at, oracle_rgba(first, f), 32, 0, 0).max_diff, 2);
  for (std::uint32_t i = 0; i < 2; ++i) {  // the same buffer written again
    const std::size_t row = std::size_t{pb->width_of_plane(i)} * (i == 0 ? 1 : 2);
    for (std::uint32_t y = 0; y < pb->height_of_plane(i); ++y)
      std::copy_n(second.planes[i].data() + y * row, row,
                  pb->surface()->writable_plane(i) + std::size_t{y} * pb->bytes_per_row_of_plane(i));
  }
  show();
  EXPECT_LE(compare(renderer->read_head(0), 32, 16, at, oracle_rgba(second, f), 32, 0, 0).max_diff, 2);
}

// Pieces of the pixel-buffer source the renderer cannot make a video frame
// of are refused with one warning (at debug level after the first), never
// drawn, and the rest of the flush still draws; without video interop in
// its caps a renderer draws no video frame at all.
TEST_P(GlRendererTest, PixelBufferPiecesWithoutAVideoFrameAreRefused) {
  const std::uint32_t f = fb::NV12 | fb::VT | fb::BT601;
  const Picture pic = make_picture(f, 16, 16, 61);
  std::vector<std::unique_ptr<dp::DecompressedData>> bad;
  // An FFmpeg frame where a pixel buffer belongs.
  auto ffmpeg = video_piece(pic, fb::NV12 | fb::FFMPEG | fb::BT601, {0, 0, 16, 16});
  ffmpeg->image_format = f;
  bad.push_back(std::move(ffmpeg));
  // A pixel buffer without a surface (its id is 0).
  bad.push_back(pixel_buffer_piece(dp::platform::PixelBuffer::create_unbacked(16, 16), f, {16, 0, 16, 16}));
  // No storage at all.
  {
    auto d = pixel_buffer_piece(nullptr, f, {32, 0, 16, 16});
    bad.push_back(std::move(d));
  }
  // A picture over two tiles.
  {
    auto d = pixel_buffer_piece(pixel_buffer_of(pic), f, {48, 0, 16, 16});
    d->tiles.push_back({Rect{48, 16, 16, 16}.to_c(), 0, 1});
    d->dirty_rects.push_back({48, 16, 16, 16});
    bad.push_back(std::move(d));
  }
  const std::uint32_t good_format = fb::BGRA | fb::MEM | fb::CS_RGB;
  const Picture good = make_picture(good_format, 16, 16, 62);
  bad.push_back(memory_piece(good, good_format, {0, 16, 16, 16}, {{0, 16, 16, 16}}));
  zul::testing::LogCapture log;
  update(layout("64x32"), {frame_of(std::move(bad))});
  EXPECT_EQ(renderer->rects_copied(), 1u) << "only the memory piece";
  EXPECT_EQ(renderer->clip_records_drawn(), 0u);
  const auto head = renderer->read_head(0);
  EXPECT_TRUE(compare(head, 64, 32, {0, 16, 16, 16}, oracle_rgba(good, good_format), 16, 0, 16).outside_black)
      << "nothing of the refused pieces painted";
  int warnings = 0, debug = 0;
  for (auto &r : log.records()) {
    if (r.target != "ZUL:gl-renderer" || r.message.find("Unable to setup data store from source 1024") == std::string::npos)
      continue;
    (r.level == zul::log::Level::Warn ? warnings : debug) += 1;
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(debug, 3);

  // Video interop excluded from the caps: no video frames, even of a good buffer.
  auto plain = GlRenderer::create(*context, 0, context->caps() & ~std::uint32_t{ZUL_RENDERER_CAP_SUPPORT_VT});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain.value()->video_context_kind(), ZUL_GFX_VIDEO_CONTEXT_NONE);
  std::vector<std::unique_ptr<dp::DecompressedData>> pieces;
  pieces.push_back(pixel_buffer_piece(pixel_buffer_of(pic), f, {0, 0, 16, 16}));
  const std::vector<dp::DecompressedFrame> frames{frame_of(std::move(pieces))};
  plain.value()->update(layout("16x16"), frames);
  EXPECT_EQ(plain.value()->clip_records_drawn(), 0u);
}

// The luma texels of a video frame (its first plane), read back through a
// framebuffer (what OpenGL ES allows).
std::vector<std::uint8_t> video_frame_luma(ZulGfxVideoFrame *frame, std::uint32_t w, std::uint32_t h) {
  unsigned fbo = 0;
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, zul_gfx_video_frame_get_target(frame),
                         zul_gfx_video_frame_get_planes(frame)[0], 0);
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4), luma;
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h), GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fbo);
  for (std::size_t i = 0; i < rgba.size(); i += 4) luma.push_back(rgba[i]);
  return luma;
}

std::shared_ptr<dp::MediaDescriptor> pixel_buffer_descriptor(std::shared_ptr<dp::platform::PixelBuffer> pb) {
  auto md = std::make_shared<dp::MediaDescriptor>(fb::NV12 | fb::VT | fb::BT709);
  md->set_pixel_buffer(std::move(pb));
  return md;
}

// The video context's frames: cached by surface id with a use count, free
// slots first, then the least recently used frame nobody holds, else a new
// one; clear frees every slot; bad descriptors give no frame.
TEST_P(GlRendererTest, TheVideoContextCachesFramesBySurface) {
  ZulGfxVideoContext *vc = context->video_context();
  ASSERT_NE(vc, nullptr);
  const std::uint32_t f = fb::NV12 | fb::VT | fb::BT709;
  const Picture pa = make_picture(f, 6, 4, 71), pb = make_picture(f, 6, 4, 72), pc = make_picture(f, 9, 5, 73);
  const auto a = pixel_buffer_descriptor(pixel_buffer_of(pa)), b = pixel_buffer_descriptor(pixel_buffer_of(pb)),
             c = pixel_buffer_descriptor(pixel_buffer_of(pc));
  zul_gfx_video_context_clear(vc);
  ZulGfxVideoFrame *fa = zul_gfx_video_context_update(vc, a.get());
  ASSERT_NE(fa, nullptr);
  EXPECT_EQ(zul_gfx_video_context_update(vc, a.get()), fa);
  EXPECT_EQ(zul_gfx_video_context_update(vc, a.get()), fa) << "three uses of one surface, one frame";
  EXPECT_EQ(zul_gfx_video_frame_get_target(fa), static_cast<guint>(GL_TEXTURE_2D));
  EXPECT_EQ(zul_gfx_video_frame_get_plane_count(fa), 2u);
  EXPECT_EQ(video_frame_luma(fa, 6, 4), pa.planes[0]);
  ZulGfxVideoFrame *fb_ = zul_gfx_video_context_update(vc, b.get());
  ASSERT_NE(fb_, nullptr);
  EXPECT_NE(fb_, fa) << "the frame of a is in use";
  for (int i = 0; i < 2; ++i) zul_gfx_video_frame_release(fa);
  EXPECT_NE(zul_gfx_video_context_update(vc, c.get()), fa) << "a is still used once";
  zul_gfx_video_frame_release(fa);
  zul_gfx_video_frame_release(fb_);
  // A new surface, no free slot: the frame used longest ago among those
  // nobody holds (a's; c's is still held).
  const auto d = pixel_buffer_descriptor(pixel_buffer_of(pa));
  EXPECT_EQ(zul_gfx_video_context_update(vc, d.get()), fa);
  zul_gfx_video_frame_release(fa);
  // After clear every frame is a free slot: a surface cached before is set
  // up again (its texels uploaded anew into the first slot).
  zul_gfx_video_context_clear(vc);
  ZulGfxVideoFrame *again = zul_gfx_video_context_update(vc, b.get());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again, fa) << "the first free slot";
  EXPECT_EQ(video_frame_luma(again, 6, 4), pb.planes[0]);
  zul_gfx_video_context_clear(vc);

  // Descriptors without a surface give no frame.
  dp::MediaDescriptor empty(f);
  EXPECT_EQ(zul_gfx_video_context_update(vc, &empty), nullptr);
  const auto unbacked = pixel_buffer_descriptor(dp::platform::PixelBuffer::create_unbacked(4, 4));
  EXPECT_EQ(zul_gfx_video_context_update(vc, unbacked.get()), nullptr);
  auto ffmpeg = video_piece(pa, fb::NV12 | fb::FFMPEG | fb::BT709, {0, 0, 6, 4});
  EXPECT_EQ(zul_gfx_video_context_update(vc, std::get<std::shared_ptr<dp::MediaDescriptor>>(ffmpeg->target).get()),
            nullptr);
  // NULL arguments: a GLib critical each, no frame.
  int criticals = 0;
  const GLogFunc previous = g_log_set_default_handler(
      +[](const gchar *, GLogLevelFlags level, const gchar *, gpointer n) {
        if (level & G_LOG_LEVEL_CRITICAL) ++*static_cast<int *>(n);
      },
      &criticals);
  EXPECT_EQ(zul_gfx_video_context_update(vc, nullptr), nullptr);
  EXPECT_EQ(zul_gfx_video_context_update(nullptr, a.get()), nullptr);
  zul_gfx_video_frame_release(nullptr);
  g_log_set_default_handler(previous, nullptr);
  EXPECT_EQ(criticals, 3);
}

// Freeing a video context deletes its frames' textures when a context that
// shares them is current; with none current it warns and leaves them.
TEST_P(GlRendererTest, FreeingAVideoContextNeedsItsRenderContextBound) {
  const std::uint32_t f = fb::NV12 | fb::VT | fb::BT601;
  const auto md = pixel_buffer_descriptor(pixel_buffer_of(make_picture(f, 8, 8, 81)));
  for (const bool bound : {true, false}) {
    ZulGfxVideoContext *vc = zul_gfx_video_context_quartz_new(context->gdk_context());
    ZulGfxVideoFrame *frame = zul_gfx_video_context_update(vc, md.get());
    ASSERT_NE(frame, nullptr);
    const guint planes[2] = {zul_gfx_video_frame_get_planes(frame)[0], zul_gfx_video_frame_get_planes(frame)[1]};
    zul_gfx_video_frame_release(frame);
    zul::testing::LogCapture log;
    if (!bound) context->unbind();
    zul_gfx_video_context_free(vc);
    ASSERT_TRUE(context->bind());
    bool warned = false;
    for (auto &r : log.records())
      warned = warned || (r.target == "ZUL:gl-videocontext" &&
                          r.message == "Unable to free video context: Render context was not bound");
    EXPECT_EQ(warned, !bound);
    EXPECT_EQ(glIsTexture(planes[0]) == GL_TRUE, !bound) << "bound: deleted";
    if (!bound) glDeleteTextures(2, planes);
  }
}

INSTANTIATE_TEST_SUITE_P(Api, GlRendererTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Gles" : "DesktopGl"; });

// The C tables: a render context and renderer made through them, a frame
// painting two heads handed over as C frames, each head drawn into the
// caller's framebuffer at twice its size, and the tracked frame reported
// through the present token of the second head's draw only.
TEST(GfxTables, TheRendererDrawsAHeadIntoTheCallersFramebufferAndReportsTheTrackedFrame) {
  if (!gl_env().context) ZUL_SKIP_WITHOUT_PEER(gl_env().reason);
  ZulRendererCaps caps = ZUL_RENDERER_CAP_NONE;
  ZulGfxRenderContext *ctx = zul_gfx_render_context_create(ZUL_RENDERER_TYPE_HARDWARE, nullptr, &caps);
  ASSERT_NE(ctx, nullptr);
  // Hardware GL with video interop (its video context), ES where the
  // context is; pixel-format selection added by create.
  const std::uint32_t es = gl_env().context->is_es() ? static_cast<std::uint32_t>(ZUL_RENDERER_CAP_SUPPORT_ES) : 0u;
  EXPECT_EQ(zul_gfx_render_context_get_caps(ctx), 0x110u | es);
  EXPECT_EQ(caps, 0x112u | es);
  EXPECT_NE(zul_gfx_render_context_get_video_context(ctx), nullptr);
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
