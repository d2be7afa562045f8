// H.264 decode + conversion to BGRA through the frame pipeline's decoder, at
// 1080p and 2160p, one slice and four slices a picture, against `ffmpeg
// -benchmark` decoding the same file to bgra (its frame threads, and slice
// threads), with each frame's latency (unit in to picture out, median and
// 99th percentile) beside the rate, ours and libavcodec's frame threads.
// The CPU time per frame of each beside it, and the paired rounds
// (BM_Paired) in which the four alternate pass by pass under the same load.
// The streams are made by the ffmpeg CLI at start-up (no B-frames, as a
// display server sends them). The table at the end gives the ratios.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <pxq/color.hpp>
#include <zul/display/pipeline/media.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

using namespace zul::display::pipeline;

namespace {

struct Clip {
  int w, h, slices, frames;
  std::string file;
  std::vector<std::vector<std::uint8_t>> units;
};

std::string tmpdir() {
  static std::string dir = g_dir_make_tmp("zul-frames-bench-XXXXXX", nullptr);
  return dir;
}

std::string run(const std::string &cmd) {
  gchar *out = nullptr, *err = nullptr;
  gint status = 0;
  if (!g_spawn_command_line_sync(cmd.c_str(), &out, &err, &status, nullptr)) return {};
  std::string s = std::string(out ? out : "") + (err ? err : "");
  g_free(out), g_free(err);
  return s;
}

// The stream as a display server sends it: no B-frames, and `slices` slices
// a picture (one: the picture in one piece, which slice threads cannot
// share out; our servers code as many as a client's decoder has threads).
Clip &clip(int w, int h, int slices) {
  static std::map<std::pair<int, int>, Clip> clips;
  auto it = clips.find({h, slices});
  if (it != clips.end()) return it->second;
  Clip c{w, h, slices, h > 1080 ? 60 : 120,
         tmpdir() + "/" + std::to_string(h) + "-" + std::to_string(slices) + ".h264", {}};
  run(std::string(ZUL_FFMPEG) + " -loglevel error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
      std::to_string(h) + ":rate=30 -frames:v " + std::to_string(c.frames) +
      " -pix_fmt yuv420p -c:v libx264 -preset veryfast -bf 0 -b:v 8M -x264-params aud=1:slices=" +
      std::to_string(slices) + " -f h264 " + c.file);
  std::ifstream in(c.file, std::ios::binary);
  std::vector<std::uint8_t> s{std::istreambuf_iterator<char>(in), {}};
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 4 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1F) == 9) starts.push_back(i);
  starts.push_back(s.size());
  for (std::size_t k = 0; k + 1 < starts.size(); ++k) c.units.emplace_back(s.begin() + starts[k], s.begin() + starts[k + 1]);
  return clips.emplace(std::make_pair(h, slices), std::move(c)).first->second;
}

std::string clip_key(const Clip &c) { return std::to_string(c.h) + "p/" + std::to_string(c.slices); }

// The process's CPU time (every thread's) in microseconds: over the wall
// time of a loop, how many of its cores the decode kept busy.
double process_cpu_us() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

