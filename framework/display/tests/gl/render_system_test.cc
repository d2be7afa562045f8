// The render system over a real frame provider and GL context, and display
// views in real windows (Xvfb when no display is set): ticks only once the
// heads are complete, a tick held for the next presenting flush, and two
// heads in two windows captured with ImageMagick's `import` (one at its own
// size, one scaled by 2).
#include <gtest/gtest.h>

#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <zul/display/pipeline/image.hpp>
#include <zul/display/display_mapper.hpp>
#include <zul/display/render/display_view.hpp>
#include <zul/display/render/mappable_view.hpp>
#include <zul/display/render/render_system.hpp>
#include <zul/display/render_config.hpp>

#include <zul/cocoa/view_hooks.hpp>
#include <zul/input/cocoa_input.hpp>
#include <zul/zul-cursor.h>

#include "keys/xkb_layout_service.hpp"

#include "gl_pictures.hpp"
#include "support/gl_render_system.hpp"
#include "support/log_capture.hpp"
#include "support/oracle.hpp"
#include "support/temp_dir.h"
#include <zul/testing/main_loop.hpp>
#include "support/xvfb.hpp"
#include "support/peer_skip.hpp"

namespace {

namespace dp = zul::display::pipeline;
namespace fb = zul::display::pipeline::fmt_bits;
using zul::display::DisplayLayout;
using zul::display::Rect;
namespace zr = zul::display::render;

struct RsEnv {
  // Only a server of our own may have its keymap changed.
  bool private_server = g_getenv("DISPLAY") == nullptr || *g_getenv("DISPLAY") == 0;
  zul::testing::TestDisplay display;
  std::string reason;
  RsEnv() {
    if (!display.ok()) reason = display.reason();
    else if (!gtk_init_check()) reason = "no display: GTK could not open the X display";
  }
};
RsEnv &rs_env() {
  static RsEnv env;
  return env;
}

// A frame painting `r` in one BGRA colour.
dp::DecompressedFrame solid_frame(Rect r, std::uint8_t b, std::uint8_t g, std::uint8_t red) {
  static std::vector<std::unique_ptr<dp::BufferPool>> pools;
  static std::uint64_t id = 1;
  const std::size_t size = std::size_t{r.width} * r.height * 4;
  pools.push_back(std::make_unique<dp::BufferPool>(size));
  auto d = std::make_unique<dp::DecompressedData>();
  d->target = pools.back()->acquire();
  d->image_format = fb::BGRA | fb::MEM | fb::CS_RGB;
  d->width = r.width;
  d->height = r.height;
  EXPECT_TRUE(d->add_tile(r, 1));
  auto bytes = std::get<dp::BufferHandle>(d->target).as_slice();
  for (std::size_t i = 0; i < size; i += 4) {
    bytes[i] = b;
    bytes[i + 1] = g;
    bytes[i + 2] = red;
    bytes[i + 3] = 255;
  }
  d->dirty_rects = {r};
  dp::DecompressedFrame f(id, id, 1, 0, 0);
  ++id;
  f.add_decompressed_data(std::move(d));
  return f;
}

using zul::testing::iterate_for;
bool iterate_until(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  return zul::testing::iterate_until(done, limit);
}

class RenderSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rs_env().reason.empty()) ZUL_SKIP_WITHOUT_PEER(rs_env().reason);
    ZUL_GL_RENDER_SYSTEM_OR_SKIP(rs, provider);
    g_signal_connect(rs, "tick", G_CALLBACK(+[](ZulRenderSystem *, guint64 g, gpointer, gpointer self) {
                       static_cast<RenderSystemTest *>(self)->ticks.push_back(g);
                     }),
                     this);
  }
  void TearDown() override {
    g_clear_object(&rs);
    iterate_for(std::chrono::milliseconds(20));
  }
  // Each published completeness of the status object, in order.
  void watch_status(std::vector<bool> &statuses) {
    g_signal_connect(zul_render_system_get_status(rs), "notify::is-complete",
                     G_CALLBACK(+[](ZulRenderSystemStatus *s, GParamSpec *, gpointer out) {
                       static_cast<std::vector<bool> *>(out)->push_back(zul_render_system_status_get_is_complete(s));
                     }),
                     &statuses);
  }
  dp::FrameProvider provider{std::make_shared<dp::ServerClock>(), std::make_shared<dp::ServerClock>()};
  ZulRenderSystem *rs = nullptr;

 public:
  std::vector<std::uint64_t> ticks;
};

TEST_F(RenderSystemTest, TicksOnlyWhenCompleteAndHoldsATickForTheNextPresentingFlush) {
  std::vector<bool> statuses;
  watch_status(statuses);
  provider.push_layout(DisplayLayout::parse("32x32").value());
  provider.push(solid_frame({0, 0, 32, 16}, 0, 0, 255));
  zul_render_system_flush(rs, TRUE);
  EXPECT_TRUE(ticks.empty()) << "half a head: not complete, no tick";
  EXPECT_FALSE(zul_render_system_get_is_complete(rs));
  provider.push(solid_frame({0, 16, 32, 16}, 0, 255, 0));
  zul_render_system_flush(rs, FALSE);
  EXPECT_TRUE(ticks.empty()) << "a flush that does not present holds its tick";
  EXPECT_TRUE(zul_render_system_get_is_complete(rs));
  zul_render_system_flush(rs, TRUE);
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(ticks[0], zr::render_system_last_generation(rs));
  zul_render_system_flush(rs, TRUE);
  EXPECT_EQ(ticks.size(), 1u) << "nothing new: no tick";
  ASSERT_TRUE(iterate_until([&] { return !statuses.empty(); }));
  EXPECT_EQ(statuses, std::vector<bool>{true});
}

// A new layout leaves the renderer incomplete until its frame: both
// changes reach the status's watchers, in order, though both flushes ran
// before the main context did (a client that went back to configuring for
// the layout waits for "complete" again).
TEST_F(RenderSystemTest, IncompleteThenCompleteBeforeTheMainContextRunsAreBothNotified) {
  std::vector<bool> statuses;
  watch_status(statuses);
  provider.push_layout(DisplayLayout::parse("32x32").value());
  provider.push(solid_frame({0, 0, 32, 32}, 0, 0, 255));
  zul_render_system_flush(rs, FALSE);
  ASSERT_TRUE(iterate_until([&] { return !statuses.empty(); }));
  provider.push_layout(DisplayLayout::parse("48x32").value());
  zul_render_system_flush(rs, FALSE);
  ASSERT_FALSE(zul_render_system_get_is_complete(rs)) << "the new layout has no frame yet";
  provider.push(solid_frame({0, 0, 48, 32}, 0, 255, 0));
  zul_render_system_flush(rs, FALSE);
  ASSERT_TRUE(zul_render_system_get_is_complete(rs));
  iterate_until([&] { return statuses.size() >= 3; });
  iterate_for(std::chrono::milliseconds(20));
  EXPECT_EQ(statuses, (std::vector<bool>{true, false, true}));
  EXPECT_TRUE(zul_render_system_status_get_is_complete(zul_render_system_get_status(rs)));
}

TEST_F(RenderSystemTest, QueuedFlushRunsOnTheDefaultContextAndNotAfterTheSystemIsGone) {
  provider.push_layout(DisplayLayout::parse("16x16").value());
  provider.push(solid_frame({0, 0, 16, 16}, 1, 2, 3));
  zul_render_system_queue_flush(rs);
  EXPECT_EQ(provider.len(), 1u);
  ASSERT_TRUE(iterate_until([&] { return provider.len() == 0; }));
  EXPECT_TRUE(zul_render_system_get_is_complete(rs));
  provider.push(solid_frame({0, 0, 16, 16}, 1, 2, 3));
  zul_render_system_queue_flush(rs);
  g_clear_object(&rs);
  iterate_for(std::chrono::milliseconds(50));
  EXPECT_EQ(provider.len(), 1u) << "the queued flush found no render system";
}

