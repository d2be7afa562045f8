// The seamless windows' CPU beside the display views, on GTK under a
// private Xvfb (llvmpipe): the same render system with two 1280 x 720 heads
// showing a new frame 60 times a second, once in two display views (one
// window per head), once in 50 mirrored windows spread over the two heads
// (one head draw per frame, each window cuts its part). Blocks of 30 frames
// alternate between the two, 10 blocks each; a frame's CPU is the whole
// process's (every thread, GL's too) over its 16.7 ms slot.
//
// Each slot first runs whatever the main loop has ready, even when the slot
// is already over (a frame costing more than 16.7 ms): as in the viewer,
// whose main loop runs between frames, a late frame still gets its paints
// before the next one comes, rather than several frames being pushed back
// to back and their paints landing together in one later slot.
//
// Counters: views_/seamless_ median_ms and p99_ms over the frames' slots,
// and ratio_median and ratio_p99 (seamless over views; goal at most 1.5);
// views_/seamless_mean_ms, each block's CPU over its 30 frames averaged, with
// ratio_mean and ratio_worst_block (the costliest blocks' ratio).
// views_shown / seamless_shown: the share of frames each way put on screen
// (window paints over windows x frames), so a cheap slot that painted
// nothing is told from a cheap frame; seamless_paints_per_frame counts the
// window paints of a frame (a window wholly under others is not painted).
// mirrored_shown and head_chains say what the seamless blocks showed (50
// windows, 2 heads).
// views_/seamless_x_server_ms: the private X server's CPU per frame (its
// side of the paints: the images put, the copies to the screen), and
// ratio_mean_with_x the per-block ratio with it counted on both sides.
// The first argument is the layout: 0, the 50 windows of 300 x 200 spread over
// both heads, overlapping; 1, the same with the two on top filling one
// head each (a maximised application window per screen), the other 48
// wholly under them. With 0 and 1 every frame changes both heads whole;
// 2 is layout 0 with each frame changing one 480 x 270 region of the left
// head (a video playing in one place): a view paints the head that
// changed, a mirrored window paints when its part did.
//
// The second argument is how the mirrored windows paint: 0 with the
// toolkit's GL renderer (a GL surface each), 1 with the Cairo renderer
// (each head read back once a frame, each window putting its part).
//
// BM_SeamlessPaintRound/<w>/<paint>: one round of the 50 windows' paints after a
// frame changing both heads whole (the handler's frame step, then every
// window paints once), windows of w x 2w/3 points: the CPU of the round,
// of its frame step (pushing the frame and drawing the heads, up to the
// handler's return), per painted window (the round less its frame step),
// and the main thread's part of the round (the rest is GL's rasterizer
// threads);
// paints_per_round, the paints of a round (33 windows at 600 x 400: 17
// lie wholly under others).
#include <benchmark/benchmark.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <unistd.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zul/display/pipeline/frame_provider.hpp>
#include <zul/display/pipeline/image.hpp>
#include <zul/display/render/display_view.hpp>
#include <zul/display/render/render_system.hpp>
#include <zul/display/render_config.hpp>
#include <zul/seamless/gtk_platform.hpp>
#include <zul/seamless/handle.hpp>
#include <zul/seamless/handler.hpp>

#include "support/xvfb.hpp"

namespace {

namespace dp = zul::display::pipeline;
namespace fb = zul::display::pipeline::fmt_bits;
namespace zr = zul::display::render;
namespace zs = zul::seamless;

constexpr std::uint32_t kCpuHeadW = 1280, kCpuHeadH = 720;

// The GTK window system with the one X screen seen as two screens side by
// side (Xvfb has one monitor), so both heads pair with a screen.
class CpuBenchPlatform : public zs::SeamlessPlatform {
 public:
  explicit CpuBenchPlatform(std::shared_ptr<zs::SeamlessPlatform> inner) : inner_(std::move(inner)) {}
  bool available() override { return inner_->available(); }
  std::vector<zs::ScreenSnapshot> screens() override {
    (void)inner_->screens();
    const double w = kCpuHeadW, h = kCpuHeadH;
    return {{"left-0", {0, 0, w, h}, {0, 0, w, h}, 1, true}, {"right-1", {w, 0, w, h}, {w, 0, w, h}, 1, false}};
  }
  std::unique_ptr<zs::PlatformWindow> create_window(zs::WindowRole role, const zs::LocalRect &frame,
                                                    zs::WindowEventSink *sink) override {
    return inner_->create_window(role, frame, sink);
  }
  bool application_active() override { return inner_->application_active(); }
  std::unique_ptr<zs::FrameRenderer> renderer_for(void *rs) override { return inner_->renderer_for(rs); }