double quantile_us(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

std::map<std::string, double> g_ours, g_ffmpeg;
std::map<std::string, std::pair<double, double>> g_latency;  // p50, p99 us

// Ours: each access unit through the display decoder, converted to BGRA.
// Units go in as the decoder takes them, as a decode thread takes its
// requests, and the decoder is told, as its decode thread tells it, how
// many wait behind each: the whole clip waits, so from the IDR picture on
// it decodes on frame threads (as many as FFmpeg's own count for the
// processors it may run on), which is what a stream that outruns its slice
// threads gets. A picture's conversion runs on while the next unit
// decodes, into its own destination (a ring of one more than the decoder
// may hold in its frame threads and in conversion, as a stream's buffer
// pool gives each frame its own). Latency per frame: from the unit handed
// to the decoder to its BGRA picture ready. One pass over the clip, a
// fresh stream (the decoder starts at the IDR picture); false when a unit
// fails. With `backlog` false the decoder is told that nothing waits, as a
// decode thread that keeps up tells it: it stays on slice threads with low
// delay, the way it decoded every stream before it learned of backlogs.
bool ours_pass(const Clip &c, std::vector<std::vector<std::uint8_t>> &outs, std::vector<double> &latency,
               bool backlog = true) {
  DisplayDecoder dec(Codec::H264, {2, 9, 14}, {});
  bool ok = true;
  std::size_t k = 0;
  for (const auto &u : c.units) {
    auto data = DisplayCompressedData::build(u, c.w, c.h, {}).value();
    const gint64 in = g_get_monotonic_time();
    dec.set_backlog(backlog ? c.units.size() - k - 1 : 0);
    // Outcomes come one at a time, in order: the vector needs no lock.
    dec.decode_then(kFormatBgraMem, data, {outs[k++ % outs.size()]}, {},
                    [&ok, &latency, in](wuk::Result<wuk::Ok, MediaError> r) {
                      ok = ok && r.is_ok();
                      latency.push_back(static_cast<double>(g_get_monotonic_time() - in));
                    });
  }
  dec.finish();
  return ok;
}

std::vector<std::vector<std::uint8_t>> our_destinations(const Clip &c) {
  return std::vector<std::vector<std::uint8_t>>(kPicturesInConversion + kPicturesHeldBehind + 1,
                                                std::vector<std::uint8_t>(std::size_t(c.w) * c.h * 4));
}

// libavcodec with frame threads (FFmpeg's default, as the ffmpeg CLI runs
// it) fed the same units back to back, each picture converted to BGRA by
// the colour library's column our decoder takes; each frame's latency from
// its unit sent to its picture received, which holds the frames the
// threads keep in flight. One pass; the threads it ran, 0 when it failed.
// libavcodec's picture to BGRA as the decoder's own conversion does it
// (the widest column), for the frame-thread peers.
void convert_to_bgra(const AVFrame &frame, int w, int h, std::vector<std::uint8_t> &out) {
  namespace cp = zul_color_primitives;
  const std::uint64_t strides[3] = {static_cast<std::uint64_t>(frame.linesize[0]),
                                    static_cast<std::uint64_t>(frame.linesize[1]),
                                    static_cast<std::uint64_t>(frame.linesize[2])};
  const std::size_t rows = static_cast<std::size_t>(h);
  cp::SrcPlane src[3] = {{frame.data[0], rows * strides[0]},
                         {frame.data[1], rows / 2 * strides[1]},
                         {frame.data[2], rows / 2 * strides[2]}};
  const std::uint64_t dst_stride[1] = {std::uint64_t(w) * 4};
  cp::DstPlane dst[1] = {{out.data(), out.size()}};
  (void)cp::convert_image_widest(w, h, {cp::PixelFormat::I420, cp::ColorSpace::Bt709, 3}, cp::Strides(strides, 3),
                                 cp::SrcPlanes(src, 3), {cp::PixelFormat::Bgra, cp::ColorSpace::Rgb, 1},
                                 cp::Strides(dst_stride, 1), dst);
}

int frame_threads_pass(const Clip &c, std::vector<std::uint8_t> &out, std::vector<double> &latency) {
  namespace cp = zul_color_primitives;
  AVCodecContext *ctx = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
  ctx->thread_type = FF_THREAD_FRAME;
  ctx->thread_count = 0;
  if (avcodec_open2(ctx, ctx->codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return 0;
  }
  int threads = ctx->thread_count;
  AVFrame *frame = av_frame_alloc();
  AVPacket *pkt = av_packet_alloc();
  std::vector<std::uint8_t> padded;
  std::vector<gint64> sent;
  std::size_t next_out = 0;
  auto drain = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      convert_to_bgra(*frame, c.w, c.h, out);
      latency.push_back(static_cast<double>(g_get_monotonic_time() - sent[next_out++]));
      av_frame_unref(frame);
    }
  };
  for (const auto &u : c.units) {
    padded.assign(u.begin(), u.end());
    padded.resize(u.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    pkt->data = padded.data();
    pkt->size = static_cast<int>(u.size());
    sent.push_back(g_get_monotonic_time());
    if (avcodec_send_packet(ctx, pkt) < 0) {
      threads = 0;
      break;
    }
    drain();
  }
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return threads;
}

// The ffmpeg CLI decoding the same file to BGRA, with its default frame
// threads or with slice threads: its own `-benchmark` times (the real time
// of its run, and its user and system time, start-up included).
struct CliRun {
  double rtime = 0, cpu = 0;
};

std::optional<CliRun> cli_pass(const Clip &c, bool slice) {
  const std::string out = run(std::string(ZUL_FFMPEG) + " -hide_banner -nostats -benchmark" +
                              (slice ? " -thread_type slice" : "") + " -i " + c.file + " -pix_fmt bgra -f null -");
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("utime=([0-9.]+)s stime=([0-9.]+)s rtime=([0-9.]+)s"))) return std::nullopt;
  return CliRun{std::stod(m[3]), std::stod(m[1]) + std::stod(m[2])};
}