// The last reference let go on another thread while GTK's loop is not
// running (the framework's thread dropping a session as the program ends):
// the GL objects wait for the main thread instead of being freed there, where
// GL and X calls raced the display being closed and crashed the program.
TEST_F(RenderSystemTest, LetGoOnAnotherThreadItsGlObjectsWaitForTheMainThread) {
  provider.push_layout(DisplayLayout::parse("16x16").value());
  provider.push(solid_frame({0, 0, 16, 16}, 1, 2, 3));
  zul_render_system_flush(rs, TRUE);
  zul::testing::LogCapture log;
  const auto unrealized = [&log] {
    for (const auto &r : log.records())
      if (r.message.find("Unrealized render system") != std::string::npos) return true;
    return false;
  };
  std::thread other([this] { g_clear_object(&rs); });
  other.join();
  EXPECT_FALSE(unrealized()) << "the GL objects were freed on the thread that let the system go";
  EXPECT_TRUE(iterate_until(unrealized)) << "the main thread never freed them";
}

// An 8x8 cursor of one opaque colour (A, R, G, B bytes), hotspot at 0,0.
ZulCursor *solid_cursor(std::uint64_t id, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::vector<std::uint8_t> argb;
  for (int i = 0; i < 64; ++i) argb.insert(argb.end(), {255, r, g, b});
  GBytes *bytes = g_bytes_new(argb.data(), argb.size());
  ZulCursor *c = zul_cursor_new(id, 8, 8, 0, 0, bytes);
  g_bytes_unref(bytes);
  return c;
}

TEST_F(RenderSystemTest, PointerModeSendsTheCursorToTheViewsOrToTheRenderer) {
  std::vector<gpointer> changed;
  g_signal_connect(rs, "cursor-changed", G_CALLBACK(+[](ZulRenderSystem *, gpointer c, gpointer out) {
                     static_cast<std::vector<gpointer> *>(out)->push_back(c);
                   }),
                   &changed);
  provider.push_layout(DisplayLayout::parse("16x16").value());
  provider.push(solid_frame({0, 0, 16, 16}, 1, 2, 3));
  zul_render_system_flush(rs, TRUE);
  ticks.clear();
  ZulCursor *cursor = solid_cursor(1, 0, 0, 255);
  zr::GlRenderer *renderer = zr::render_system_renderer(rs);

  zul_render_system_set_pointer_mode(rs, 0);
  zul_render_system_set_virtual_pointer_cursor(rs, cursor);
  zul_render_system_flush(rs, TRUE);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0], cursor) << "local mode: the views show it";
  EXPECT_EQ(renderer->pointer_cursor(), nullptr);
  EXPECT_TRUE(ticks.empty()) << "nothing drawn changed";

  zul_render_system_set_virtual_pointer_cursor(rs, cursor);
  zul_render_system_flush(rs, TRUE);
  EXPECT_EQ(changed.size(), 1u) << "the same cursor again";

  zul_render_system_set_pointer_mode(rs, 1);
  zul_render_system_flush(rs, TRUE);
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[1], nullptr) << "virtual mode: the views show none";
  EXPECT_EQ(renderer->pointer_cursor(), cursor) << "and the renderer draws it";
  EXPECT_EQ(ticks.size(), 1u) << "a changed cursor is a new generation";
  zul_render_system_set_virtual_pointer_position(rs, 5, 6);
  zul_render_system_flush(rs, TRUE);
  EXPECT_EQ(ticks.size(), 2u) << "so is a move of a drawn cursor";
  EXPECT_EQ(renderer->pointer_x(), 5);
  EXPECT_EQ(renderer->pointer_y(), 6);

  zul_render_system_set_pointer_mode(rs, 0);
  zul_render_system_flush(rs, TRUE);
  ASSERT_EQ(changed.size(), 3u);
  EXPECT_EQ(changed[2], cursor) << "back to local mode";
  zul_render_system_set_virtual_pointer_cursor(rs, nullptr);
  zul_render_system_flush(rs, TRUE);
  zul_render_system_flush(rs, TRUE);
  ASSERT_EQ(changed.size(), 4u) << "none in local mode, once";
  EXPECT_EQ(changed[3], nullptr);
  EXPECT_FALSE(zr::render_system_draws_cursor(rs));
  // Without a cursor the mode alone decides what the views show (the
  // desktop's pointer in local mode, none where it is drawn): each change
  // of it is told.
  zul_render_system_set_pointer_mode(rs, 1);
  zul_render_system_flush(rs, TRUE);
  ASSERT_EQ(changed.size(), 5u) << "virtual mode with no cursor";
  EXPECT_TRUE(zr::render_system_draws_cursor(rs));
  zul_render_system_set_pointer_mode(rs, 0);
  zul_render_system_flush(rs, TRUE);
  ASSERT_EQ(changed.size(), 6u) << "local mode with no cursor";
  EXPECT_FALSE(zr::render_system_draws_cursor(rs));
  zul_cursor_unref(cursor);
}

// The window's pixels by `import` (ImageMagick), RGBA rows top first.
std::vector<std::uint8_t> capture(GtkWidget *window, int w, int h) {
  GdkSurface *surface = gtk_native_get_surface(GTK_NATIVE(window));
  const unsigned long xid = gdk_x11_surface_get_xid(surface);
  zul::test::TempDir dir;
  const std::string file = dir.path() + "/shot.rgba";
  const std::string cmd = "import -window " + std::to_string(xid) + " -depth 8 rgba:" + file + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  std::vector<std::uint8_t> out(std::size_t(w) * h * 4);
  FILE *f = std::fopen(file.c_str(), "rb");
  if (!f) return {};
  const std::size_t n = std::fread(out.data(), 1, out.size(), f);
  std::fclose(f);
  if (n != out.size()) return {};
  return out;
}

int channel_diff(const std::vector<std::uint8_t> &img, int w, int x, int y, std::uint8_t r, std::uint8_t g,
                 std::uint8_t b) {
  const std::uint8_t *p = &img[(std::size_t(y) * w + x) * 4];
  return std::max({std::abs(p[0] - r), std::abs(p[1] - g), std::abs(p[2] - b)});
}