 private:
  std::shared_ptr<zs::SeamlessPlatform> inner_;
};

pid_t cpu_bench_display_pid();

double cpu_bench_process_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void cpu_bench_iterate_until(gint64 end_us) {
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  while (g_get_monotonic_time() < end_us) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(500);
  }
}

// A frame painting `all` (by default both heads) in one grey level.
dp::DecompressedFrame cpu_bench_frame(dp::BufferPool &pool, std::uint64_t id,
                                      zul::display::Rect all = {0, 0, 2 * kCpuHeadW, kCpuHeadH}) {
  auto d = std::make_unique<dp::DecompressedData>();
  d->target = pool.acquire();
  d->image_format = fb::BGRA | fb::MEM | fb::CS_RGB;
  d->width = all.width;
  d->height = all.height;
  (void)d->add_tile(all, 1);
  auto bytes = std::get<dp::BufferHandle>(d->target).as_slice();
  std::memset(bytes.data(), static_cast<int>(id * 7 % 256), bytes.size());
  d->dirty_rects = {all};
  dp::DecompressedFrame f(id, id, 1, 0, 0);
  f.add_decompressed_data(std::move(d));
  return f;
}

// The private X server's CPU (user + system) in ms, in clock ticks: its
// side of every paint (the images each window puts, the copies to the
// screen), which the process's own CPU leaves out. 0 when the server is not
// ours.
double cpu_bench_x_server_ms() {
  const pid_t pid = cpu_bench_display_pid();
  if (pid <= 0) return 0;
  gchar *text = nullptr;
  if (!g_file_get_contents(("/proc/" + std::to_string(pid) + "/stat").c_str(), &text, nullptr, nullptr)) return 0;
  // Fields after the command's closing parenthesis: state is field 3,
  // utime 14, stime 15.
  const char *p = strrchr(text, ')');
  double ms = 0;
  if (p != nullptr) {
    gchar **fields = g_strsplit(p + 2, " ", 0);
    if (g_strv_length(fields) > 13)
      ms = static_cast<double>(g_ascii_strtoull(fields[11], nullptr, 10) + g_ascii_strtoull(fields[12], nullptr, 10)) *
           1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    g_strfreev(fields);
  }
  g_free(text);
  return ms;
}

double cpu_bench_quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

double cpu_bench_thread_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

zul::testing::TestDisplay &cpu_bench_display() {
  static zul::testing::TestDisplay display({"-screen", "0", "2560x720x24"});
  return display;
}

pid_t cpu_bench_display_pid() { return cpu_bench_display().pid(); }

// Window paints, counted on every toplevel's frame clock.
int cpu_bench_paints = 0;

// The render system with its two heads in two display views, and 50
// mirrored windows of the given size on it.
struct CpuBenchScene {
  dp::FrameProvider provider{std::make_shared<dp::ServerClock>(), std::make_shared<dp::ServerClock>()};
  ZulRenderSystem *rs = nullptr;
  std::vector<GtkWidget *> views;
  dp::BufferPool pool{std::size_t{2} * kCpuHeadW * kCpuHeadH * 4};
  std::uint64_t frame_id = 1;
  std::shared_ptr<zs::ConnState> state;
  std::shared_ptr<zs::SeamlessPlatform> gtk;
  zs::MacosPlatformHandler *h = nullptr;
  std::string error;