Clip *clip_of(benchmark::State &state) {
  Clip &c = clip(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
  if (!c.units.empty()) return &c;
  state.SkipWithError("needs the ffmpeg CLI with libx264 (Debian ffmpeg)");
  return nullptr;
}

// The rate, the latency quantiles, how many cores the process kept busy
// and its CPU time per frame (every thread's) over a loop of passes.
void report(benchmark::State &state, std::int64_t frames, gint64 t0, double cpu0, const std::vector<double> &latency) {
  const double us = static_cast<double>(g_get_monotonic_time() - t0), cpu = process_cpu_us() - cpu0;
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["p50_us"] = quantile_us(latency, 0.5);
  state.counters["p99_us"] = quantile_us(latency, 0.99);
  state.counters["busy_cores"] = cpu / us;
  state.counters["cpu_us_per_frame"] = frames > 0 ? cpu / static_cast<double>(frames) : 0;
}

void BM_Pipeline(benchmark::State &state) {
  Clip *c = clip_of(state);
  if (c == nullptr) return;
  auto outs = our_destinations(*c);
  std::vector<double> latency;
  std::int64_t frames = 0;
  const gint64 t0 = g_get_monotonic_time();
  const double cpu0 = process_cpu_us();
  for (auto _ : state) {
    if (!ours_pass(*c, outs, latency)) {
      state.SkipWithError("decode failed");
      return;
    }
    frames += static_cast<std::int64_t>(c->units.size());
  }
  report(state, frames, t0, cpu0, latency);
  auto &slot = g_ours[clip_key(*c)];
  slot = std::max(slot, frames / ((g_get_monotonic_time() - t0) / 1e6));
  g_latency["ours " + clip_key(*c)] = {quantile_us(latency, 0.5), quantile_us(latency, 0.99)};
}

// The same passes with no backlog told: slice threads and low delay all the
// way, units still handed over as fast as the decoder takes them. Beside
// BM_Pipeline it shows what the move to frame threads behind a stream costs
// in latency and gives in rate.
void BM_PipelineLowDelay(benchmark::State &state) {
  Clip *c = clip_of(state);
  if (c == nullptr) return;
  auto outs = our_destinations(*c);
  std::vector<double> latency;
  std::int64_t frames = 0;
  const gint64 t0 = g_get_monotonic_time();
  const double cpu0 = process_cpu_us();
  for (auto _ : state) {
    if (!ours_pass(*c, outs, latency, false)) {
      state.SkipWithError("decode failed");
      return;
    }
    frames += static_cast<std::int64_t>(c->units.size());
  }
  report(state, frames, t0, cpu0, latency);
}

void BM_FrameThreads(benchmark::State &state) {
  Clip *c = clip_of(state);
  if (c == nullptr) return;
  std::vector<std::uint8_t> out(std::size_t(c->w) * c->h * 4);
  std::vector<double> latency;
  std::int64_t frames = 0;
  int threads = 0;
  const gint64 t0 = g_get_monotonic_time();
  const double cpu0 = process_cpu_us();
  for (auto _ : state) {
    threads = frame_threads_pass(*c, out, latency);
    if (threads == 0) {
      state.SkipWithError("libavcodec failed");
      return;
    }
    frames += static_cast<std::int64_t>(c->units.size());
  }
  report(state, frames, t0, cpu0, latency);
  state.counters["threads"] = threads;
  g_latency["frame threads " + clip_key(*c)] = {quantile_us(latency, 0.5), quantile_us(latency, 0.99)};
}

// The latency per frame at a stream's own pace (30 pictures a second, as the
// clips are made), where a display stream's pictures come: each unit handed
// over at its time, ours through the display decoder, or libavcodec's frame
// threads. Ours converts a picture before the next comes, so nothing
// overlaps and the latency is the decode and the conversion; frame threads
// hand a picture out only once later units have come in, so theirs is
// frames. Last argument: 0 ours, 1 frame threads. One pass a repetition.
void BM_PacedLatency(benchmark::State &state) {
  Clip *c = clip_of(state);
  if (c == nullptr) return;
  namespace cp = zul_color_primitives;
  const bool ours = state.range(3) == 0;
  constexpr gint64 kInterval = G_USEC_PER_SEC / 30;
  auto outs = our_destinations(*c);
  std::vector<double> latency;
  std::int64_t frames = 0;
  const gint64 t0 = g_get_monotonic_time();
  const double cpu0 = process_cpu_us();
  for (auto _ : state) {
    const gint64 start = g_get_monotonic_time();
    const auto wait_turn = [&](std::size_t k) {
      const gint64 due = start + static_cast<gint64>(k) * kInterval, now = g_get_monotonic_time();
      if (due > now) g_usleep(static_cast<gulong>(due - now));
    };
    bool ok = true;
    if (ours) {
      DisplayDecoder dec(Codec::H264, {2, 9, 14}, {});
      for (std::size_t k = 0; k < c->units.size(); ++k) {
        wait_turn(k);
        auto data = DisplayCompressedData::build(c->units[k], c->w, c->h, {}).value();
        const gint64 in = g_get_monotonic_time();
        dec.decode_then(kFormatBgraMem, data, {outs[k % outs.size()]}, {},
                        [&ok, &latency, in](wuk::Result<wuk::Ok, MediaError> r) {
                          ok = ok && r.is_ok();
                          latency.push_back(static_cast<double>(g_get_monotonic_time() - in));
                        });
      }
      dec.finish();
    } else {
      AVCodecContext *ctx = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
      ctx->thread_type = FF_THREAD_FRAME;
      ctx->thread_count = 0;
      ok = avcodec_open2(ctx, ctx->codec, nullptr) >= 0;
      AVFrame *frame = av_frame_alloc();
      AVPacket *pkt = av_packet_alloc();
      std::vector<std::uint8_t> padded;
      std::vector<gint64> sent;
      std::size_t next_out = 0;
      auto drain = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) {
          convert_to_bgra(*frame, c->w, c->h, outs[0]);
          latency.push_back(static_cast<double>(g_get_monotonic_time() - sent[next_out++]));
          av_frame_unref(frame);
        }
      };
      for (std::size_t k = 0; ok && k < c->units.size(); ++k) {
        wait_turn(k);
        padded.assign(c->units[k].begin(), c->units[k].end());
        padded.resize(c->units[k].size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        pkt->data = padded.data();
        pkt->size = static_cast<int>(c->units[k].size());
        sent.push_back(g_get_monotonic_time());
        ok = avcodec_send_packet(ctx, pkt) >= 0;
        drain();
      }
      avcodec_send_packet(ctx, nullptr);
      drain();
      av_packet_free(&pkt);
      av_frame_free(&frame);
      avcodec_free_context(&ctx);
    }
    if (!ok) {
      state.SkipWithError("a decode failed");
      return;
    }
    frames += static_cast<std::int64_t>(c->units.size());
  }
  report(state, frames, t0, cpu0, latency);
}