TEST_F(RenderSystemTest, TwoHeadsInTwoWindowsOneScaled) {
  gchar *import = g_find_program_in_path("import");
  if (!import) ZUL_SKIP_WITHOUT_PEER("ImageMagick's import is not installed (Debian package imagemagick)");
  g_free(import);
  // Head 0 64x32: red left half, green right half. Head 1 32x32: blue top, white bottom.
  std::vector<GtkWidget *> windows;
  zr::render_system_on_layout(rs, [&](const DisplayLayout &layout) {
    const int sizes[2][2] = {{64, 32}, {64, 64}};  // the second head shown twice its size
    for (std::size_t i = 0; i < layout.heads().size() && i < 2; ++i) {
      GtkWidget *w = gtk_window_new();
      gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
      gtk_window_set_default_size(GTK_WINDOW(w), sizes[i][0], sizes[i][1]);
      gtk_window_set_child(GTK_WINDOW(w), zr::display_view_new(rs, layout.heads()[i].rect));
      gtk_window_present(GTK_WINDOW(w));
      windows.push_back(w);
    }
  });
  provider.push_layout(DisplayLayout::parse("64x32,32x32+64+0").value());
  provider.push(solid_frame({0, 0, 32, 32}, 0, 0, 255));
  provider.push(solid_frame({32, 0, 32, 32}, 0, 255, 0));
  provider.push(solid_frame({64, 0, 32, 16}, 255, 0, 0));
  provider.push(solid_frame({64, 16, 32, 16}, 255, 255, 255));
  zul_render_system_flush(rs, FALSE);
  ASSERT_EQ(windows.size(), 2u);
  ASSERT_TRUE(iterate_until([&] { return !ticks.empty(); })) << "the mapped view's frame clock ticks";
  iterate_for(std::chrono::milliseconds(300));  // the views' renders reach the screen

  const auto a = capture(windows[0], 64, 32);
  const auto b = capture(windows[1], 64, 64);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  struct Probe { const std::vector<std::uint8_t> *img; int w, x, y; std::uint8_t r, g, bl; };
  for (const Probe &p : {Probe{&a, 64, 16, 16, 255, 0, 0}, Probe{&a, 64, 48, 16, 0, 255, 0},
                         Probe{&a, 64, 2, 2, 255, 0, 0}, Probe{&a, 64, 61, 29, 0, 255, 0},
                         Probe{&b, 64, 32, 16, 0, 0, 255}, Probe{&b, 64, 32, 48, 255, 255, 255},
                         Probe{&b, 64, 3, 3, 0, 0, 255}, Probe{&b, 64, 60, 60, 255, 255, 255}})
    EXPECT_LE(channel_diff(*p.img, p.w, p.x, p.y, p.r, p.g, p.bl), 2) << p.x << "," << p.y;
  for (GtkWidget *w : windows) gtk_window_destroy(GTK_WINDOW(w));
  iterate_for(std::chrono::milliseconds(20));
}

// The head's target as its RGBA bytes, top row first.
std::vector<std::uint8_t> read_target(ZulRenderSystem *rs, std::size_t head) {
  std::vector<std::uint8_t> out;
  ZulGfxRenderer *handle = nullptr;
  ZulGfxRenderContext *context = nullptr;
  zul_render_system_freeze(rs, &context, &handle, nullptr, nullptr);
  zr::RenderContext *c = zr::render_context_of(context);
  if (zr::GlRenderer *r = zr::renderer_of(handle); r && c && c->bind()) {
    out = r->read_head(head);
    c->unbind();
  }
  zul_render_system_thaw(rs);
  return out;
}

// `head` (w x h RGBA) as the view shows it `scale` times its size: linear
// filtering between the pixels' centres, the edges clamped.
std::vector<std::uint8_t> scaled_up(const std::vector<std::uint8_t> &head, int w, int h, int scale) {
  std::vector<std::uint8_t> out(std::size_t(w) * scale * h * scale * 4);
  const auto at = [&](int x, int y, int k) {
    return double(head[(std::size_t(std::clamp(y, 0, h - 1)) * w + std::clamp(x, 0, w - 1)) * 4 + k]);
  };
  for (int y = 0; y < h * scale; ++y)
    for (int x = 0; x < w * scale; ++x) {
      const double u = (x + 0.5) / scale - 0.5, v = (y + 0.5) / scale - 0.5;
      const int x0 = int(std::floor(u)), y0 = int(std::floor(v));
      const double fx = u - x0, fy = v - y0;
      for (int k = 0; k < 4; ++k) {
        const double top = at(x0, y0, k) * (1 - fx) + at(x0 + 1, y0, k) * fx;
        const double bottom = at(x0, y0 + 1, k) * (1 - fx) + at(x0 + 1, y0 + 1, k) * fx;
        out[(std::size_t(y) * w * scale + x) * 4 + k] = std::uint8_t(std::lround(top * (1 - fy) + bottom * fy));
      }
    }
  return out;
}


// What the window shows is the head's target, pixel for pixel at the
// head's size and filtered when scaled, for every kind of tile and after
// parts of the head are painted again, whichever way the window paints:
// with GL the view's framebuffer is the target copied (or drawn scaled) in
// the right row order, colours and alpha; with GTK's Cairo renderer the
// view shows the head's memory picture, cell by cell (the head is wider
// than one cell, and each part painted again lies in another cell, so the
// cells that kept their nodes must still show the head).
TEST_F(RenderSystemTest, TheWindowShowsTheHeadExactlyForEveryKindOfTileWholeAndInPart) {
  namespace gt = zul::display::gltest;
  gchar *import = g_find_program_in_path("import");
  if (!import) ZUL_SKIP_WITHOUT_PEER("ImageMagick's import is not installed (Debian package imagemagick)");
  g_free(import);
  struct Kind {
    const char *name;
    std::uint32_t format;
  };
  const Kind kinds[] = {
      {"BGRA in memory (LZ4)", fb::BGRA | fb::MEM | fb::CS_RGB},
      {"NV12 as FFmpeg leaves it", fb::NV12 | fb::FFMPEG | fb::BT709},
      {"I420 in memory (JPEG)", fb::I420 | fb::MEM | fb::BT601 | fb::FULL_RANGE},
      {"NV12 pixel buffer", fb::NV12 | fb::VT | fb::BT709},
  };
  const auto piece = [](const Kind &k, const gt::Picture &pic, Rect at) -> std::unique_ptr<dp::DecompressedData> {
    const std::uint32_t source = dp::source_of(k.format);
    if (source == fb::FFMPEG) return gt::video_piece(pic, k.format, at);
    if (source == fb::VT) return gt::pixel_buffer_piece(gt::pixel_buffer_of(pic), k.format, at);
    return gt::memory_piece(pic, k.format, at, {at});
  };
  constexpr int kW = 300, kH = 150;
  unsigned seed = 1;
  for (const bool cairo : {false, true})
  for (const Kind &k : kinds)
    for (const int scale : {1, 2}) {
      SCOPED_TRACE(::testing::Message() << k.name << ", shown " << scale << " times its size, painted by "
                                        << (cairo ? "GTK's Cairo renderer" : "GL"));
      dp::FrameProvider kind_provider{std::make_shared<dp::ServerClock>(), std::make_shared<dp::ServerClock>()};
      ZulRenderConfig *config = zul::display::render_config_new(ZUL_RENDERER_TYPE_AUTO, {}, 0);
      ZulRenderSystem *kind_rs = zr::render_system_new(config, kind_provider);
      zul_render_config_unref(config);
      ASSERT_NE(zr::render_system_renderer(kind_rs), nullptr);
      GtkWidget *window = gtk_window_new();
      gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
      gtk_window_set_default_size(GTK_WINDOW(window), kW * scale, kH * scale);
      gtk_window_set_child(GTK_WINDOW(window), zr::display_view_new(kind_rs, {0, 0, kW, kH}));
      if (cairo) zr::present_with_cairo(GTK_WINDOW(window));
      else gtk_window_present(GTK_WINDOW(window));
      kind_provider.push_layout(DisplayLayout::parse("300x150").value());
      int presented = 0;
      const gulong presented_id = g_signal_connect(
          kind_rs, "frame-presented",
          G_CALLBACK(+[](ZulRenderSystem *, guint64, gpointer count) { ++*static_cast<int *>(count); }), &presented);
      // The whole head, then parts of it (even corners: whole chroma).
      for (const Rect at : {Rect{0, 0, kW, kH}, Rect{10, 6, 24, 14}, Rect{270, 100, 20, 30}}) {
        SCOPED_TRACE(::testing::Message() << "tile " << at.width << "x" << at.height << " at " << at.x << "," << at.y);
        const gt::Picture pic = gt::make_picture(k.format, at.width, at.height, seed++);
        dp::DecompressedFrame f(seed, seed, 1, 0, 0);
        f.add_decompressed_data(piece(k, pic, at));
        const int presented_before = presented;
        kind_provider.push(f);
        zul_render_system_flush(kind_rs, FALSE);
        std::vector<std::uint8_t> want = read_target(kind_rs, 0);
        ASSERT_EQ(want.size(), std::size_t(kW) * kH * 4);
        if (scale != 1) want = scaled_up(want, kW, kH, scale);
        // The window is judged once, on the frame its view presented: the
        // report comes after the view drew the frame, and GTK hands the
        // window's picture to the X server in the same paint; the round
        // trip sees the server take it before the capture reads it back.
        // (Capturing until the picture matched judged frames not yet
        // painted: one main-loop pass per capture, a due timer running
        // first each time, left GTK's paint waiting past any time limit.)
        if (!iterate_until([&] { return presented > presented_before; }, std::chrono::seconds(30))) {
          ADD_FAILURE() << "the view never presented the frame";
          continue;
        }
        gdk_display_sync(gtk_widget_get_display(window));
        {
          // The window paints the way it was asked to.
          ZulGfxRenderer *handle = nullptr;
          zul_render_system_freeze(kind_rs, nullptr, &handle, nullptr, nullptr);
          const zr::GlRenderer *r = zr::renderer_of(handle);
          EXPECT_EQ(r && r->memory_heads(), cairo);
          zul_render_system_thaw(kind_rs);
          EXPECT_EQ(GSK_IS_CAIRO_RENDERER(gtk_native_get_renderer(GTK_NATIVE(window))), cairo);
        }
        const auto shot = capture(window, kW * scale, kH * scale);
        if (shot.size() != want.size()) {
          ADD_FAILURE() << "the window's capture is not the view's " << kW * scale << "x" << kH * scale << " pixels";
          continue;
        }
        int worst = 0, wx = 0, wy = 0, wrong = 0;
        for (std::size_t i = 0; i < shot.size(); i += 4) {
          int d = 0;
          for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(int(shot[i + c]) - int(want[i + c])));
          if (d > (scale == 1 ? 0 : 2)) ++wrong;
          if (d > worst) {
            worst = d;
            wx = int(i / 4 % std::size_t(kW * scale));
            wy = int(i / 4 / std::size_t(kW * scale));
          }
        }
        EXPECT_LE(worst, scale == 1 ? 0 : 2)
            << "largest channel difference at " << wx << "," << wy << "; " << wrong << " pixels differ";
      }
      g_signal_handler_disconnect(kind_rs, presented_id);
      gtk_window_destroy(GTK_WINDOW(window));
      g_object_unref(kind_rs);
      iterate_for(std::chrono::milliseconds(20));
    }
}