  // `maximised`: the two windows on top (ids 1 and 2) fill one head each,
  // so the other 48 lie wholly under them.
  CpuBenchScene(int window_w, int window_h, bool maximised = false,
                zs::WindowPaint paint = zs::WindowPaint::Toolkit) {
    if (!cpu_bench_display().ok()) {
      error = cpu_bench_display().reason();
      return;
    }
    if (!gtk_init_check()) {
      error = "GTK could not open the display";
      return;
    }
    ZulRenderConfig *config = zul::display::render_config_new(ZUL_RENDERER_TYPE_AUTO, {}, 0);
    rs = zr::render_system_new(config, provider);
    zul_render_config_unref(config);
    if (!zr::render_system_renderer(rs)) {
      error = "no GL renderer on this display";
      return;
    }
    // The display views: one undecorated window per head.
    zr::render_system_on_layout(rs, [this](const zul::display::DisplayLayout &layout) {
      if (!views.empty()) return;
      for (const auto &head : layout.heads()) {
        GtkWidget *w = gtk_window_new();
        gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
        gtk_window_set_default_size(GTK_WINDOW(w), static_cast<int>(head.rect.width),
                                    static_cast<int>(head.rect.height));
        gtk_window_set_child(GTK_WINDOW(w), zr::display_view_new(rs, head.rect));
        gtk_window_present(GTK_WINDOW(w));
        views.push_back(w);
      }
    });
    provider.push_layout(zul::display::DisplayLayout::parse("1280x720,1280x720+1280+0").value());
    push_frame();
    cpu_bench_iterate_until(g_get_monotonic_time() + 500000);

    // The mirrored windows on the same render system.
    zs::install_gtk_platform();
    gtk = zs::platform();
    zs::gtk_platform_set_window_paint(*gtk, paint);
    auto platform = std::make_shared<CpuBenchPlatform>(zs::platform());
    zs::set_platform(platform);
    zs::set_screen_snapshot(platform->screens());
    state = std::make_shared<zs::ConnState>();
    zs::register_state(state);
    state->set_active(true);
    zs::with_handler(state, [](zs::MacosPlatformHandler &) {});
    h = zs::handler_of(state->id());
    h->set_head_size(2 * kCpuHeadW, kCpuHeadH);
    h->set_server_layout({{"l", 0, 0, kCpuHeadW, kCpuHeadH, std::nullopt},
                          {"r", static_cast<std::int32_t>(kCpuHeadW), 0, kCpuHeadW, kCpuHeadH, std::nullopt}});
    for (std::uint64_t id = 1; id <= 50; ++id) {
      zs::WindowData r;
      r.window_id = id;
      r.title = "w";
      r.process_name = "app";
      r.process_id = 1;
      r.x = static_cast<std::int32_t>((id * 97) % (2 * kCpuHeadW - window_w));
      r.y = static_cast<std::int32_t>((id * 53) % (kCpuHeadH - window_h));
      r.width = window_w;
      r.height = window_h;
      if (maximised && id <= 2) {
        r.x = static_cast<std::int32_t>((id - 1) * kCpuHeadW);
        r.y = 0;
        r.width = kCpuHeadW;
        r.height = kCpuHeadH;
      }
      r.state = 1;
      r.z_order = static_cast<std::uint32_t>(id);
      h->create_or_update_window(r, 0);
    }
    h->set_render_system(rs);
    cpu_bench_iterate_until(g_get_monotonic_time() + 2500000);  // the reveal
    GListModel *toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
      auto *w = GTK_WIDGET(g_list_model_get_item(toplevels, i));
      if (GdkFrameClock *clock = gtk_widget_get_frame_clock(w))
        g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock *, gpointer) { ++cpu_bench_paints; }),
                         nullptr);
      g_object_unref(w);
    }
  }
  ~CpuBenchScene() {
    if (state) {
      zs::shutdown_handler(state);
      cpu_bench_iterate_until(g_get_monotonic_time() + 100000);
      zs::set_platform(nullptr);
    }
    for (GtkWidget *w : views) gtk_window_destroy(GTK_WINDOW(w));
    if (rs) g_object_unref(rs);
    cpu_bench_iterate_until(g_get_monotonic_time() + 100000);
  }
  CpuBenchScene(const CpuBenchScene &) = delete;
  CpuBenchScene &operator=(const CpuBenchScene &) = delete;

  // Each frame's changed region: both heads whole unless set.
  std::optional<zul::display::Rect> damage;
  void push_frame() {
    provider.push(damage ? cpu_bench_frame(pool, frame_id++, *damage) : cpu_bench_frame(pool, frame_id++));
    zul_render_system_flush(rs, FALSE);
  }
  void show_views(bool on) {
    for (GtkWidget *w : views) gtk_widget_set_visible(w, on);
  }
  // Shown back to front as the server stacks them (a lower z order is
  // nearer the front; ids follow the z order), so the local stacking is
  // the server's.
  void show_mirrored(bool on) {
    for (auto it = h->native_windows.rbegin(); it != h->native_windows.rend(); ++it) {
      auto &nw = it->second;
      if (on) nw.window->native->order_front();
      else nw.window->native->order_out();
      if (nw.overlay && nw.overlay->native && !on) nw.overlay->native->order_out();
    }
  }
};