// Last argument: 0 frame threads, 1 slice threads. The best run's rate and
// CPU time per frame.
void BM_FfmpegCli(benchmark::State &state) {
  Clip *c = clip_of(state);
  if (c == nullptr) return;
  double best = 0, cpu_best = 0;
  for (auto _ : state) {
    const auto r = cli_pass(*c, state.range(3) != 0);
    if (!r) {
      state.SkipWithError("no -benchmark line from ffmpeg");
      return;
    }
    best = std::max(best, c->frames / r->rtime);
    const double us = r->cpu * 1e6 / c->frames;
    cpu_best = cpu_best == 0 ? us : std::min(cpu_best, us);
    state.SetIterationTime(r->rtime);
  }
  state.counters["fps"] = best;
  state.counters["cpu_us_per_frame"] = cpu_best;
  auto &slot = g_ffmpeg[clip_key(*c) + (state.range(3) ? " slice" : " frame")];
  slot = std::max(slot, best);
}

// Ours, libavcodec's frame threads and the ffmpeg CLI with frame and with
// slice threads, one pass of each per round in an order that rotates from
// round to round, so that the four see the same load: each round's ratio
// (the peer's time over ours: above 1, ours faster), and the medians of
// those ratios over the rounds, with each side's median rate.
void BM_Paired(benchmark::State &state) {
  Clip *c = clip_of(state);
  if (c == nullptr) return;
  std::vector<std::uint8_t> out(std::size_t(c->w) * c->h * 4);
  auto outs = our_destinations(*c);
  std::vector<double> latency;
  static constexpr const char *kNames[4] = {"ours", "frame_threads", "ffmpeg_frame", "ffmpeg_slice"};
  std::vector<double> secs[4], ratios[4];
  int round = 0;
  for (auto _ : state) {
    double t[4] = {};
    for (int k = 0; k < 4; ++k) {
      const int which = (k + round) % 4;
      const gint64 start = g_get_monotonic_time();
      bool ok = true;
      if (which == 0) ok = ours_pass(*c, outs, latency);
      else if (which == 1) ok = frame_threads_pass(*c, out, latency) != 0;
      else if (auto r = cli_pass(*c, which == 3)) t[which] = r->rtime;
      else ok = false;
      if (!ok) {
        state.SkipWithError("a decode failed");
        return;
      }
      if (which < 2) t[which] = static_cast<double>(g_get_monotonic_time() - start) / 1e6;
    }
    for (int k = 0; k < 4; ++k) {
      secs[k].push_back(t[k]);
      ratios[k].push_back(t[k] / t[0]);
    }
    ++round;
  }
  for (int k = 0; k < 4; ++k) {
    state.counters[std::string(kNames[k]) + "_fps"] = c->frames / quantile_us(secs[k], 0.5);
    if (k > 0) state.counters[std::string("ratio_") + kNames[k]] = quantile_us(ratios[k], 0.5);
  }
}