// On the memory path at the head's own size a change is in the window as
// soon as the flush that brought it returns, before GTK's next frame: it
// is put from the head's memory (shared with the X server) straight into
// the window, where nothing is drawn over the view. What GTK draws over
// the view (an overlay) stays, a widget over it that draws nothing (the
// viewer's size probe) does not stop the put, and GTK's frame after it
// leaves the window as the put left it.
TEST_F(RenderSystemTest, OnTheMemoryPathAChangeIsInTheWindowBeforeTheNextFrameAndOverlaysStay) {
  gchar *import = g_find_program_in_path("import");
  if (!import) ZUL_SKIP_WITHOUT_PEER("ImageMagick's import is not installed (Debian package imagemagick)");
  g_free(import);
  constexpr int kW = 320, kH = 160;
  GtkWidget *window = gtk_window_new();
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), kW, kH);
  GtkWidget *overlay = gtk_overlay_new();
  GtkWidget *view = zr::display_view_new(rs, {0, 0, kW, kH});
  gtk_overlay_set_child(GTK_OVERLAY(overlay), view);
  // A green box over the top left corner, drawn by GTK over the view.
  GtkWidget *box = gtk_drawing_area_new();
  gtk_drawing_area_set_draw_func(
      GTK_DRAWING_AREA(box),
      +[](GtkDrawingArea *, cairo_t *cr, int w, int h, gpointer) {
        cairo_set_source_rgb(cr, 0, 1, 0);
        cairo_rectangle(cr, 0, 0, w, h);
        cairo_fill(cr);
      },
      nullptr, nullptr);
  gtk_widget_set_size_request(box, 64, 32);
  gtk_widget_set_halign(box, GTK_ALIGN_START);
  gtk_widget_set_valign(box, GTK_ALIGN_START);
  gtk_widget_set_margin_start(box, 16);
  gtk_widget_set_margin_top(box, 8);
  // Over all of it, drawing nothing.
  GtkWidget *probe = gtk_drawing_area_new();
  gtk_widget_set_can_target(probe, FALSE);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), box);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), probe);
  gtk_window_set_child(GTK_WINDOW(window), overlay);
  zr::present_with_cairo(GTK_WINDOW(window));
  int presented = 0;
  g_signal_connect(rs, "frame-presented",
                   G_CALLBACK(+[](ZulRenderSystem *, guint64, gpointer count) { ++*static_cast<int *>(count); }),
                   &presented);
  provider.push_layout(DisplayLayout::parse("320x160").value());
  provider.push(solid_frame({0, 0, kW, kH}, 0, 0, 255));
  zul_render_system_queue_flush(rs);
  ASSERT_TRUE(iterate_until([&] { return presented > 0; }, std::chrono::seconds(30))) << "the first picture is drawn";
  iterate_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(GSK_IS_CAIRO_RENDERER(gtk_native_get_renderer(GTK_NATIVE(window))));
  struct Probe {
    int x, y;
    bool overlaid;
  };
  const Probe probes[] = {{2, 2, false},     {20, 12, true},   {76, 36, true},  {82, 12, false},
                          {20, 44, false},   {160, 80, false}, {317, 157, false}};
  // Blue over the whole head, then white over a part of it under the box.
  struct Step {
    const char *name;
    Rect rect;
    std::uint8_t b, g, r;
  };
  for (const Step &step : {Step{"the whole head blue", {0, 0, kW, kH}, 255, 0, 0},
                           Step{"a part white", {0, 0, 128, 64}, 255, 255, 255}}) {
    SCOPED_TRACE(step.name);
    const std::uint64_t puts = zr::display_view_direct_puts(ZUL_GTK_DISPLAY_VIEW(view));
    provider.push(solid_frame(step.rect, step.b, step.g, step.r));
    // No main-loop turn between the flush and the capture: no frame of GTK's.
    zul_render_system_flush(rs, FALSE);
    EXPECT_EQ(zr::display_view_direct_puts(ZUL_GTK_DISPLAY_VIEW(view)), puts + 1) << "the change was put";
    for (const bool after_frame : {false, true}) {
      SCOPED_TRACE(after_frame ? "after GTK's next frame" : "before any frame");
      if (after_frame) iterate_for(std::chrono::milliseconds(200));
      const auto shot = capture(window, kW, kH);
      ASSERT_EQ(shot.size(), std::size_t(kW) * kH * 4);
      for (const Probe &p : probes) {
        const bool in_step = p.x >= int(step.rect.x) && p.y >= int(step.rect.y) && p.x < int(step.rect.right()) &&
                             p.y < int(step.rect.bottom());
        // The pixel's colour: the box's, else the step's, else blue (the first step's).
        const std::uint8_t r = p.overlaid ? 0 : in_step ? step.r : 0, g = p.overlaid ? 255 : in_step ? step.g : 0,
                           b = p.overlaid ? 0 : in_step ? step.b : 255;
        EXPECT_EQ(channel_diff(shot, kW, p.x, p.y, r, g, b), 0) << "at " << p.x << "," << p.y;
      }
    }
  }
  gtk_window_destroy(GTK_WINDOW(window));
  iterate_for(std::chrono::milliseconds(20));
}

