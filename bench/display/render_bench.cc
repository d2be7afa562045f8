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
// - BM_TileToTargetPaired/kind:<kind>/es:<es>: BM_TileToTarget's frame beside the
//   floor of the same work, the frame's planes (the same bytes, written
//   just before as a decoder leaves them) uploaded into plain textures of
//   their own size with glTexSubImage2D and a glFinish: no conversion, no
//   head target. One of each per round, the order alternating. Counters
//   ratio (the upload's median over ours: below 1, ours takes longer),
//   ours_median_ms / peer_median_ms, ours_p99_us / peer_p99_us.
// - BM_TileToPresentPaired/kind:<kind>: the time to show a new 1920 x 1080
//   picture, ours beside GTK's own path on the same GL, one of each per
//   round (the order alternating), each in its own undecorated 1920 x 1080
//   window side by side on a 3840 x 1080 screen, each window's frame clock
//   as its side leaves it (ours as the render system runs it; GTK's
//   picture's idle until a picture comes). A picture lands as a tile from
//   a server would, at no particular moment of the display's refresh: each
//   side starts 0-16 ms (the same pseudo-random sequence for both) after
//   the end of its own window's latest frame (its frame clock's
//   "after-paint"), and ends at the "after-paint" of the frame that drew
//   the new picture: GTK's GL renderer has then drawn the window's nodes
//   and swapped its buffers, which on llvmpipe under Xvfb is the picture
//   put to the X server.
//   - ours: from the DecompressedFrame's creation (its tile already
//     written) through the provider's push, the render system's flush (the
//     tile uploaded and drawn into the head's target), the frame clock's
//     tick and the view's draw ("frame-presented", ours_drawn_median_ms)
//     to the end of that frame.
//   - GTK: from just before gdk_memory_texture_new (the BGRA bytes already
//     written, taken without a copy) through gtk_picture_set_paintable (a
//     resize and draw queued) to the end of the frame whose GL renderer
//     uploaded the texture and drew it. The peer is BGRA for every kind:
//     GTK 4.8 has no memory format for NV12 or I420.
//   Counters ratio (GTK's median over ours: above 1, ours shows it sooner),
//   ours_median_ms / peer_median_ms, ours_p99_us / peer_p99_us.
#include <benchmark/benchmark.h>

#include <epoxy/gl.h>
#include <gtk/gtk.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <zul/display/pipeline/frame_provider.hpp>
#include <zul/display/pipeline/image.hpp>
#include <zul/display/pipeline/pixel_buffer.hpp>
#include <zul/display/render/display_view.hpp>
#include <zul/display/render/gl_renderer.hpp>
#include <zul/display/render/render_system.hpp>
#include <zul/display/render_config.hpp>

#include "support/xvfb.hpp"

// Last: Xlib's macros (None, Bool, Status) would meet the names above.
#include <gdk/x11/gdkx.h>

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
  // Room for two 1920 x 1080 windows side by side, each wholly on the
  // screen (a window partly off it is put only in part).
  zul::testing::TestDisplay display{{"-screen", "0", "3840x1080x24"}};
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
// decoder's pool of 4 hands them out; 4: a key's echo, a 24 x 32 BGRA
// memory tile (a character cell and the caret, LZ4) in the middle of the
// 1920 x 1080 head. Every kind's bytes are written, as a
// decoder leaves them: a fresh buffer never written faults in the kernel's
// page of zeros page by page while the upload reads it, a cost the decoder
// has already paid for a real tile (BGRA 1-3 ms slower unwritten on two
// cores).
std::unique_ptr<dp::DecompressedData> bench_piece(int kind, std::vector<std::unique_ptr<dp::BufferPool>> &pools) {
  const zul::display::Rect r = kind == 4 ? zul::display::Rect{948, 524, 24, 32} : zul::display::Rect{0, 0, 1920, 1080};
  auto d = std::make_unique<dp::DecompressedData>();
  if (kind == 4) {
    pools.push_back(std::make_unique<dp::BufferPool>(std::size_t{r.width} * r.height * 4));
    d->target = pools.back()->acquire();
    auto bytes = std::get<dp::BufferHandle>(d->target).as_slice();
    // Each echo differs from the one before, as a typed character does.
    static std::uint8_t shade = 0;
    std::memset(bytes.data(), shade += 37, bytes.size());
    d->image_format = fb::BGRA | fb::MEM | fb::CS_RGB;
    d->add_tile(r, 1);
  } else if (kind == 3) {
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
    auto bytes = std::get<dp::BufferHandle>(d->target).as_slice();
    std::memset(bytes.data(), 100, bytes.size());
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
    auto bytes = std::get<dp::BufferHandle>(d->target).as_slice();
    std::memset(bytes.data(), 100, bytes.size());
    d->image_format = fb::BGRA | fb::MEM | fb::CS_RGB;
    d->add_tile(r, 1);
  }
  d->width = r.width;
  d->height = r.height;
  d->dirty_rects = {r};
  return d;
}