// QOI-coded screen content at 1080p: a title bar gradient, flat window areas
// and text-like specks (busy: 12 in 256 pixels, flat: 1 in 256), coded as the
// server codes it (runs, table hits, small differences, literals). Rows: the
// portable decoder and the SSSE3 kernel on each.
const std::vector<std::uint8_t> &qoi_screen(std::uint32_t specks) {
  static std::map<std::uint32_t, std::vector<std::uint8_t>> cache;
  auto &coded = cache[specks];
  if (coded.empty()) coded = [specks] {
    constexpr int W = 1920, H = 1080;
    std::uint32_t seed = 7;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    std::vector<std::array<std::uint8_t, 3>> px;  // (c0, c1, c2)
    px.reserve(std::size_t{W} * H);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        if (y < 40) px.push_back({200, static_cast<std::uint8_t>(60 + x / 16), static_cast<std::uint8_t>(40 + x / 16)});
        else if ((next() >> 24) < specks) px.push_back({static_cast<std::uint8_t>(next() >> 24), 30, 30});
        else if ((x / 480 + y / 270) % 2) px.push_back({250, 250, 250});
        else px.push_back({46, 46, 52});
      }
    std::vector<std::uint8_t> out;
    std::array<std::uint8_t, 3> cur{}, table[64]{};
    auto slot = [](const std::array<std::uint8_t, 3> &p) { return (3 * p[0] + 5 * p[1] + 7 * p[2]) % 64; };
    for (std::size_t i = 0; i < px.size();) {
      const auto &p = px[i];
      if (p == cur) {
        std::size_t n = 1;
        while (i + n < px.size() && px[i + n] == cur && n < 127) ++n;
        out.push_back(static_cast<std::uint8_t>(0x80 | (n - 1)));
        i += n;
      } else {
        const int d0 = (p[0] - cur[0] + 2) & 0xFF, d1 = (p[1] - cur[1] + 2) & 0xFF, d2 = (p[2] - cur[2] + 2) & 0xFF;
        if (table[slot(p)] == p) out.push_back(static_cast<std::uint8_t>(slot(p)));
        else if (d0 < 4 && d1 < 4 && d2 < 4) out.push_back(static_cast<std::uint8_t>(0x40 | d0 << 4 | d1 << 2 | d2));
        else out.insert(out.end(), {0xFF, p[0], p[1], p[2]});
        cur = p;
        ++i;
      }
      table[slot(cur)] = cur;
    }
    return out;
  }();
  return coded;
}

