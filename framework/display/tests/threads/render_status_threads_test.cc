// The render system's status between the thread that draws (GTK's, where
// the status is published) and the client's thread, which reads whether
// the heads are complete and sets the handler of its changes. Built and run
// under ThreadSanitizer by scripts/test-tsan: each case reports a race
// there when the two threads share a plain value.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zul/display/component/render_glue.hpp>
#include <zul/display/display_layout.hpp>
#include <zul/display/pipeline/image.hpp>
#include <zul/display/pipeline/frame_provider.hpp>
#include <zul/display/render/render_system.hpp>
#include <zul/display/render_config.hpp>

#include "support/gl_render_system.hpp"
#include "support/peer_skip.hpp"
#include "support/xvfb.hpp"
#include <zul/testing/main_loop.hpp>

namespace {

namespace dp = zul::display::pipeline;
namespace fb = zul::display::pipeline::fmt_bits;
namespace zr = zul::display::render;
using zul::display::DisplayLayout;
using zul::display::Rect;

// Runs what is waiting on the default context (GTK's here).
void drain() {
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

// A render system without a renderer (the software one is not built):
// nothing is drawn, its status and signals are all there is.
ZulRenderSystem *software_render_system(dp::FrameProvider &provider) {
  ZulRenderConfig *config = zul::display::render_config_new(ZUL_RENDERER_TYPE_SOFTWARE, {}, 0);
  ZulRenderSystem *rs = zr::render_system_new(config, provider);
  zul_render_config_unref(config);
  return rs;
}

// The handler set on the client's thread, again and again, while the
// drawing thread publishes changes of the status: each change calls the
// handler set last, and the last one set is the one that stays.
TEST(RenderStatusThreads, HandlerSetOnTheClientsThreadWhileTheStatusIsPublished) {
  dp::FrameProvider provider{std::make_shared<dp::ServerClock>(), std::make_shared<dp::ServerClock>()};
  ZulRenderSystem *rs = software_render_system(provider);
  std::shared_ptr<zul::display::component::RenderSystem> system = zr::component_render_system(rs);
  GObject *status = G_OBJECT(zul_render_system_get_status(rs));
  g_object_unref(rs);

  constexpr int kHandlers = 500;
  std::atomic<int> called{-1};
  std::atomic<bool> set_all{false};
  std::thread client([&] {
    for (int i = 0; i < kHandlers; ++i) {
      system->on_status_changed([&called, i](bool) { called.store(i); });
      std::this_thread::yield();
    }
    set_all.store(true);
  });
  int notified = 0;
  while (!set_all.load()) {
    g_object_notify(status, "is-complete");
    ++notified;
    g_main_context_iteration(nullptr, FALSE);
  }
  client.join();
  drain();
  g_object_notify(status, "is-complete");
  EXPECT_EQ(called.load(), kHandlers - 1) << "after " << notified << " changes published while the handlers came";

  // Removed from the client's thread: no call after it.
  std::thread([&] { system->on_status_changed({}); }).join();
  drain();
  called.store(-1);
  g_object_notify(status, "is-complete");
  EXPECT_EQ(called.load(), -1);
  system.reset();
  drain();
}

// What the presented-frame handler below sees; no capture of its own is
// read once the handler has waited (the closure may be gone by then).
std::atomic<bool> presented_entered{false}, presented_released{false}, presented_state_gone{false},
    presented_state_there{false};
std::atomic<int> presented_calls{0};

struct PresentedState {
  ~PresentedState() { presented_state_gone.store(true); }
};

// The system dropped on the client's thread while GTK's thread is calling
// its presented-frame handler (a frame presented as the session ends): the
// handler's state stays until the call is over, and no frame presented
// after the drop calls it.
TEST(RenderStatusThreads, SystemDroppedOnTheClientsThreadWhileAFrameIsPresented) {
  dp::FrameProvider provider{std::make_shared<dp::ServerClock>(), std::make_shared<dp::ServerClock>()};
  ZulRenderSystem *rs = software_render_system(provider);
  std::shared_ptr<zul::display::component::RenderSystem> system = zr::component_render_system(rs);
  system->on_frame_presented([state = std::make_shared<PresentedState>()](std::uint64_t) {
    (void)state;
    presented_calls.fetch_add(1);
    presented_entered.store(true);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!presented_released.load() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    presented_state_there.store(!presented_state_gone.load());
  });
  drain();
  std::thread client([&] {
    while (!presented_entered.load()) std::this_thread::yield();
    system.reset();
    presented_released.store(true);
  });
  g_signal_emit_by_name(rs, "frame-presented", static_cast<guint64>(1));
  client.join();
  EXPECT_TRUE(presented_state_there.load()) << "the handler's state was freed while it ran";
  drain();
  EXPECT_TRUE(presented_state_gone.load()) << "the handler's state outlived the system";
  g_signal_emit_by_name(rs, "frame-presented", static_cast<guint64>(2));
  EXPECT_EQ(presented_calls.load(), 1);
  g_object_unref(rs);
  drain();
}

struct GlEnv {
  zul::testing::TestDisplay display;
  std::string reason;
  GlEnv() {
    // No accessibility bus or session bus: their GIO threads are not what
    // is looked at here (GIO is not built with ThreadSanitizer).
    g_setenv("GTK_A11Y", "none", TRUE);
    g_setenv("NO_AT_BRIDGE", "1", TRUE);
    g_setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", TRUE);
    // Mesa's software rasterizer draws on the calling thread: its own
    // threads lock where ThreadSanitizer does not see it.
    g_setenv("LP_NUM_THREADS", "0", TRUE);
    if (!display.ok()) reason = display.reason();
    else if (!gtk_init_check()) reason = "no display: GTK could not open the X display";
  }
};

// A frame painting `r` in one colour.
dp::DecompressedFrame solid_frame(Rect r, std::uint64_t id) {
  static std::vector<std::unique_ptr<dp::BufferPool>> pools;
  const std::size_t size = std::size_t{r.width} * r.height * 4;
  pools.push_back(std::make_unique<dp::BufferPool>(size));
  auto d = std::make_unique<dp::DecompressedData>();
  d->target = pools.back()->acquire();
  d->image_format = fb::BGRA | fb::MEM | fb::CS_RGB;
  d->width = r.width;
  d->height = r.height;
  EXPECT_TRUE(d->add_tile(r, 1));
  auto bytes = std::get<dp::BufferHandle>(d->target).as_slice();
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i % 4 == 3 ? 255 : id * 40);
  d->dirty_rects = {r};
  dp::DecompressedFrame f(id, id, 1, 0, 0);
  f.add_decompressed_data(std::move(d));
  return f;
}

// The drawing thread flushes layouts that leave the heads incomplete and
// then complete them, while the client's thread asks whether they are
// complete (as it does before it starts streaming).
TEST(RenderStatusThreads, CompletenessAskedOnTheClientsThreadWhileTheDrawingThreadFlushes) {
  static GlEnv env;
  if (!env.reason.empty()) ZUL_SKIP_WITHOUT_PEER(env.reason);
  dp::FrameProvider provider{std::make_shared<dp::ServerClock>(), std::make_shared<dp::ServerClock>()};
  ZulRenderSystem *rs = nullptr;
  ZUL_GL_RENDER_SYSTEM_OR_SKIP(rs, provider);
  std::shared_ptr<zul::display::component::RenderSystem> system = zr::component_render_system(rs);

  std::atomic<bool> drawn{false};
  std::atomic<int> seen_complete{0}, seen_incomplete{0};
  std::thread client([&] {
    do (system->status_complete() ? seen_complete : seen_incomplete).fetch_add(1);
    while (!drawn.load());
  });
  // The client asks from before the first flush to after the last.
  while (seen_complete.load() + seen_incomplete.load() == 0) std::this_thread::yield();
  std::uint64_t id = 1;
  int complete_flushes = 0;
  for (int round = 0; round < 40; ++round) {
    const std::uint32_t w = 16 + 8 * static_cast<std::uint32_t>(round % 2);
    provider.push_layout(DisplayLayout::parse(std::to_string(w) + "x16").value());
    zul_render_system_flush(rs, FALSE);
    provider.push(solid_frame({0, 0, w, 16}, id++));
    zul_render_system_flush(rs, FALSE);
    complete_flushes += zul_render_system_get_is_complete(rs) ? 1 : 0;
  }
  drawn.store(true);
  client.join();
  EXPECT_EQ(complete_flushes, 40);
  system.reset();
  g_object_unref(rs);
  zul::testing::iterate_for(std::chrono::milliseconds(20));
}

}  // namespace
