// The presenting half of the frame pipeline:
// - BM_ProviderPull60Hz: one push and one holding pull at 60 Hz with the
//   statistics windows full (10 s of samples), as each display refresh costs;
// - BM_TileToTarget/<kind>: a 1920 x 1080 decoded frame (0 a BGRA tile as
//   LZ4 gives, 1 an NV12 picture as FFmpeg leaves it, 2 an I420 tile as JPEG
//   gives, 3 an NV12 platform pixel buffer drawn as a video frame) from the
//   renderer's update to the GL
//   finish that has it in the head's target (llvmpipe under Xvfb when no
//   display is set): the time a tile adds beyond its decode before a view
//   can show it. Goal: median under 8 ms, p99 under one 60 Hz frame.
//   Arg 1 of the pair: 1 on an OpenGL ES context (clip records as vertices).
// - BM_TileToPresent/<kind>: the same frame pushed into the frame provider of
//   a render system whose display view shows the head in a 1920 x 1080
//   window, until the view's draw reports it ("frame-presented": from the
//   frame's creation to the draw of its head, the frame clock's wait
//   included). Counters median_ms and p99_ms over every frame.
#include <benchmark/benchmark.h>

#include <epoxy/gl.h>
#include <gtk/gtk.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <zul/display/pipeline/frame_provider.hpp>
#include <zul/display/pipeline/image.hpp>
#include <zul/display/pipeline/pixel_buffer.hpp>
#include <zul/display/render/display_view.hpp>
#include <zul/display/render/gl_renderer.hpp>
#include <zul/display/render/render_system.hpp>
#include <zul/display/render_config.hpp>

#include "support/xvfb.hpp"