zs::WindowPaint cpu_bench_paint(std::int64_t arg) {
  return arg == 1 ? zs::WindowPaint::Cairo : zs::WindowPaint::Toolkit;
}

void BM_Seamless50WindowsBesideDisplayViews(benchmark::State &st) {
  CpuBenchScene scene(300, 200, st.range(0) == 1, cpu_bench_paint(st.range(1)));
  if (!scene.error.empty()) return st.SkipWithError(scene.error.c_str());
  // A video playing in one place of the left head: only that region
  // changes, every frame.
  if (st.range(0) == 2) scene.damage = zul::display::Rect{400, 200, 480, 270};
  zs::MacosPlatformHandler *h = scene.h;
  std::vector<double> view_ms, mirrored_ms;
  // Each block's CPU over its frames: work a slot leaves to the next still
  // counts once.
  std::vector<double> view_block_ms, mirrored_block_ms;
  // The X server's CPU over each block, per frame.
  std::vector<double> view_x_ms, mirrored_x_ms;
  int view_paints = 0, mirrored_paints = 0;
  constexpr int kBlocks = 10, kFrames = 30;
  constexpr gint64 kSlotUs = 16667;
  for (auto _ : st) {
    for (int block = 0; block < 2 * kBlocks; ++block) {
      const bool mirrored = block % 2 == 1;
      scene.show_views(!mirrored);
      scene.show_mirrored(mirrored);
      cpu_bench_iterate_until(g_get_monotonic_time() + 300000);  // settle: maps and first paints
      gint64 slot = g_get_monotonic_time();
      const double block_cpu0 = cpu_bench_process_ms(), block_x0 = cpu_bench_x_server_ms();
      cpu_bench_paints = 0;
      const std::uint64_t puts0 = zs::gtk_platform_direct_puts(*scene.gtk);
      for (int f = 0; f < kFrames; ++f) {
        const double cpu0 = cpu_bench_process_ms();
        scene.push_frame();
        if (mirrored) h->render_frame();
        slot += kSlotUs;
        cpu_bench_iterate_until(slot);
        (mirrored ? mirrored_ms : view_ms).push_back(cpu_bench_process_ms() - cpu0);
      }
      (mirrored ? mirrored_block_ms : view_block_ms).push_back((cpu_bench_process_ms() - block_cpu0) / kFrames);
      (mirrored ? mirrored_x_ms : view_x_ms).push_back((cpu_bench_x_server_ms() - block_x0) / kFrames);
      // A picture put straight into a window counts as its paint.
      (mirrored ? mirrored_paints : view_paints) +=
          cpu_bench_paints + static_cast<int>(zs::gtk_platform_direct_puts(*scene.gtk) - puts0);
      if (mirrored) {
        // What the seamless block showed: its windows and the heads drawn.
        int shown = 0, chains = 0;
        for (auto &[id, nw] : h->native_windows) shown += nw.window->native->is_visible();
        for (auto &c : h->head_swap_chains) chains += c.has_value();
        st.counters["mirrored_shown"] = shown;
        st.counters["head_chains"] = chains;
      }
    }
  }
  const double vm = cpu_bench_quantile(view_ms, 0.5), v99 = cpu_bench_quantile(view_ms, 0.99);
  const double sm = cpu_bench_quantile(mirrored_ms, 0.5), s99 = cpu_bench_quantile(mirrored_ms, 0.99);
  st.counters["views_median_ms"] = vm;
  st.counters["views_p99_ms"] = v99;
  st.counters["seamless_median_ms"] = sm;
  st.counters["seamless_p99_ms"] = s99;
  st.counters["ratio_median"] = vm > 0 ? sm / vm : 0;
  st.counters["ratio_p99"] = v99 > 0 ? s99 / v99 : 0;
  const auto mean = [](const std::vector<double> &v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0 : sum / static_cast<double>(v.size());
  };
  const double vb = mean(view_block_ms), sb = mean(mirrored_block_ms);
  const double vbmax = view_block_ms.empty() ? 0 : *std::max_element(view_block_ms.begin(), view_block_ms.end());
  const double sbmax =
      mirrored_block_ms.empty() ? 0 : *std::max_element(mirrored_block_ms.begin(), mirrored_block_ms.end());
  st.counters["views_mean_ms"] = vb;
  st.counters["seamless_mean_ms"] = sb;
  st.counters["ratio_mean"] = vb > 0 ? sb / vb : 0;
  st.counters["ratio_worst_block"] = vbmax > 0 ? sbmax / vbmax : 0;
  // With the X server's side of the paints counted too.
  const double vx = mean(view_x_ms), sx = mean(mirrored_x_ms);
  st.counters["views_x_server_ms"] = vx;
  st.counters["seamless_x_server_ms"] = sx;
  st.counters["ratio_mean_with_x"] = vb + vx > 0 ? (sb + sx) / (vb + vx) : 0;
  const double frames = static_cast<double>(kBlocks) * kFrames;
  st.counters["views_shown"] = static_cast<double>(view_paints) / (frames * static_cast<double>(scene.views.size()));
  st.counters["seamless_shown"] =
      static_cast<double>(mirrored_paints) / (frames * static_cast<double>(h->native_windows.size()));
  st.counters["seamless_paints_per_frame"] = static_cast<double>(mirrored_paints) / frames;
}

