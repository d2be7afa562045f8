// H.264 decode + conversion to BGRA through the frame pipeline's decoder, at
// 1080p and 2160p, against `ffmpeg -benchmark` decoding the same file to
// bgra. The streams are made by the ffmpeg CLI at start-up (no B-frames, as
// a display server sends them). The table at the end gives the ratio.
#include <benchmark/benchmark.h>
#include <glib.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <zul/display/pipeline/media.hpp>

using namespace zul::display::pipeline;

namespace {

struct Clip {
  int w, h, frames;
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

Clip &clip(int w, int h) {
  static std::map<int, Clip> clips;
  auto it = clips.find(h);
  if (it != clips.end()) return it->second;
  Clip c{w, h, h > 1080 ? 60 : 120, tmpdir() + "/" + std::to_string(h) + ".h264", {}};
  run(std::string(ZUL_FFMPEG) + " -loglevel error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
      std::to_string(h) + ":rate=30 -frames:v " + std::to_string(c.frames) +
      " -pix_fmt yuv420p -c:v libx264 -preset veryfast -bf 0 -b:v 8M -x264-params aud=1 -f h264 " + c.file);
  std::ifstream in(c.file, std::ios::binary);
  std::vector<std::uint8_t> s{std::istreambuf_iterator<char>(in), {}};
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 4 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1F) == 9) starts.push_back(i);
  starts.push_back(s.size());
  for (std::size_t k = 0; k + 1 < starts.size(); ++k) c.units.emplace_back(s.begin() + starts[k], s.begin() + starts[k + 1]);
  return clips.emplace(h, std::move(c)).first->second;
}

std::map<std::string, double> g_ours, g_ffmpeg;

void BM_Pipeline(benchmark::State &state) {
  Clip &c = clip(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  if (c.units.empty()) {
    state.SkipWithError("needs the ffmpeg CLI with libx264 (Debian ffmpeg)");
    return;
  }
  std::vector<std::uint8_t> out(std::size_t(c.w) * c.h * 4);
  std::int64_t frames = 0;
  const gint64 t0 = g_get_monotonic_time();
  for (auto _ : state) {
    // A fresh stream each pass: the decoder starts at the IDR picture.
    DisplayDecoder dec(Codec::H264, {2, 9, 14}, {});
    for (const auto &u : c.units) {
      auto data = DisplayCompressedData::build(u, c.w, c.h, {}).value();
      if (dec.decode(kFormatBgraMem, data, {out}).is_err()) {
        state.SkipWithError("decode failed");
        return;
      }
      ++frames;
    }
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  const double secs = (g_get_monotonic_time() - t0) / 1e6;
  auto &slot = g_ours[std::to_string(c.h) + "p"];
  slot = std::max(slot, frames / secs);
}

void BM_FfmpegCli(benchmark::State &state) {
  Clip &c = clip(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  if (c.units.empty()) {
    state.SkipWithError("needs the ffmpeg CLI with libx264 (Debian ffmpeg)");
    return;
  }
  const std::string slice = state.range(2) ? " -thread_type slice" : "";
  double best = 0;
  for (auto _ : state) {
    const std::string out = run(std::string(ZUL_FFMPEG) + " -hide_banner -nostats -benchmark" + slice + " -i " + c.file +
                                " -pix_fmt bgra -f null -");
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("rtime=([0-9.]+)s"))) {
      state.SkipWithError("no -benchmark line from ffmpeg");
      return;
    }
    const double fps = c.frames / std::stod(m[1]);
    best = std::max(best, fps);
    state.SetIterationTime(std::stod(m[1]));
  }
  state.counters["fps"] = best;
  auto &slot = g_ffmpeg[std::to_string(c.h) + "p" + (state.range(2) ? " slice" : " frame")];
  slot = std::max(slot, best);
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
BENCHMARK(BM_Pipeline)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_FfmpegCli)
    ->Args({1920, 1080, 1})
    ->Args({1920, 1080, 0})
    ->Args({3840, 2160, 1})
    ->Args({3840, 2160, 0})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n%-8s %12s %18s %18s %10s %10s\n", "size", "ours fps", "ffmpeg slice fps", "ffmpeg frame fps",
              "ratio/sl", "ratio/fr");
  for (const char *size : {"1080p", "2160p"}) {
    const double ours = g_ours[size], sl = g_ffmpeg[std::string(size) + " slice"],
                 fr = g_ffmpeg[std::string(size) + " frame"];
    std::printf("%-8s %12.1f %18.1f %18.1f %10.2f %10.2f\n", size, ours, sl, fr, sl > 0 ? ours / sl : 0,
                fr > 0 ? ours / fr : 0);
  }
  std::string cmd = "rm -rf '" + tmpdir() + "'";
  (void)std::system(cmd.c_str());
  return 0;
}