namespace {

namespace dp = zul::display::pipeline;
namespace fb = zul::display::pipeline::fmt_bits;

dp::DecompressedFrame bench_frame(std::uint64_t id, std::int64_t grab) {
  dp::DecompressedFrame f(id, id, 1, 0, static_cast<std::uint64_t>(grab));
  auto d = std::make_unique<dp::DecompressedData>();
  d->layer = ZUL_DISPLAY_LAYER_FRAME;
  f.add_decompressed_data(std::move(d));
  return f;
}

void BM_ProviderPull60Hz(benchmark::State &state) {
  std::int64_t now = 1'000'000'000;
  dp::FrameProvider p(std::make_shared<dp::ServerClock>(), std::make_shared<dp::ServerClock>(), [&] { return now; });
  p.set_smooth_playback(dp::SmoothPlaybackMode::adaptive());
  std::uint64_t id = 1;
  // 10 s of history: every window full.
  for (int i = 0; i < 600; ++i, now += 16667) {
    p.push(bench_frame(id++, now + 1'000'000));
    p.pull();
  }
  for (auto _ : state) {
    now += 16667;
    p.push(bench_frame(id++, now + 1'000'000));
    benchmark::DoNotOptimize(p.pull());
  }
}
BENCHMARK(BM_ProviderPull60Hz);

struct BenchGl {
  zul::testing::TestDisplay display;
  std::shared_ptr<zul::display::render::RenderContext> context, es_context;
  BenchGl() {
    if (!display.ok() || !gtk_init_check()) return;
    if (auto c = zul::display::render::RenderContext::create()) context = std::move(c).value();
    if (auto c = zul::display::render::RenderContext::create(nullptr, true)) es_context = std::move(c).value();
  }
};
BenchGl &bench_gl() {
  static BenchGl env;
  return env;
}

// 0: a BGRA memory tile (LZ4); 1: an NV12 picture as FFmpeg leaves it
// (H.264); 2: an I420 memory tile (JPEG); 3: an NV12 platform pixel buffer
// (the hardware path's video frames), a new surface each frame as a
// decoder's pool of 4 hands them out.
std::unique_ptr<dp::DecompressedData> bench_piece(int kind, std::vector<std::unique_ptr<dp::BufferPool>> &pools) {
  const zul::display::Rect r{0, 0, 1920, 1080};
  auto d = std::make_unique<dp::DecompressedData>();
  if (kind == 3) {
    static std::vector<std::shared_ptr<dp::platform::PixelBuffer>> surfaces;
    static std::size_t next = 0;
    if (surfaces.empty())
      for (int i = 0; i < 4; ++i) surfaces.push_back(dp::platform::PixelBuffer::create_nv12(1920, 1080));
    auto pb = surfaces[next++ % surfaces.size()];
    // The decoder writes each picture: the surface's seed moves.
    std::fill_n(pb->surface()->writable_plane(0), pb->bytes_per_row_of_plane(0) * 1080, 100);
    std::fill_n(pb->surface()->writable_plane(1), pb->bytes_per_row_of_plane(1) * 540, 128);
    const std::uint32_t format = fb::NV12 | fb::VT | fb::BT709;
    auto md = std::make_shared<dp::MediaDescriptor>(format);
    md->set_pixel_buffer(pb);
    d->set_descriptor(md);
    d->image_format = format;
    d->tiles.push_back({r.to_c(), 0, 1});
  } else if (kind == 2) {
    pools.push_back(std::make_unique<dp::BufferPool>(1920 * 1080 * 3 / 2));
    d->target = pools.back()->acquire();
    d->image_format = fb::I420 | fb::MEM | fb::BT601 | fb::FULL_RANGE;
    d->add_tile(r, 1);
  } else if (kind == 1) {
    AVFrame *f = av_frame_alloc();
    f->format = 23;  // AV_PIX_FMT_NV12
    f->width = 1920;
    f->height = 1080;
    av_frame_get_buffer(f, 64);
    std::fill_n(f->data[0], f->linesize[0] * 1080, 100);
    std::fill_n(f->data[1], f->linesize[1] * 540, 128);
    const std::uint32_t format = fb::NV12 | fb::FFMPEG | fb::BT709;
    auto md = std::make_shared<dp::MediaDescriptor>(format);
    md->set_frame(f);
    d->set_descriptor(md);
    d->image_format = format;
    d->tiles.push_back({r.to_c(), 0, 1});
  } else {
    pools.push_back(std::make_unique<dp::BufferPool>(1920 * 1080 * 4));
    d->target = pools.back()->acquire();
    d->image_format = fb::BGRA | fb::MEM | fb::CS_RGB;
    d->add_tile(r, 1);
  }
  d->width = 1920;
  d->height = 1080;
  d->dirty_rects = {r};
  return d;
}

void BM_TileToTarget(benchmark::State &state) {
  BenchGl &gl = bench_gl();
  const auto &context = state.range(1) ? gl.es_context : gl.context;
  if (!context || !context->bind()) {
    state.SkipWithError("no GL context (no display and no Xvfb)");
    return;
  }
  auto renderer = zul::display::render::GlRenderer::create(*context);
  if (!renderer) {
    state.SkipWithError("no GL renderer");
    return;
  }
  auto &r = *renderer.value();
  r.update(zul::display::DisplayLayout::parse("1920x1080").value(), {});
  std::vector<std::unique_ptr<dp::BufferPool>> pools;
  std::uint64_t id = 1;
  std::vector<double> samples;
  for (auto _ : state) {
    state.PauseTiming();
    pools.clear();  // the previous iteration's frame is gone
    dp::DecompressedFrame f(id, id, 1, 0, 0);
    ++id;
    f.add_decompressed_data(bench_piece(static_cast<int>(state.range(0)), pools));
    std::vector<dp::DecompressedFrame> frames{f};
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    r.update(std::nullopt, frames);
    glFinish();
    samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  // Per frame, not per repetition: the median and p99 of every iteration.
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["median_ms"] = samples[samples.size() / 2];
    state.counters["p99_ms"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  }
  renderer.value().reset();
  context->unbind();
}
BENCHMARK(BM_TileToTarget)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->ArgNames({"bgra0_nv12video1_i420jpeg2_pixbuf3", "es"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

void BM_TileToPresent(benchmark::State &state) {
  BenchGl &gl = bench_gl();
  if (!gl.context) {
    state.SkipWithError("no GL context (no display and no Xvfb)");
    return;
  }
  namespace zr = zul::display::render;
  dp::FrameProvider provider(std::make_shared<dp::ServerClock>(), std::make_shared<dp::ServerClock>());
  ZulRenderConfig *config = zul::display::render_config_new(ZUL_RENDERER_TYPE_AUTO, {}, 0);
  ZulRenderSystem *rs = zr::render_system_new(config, provider);
  zul_render_config_unref(config);
  if (!zr::render_system_renderer(rs)) {
    g_object_unref(rs);
    state.SkipWithError("no GL renderer");
    return;
  }
  std::vector<std::uint64_t> presented;
  g_signal_connect(rs, "frame-presented", G_CALLBACK(+[](ZulRenderSystem *, guint64 v, gpointer out) {
                     static_cast<std::vector<std::uint64_t> *>(out)->push_back(v);
                   }),
                   &presented);
  const zul::display::Rect head{0, 0, 1920, 1080};
  GtkWidget *window = gtk_window_new();
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 1920, 1080);
  gtk_window_set_child(GTK_WINDOW(window), zr::display_view_new(rs, head));
  gtk_window_present(GTK_WINDOW(window));
  provider.push_layout(zul::display::DisplayLayout::parse("1920x1080").value());
  std::vector<std::unique_ptr<dp::BufferPool>> pools;
  std::uint64_t id = 1;
  // Waits (the main context turning: frame clock, ticks, draws, idles) for
  // the next report; false after 5 s without one.
  const auto wait_presented = [&](std::size_t count) {
    const gint64 end = g_get_monotonic_time() + 5'000'000;
    while (presented.size() < count && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, TRUE);
    return presented.size() >= count;
  };
  const auto push = [&] {
    auto piece = bench_piece(static_cast<int>(state.range(0)), pools);
    dp::DecompressedFrame f(id, id, 1, 0, 0);  // created now: the tile arrives
    ++id;
    f.add_decompressed_data(std::move(piece));
    provider.push(f);
  };
  push();  // the first frame completes the head
  zul_render_system_queue_flush(rs);
  if (!wait_presented(1)) {
    state.SkipWithError("the view never drew the first frame");
  } else {
    std::vector<double> samples;
    for (auto _ : state) {
      state.PauseTiming();
      pools.erase(pools.begin(), pools.end() - std::min<std::ptrdiff_t>(2, static_cast<std::ptrdiff_t>(pools.size())));
      state.ResumeTiming();
      push();
      zul_render_system_queue_flush(rs);
      if (!wait_presented(presented.size() + 1)) {
        state.SkipWithError("a frame was never presented");
        break;
      }
      samples.push_back(static_cast<double>(presented.back()) / 1000.0);
    }
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
      state.counters["median_ms"] = samples[samples.size() / 2];
      state.counters["p99_ms"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    }
  }
  gtk_window_destroy(GTK_WINDOW(window));
  g_object_unref(rs);
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
}
BENCHMARK(BM_TileToPresent)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->ArgName("bgra0_nv12video1_i420jpeg2_pixbuf3")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