// "frame-presented" comes from the views, not the flush: a frame painting
// both heads is reported once, when the second of its heads' views has
// drawn it, with the time since the frame's creation.
TEST_F(RenderSystemTest, AFrameOnTwoHeadsIsPresentedOnceBothViewsDrewIt) {
  std::vector<std::uint64_t> presented;
  g_signal_connect(rs, "frame-presented", G_CALLBACK(+[](ZulRenderSystem *, guint64 v, gpointer data) {
                     static_cast<std::vector<std::uint64_t> *>(data)->push_back(v);
                   }),
                   &presented);
  const gint64 before = g_get_monotonic_time();
  provider.push_layout(DisplayLayout::parse("32x32,32x32+32+0").value());
  provider.push(solid_frame({0, 0, 64, 32}, 0, 0, 255));
  zul_render_system_flush(rs, FALSE);
  ASSERT_TRUE(zul_render_system_get_is_complete(rs));
  iterate_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(presented.empty()) << "no view drew yet";

  std::vector<GtkWidget *> windows;
  for (const Rect head : {Rect{0, 0, 32, 32}, Rect{32, 0, 32, 32}}) {
    GtkWidget *w = gtk_window_new();
    gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(w), 32, 32);
    gtk_window_set_child(GTK_WINDOW(w), zr::display_view_new(rs, head));
    gtk_window_present(GTK_WINDOW(w));
    windows.push_back(w);
  }
  ASSERT_TRUE(iterate_until([&] { return !presented.empty(); }, std::chrono::seconds(30)))
      << "both views draw the frame";
  const gint64 after = g_get_monotonic_time();
  iterate_for(std::chrono::milliseconds(200));
  ASSERT_EQ(presented.size(), 1u) << "one report for the tracked frame";
  EXPECT_LE(presented[0], static_cast<std::uint64_t>(after - before));
  for (GtkWidget *w : windows) gtk_window_destroy(GTK_WINDOW(w));
  iterate_for(std::chrono::milliseconds(20));
}

// A view at its head's own size hands GTK the head's target to composite:
// its GL area draws nothing (no copy of the head into the area's
// framebuffer); the pixels are TheWindowShowsTheHeadExactly's. The view's
// frame clock runs only while ticks are needed (frames held for their
// time): otherwise it stays idle between pictures, and a picture that
// lands asks for the next frame, which draws it.
TEST_F(RenderSystemTest, AViewAtItsOwnSizeShowsTheTargetAndItsClockRunsOnlyWhenTicksAreNeeded) {
  int presented = 0;
  g_signal_connect(rs, "frame-presented",
                   G_CALLBACK(+[](ZulRenderSystem *, guint64, gpointer count) { ++*static_cast<int *>(count); }),
                   &presented);
  GtkWidget *window = gtk_window_new();
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 64, 32);
  GtkWidget *view = zr::display_view_new(rs, {0, 0, 64, 32});
  int area_draws = 0;
  g_signal_connect(view, "render", G_CALLBACK(+[](GtkGLArea *, GdkGLContext *, gpointer count) -> gboolean {
                     ++*static_cast<int *>(count);
                     return FALSE;
                   }),
                   &area_draws);
  gtk_window_set_child(GTK_WINDOW(window), view);
  gtk_window_present(GTK_WINDOW(window));
  provider.push_layout(DisplayLayout::parse("64x32").value());
  const auto show = [&](std::uint8_t red) {
    const int before = presented;
    provider.push(solid_frame({0, 0, 64, 32}, 0, 0, red));
    zul_render_system_queue_flush(rs);  // as a frame passed straight through is
    return iterate_until([&] { return presented > before; }, std::chrono::seconds(30));
  };
  ASSERT_TRUE(show(200)) << "the first picture is drawn";
  GdkFrameClock *clock = gtk_widget_get_frame_clock(window);
  ASSERT_NE(clock, nullptr);
  int frames = 0;
  g_signal_connect(clock, "after-paint",
                   G_CALLBACK(+[](GdkFrameClock *, gpointer count) { ++*static_cast<int *>(count); }), &frames);
  struct Case {
    const char *name;
    bool held;
    bool runs;
  };
  for (const Case c : {Case{"frames passed through", false, false}, Case{"frames held by smooth playback", true, true}}) {
    SCOPED_TRACE(c.name);
    if (c.held) provider.set_smooth_playback(dp::SmoothPlaybackMode::adaptive());
    else provider.set_smooth_playback(std::nullopt);
    area_draws = 0;
    // The flush that follows the change settles whether the clock runs
    // (a held frame waits for its time, which a fresh playout gives late).
    if (c.held) {
      provider.push(solid_frame({0, 0, 64, 32}, 0, 0, 120));
      zul_render_system_queue_flush(rs);
    } else {
      ASSERT_TRUE(show(60));
      EXPECT_EQ(area_draws, 0) << "the GL area drew: the head was copied, not handed over";
    }
    iterate_for(std::chrono::milliseconds(50));
    frames = 0;
    iterate_for(std::chrono::milliseconds(400));
    // 60 Hz gives 24 frames in 400 ms; an idle clock one or two that were
    // asked already.
    if (c.runs) EXPECT_GE(frames, 8) << "the clock stopped while frames are held";
    else EXPECT_LE(frames, 3) << "the clock kept running with nothing to show";
  }
  provider.set_smooth_playback(std::nullopt);
  gtk_window_destroy(GTK_WINDOW(window));
  iterate_for(std::chrono::milliseconds(20));
}

// A display-view handle's streaming view: where its container shows on
// the screen, made into a record by the factory the layer above installs;
// none once the container is gone.
zr::StreamingViewInfo streaming_seen;
// How the views paint: the variable forces either way, an unknown value
// of it is not set; a GSK_RENDERER of the user's holds; else memory on a
// software rasteriser and GL on a GPU.
TEST(ViewPaint, ChosenFromTheVariableTheUsersRendererAndTheGlRenderer) {
  struct Case {
    const char *gl_renderer, *paint, *gsk;
    zr::ViewPaint want;
  };
  const std::string llvmpipe = "llvmpipe (LLVM 15.0.6, 256 bits)", gpu = "AMD Radeon RX 6600 (radeonsi, navi23)";
  const Case cases[] = {
      {llvmpipe.c_str(), nullptr, nullptr, zr::ViewPaint::Memory},
      {"softpipe", "", "", zr::ViewPaint::Memory},
      {gpu.c_str(), nullptr, nullptr, zr::ViewPaint::Gl},
      {llvmpipe.c_str(), "gl", nullptr, zr::ViewPaint::Gl},
      {gpu.c_str(), "cairo", nullptr, zr::ViewPaint::Memory},
      {llvmpipe.c_str(), "gl", "cairo", zr::ViewPaint::Gl},
      {gpu.c_str(), "cairo", "gl", zr::ViewPaint::Memory},
      {llvmpipe.c_str(), nullptr, "gl", zr::ViewPaint::Gl},
      {llvmpipe.c_str(), nullptr, "ngl", zr::ViewPaint::Gl},
      {gpu.c_str(), nullptr, "cairo", zr::ViewPaint::Memory},
      {llvmpipe.c_str(), "GL", nullptr, zr::ViewPaint::Memory},
      {gpu.c_str(), "software", nullptr, zr::ViewPaint::Gl},
      {"", nullptr, nullptr, zr::ViewPaint::Gl},
  };
  for (const Case &c : cases)
    EXPECT_EQ(zr::choose_view_paint(c.gl_renderer, c.paint, c.gsk), c.want)
        << c.gl_renderer << " / " << (c.paint ? c.paint : "(unset)") << " / " << (c.gsk ? c.gsk : "(unset)");
}

