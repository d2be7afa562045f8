// The whole road to the screen: our own server sends a two-head layout and
// real H.264, JPEG and LZ4 tiles over WebSocket/TLS to a ZulClient with the
// GL render backend; one window per head shows its head (a private Xvfb with
// llvmpipe). Each window, captured with ImageMagick's `import`, matches the
// renderer's target of its head within 2 per channel (the targets' colours
// are checked against the colour library by the GL renderer's tests), and
// the tiles' places are not black.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <zul/core/main-context.hpp>
#include <zul/display/component/display.hpp>
#include <zul/display/render/display_view.hpp>
#include <zul/display/render/gl_renderer.hpp>
#include <zul/display/render/render_system.hpp>
#include <zul/session/client.hpp>
#include <zul/session/client_features.hpp>
#include <zul/testing/display_channel_server.hpp>
#include <zul/testing/display_session.hpp>
#include <zul/testing/main_channel_server.hpp>
#include <zul/testing/main_loop.hpp>
#include <zul/testing/client_settings.hpp>
#include <zul/testing/server.hpp>

#include "support/temp_dir.h"
#include "support/xvfb.hpp"
#include "support/peer_skip.hpp"

// GDK's X11 call, declared alone: the X11 headers' macros (ClientMessage
// among them) would clash with the other sources of this unity batch.
extern "C" unsigned long gdk_x11_surface_get_xid(GdkSurface *surface);

namespace {

namespace ss = zul::session;
namespace srv = zul::testing;
namespace sd = zul::testing::display;
namespace dcomp = zul::display::component;
namespace zr = zul::display::render;

// Captures the window through its X11 id as 8-bit RGBA rows, four bytes a pixel: 64x48 gives 12288
// bytes. A failed command, a missing file or a short read gives an empty vector, which the caller
// sees as a size that does not match and tries again. The window must already be presented, since
// its id comes from its surface.
std::vector<std::uint8_t> screen_capture(GtkWidget *window, int w, int h) {
  const unsigned long xid = gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(window)));
  zul::test::TempDir dir;
  const std::string file = dir.path() + "/shot.rgba";
  const std::string cmd = "import -window " + std::to_string(xid) + " -depth 8 rgba:" + file + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  std::vector<std::uint8_t> out(std::size_t(w) * h * 4);
  FILE *f = std::fopen(file.c_str(), "rb");
  if (!f) return {};
  const std::size_t n = std::fread(out.data(), 1, out.size(), f);
  std::fclose(f);
  return n == out.size() ? out : std::vector<std::uint8_t>{};
}