// A renderer of one 1920 x 1080 head on `context`, bound; null (the
// benchmark skipped) without a context or a renderer.
template <typename Context>
std::unique_ptr<zul::display::render::GlRenderer> head_renderer(benchmark::State &state, const Context &context) {
  if (!context || !context->bind()) {
    state.SkipWithError("no GL context (no display and no Xvfb)");
    return nullptr;
  }
  auto renderer = zul::display::render::GlRenderer::create(*context);
  if (!renderer) {
    state.SkipWithError("no GL renderer");
    return nullptr;
  }
  auto r = std::move(renderer.value());
  r->update(zul::display::DisplayLayout::parse("1920x1080").value(), {});
  return r;
}

void BM_TileToTarget(benchmark::State &state) {
  BenchGl &gl = bench_gl();
  const auto &context = state.range(1) ? gl.es_context : gl.context;
  auto renderer = head_renderer(state, context);
  if (!renderer) return;
  auto &r = *renderer;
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
  renderer.reset();
  context->unbind();
}
BENCHMARK(BM_TileToTarget)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->ArgNames({"bgra0_nv12video1_i420jpeg2_pixbuf3", "es"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// A render system on `provider` whose "frame-presented" reports go into
// `presented`; null (the benchmark skipped) when there is no GL renderer.
ZulRenderSystem *presenting_render_system(benchmark::State &state, dp::FrameProvider &provider,
                                          std::vector<std::uint64_t> &presented) {
  namespace zr = zul::display::render;
  ZulRenderConfig *config = zul::display::render_config_new(ZUL_RENDERER_TYPE_AUTO, {}, 0);
  ZulRenderSystem *rs = zr::render_system_new(config, provider);
  zul_render_config_unref(config);
  if (!zr::render_system_renderer(rs)) {
    g_object_unref(rs);
    state.SkipWithError("no GL renderer");
    return nullptr;
  }
  g_signal_connect(rs, "frame-presented", G_CALLBACK(+[](ZulRenderSystem *, guint64 v, gpointer out) {
                     static_cast<std::vector<std::uint64_t> *>(out)->push_back(v);
                   }),
                   &presented);
  return rs;
}

void BM_TileToPresent(benchmark::State &state) {
  BenchGl &gl = bench_gl();
  if (!gl.context) {
    state.SkipWithError("no GL context (no display and no Xvfb)");
    return;
  }
  namespace zr = zul::display::render;
  dp::FrameProvider provider(std::make_shared<dp::ServerClock>(), std::make_shared<dp::ServerClock>());
  std::vector<std::uint64_t> presented;
  ZulRenderSystem *rs = presenting_render_system(state, provider, presented);
  if (!rs) return;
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

double quantile_of(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// The counters of a paired benchmark from each side's times in ms: the
// ratio of the medians (the peer's over ours: above 1, ours takes less),
// the medians in ms and the p99 in µs (scripts/bench's paired rows).
void paired_counters(benchmark::State &state, const std::vector<double> &ours, const std::vector<double> &peer) {
  if (ours.empty() || peer.empty()) return;
  const double om = quantile_of(ours, 0.5), pm = quantile_of(peer, 0.5);
  state.counters["ratio"] = om > 0 ? pm / om : 0;
  state.counters["ours_median_ms"] = om;
  state.counters["peer_median_ms"] = pm;
  state.counters["ours_p99_us"] = quantile_of(ours, 0.99) * 1000;
  state.counters["peer_p99_us"] = quantile_of(peer, 0.99) * 1000;
}

// The planes of a frame of that kind as single-channel textures would hold
// them: {width, height, channels} each.
struct BarePlane {
  int width, height, channels;
};
std::vector<BarePlane> bare_planes(int kind) {
  if (kind == 0) return {{1920, 1080, 4}};
  if (kind == 2) return {{1920, 1080, 1}, {960, 540, 1}, {960, 540, 1}};
  return {{1920, 1080, 1}, {960, 540, 2}};
}

// Per iteration one of each side, the order alternating, while `before`
// (run first each time) says go on.
template <typename Ours, typename Peer, typename Before>
void alternate_pairs(benchmark::State &state, const Ours &ours, const Peer &peer, const Before &before) {
  bool ours_first = true;
  for (auto _ : state) {
    if (!before()) break;
    if (ours_first) {
      ours();
      peer();
    } else {
      peer();
      ours();
    }
    ours_first = !ours_first;
  }
}

void BM_TileToTargetPaired(benchmark::State &state) {
  BenchGl &gl = bench_gl();
  const bool es = state.range(1) != 0;
  const auto &context = es ? gl.es_context : gl.context;
  auto renderer = head_renderer(state, context);
  if (!renderer) return;
  auto &r = *renderer;
  const int kind = static_cast<int>(state.range(0));
  // The floor's textures, made once as a renderer would keep them.
  const std::vector<BarePlane> planes = bare_planes(kind);
  std::vector<GLuint> textures(planes.size());
  std::vector<std::vector<std::uint8_t>> bytes;
  glGenTextures(static_cast<GLsizei>(textures.size()), textures.data());
  const auto gl_formats = [](int channels) -> std::pair<GLenum, GLenum> {
    // BGRA bytes go in as RGBA, as the renderer's own tiles do: on
    // llvmpipe GL_BGRA data is converted texel by texel (4 ms a 1080p
    // tile against 0.7 ms), the swap costs a shader nothing.
    if (channels == 4) return {GL_RGBA8, GL_RGBA};
    return channels == 2 ? std::pair<GLenum, GLenum>{GL_RG8, GL_RG} : std::pair<GLenum, GLenum>{GL_R8, GL_RED};
  };
  for (std::size_t i = 0; i < planes.size(); ++i) {
    glBindTexture(GL_TEXTURE_2D, textures[i]);
    const auto [internal, format] = gl_formats(planes[i].channels);
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internal), planes[i].width, planes[i].height, 0, format,
                 GL_UNSIGNED_BYTE, nullptr);
    bytes.emplace_back(static_cast<std::size_t>(planes[i].width) * planes[i].height * planes[i].channels);
  }
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  std::vector<std::unique_ptr<dp::BufferPool>> pools;
  std::uint64_t id = 1;
  std::vector<double> ours, peer;
  const auto time_ours = [&] {
    pools.clear();  // the previous frame is gone
    dp::DecompressedFrame f(id, id, 1, 0, 0);
    ++id;
    f.add_decompressed_data(bench_piece(kind, pools));
    std::vector<dp::DecompressedFrame> frames{f};
    const auto start = std::chrono::steady_clock::now();
    r.update(std::nullopt, frames);
    glFinish();
    ours.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  };
  const auto time_peer = [&] {
    for (auto &b : bytes) std::memset(b.data(), static_cast<int>(id & 0xff), b.size());
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < planes.size(); ++i) {
      glBindTexture(GL_TEXTURE_2D, textures[i]);
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, planes[i].width, planes[i].height,
                      gl_formats(planes[i].channels).second, GL_UNSIGNED_BYTE, bytes[i].data());
    }
    glFinish();
    peer.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  };
  alternate_pairs(state, time_ours, time_peer, [] { return true; });
  paired_counters(state, ours, peer);
  glBindTexture(GL_TEXTURE_2D, 0);
  glDeleteTextures(static_cast<GLsizei>(textures.size()), textures.data());
  renderer.reset();
  context->unbind();
}
BENCHMARK(BM_TileToTargetPaired)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->ArgNames({"kind", "es"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()  // the thread waits for llvmpipe's: little CPU time of its own
    ->MinTime(3.0);

// The start ("before-paint") and end ("after-paint") of each frame of a
// window's frame clock, in µs of the monotonic clock; the clock is held
// until the handlers are gone.
struct FrameEnds {
  GdkFrameClock *clock = nullptr;
  gulong handlers[2] = {0, 0};
  std::vector<gint64> starts, ends;
  explicit FrameEnds(GtkWidget *window) {
    clock = gtk_widget_get_frame_clock(window);
    if (!clock) return;
    g_object_ref(clock);
    const auto note = G_CALLBACK(+[](GdkFrameClock *, gpointer data) {
      static_cast<std::vector<gint64> *>(data)->push_back(g_get_monotonic_time());
    });
    handlers[0] = g_signal_connect(clock, "before-paint", note, &starts);
    handlers[1] = g_signal_connect(clock, "after-paint", note, &ends);
  }
  ~FrameEnds() {
    if (!clock) return;
    for (gulong h : handlers) g_signal_handler_disconnect(clock, h);
    g_object_unref(clock);
  }
  FrameEnds(const FrameEnds &) = delete;
  FrameEnds &operator=(const FrameEnds &) = delete;
  // The first frame end at or after `t`, or 0 when none came yet.
  gint64 first_end_at_or_after(gint64 t) const {
    const auto it = std::lower_bound(ends.begin(), ends.end(), t);
    return it == ends.end() ? 0 : *it;
  }
  // The start of the frame that ended at `end`.
  gint64 start_of(gint64 end) const {
    const auto it = std::lower_bound(starts.begin(), starts.end(), end);
    return it == starts.begin() ? end : *(it - 1);
  }
};

// Turns the main context until `done` or 5 s passed; false then.
template <typename Done>
bool turn_until(Done done, gint64 within_us = 5'000'000) {
  const gint64 end = g_get_monotonic_time() + within_us;
  // A loop with nothing due would block for good: a wake every 20 ms lets
  // the time limit hold.
  const guint wake = g_timeout_add(20, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(wake);
  return done();
}

GtkWidget *bench_window(GtkWidget *child, int x) {
  GtkWidget *window = gtk_window_new();
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 1920, 1080);
  gtk_window_set_child(GTK_WINDOW(window), child);
  gtk_window_present(GTK_WINDOW(window));
  // No window manager: the window goes where it is told.
  GdkSurface *s = gtk_native_get_surface(GTK_NATIVE(window));
  if (x != 0 && s != nullptr && GDK_IS_X11_SURFACE(s)) {
    Display *xd = gdk_x11_display_get_xdisplay(gdk_surface_get_display(s));
    XMoveWindow(xd, gdk_x11_surface_get_xid(s), x, 0);
    XFlush(xd);
  }
  return window;
}

// Frames per second of a window's clock over a run: whether it ran.
double clock_rate(const FrameEnds &e) {
  return e.ends.size() < 2 ? 0.0 : 1e6 * static_cast<double>(e.ends.size() - 1) /
                                        static_cast<double>(e.ends.back() - e.ends.front());
}

// Turns the main context, sleeping in it, until `until` (µs) or `done`.
template <typename Done>
void turn_to(gint64 until, const Done &done) {
  while (!done()) {
    const gint64 left = until - g_get_monotonic_time();
    if (left <= 0) return;
    GSource *wake = g_timeout_source_new(static_cast<guint>(std::max<gint64>(1, left / 1000)));
    g_source_set_callback(wake, +[](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(wake, nullptr);
    g_main_context_iteration(nullptr, TRUE);
    g_source_destroy(wake);
    g_source_unref(wake);
  }
}

// Waits `phase` µs after the end of the window's latest frame (a frame of a
// running clock, which ends within 50 ms, else the one that drew the
// previous picture), the main context turning meanwhile.
void wait_phase_after_frame(const FrameEnds &e, gint64 phase) {
  const std::size_t count = e.ends.size();
  turn_to(g_get_monotonic_time() + 50'000, [&] { return e.ends.size() > count; });
  const gint64 from = e.ends.empty() ? g_get_monotonic_time() : e.ends.back();
  turn_to(from + phase, [] { return false; });
}

// The pseudo-random phases (0-16.7 ms) the sides of a round start at.
struct Phases {
  std::uint32_t lcg = 12345;
  gint64 next() {
    lcg = lcg * 1664525u + 1013904223u;
    return static_cast<gint64>((lcg >> 8) % 16667);
  }
};

// The timed rounds of a paired benchmark: per iteration a new phase, then
// one of each side, the order alternating, until `error` says why not.
template <typename Ours, typename Peer>
void alternate_rounds(benchmark::State &state, const std::string &error, Phases &phases, gint64 &phase,
                      const Ours &ours, const Peer &peer) {
  alternate_pairs(state, ours, peer, [&] {
    if (!error.empty()) return false;
    phase = phases.next();
    return true;
  });
}

// A display view in its own window on its own render system and provider,
// and what timing its pictures gave (ms): to the end of the frame that
// showed each, to the view's draw ("frame-presented"), that frame's own
// length, and the process's CPU time from the tile's creation to that end.
struct PresentSide {
  dp::FrameProvider provider{std::make_shared<dp::ServerClock>(), std::make_shared<dp::ServerClock>()};
  std::vector<std::uint64_t> presented;
  ZulRenderSystem *rs = nullptr;
  // The side's display view, and how many of its pictures it put straight
  // into its window (the memory path at the head's size): those are shown
  // when the put returns (the server has them in the window), not at the
  // end of a later frame.
  GtkWidget *view = nullptr;
  std::size_t put = 0;
  std::vector<double> shown, drawn, frame, cpu;
};

double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// One picture of `kind` shown on `side`: it lands `phase` µs after the end
// of the window's latest frame, as a tile from a server would, at no
// particular moment of the display's refresh. An error text, or empty.
std::string time_present(PresentSide &side, const FrameEnds &ends, int kind, gint64 phase,
                         std::vector<std::unique_ptr<dp::BufferPool>> &pools, std::uint64_t &id) {
  // A key's echo lands on a head already shown whole (a head with a cell
  // never painted presents nothing): the side's first picture paints it.
  if (kind == 4 && side.presented.empty())
    if (std::string e = time_present(side, ends, 0, phase, pools, id); !e.empty()) return e;
  pools.erase(pools.begin(), pools.end() - std::min<std::ptrdiff_t>(2, static_cast<std::ptrdiff_t>(pools.size())));
  auto piece = bench_piece(kind, pools);
  wait_phase_after_frame(ends, phase);
  const double cpu_before = process_cpu_ms();
  dp::DecompressedFrame f(id, id, 1, 0, 0);  // created now: the tile arrives
  ++id;
  const gint64 created = f.creation_time();
  f.add_decompressed_data(std::move(piece));
  const std::size_t seen = side.presented.size();
  namespace zr = zul::display::render;
  const std::uint64_t puts = side.view ? zr::display_view_direct_puts(ZUL_GTK_DISPLAY_VIEW(side.view)) : 0;
  side.provider.push(f);
  zul_render_system_queue_flush(side.rs);
  if (!turn_until([&] { return side.presented.size() > seen; })) return "a frame was never presented";
  const bool put = side.view && zr::display_view_direct_puts(ZUL_GTK_DISPLAY_VIEW(side.view)) > puts;
  // The draw came at created + the reported µs; its frame ended at the
  // next "after-paint" (before the report, which waits for an idle). A
  // picture put into the window was there when the put returned.
  const gint64 drawn_at = created + static_cast<gint64>(side.presented.back());
  const gint64 end = put ? drawn_at : ends.first_end_at_or_after(drawn_at);
  if (end == 0) return "no frame end after the view's draw";
  // The frame that drew it; for a put, the frame after it (its cells kept,
  // nothing of the view painted again), which the CPU time takes in too.
  gint64 frame_end = end;
  if (put) {
    ++side.put;
    // A small put may leave GTK nothing to paint: then the CPU time runs
    // to 50 ms after it.
    const std::size_t frames = ends.ends.size();
    frame_end = turn_until([&] { return ends.ends.size() > frames; }, 50'000) ? ends.ends[frames] : g_get_monotonic_time();
  }
  side.cpu.push_back(process_cpu_ms() - cpu_before);
  side.shown.push_back(static_cast<double>(end - created) / 1000.0);
  side.drawn.push_back(static_cast<double>(side.presented.back()) / 1000.0);
  side.frame.push_back(static_cast<double>(frame_end - ends.start_of(frame_end)) / 1000.0);
  return {};
}

void BM_TileToPresentPaired(benchmark::State &state) {
  BenchGl &gl = bench_gl();
  if (!gl.context) {
    state.SkipWithError("no GL context (no display and no Xvfb)");
    return;
  }
  namespace zr = zul::display::render;
  const int kind = static_cast<int>(state.range(0));
  PresentSide ours;
  ours.rs = presenting_render_system(state, ours.provider, ours.presented);
  if (!ours.rs) return;
  GtkWidget *ours_window = bench_window(zr::display_view_new(ours.rs, {0, 0, 1920, 1080}), 0);
  GtkWidget *picture = gtk_picture_new();
  gtk_picture_set_can_shrink(GTK_PICTURE(picture), TRUE);
  GtkWidget *peer_window = bench_window(picture, 1920);
  {
    FrameEnds ours_ends(ours_window), peer_ends(peer_window);
    ours.provider.push_layout(zul::display::DisplayLayout::parse("1920x1080").value());
    std::vector<std::unique_ptr<dp::BufferPool>> pools;
    std::uint64_t id = 1;
    // The phases repeat for both sides: one round's ours and peer get the same.
    Phases phases;
    gint64 phase = 0;
    // peer / *_frame: GTK's picture, and the frame that showed it, from its
    // "before-paint" to its "after-paint".
    std::vector<double> peer, peer_frame;
    std::string error;
    const auto time_ours = [&] {
      if (std::string e = time_present(ours, ours_ends, kind, phase, pools, id); !e.empty()) error = e;
    };
    std::size_t shade = 0;
    const auto time_peer = [&] {
      constexpr std::size_t kBytes = std::size_t{1920} * 1080 * 4;
      auto *pixels = static_cast<guint8 *>(g_malloc(kBytes));
      std::memset(pixels, static_cast<int>(shade++ * 37 % 256), kBytes);
      wait_phase_after_frame(peer_ends, phase);
      const gint64 start = g_get_monotonic_time();
      GBytes *b = g_bytes_new_take(pixels, kBytes);
      GdkTexture *t = gdk_memory_texture_new(1920, 1080, GDK_MEMORY_DEFAULT, b, 1920 * 4);
      g_bytes_unref(b);
      gtk_picture_set_paintable(GTK_PICTURE(picture), GDK_PAINTABLE(t));
      g_object_unref(t);
      const std::size_t seen = peer_ends.ends.size();
      if (!turn_until([&] { return peer_ends.ends.size() > seen; })) return void(error = "GTK never drew the picture");
      const gint64 end = peer_ends.ends[seen];
      peer.push_back(static_cast<double>(end - start) / 1000.0);
      peer_frame.push_back(static_cast<double>(end - peer_ends.start_of(end)) / 1000.0);
    };
    // The first frame of each completes its head and uploads its shaders.
    for (int i = 0; i < 3 && error.empty(); ++i) {
      time_ours();
      time_peer();
    }
    for (auto *v : {&ours.shown, &ours.drawn, &ours.frame, &ours.cpu, &peer, &peer_frame}) v->clear();
    alternate_rounds(state, error, phases, phase, time_ours, time_peer);
    if (!error.empty()) state.SkipWithError(error.c_str());
    paired_counters(state, ours.shown, peer);
    if (!ours.drawn.empty()) {
      state.counters["ours_drawn_median_ms"] = quantile_of(ours.drawn, 0.5);
      state.counters["ours_frame_median_ms"] = quantile_of(ours.frame, 0.5);
      state.counters["peer_frame_median_ms"] = quantile_of(peer_frame, 0.5);
      state.counters["ours_clock_fps"] = clock_rate(ours_ends);
      state.counters["peer_clock_fps"] = clock_rate(peer_ends);
    }
    if (GskRenderer *gsk = gtk_native_get_renderer(GTK_NATIVE(peer_window))) state.SetLabel(G_OBJECT_TYPE_NAME(gsk));
  }
  gtk_window_destroy(GTK_WINDOW(peer_window));
  gtk_window_destroy(GTK_WINDOW(ours_window));
  g_object_unref(ours.rs);
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
}
BENCHMARK(BM_TileToPresentPaired)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->ArgName("kind")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(20.0);


// BM_TileToPresentPaint/kind:<kind>: the same picture shown by the two ways
// a display view paints, one of each per round (the order alternating),
// each on its own render system in its own 1920 x 1080 window side by side,
// each side starting at the same pseudo-random phase after its window's
// latest frame: ours, the memory path (the window painted by GTK's Cairo
// renderer, the view showing the head's memory picture), against the GL
// path (GTK's GL renderer, the view's GL area or the target handed to GTK),
// each to the end of the frame that showed it. Counters: ratio (the GL
// path's median over the memory path's: above 1, memory shows it sooner),
// ours/peer median ms and p99 µs, the CPU time of the whole process (every
// thread: the rasteriser's too, not the X server's) per picture, from the
// tile's creation to that frame's end (cpu_ratio: the GL path's over the
// memory path's), and each window's frame length. A picture the memory
// path's view put straight into its window (at the head's own size, with
// the X server sharing the head's memory) is shown when the put returns:
// the server has then copied it into the window; its CPU time runs to the
// end of the frame after it (ours_put_share: the share of pictures put).
void BM_TileToPresentPaint(benchmark::State &state) {
  BenchGl &gl = bench_gl();
  if (!gl.context) {
    state.SkipWithError("no GL context (no display and no Xvfb)");
    return;
  }
  namespace zr = zul::display::render;
  const int kind = static_cast<int>(state.range(0));
  PresentSide memory, glside;
  memory.rs = presenting_render_system(state, memory.provider, memory.presented);
  glside.rs = memory.rs ? presenting_render_system(state, glside.provider, glside.presented) : nullptr;
  if (!glside.rs) {
    if (memory.rs) g_object_unref(memory.rs);
    return;
  }
  GtkWidget *memory_window = gtk_window_new();
  gtk_window_set_decorated(GTK_WINDOW(memory_window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(memory_window), 1920, 1080);
  memory.view = zr::display_view_new(memory.rs, {0, 0, 1920, 1080});
  gtk_window_set_child(GTK_WINDOW(memory_window), memory.view);
  zr::present_with_cairo(GTK_WINDOW(memory_window));
  GtkWidget *gl_window = bench_window(zr::display_view_new(glside.rs, {0, 0, 1920, 1080}), 1920);
  {
    FrameEnds memory_ends(memory_window), gl_ends(gl_window);
    for (PresentSide *side : {&memory, &glside})
      side->provider.push_layout(zul::display::DisplayLayout::parse("1920x1080").value());
    std::vector<std::unique_ptr<dp::BufferPool>> pools;
    std::uint64_t id = 1;
    Phases phases;
    gint64 phase = 0;
    std::string error;
    const auto time_side = [&](PresentSide &side, const FrameEnds &ends) {
      if (!error.empty()) return;
      if (std::string e = time_present(side, ends, kind, phase, pools, id); !e.empty()) error = e;
    };
    for (int i = 0; i < 3 && error.empty(); ++i) {
      time_side(memory, memory_ends);
      time_side(glside, gl_ends);
    }
    for (PresentSide *side : {&memory, &glside}) {
      for (auto *v : {&side->shown, &side->drawn, &side->frame, &side->cpu}) v->clear();
      side->put = 0;
    }
    alternate_rounds(state, error, phases, phase, [&] { time_side(memory, memory_ends); },
                     [&] { time_side(glside, gl_ends); });
    if (!error.empty()) state.SkipWithError(error.c_str());
    paired_counters(state, memory.shown, glside.shown);
    if (!memory.cpu.empty() && !glside.cpu.empty()) {
      const double ours_cpu = quantile_of(memory.cpu, 0.5), peer_cpu = quantile_of(glside.cpu, 0.5);
      state.counters["ours_cpu_ms"] = ours_cpu;
      state.counters["peer_cpu_ms"] = peer_cpu;
      state.counters["cpu_ratio"] = ours_cpu > 0 ? peer_cpu / ours_cpu : 0;
      state.counters["ours_frame_median_ms"] = quantile_of(memory.frame, 0.5);
      state.counters["peer_frame_median_ms"] = quantile_of(glside.frame, 0.5);
      state.counters["ours_clock_fps"] = clock_rate(memory_ends);
      state.counters["peer_clock_fps"] = clock_rate(gl_ends);
      state.counters["ours_put_share"] = static_cast<double>(memory.put) / static_cast<double>(memory.shown.size());
    }
    const auto renderer = [](GtkWidget *w) {
      GskRenderer *gsk = gtk_native_get_renderer(GTK_NATIVE(w));
      return std::string(gsk ? G_OBJECT_TYPE_NAME(gsk) : "none");
    };
    state.SetLabel(renderer(memory_window) + " / " + renderer(gl_window));
  }
  gtk_window_destroy(GTK_WINDOW(gl_window));
  gtk_window_destroy(GTK_WINDOW(memory_window));
  g_object_unref(glside.rs);
  g_object_unref(memory.rs);
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
}
BENCHMARK(BM_TileToPresentPaint)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Arg(4)
    ->ArgName("kind")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(20.0);

}  // namespace

BENCHMARK_MAIN();