TEST(StreamingView, AHandleReportsWhereItsContainerShows) {
  if (!rs_env().reason.empty()) ZUL_SKIP_WITHOUT_PEER(rs_env().reason);
  GtkWidget *window = gtk_window_new();
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 80);
  GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_window_set_child(GTK_WINDOW(window), box);
  gtk_window_present(GTK_WINDOW(window));
  ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(box) && gtk_widget_get_width(box) == 120; },
                            std::chrono::seconds(30)));
  ZulDisplayView *handle = zul_cocoa_display_view_new(box);
  static int record;
  zr::set_streaming_view_factory(+[](const zr::StreamingViewInfo &info) -> gpointer {
    streaming_seen = info;
    return &record;
  });
  EXPECT_EQ(zul_display_view_get_streaming_view(handle, FALSE), &record);
  GdkSurface *surface = gtk_native_get_surface(GTK_NATIVE(window));
  Display *dpy = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
  int rx = -1, ry = -1;
  Window child = 0;
  XTranslateCoordinates(dpy, gdk_x11_surface_get_xid(surface), DefaultRootWindow(dpy), 0, 0, &rx, &ry, &child);
  EXPECT_EQ(streaming_seen.view_id, zul_cocoa_display_view_get_id(handle));
  EXPECT_EQ(streaming_seen.x, rx);
  EXPECT_EQ(streaming_seen.y, ry);
  EXPECT_EQ(streaming_seen.width, 120u);
  EXPECT_EQ(streaming_seen.height, 80u);
  EXPECT_EQ(streaming_seen.offset_x, 0);
  EXPECT_EQ(streaming_seen.offset_y, 0);
  EXPECT_EQ(streaming_seen.window_number, static_cast<std::int64_t>(gdk_x11_surface_get_xid(surface)));
  EXPECT_DOUBLE_EQ(streaming_seen.inverse_scale, 1.0);

  gtk_window_destroy(GTK_WINDOW(window));
  iterate_for(std::chrono::milliseconds(20));
  zul::testing::LogCapture log;
  EXPECT_EQ(zul_display_view_get_streaming_view(handle, TRUE), nullptr);
  bool warned = false;
  for (auto &r : log.records())
    warned = warned || r.message == fmt::format("No widget for view {}", zul_cocoa_display_view_get_id(handle));
  EXPECT_TRUE(warned);
  zr::set_streaming_view_factory(nullptr);
  zul_display_view_unref(handle);
}

// The debug layer (2 s): the cells a fresh update painted are striped in
// the frame layer's blues over the head, and every update is a generation.
TEST(RenderSystemDebugLayer, FreshCellsAreStripedOverTheHead) {
  if (!rs_env().reason.empty()) ZUL_SKIP_WITHOUT_PEER(rs_env().reason);
  gchar *import = g_find_program_in_path("import");
  if (!import) ZUL_SKIP_WITHOUT_PEER("ImageMagick's import is not installed (Debian package imagemagick)");
  g_free(import);
  dp::FrameProvider provider{std::make_shared<dp::ServerClock>(), std::make_shared<dp::ServerClock>()};
  ZulRenderSystem *rs = nullptr;
  ZUL_GL_RENDER_SYSTEM_OR_SKIP(rs, provider, 2);
  GtkWidget *window = nullptr;
  zr::render_system_on_layout(rs, [&](const DisplayLayout &layout) {
    window = gtk_window_new();
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), 64, 32);
    gtk_window_set_child(GTK_WINDOW(window), zr::display_view_new(rs, layout.heads()[0].rect));
    gtk_window_present(GTK_WINDOW(window));
  });
  provider.push_layout(DisplayLayout::parse("64x32").value());
  provider.push(solid_frame({0, 0, 64, 32}, 0, 0, 0));  // black: only the overlay shows
  zul_render_system_flush(rs, FALSE);
  ASSERT_NE(window, nullptr);
  const zr::GlRenderer *renderer = zr::render_system_renderer(rs);
  ASSERT_TRUE(iterate_until([&] { return renderer->scene().targets().size() == 1 &&
                                         renderer->scene().targets()[0].debug_quad_count == 2; }));
  iterate_for(std::chrono::milliseconds(300));
  const auto shot = capture(window, 64, 32);
  ASSERT_FALSE(shot.empty());
  // About 0.3 of (0, 0.502, 0.737) or (0.54, 0.626, 0.811) over black.
  int striped = 0;
  for (int y = 4; y < 28; y += 3)
    for (int x = 4; x < 60; x += 3) {
      const std::uint8_t *p = &shot[(std::size_t(y) * 64 + x) * 4];
      if (p[2] >= 35 && p[2] <= 70 && p[1] >= 25 && p[1] <= 55 && p[0] <= 50) ++striped;
    }
  EXPECT_GT(striped, 100) << "of 152 probes; at 10,10: " << int(shot[(10 * 64 + 10) * 4]) << " "
                          << int(shot[(10 * 64 + 10) * 4 + 1]) << " " << int(shot[(10 * 64 + 10) * 4 + 2]);
  gtk_window_destroy(GTK_WINDOW(window));
  g_object_unref(rs);
  iterate_for(std::chrono::milliseconds(20));
}

// The server's cursor over a display view: drawn by the view in virtual
// pointer mode (captured from the screen), the view's own cursor in local mode.
// The virtual pointer's cursor drawn over the head where the pointer is,
// and drawn again where it moved (the head shown again where it was),
// whichever way the window paints; in local mode the view's own cursor.
TEST_F(RenderSystemTest, TheServersCursorOverADisplayView) {
  gchar *import = g_find_program_in_path("import");
  if (!import) ZUL_SKIP_WITHOUT_PEER("ImageMagick's import is not installed (Debian package imagemagick)");
  g_free(import);
  zul::cocoa::install_view_hooks();
  provider.push_layout(DisplayLayout::parse("64x32").value());
  provider.push(solid_frame({0, 0, 64, 32}, 0, 0, 255));
  zul_render_system_flush(rs, FALSE);
  ZulCursor *cursor = solid_cursor(7, 0, 0, 255);
  struct Probe { int x, y; std::uint8_t r, g, b; };
  struct Place {
    std::int32_t x, y;
    std::vector<Probe> probes;
  };
  const Place places[] = {
      {40, 8, {{44, 12, 0, 0, 255}, {40, 8, 0, 0, 255}, {47, 15, 0, 0, 255}, {39, 12, 255, 0, 0},
               {48, 12, 255, 0, 0}, {44, 16, 255, 0, 0}, {10, 20, 255, 0, 0}}},
      {8, 18, {{12, 22, 0, 0, 255}, {44, 12, 255, 0, 0}, {40, 8, 255, 0, 0}, {7, 22, 255, 0, 0}}},
  };
  for (const bool cairo : {false, true}) {
    SCOPED_TRACE(cairo ? "painted by GTK's Cairo renderer" : "painted by GL");
    zul_render_system_set_pointer_mode(rs, 1);
    zul_render_system_set_virtual_pointer_cursor(rs, cursor);
    zul_render_system_set_virtual_pointer_position(rs, places[0].x, places[0].y);
    zul_render_system_flush(rs, FALSE);

    GtkWidget *w = gtk_window_new();
    gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(w), 64, 32);
    GtkWidget *view = zr::display_view_new(rs, Rect{0, 0, 64, 32});
    gtk_window_set_child(GTK_WINDOW(w), view);
    if (cairo) zr::present_with_cairo(GTK_WINDOW(w));
    else gtk_window_present(GTK_WINDOW(w));
    ticks.clear();
    ASSERT_TRUE(iterate_until([&] { return !ticks.empty(); })) << "the mapped view's frame clock ticks";
    for (const Place &place : places) {
      SCOPED_TRACE(::testing::Message() << "pointer at " << place.x << "," << place.y);
      zul_render_system_set_virtual_pointer_position(rs, place.x, place.y);
      zul_render_system_flush(rs, TRUE);
      iterate_for(std::chrono::milliseconds(300));
      const auto shot = capture(w, 64, 32);
      ASSERT_FALSE(shot.empty());
      for (const Probe &p : place.probes)
        EXPECT_LE(channel_diff(shot, 64, p.x, p.y, p.r, p.g, p.b), 2) << p.x << "," << p.y;
    }
    EXPECT_EQ(gdk_cursor_get_name(gtk_widget_get_cursor(view)), std::string("none")) << "drawn, so none of its own";
    if (cairo) {
      // A new picture under the drawn cursor: what the flush puts into the
      // window leaves the cursor's pixels to GTK's frame, so the cursor is
      // there before that frame and after it.
      provider.push(solid_frame({0, 0, 64, 32}, 0, 255, 0));
      zul_render_system_flush(rs, FALSE);
      EXPECT_GT(zr::display_view_direct_puts(ZUL_GTK_DISPLAY_VIEW(view)), 0u) << "the picture was put";
      for (const bool after_frame : {false, true}) {
        SCOPED_TRACE(after_frame ? "after GTK's next frame" : "before any frame");
        if (after_frame) iterate_for(std::chrono::milliseconds(300));
        const auto shot = capture(w, 64, 32);
        ASSERT_FALSE(shot.empty());
        for (const Probe &p : {Probe{12, 22, 0, 0, 255}, Probe{30, 5, 0, 255, 0}, Probe{60, 28, 0, 255, 0}})
          EXPECT_LE(channel_diff(shot, 64, p.x, p.y, p.r, p.g, p.b), 2) << p.x << "," << p.y;
      }
    }

    zul_render_system_set_pointer_mode(rs, 0);
    zul_render_system_flush(rs, TRUE);
    GdkCursor *own = gtk_widget_get_cursor(view);
    ASSERT_NE(own, nullptr);
    EXPECT_NE(gdk_cursor_get_texture(own), nullptr) << "local mode: the server's image is the view's cursor";
    gtk_window_destroy(GTK_WINDOW(w));
    iterate_for(std::chrono::milliseconds(20));
  }
  zul_cursor_unref(cursor);
}

}  // namespace