TEST(DisplayOnScreen, TwoHeadsOfH264JpegAndLz4TilesShowInTheirWindows) {
  // Started before gtk_init_check, which opens the display. It is static so that it lasts beyond
  // the test body: GTK keeps its display connection open after the test returns.
  static zul::testing::TestDisplay xdisplay;
  if (!xdisplay.ok()) ZUL_SKIP_WITHOUT_PEER(xdisplay.reason());
  if (!gtk_init_check()) ZUL_SKIP_WITHOUT_PEER("GTK cannot open the display");
  gchar *import = g_find_program_in_path("import");
  if (!import) ZUL_SKIP_WITHOUT_PEER("ImageMagick's import is not installed (Debian package imagemagick)");
  g_free(import);
  const auto units = sd::h264_access_units(64, 48, 1);
  const auto jpeg = sd::jpeg_picture(64, 48);
  const auto lz4 = sd::lz4_corpus_tile("rgb_8x4");
  if (units.empty() || jpeg.empty() || !lz4) ZUL_SKIP_WITHOUT_PEER("needs the ffmpeg CLI, cjpeg and the LZ4 seed corpus");

  srv::MainLoop loop;
  // The SDK's context and GTK's (the render system's flushes, the views).
  auto run_until = [&](auto pred) {
    // The 30 seconds are counted anew for each call. The predicate is tried before the clock, so a
    // condition that already holds returns at once.
    const gint64 end = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    while (!pred()) {
      if (g_get_monotonic_time() > end) return false;
      bool busy = g_main_context_iteration(loop.context(), FALSE);
      // The iteration stands left of the ||. The other way round, a busy SDK context would
      // short-circuit it, and GTK's context would get no turn.
      busy = g_main_context_iteration(nullptr, FALSE) || busy;
      if (!busy) g_usleep(1000);
    }
    return true;
  };
  ZulRenderSystem *rs = nullptr;
  std::vector<GtkWidget *> windows;
  // The backend outlives this test, so the current one is kept here and put back as the last step.
  const dcomp::RenderBackend before = dcomp::render_backend();
  zr::install_render_backend([&](ZulRenderSystem *made) {
    rs = made;
    zr::render_system_on_layout(made, [&](const zul::display::DisplayLayout &layout) {
      // The layout is sent twice below. Windows are made for the first one that arrives, which
      // keeps one window per head, as the later wait for exactly two needs.
      if (!windows.empty()) return;
      for (const auto &head : layout.heads()) {
        GtkWidget *w = gtk_window_new();
        // A title bar would be drawn inside the captured surface and shift the picture against the
        // renderer's target, which holds the head alone.
        gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
        gtk_window_set_default_size(GTK_WINDOW(w), static_cast<int>(head.rect.width), static_cast<int>(head.rect.height));
        gtk_window_set_child(GTK_WINDOW(w), zr::display_view_new(rs, head.rect));
        gtk_window_present(GTK_WINDOW(w));
        windows.push_back(w);
      }
    });
  });
  dcomp::register_client_wiring();
  zul::set_main_context(loop.context());

  // Null until the client opens the display channel, when the session handlers fill it in. The
  // wait after the channel notification relies on this.
  std::unique_ptr<srv::DisplayChannelServer> display_server;
  srv::SessionServer::Handlers handlers = srv::display_session_handlers(display_server);
  auto session = std::make_unique<srv::SessionServer>(handlers);
  auto server = srv::TestServer::start();
  ASSERT_NE(server, nullptr);
  server->set_handler([&](WukNetworkStream *stream) { session->serve(WUK_STREAM(stream)); });
  auto settings = zul::testing::client_settings_trusting(*server, "display");
  ZulClient *client = ss::client_new(settings);
  bool done = false;
  ss::client::connect(client, std::nullopt, ss::ConnectTarget{"session-1", "secret"}, [&](GError *) { done = true; });
  ASSERT_TRUE(run_until([&] { return done; }));
  session->main_channel()->send(srv::channel_notification({{"display", "display-token", "zul"}}));
  ASSERT_TRUE(run_until([&] { return display_server != nullptr; }));
  display_server->send(sd::handshake_start(11));
  // The handshake goes in steps: the client's codecs must have arrived before the server answers
  // with its own, and the client's ready message before layouts and streams are sent.
  ASSERT_TRUE(run_until([&] { return display_server->count(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_CLIENT_CODECS) == 1; }));
  display_server->send(sd::server_codecs({{1, "lz4", {"codec_lossless", "codec_tiles", "colorspace_rgb"}},
                                          {2, "jpeg", {"codec_tiles", "subsamp_420", "codec_quality_setting"}},
                                          {3, "h264", {"codec_profile_baseline", "subsamp_420", "colorspace_yuv_rec601"}}}));
  ASSERT_TRUE(run_until([&] { return display_server->count(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_READY) == 1; }));
  // The heads lie side by side in one coordinate space, and tiles use the same space: a tile at x
  // = 64 starts at the left edge of head 1.
  const std::vector<sd::Head> heads = {{"head-0", {0, 0, 64, 48}}, {"head-1", {64, 0, 64, 48}}};
  display_server->send(sd::display_layout(heads));
  display_server->send(sd::display_layout(heads));
  // The second argument is an id from the codec list above: stream 1 uses codec 3 (h264), stream 2
  // codec 2 (jpeg) and stream 3 codec 1 (lz4).
  display_server->send(sd::stream_start(1, 3, 0));  // H.264, frame layer
  display_server->send(sd::stream_start(2, 2, 1));  // JPEG tiles
  display_server->send(sd::stream_start(3, 1, 1));  // LZ4 tiles
  // Frame 1 paints both heads whole; frame 2 an LZ4 tile on head 1.
  sd::Tile video;
  video.stream_id = 1, video.frame_index = 1, video.codec_frame_id = 1, video.rect = sd::Rect{0, 0, 64, 48};
  display_server->send(sd::tile_update(video), units[0]);
  sd::Tile picture;
  picture.stream_id = 2, picture.frame_index = 1, picture.rect = sd::Rect{64, 0, 64, 48};
  display_server->send(sd::tile_update(picture), jpeg);
  display_server->send(sd::swap(1, 2000, 1000, 5));
  sd::Tile small;
  // In head 1's own pixels the tile starts at 72 - 64 = 8 across and 8 down, so it overwrites part
  // of the JPEG picture from frame 1.
  small.stream_id = 3, small.frame_index = 2, small.rect = sd::Rect{72, 8, lz4->width, lz4->height};
  display_server->send(sd::tile_update(small), lz4->payload);
  display_server->send(sd::swap(2, 4000, 3000, 5));

  ASSERT_TRUE(run_until([&] { return display_server->acks().size() >= 2 && windows.size() == 2; }));
  zr::GlRenderer *renderer = rs ? zr::render_system_renderer(rs) : nullptr;
  ASSERT_NE(renderer, nullptr);
  // Both frames may come in one flush: one generation.
  ASSERT_TRUE(run_until([&] { return renderer->is_complete() && zr::render_system_last_generation(rs) >= 1; }))
      << "complete " << renderer->is_complete() << ", generation " << zr::render_system_last_generation(rs)
      << ", heads " << renderer->head_count();
  std::vector<std::uint8_t> targets[2];
  {
    ZulGfxRenderer *handle = nullptr;
    ZulGfxRenderContext *context = nullptr;
    // The targets are read between freeze and thaw with the GL context bound, and the context is
    // unbound before the thaw. If it cannot be bound, both targets stay empty and the checks below
    // fail.
    zul_render_system_freeze(rs, &context, &handle, nullptr, nullptr);
    zr::RenderContext *c = zr::render_context_of(context);
    if (c && c->bind()) {
      for (std::size_t h = 0; h < 2; ++h) targets[h] = renderer->read_head(h);
      c->unbind();
    }
    zul_render_system_thaw(rs);
  }
  // The views' renders reach the screen in their own time: captured until
  // both match (or the wait ends).
  int worst[2] = {255, 255}, lit[2] = {0, 0};
  const auto shows = [&] {
    for (std::size_t h = 0; h < 2; ++h) {
      const auto shot = screen_capture(windows[h], 64, 48);
      if (shot.size() != targets[h].size()) return false;
      // Reset on each attempt, so the failure text describes the latest comparison and not the
      // worst one of the whole wait.
      worst[h] = 0;
      lit[h] = 0;
      for (std::size_t i = 0; i < shot.size(); i += 4) {
        // Red, green and blue are compared and alpha is left out. A channel of 120 against 118
        // differs by 2 and still passes.
        for (int k = 0; k < 3; ++k) worst[h] = std::max(worst[h], std::abs(int(shot[i + k]) - int(targets[h][i + k])));
        lit[h] += (shot[i] | shot[i + 1] | shot[i + 2]) != 0;
      }
    }
    return worst[0] <= 2 && worst[1] <= 2;
  };
  EXPECT_TRUE(run_until(shows)) << "largest differences " << worst[0] << ", " << worst[1];
  // Two black pictures would match as well, so more than 1536 of each head's 3072 pixels must have
  // some colour.
  for (std::size_t h = 0; h < 2; ++h) EXPECT_GT(lit[h], 64 * 48 / 2) << "head " << h << ": the tiles are on the screen";
  for (GtkWidget *w : windows) gtk_window_destroy(GTK_WINDOW(w));
  ss::client::disconnect(client);
  // The disconnect completes through the main loop, so the loop runs on before the client's
  // reference is dropped and the servers are torn down.
  run_until([&] { return ss::client::status(client) == ss::ClientStatus::Disconnected; });
  g_object_unref(client);
  display_server.reset();
  session.reset();
  server.reset();
  // Runs both contexts for 20 ms more, so that work queued by the teardown is dispatched while the
  // SDK's context is still set. That context comes from the local loop, hence the reset before
  // returning.
  const gint64 end = g_get_monotonic_time() + 20'000;
  run_until([&] { return g_get_monotonic_time() > end; });
  zul::set_main_context(nullptr);
  dcomp::set_render_backend(before);
}

}  // namespace