void BM_QoiDecode(benchmark::State &state) {
  const bool simd = state.range(0) != 0;
  if (simd && !qoi_ssse3_supported()) {
    state.SkipWithError("no SSSE3");
    return;
  }
  const auto &coded = qoi_screen(static_cast<std::uint32_t>(state.range(1)));
  std::vector<std::uint8_t> out(std::size_t{1920} * 1080 * 3);
  for (auto _ : state) {
    if (simd)
      qoi_decode_ssse3(coded, 1920, 1080, out);
    else
      qoi_decode_portable(coded, 1920, 1080, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(std::string(simd ? "ssse3" : "portable") + (state.range(1) > 1 ? " busy" : " flat"));
  state.SetItemsProcessed(state.iterations() * 1920 * 1080);
}

BENCHMARK(BM_QoiDecode)->Args({0, 12})->Args({1, 12})->Args({0, 1})->Args({1, 1})->Unit(benchmark::kMillisecond);
// Width, height, slices a picture (1: as one piece; 4: as our servers code).
BENCHMARK(BM_Pipeline)
    ->Args({1920, 1080, 1})
    ->Args({1920, 1080, 4})
    ->Args({3840, 2160, 1})
    ->Args({3840, 2160, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK(BM_PipelineLowDelay)
    ->Args({1920, 1080, 1})
    ->Args({1920, 1080, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK(BM_FrameThreads)
    ->Args({1920, 1080, 1})
    ->Args({1920, 1080, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK(BM_Paired)
    ->Args({1920, 1080, 1})
    ->Args({1920, 1080, 4})
    ->Args({3840, 2160, 1})
    ->Args({3840, 2160, 4})
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PacedLatency)
    ->Args({1920, 1080, 4, 0})
    ->Args({1920, 1080, 4, 1})
    ->Args({3840, 2160, 4, 0})
    ->Args({3840, 2160, 4, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FfmpegCli)
    ->Args({1920, 1080, 1, 1})
    ->Args({1920, 1080, 1, 0})
    ->Args({1920, 1080, 4, 1})
    ->Args({1920, 1080, 4, 0})
    ->Args({3840, 2160, 1, 1})
    ->Args({3840, 2160, 1, 0})
    ->Args({3840, 2160, 4, 1})
    ->Args({3840, 2160, 4, 0})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n%-10s %10s %18s %18s %10s %10s %12s %12s\n", "clip", "ours fps", "ffmpeg slice fps",
              "ffmpeg frame fps", "ratio/sl", "ratio/fr", "ours p50 us", "ours p99 us");
  for (const char *key : {"1080p/1", "1080p/4", "2160p/1", "2160p/4"}) {
    const double ours = g_ours[key], sl = g_ffmpeg[std::string(key) + " slice"], fr = g_ffmpeg[std::string(key) + " frame"];
    const auto lat = g_latency[std::string("ours ") + key];
    std::printf("%-10s %10.1f %18.1f %18.1f %10.2f %10.2f %12.0f %12.0f\n", key, ours, sl, fr, sl > 0 ? ours / sl : 0,
                fr > 0 ? ours / fr : 0, lat.first, lat.second);
  }
  for (const auto &[name, lat] : g_latency)
    std::printf("latency %-22s p50 %8.0f us  p99 %8.0f us\n", name.c_str(), lat.first, lat.second);
  std::string cmd = "rm -rf '" + tmpdir() + "'";
  (void)std::system(cmd.c_str());
  return 0;
}