namespace {

// The display mapper with this platform's views: a handle on a window shows
// the mapped head's display view as the window's child.
TEST_F(RenderSystemTest, TheMapperShowsEachHeadInItsWindow) {
  auto cell = std::make_shared<zul::display::RenderSystemCell>();
  ASSERT_TRUE(cell->set(G_OBJECT(rs)));
  GObject *input = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));  // stands for the input translator
  zul::display::DisplayMapper mapper(zr::view_operations(), cell, input);
  mapper.set_display_layout(DisplayLayout::parse("64x32,32x32+64+0").value());
  GtkWidget *window = gtk_window_new();
  ZulDisplayView *handle = zul_cocoa_display_view_new(window);
  auto child_geometry = [&]() -> std::optional<Rect> {
    GtkWidget *c = gtk_window_get_child(GTK_WINDOW(window));
    if (!c || !ZUL_IS_GTK_DISPLAY_VIEW(c)) return std::nullopt;
    return zr::display_view_get_geometry(ZUL_GTK_DISPLAY_VIEW(c));
  };
  std::vector<zul::display::DisplayMapping> second = {{handle, 1}};
  const auto mapped = mapper.map(second);
  ASSERT_TRUE(mapped.is_ok()) << mapped.error();
  ASSERT_TRUE(child_geometry());
  EXPECT_EQ(child_geometry()->x, 64u);
  EXPECT_EQ(child_geometry()->width, 32u);
  GtkWidget *first_view = gtk_window_get_child(GTK_WINDOW(window));
  ASSERT_TRUE(mapper.map(second).is_ok()) << "the same mapping again keeps the view";
  EXPECT_EQ(gtk_window_get_child(GTK_WINDOW(window)), first_view);
  std::vector<zul::display::DisplayMapping> first = {{handle, 0}};
  ASSERT_TRUE(mapper.map(first).is_ok());
  ASSERT_TRUE(child_geometry());
  EXPECT_EQ(child_geometry()->x, 0u);
  EXPECT_EQ(child_geometry()->width, 64u);
  mapper.set_capture_protection(true);
  EXPECT_TRUE(zr::display_view_get_capture_protection(ZUL_GTK_DISPLAY_VIEW(gtk_window_get_child(GTK_WINDOW(window)))));
  ASSERT_TRUE(mapper.map({}).is_ok()) << "an empty list unmaps all";
  EXPECT_EQ(gtk_window_get_child(GTK_WINDOW(window)), nullptr);
  zul_display_view_unref(handle);
  g_object_unref(input);
  gtk_window_destroy(GTK_WINDOW(window));
  iterate_for(std::chrono::milliseconds(20));
}

}  // namespace

namespace {

bool run_tool(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::string key_name(const zul::input::keys::KeyboardMessage &m) {
  if (const auto *p = std::get_if<zul::input::keys::KeyPressMessage>(&m)) return "press " + p->key.name;
  if (const auto *r = std::get_if<zul::input::keys::KeyReleaseMessage>(&m)) return "release " + r->key.name;
  return "other";
}

// XTest key presses and clicks (xdotool) into a display view reach the native
// translator as the keyboard's and the pointer's messages, with the X
// server's keymap us and then de.
TEST_F(RenderSystemTest, XTestInputIntoADisplayViewReachesTheTranslator) {
  gchar *tool = g_find_program_in_path("xdotool");
  if (!tool) ZUL_SKIP_WITHOUT_PEER("xdotool is not installed (Debian package xdotool)");
  g_free(tool);
  zul::cocoa::install_view_hooks();
  auto layout = std::make_shared<zul::input::keys::XkbLayoutService>();
  std::vector<zul::input::keys::KeyboardMessage> keys;
  std::vector<zul::input::PointerInputMessage> pointer;
  zul::input::CocoaInputConfig config;
  config.keyboard_sink = [&](zul::input::keys::KeyboardMessage m) -> wuk::Result<wuk::Ok, std::string> {
    keys.push_back(std::move(m));
    return wuk::Ok{};
  };
  config.pointer_sink = [&](zul::input::PointerInputMessage m) -> wuk::Result<wuk::Ok, std::string> {
    pointer.push_back(std::move(m));
    return wuk::Ok{};
  };
  config.layout = layout;
  ZulCocoaInput *input = zul::input::cocoa_input_new(std::move(config));

  provider.push_layout(DisplayLayout::parse("64x32+100+0").value());
  provider.push(solid_frame({100, 0, 64, 32}, 0, 0, 255));
  zul_render_system_flush(rs, FALSE);
  GtkWidget *w = gtk_window_new();
  gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(w), 64, 32);
  GtkWidget *view = zr::display_view_new(rs, Rect{100, 0, 64, 32});
  zr::display_view_set_input(ZUL_GTK_DISPLAY_VIEW(view), input);
  gtk_window_set_child(GTK_WINDOW(w), view);
  gtk_window_present(GTK_WINDOW(w));
  ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(view); }));
  gtk_widget_grab_focus(view);
  iterate_for(std::chrono::milliseconds(100));
  const unsigned long xid = gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(w)));
  const std::string win = std::to_string(xid);
  ASSERT_TRUE(run_tool("xdotool windowfocus --sync " + win));

  // The X server's keymap, the translator's layout, the keysym typed, the key
  // the keyboard gets (the text the server's keymap gives the key).
  struct Pass { const char *server; const char *layout; const char *keysym; std::string expected; };
  std::vector<Pass> passes = {{"us", "us", "a", "a"}, {"us", "us", "z", "z"}};
  if (rs_env().private_server &&
      zul::testing::peer_for_part(
          zul::test::find_program("setxkbmap").has_value(),
          "setxkbmap is not installed (Debian package x11-xkb-utils): only the US keymap typed")) {
    passes.push_back({"de", "de", "z", "z"});  // where the US y is
    passes.push_back({"de", "de", "odiaeresis", "\xc3\xb6"});
  }
  std::string server = "us";
  for (const Pass &p : passes) {
    if (server != p.server) {
      ASSERT_TRUE(run_tool(std::string("setxkbmap ") + p.server));
      server = p.server;
    }
    zul::input::keys::XkbLayoutService::Names names;
    names.layout = p.layout;
    ASSERT_TRUE(layout->set_layout(names).is_ok());
    iterate_for(std::chrono::milliseconds(30));
    keys.clear();
    ASSERT_TRUE(run_tool(std::string("xdotool key --clearmodifiers ") + p.keysym));
    // The key's press and release (layout and lock-state messages aside).
    std::vector<std::string> seen;
    ASSERT_TRUE(iterate_until([&] {
      seen.clear();
      for (const auto &m : keys)
        if (key_name(m) != "other") seen.push_back(key_name(m));
      return seen.size() >= 2;
    }, std::chrono::seconds(3))) << p.server << " " << p.keysym << ": " << keys.size() << " message(s)";
    EXPECT_EQ(seen, (std::vector<std::string>{"press " + p.expected, "release " + p.expected}))
        << p.server << "/" << p.layout << " " << p.keysym;
  }
  if (server != "us") run_tool("setxkbmap us");

  pointer.clear();
  ASSERT_TRUE(run_tool("xdotool mousemove --window " + win + " 16 8 click 1"));
  ASSERT_TRUE(iterate_until([&] {
    for (const auto &m : pointer)
      if (const auto *pm = std::get_if<zul::input::PointerMessage>(&m); pm && pm->action == zul::input::PointerMessage::Release)
        return true;
    return false;
  }, std::chrono::seconds(3))) << pointer.size() << " pointer message(s)";
  bool pressed_at = false;
  for (const auto &m : pointer)
    if (const auto *pm = std::get_if<zul::input::PointerMessage>(&m); pm && pm->action == zul::input::PointerMessage::Press)
      pressed_at = pm->x == 116 && pm->y == 8;
  EXPECT_TRUE(pressed_at) << "the press at the head's desktop position";

  gtk_window_destroy(GTK_WINDOW(w));
  iterate_for(std::chrono::milliseconds(20));
  zul_cocoa_input_free(input);
}

}  // namespace