void BM_SeamlessPaintRound(benchmark::State &st) {
  const int w = static_cast<int>(st.range(0));
  CpuBenchScene scene(w, std::max(1, w * 2 / 3), false, cpu_bench_paint(st.range(1)));
  if (!scene.error.empty()) return st.SkipWithError(scene.error.c_str());
  scene.show_views(false);
  scene.show_mirrored(true);
  cpu_bench_iterate_until(g_get_monotonic_time() + 300000);
  std::vector<double> round_ms, main_ms, step_ms;
  // A round ends once its paints have stopped for 30 ms: the windows wholly
  // under others do not paint.
  std::vector<double> painted;
  for (auto _ : st) {
    for (int i = 0; i < 30; ++i) {
      cpu_bench_iterate_until(g_get_monotonic_time() + 20000);
      cpu_bench_paints = 0;
      const std::uint64_t puts0 = zs::gtk_platform_direct_puts(*scene.gtk);
      const double cpu0 = cpu_bench_process_ms(), main0 = cpu_bench_thread_ms();
      const gint64 until = g_get_monotonic_time() + 5000000;
      // A new frame changing both heads whole: a window paints only when
      // its part changed.
      scene.push_frame();
      scene.h->render_frame();
      step_ms.push_back(cpu_bench_process_ms() - cpu0);
      gint64 last = g_get_monotonic_time();
      int seen = 0;
      while (g_get_monotonic_time() < until && (seen == 0 || g_get_monotonic_time() - last < 30000)) {
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(200);
        if (cpu_bench_paints != seen) {
          seen = cpu_bench_paints;
          last = g_get_monotonic_time();
        }
      }
      painted.push_back(seen + static_cast<double>(zs::gtk_platform_direct_puts(*scene.gtk) - puts0));
      round_ms.push_back(cpu_bench_process_ms() - cpu0);
      main_ms.push_back(cpu_bench_thread_ms() - main0);
    }
  }
  // The first round of a size builds its GL programs: left out.
  if (round_ms.size() > 1) {
    round_ms.erase(round_ms.begin());
    main_ms.erase(main_ms.begin());
    step_ms.erase(step_ms.begin());
  }
  const double r = cpu_bench_quantile(round_ms, 0.5), step = cpu_bench_quantile(step_ms, 0.5);
  st.counters["round_median_ms"] = r;
  st.counters["round_min_ms"] = cpu_bench_quantile(round_ms, 0);
  st.counters["frame_step_ms"] = step;
  const double painting = cpu_bench_quantile(painted, 0.5);
  st.counters["per_window_ms"] = painting > 0 ? std::max(0.0, r - step) / painting : 0;
  st.counters["paints_per_round"] = painting;
  st.counters["main_thread_ms"] = cpu_bench_quantile(main_ms, 0.5);
}
// Second argument: how the mirrored windows paint, 0 with the toolkit's GL
// renderer, 1 with the Cairo renderer (the viewer's choice on software GL).
BENCHMARK(BM_Seamless50WindowsBesideDisplayViews)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SeamlessPaintRound)
    ->ArgsProduct({{20, 300, 600}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