namespace {

// Two heads in two windows through the mapper: a drag that starts in one
// view and ends in the other targets the view under the pointer, and a move
// outside both is not sent (xdotool moves the real pointer).
TEST_F(RenderSystemTest, APointerDragAcrossTwoViewsTargetsTheViewUnderThePointer) {
  gchar *tool = g_find_program_in_path("xdotool");
  if (!tool) ZUL_SKIP_WITHOUT_PEER("xdotool is not installed (Debian package xdotool)");
  g_free(tool);
  zul::cocoa::install_view_hooks();
  std::vector<zul::input::PointerMessage> pointer;
  zul::input::CocoaInputConfig config;
  config.keyboard_sink = [](zul::input::keys::KeyboardMessage) -> wuk::Result<wuk::Ok, std::string> {
    return wuk::Ok{};
  };
  config.pointer_sink = [&](zul::input::PointerInputMessage m) -> wuk::Result<wuk::Ok, std::string> {
    if (const auto *pm = std::get_if<zul::input::PointerMessage>(&m)) pointer.push_back(*pm);
    return wuk::Ok{};
  };
  config.layout = std::make_shared<zul::input::keys::XkbLayoutService>();
  ZulCocoaInput *input = zul::input::cocoa_input_new(std::move(config));
  GObject *handler = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  g_object_set_data_full(handler, zr::kInputTranslatorKey, zul::input::cocoa_input_ref(input),
                         [](gpointer p) { zul_cocoa_input_free(static_cast<ZulCocoaInput *>(p)); });

  auto cell = std::make_shared<zul::display::RenderSystemCell>();
  ASSERT_TRUE(cell->set(G_OBJECT(rs)));
  zul::display::DisplayMapper mapper(zr::view_operations(), cell, handler);
  const DisplayLayout layout = DisplayLayout::parse("64x32,32x32+64+0").value();
  mapper.set_display_layout(layout);
  provider.push_layout(layout);
  provider.push(solid_frame({0, 0, 96, 32}, 0, 0, 255));
  zul_render_system_flush(rs, FALSE);
  GtkWidget *windows[2];
  ZulDisplayView *handles[2];
  std::vector<zul::display::DisplayMapping> mappings;
  for (int i = 0; i < 2; ++i) {
    windows[i] = gtk_window_new();
    gtk_window_set_decorated(GTK_WINDOW(windows[i]), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(windows[i]), i == 0 ? 64 : 32, 32);
    handles[i] = zul_cocoa_display_view_new(windows[i]);
    mappings.push_back({handles[i], static_cast<std::uint32_t>(i)});
  }
  ASSERT_TRUE(mapper.map(mappings).is_ok());
  for (GtkWidget *w : windows) gtk_window_present(GTK_WINDOW(w));
  ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(windows[0]) && gtk_widget_get_mapped(windows[1]); }));
  iterate_for(std::chrono::milliseconds(100));
  const auto xid = [&](int i) {
    return std::to_string(gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(windows[i]))));
  };
  // Without a window manager both windows open at 0,0: the second goes right.
  ASSERT_TRUE(run_tool("xdotool windowmove --sync " + xid(1) + " 200 0"));
  ASSERT_TRUE(run_tool("xdotool mousemove --sync 10 10"));
  iterate_for(std::chrono::milliseconds(50));
  pointer.clear();
  // Each step handled before the next: the view under the pointer is looked
  // up where the pointer is when the event is handled, as natively.
  const auto step = [&](const std::string &cmd) {
    const std::size_t before = pointer.size();
    EXPECT_TRUE(run_tool(cmd)) << cmd;
    return iterate_until([&] { return pointer.size() > before; }, std::chrono::milliseconds(300));
  };
  EXPECT_TRUE(step("xdotool mousedown 1"));
  EXPECT_FALSE(step("xdotool mousemove --sync 150 100")) << "a move outside both views is not sent";
  EXPECT_TRUE(step("xdotool mousemove --sync 205 5"));
  EXPECT_TRUE(step("xdotool mouseup 1"));
  ASSERT_TRUE(iterate_until([&] {
    return !pointer.empty() && pointer.back().action == zul::input::PointerMessage::Release;
  }, std::chrono::seconds(3))) << pointer.size() << " pointer message(s)";
  ASSERT_FALSE(pointer.empty());
  EXPECT_EQ(pointer.front().action, zul::input::PointerMessage::Press);
  EXPECT_EQ(pointer.front().x, 10);
  EXPECT_EQ(pointer.front().y, 10);
  EXPECT_EQ(pointer.back().x, 69) << "released over the second head";
  EXPECT_EQ(pointer.back().y, 5);

  ASSERT_TRUE(mapper.map({}).is_ok());
  for (int i = 0; i < 2; ++i) {
    zul_display_view_unref(handles[i]);
    gtk_window_destroy(GTK_WINDOW(windows[i]));
  }
  iterate_for(std::chrono::milliseconds(20));
  g_object_unref(handler);
  zul_cocoa_input_free(input);
}

}  // namespace
