// Frame conversions (I420, NV12 and I444 to BGRA, BGRA to I420) at 1080p and
// 2160p through each of our columns and through libyuv in the same run,
// with Mpixel/s and our/libyuv ratios at the end; libyuv runs twice, as it
// comes and held to 128-bit code. "sse2" is the 128-bit column as the
// dispatch builds it on this host (its VEX build where the processor has
// AVX), "sse2_noavx" its legacy SSE build beside it. The Paired/ benchmarks
// alternate the 128-bit builds and both libyuv settings call by call in one
// loop and report the ratios of the median call times: on a shared machine
// both sides then see the same interference.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "dispatch.hpp"

namespace {

namespace zcp = zul_color_primitives;

struct Frame {
  uint32_t w, h;
  std::vector<uint8_t> y, u, v, uv, u444, v444, bgra, out_bgra, oy, ou, ov;
  Frame(uint32_t w_, uint32_t h_) : w(w_), h(h_) {
    std::mt19937 rng(42);
    auto fill = [&](std::vector<uint8_t>& b, size_t n) {
      b.resize(n);
      for (auto& x : b) x = static_cast<uint8_t>(rng());
    };
    const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    fill(y, size_t(w) * h);
    fill(u, cw * ch);
    fill(v, cw * ch);
    fill(uv, 2 * cw * ch);
    fill(u444, size_t(w) * h);
    fill(v444, size_t(w) * h);
    fill(bgra, size_t(w) * h * 4);
    out_bgra.resize(size_t(w) * h * 4);
    oy.resize(size_t(w) * h);
    ou.resize(cw * ch);
    ov.resize(cw * ch);
  }
};

Frame& frame(uint32_t w, uint32_t h) {
  static std::map<uint64_t, Frame*> frames;
  Frame*& f = frames[uint64_t{w} << 32 | h];
  if (f == nullptr) f = new Frame(w, h);
  return *f;
}

enum Conversion { I420ToBgra, Nv12ToBgra, I444ToBgra, BgraToI420 };
const char* const kConversionNames[] = {"I420ToBGRA", "NV12ToBGRA", "I444ToBGRA", "BGRAToI420"};
const char* const kEntries[] = {"i420_bt601_bgra", "nv12_bt601_bgra", "i444_bt601_bgra", "bgra_i420_bt601"};
// libyuv_ssse3 is libyuv held to 128-bit code (its CPU mask limited to SSE2
// and SSSE3), the register width of our sse2 column.
const char* const kImpl[] = {"x86", "sse2", "avx2", "libyuv", "libyuv_ssse3", "sse2_noavx"};
constexpr int kImpls = 6;
// Cells of the conversion list behind our implementations; "sse2" follows
// the dispatch's choice of build.
int cell_of(int impl) {
  if (impl == 1) return zcp::host_support().sse2_vex_column ? 3 : 1;
  return impl == 5 ? 1 : impl;
}
bool is_libyuv(int impl) { return impl == 3 || impl == 4; }

void set_rate(benchmark::State& state, const Frame& f) {
  state.counters["Mpix/s"] = benchmark::Counter(double(f.w) * f.h * double(state.iterations()) / 1e6,
                                                benchmark::Counter::kIsRate);
}

// One of our conversions on a frame, ready to call.
struct OurCall {
  zcp::Converter fn;
  uint32_t w, h;
  std::vector<zcp::SrcPlane> src;
  std::vector<zcp::DstPlane> dst;
  OurCall(Conversion conv, int cell, Frame& f) : w(f.w), h(f.h) {
    fn = zcp::find_conversion(kEntries[conv])->cells[cell];
    switch (conv) {
      case I420ToBgra:
        src = {{f.y.data(), f.y.size()}, {f.u.data(), f.u.size()}, {f.v.data(), f.v.size()}};
        break;
      case Nv12ToBgra: src = {{f.y.data(), f.y.size()}, {f.uv.data(), f.uv.size()}}; break;
      case I444ToBgra:
        src = {{f.y.data(), f.y.size()}, {f.u444.data(), f.u444.size()}, {f.v444.data(), f.v444.size()}};
        break;
      case BgraToI420: src = {{f.bgra.data(), f.bgra.size()}}; break;
    }
    if (conv == BgraToI420) {
      dst = {{f.oy.data(), f.oy.size()}, {f.ou.data(), f.ou.size()}, {f.ov.data(), f.ov.size()}};
    } else {
      dst = {{f.out_bgra.data(), f.out_bgra.size()}};
    }
  }
  bool operator()() const {
    const uint64_t zeros[3] = {0, 0, 0};
    return fn(w, h, zcp::Strides(zeros, 3), src, zcp::Strides(zeros, 3), dst);
  }
};

void run_ours(benchmark::State& state, Conversion conv, int cell, uint32_t w, uint32_t h) {
  Frame& f = frame(w, h);
  const OurCall call(conv, cell, f);
  for (auto _ : state) {
    if (!call()) state.SkipWithError("conversion failed");
    benchmark::ClobberMemory();
  }
  set_rate(state, f);
}

constexpr int kLibyuvSsse3Mask =
    libyuv::kCpuInitialized | libyuv::kCpuHasX86 | libyuv::kCpuHasSSE2 | libyuv::kCpuHasSSSE3;

void call_libyuv(Conversion conv, Frame& f) {
  const int iw = static_cast<int>(f.w), ih = static_cast<int>(f.h), cw = (iw + 1) / 2;
  switch (conv) {
    case I420ToBgra:
      libyuv::I420ToARGB(f.y.data(), iw, f.u.data(), cw, f.v.data(), cw, f.out_bgra.data(), 4 * iw, iw, ih);
      break;
    case Nv12ToBgra: libyuv::NV12ToARGB(f.y.data(), iw, f.uv.data(), 2 * cw, f.out_bgra.data(), 4 * iw, iw, ih); break;
    case I444ToBgra:
      libyuv::I444ToARGB(f.y.data(), iw, f.u444.data(), iw, f.v444.data(), iw, f.out_bgra.data(), 4 * iw, iw, ih);
      break;
    case BgraToI420:
      libyuv::ARGBToI420(f.bgra.data(), 4 * iw, f.oy.data(), iw, f.ou.data(), cw, f.ov.data(), cw, iw, ih);
      break;
  }
}

void run_libyuv(benchmark::State& state, Conversion conv, uint32_t w, uint32_t h, bool ssse3_only) {
  Frame& f = frame(w, h);
  // libyuv picks its row functions from these flags on every call.
  if (ssse3_only) libyuv::MaskCpuFlags(kLibyuvSsse3Mask);
  for (auto _ : state) {
    call_libyuv(conv, f);
    benchmark::ClobberMemory();
  }
  if (ssse3_only) libyuv::MaskCpuFlags(0);  // detected again on the next call
  set_rate(state, f);
}

// Our 128-bit builds, our AVX2 column where the processor has it, and
// libyuv (held to SSSE3 and as it comes), one call each per iteration in an
// order that rotates, each call timed on its own. Counters: the median call
// time of each as a rate, the ratios of the medians (above 1: ours faster;
// ratio_avx2_libyuv: our fastest column against libyuv's fastest path) and
// each one's 99th percentile.
void run_paired(benchmark::State& state, Conversion conv, uint32_t w, uint32_t h) {
  Frame& f = frame(w, h);
  const bool vex = zcp::host_support().sse2_vex_column;
  const bool avx2 = zcp::host_support().avx2_column;
  const OurCall ours(conv, vex ? 3 : 1, f), noavx(conv, 1, f), wide(conv, avx2 ? 2 : 1, f);
  enum { kOurs, kNoavx, kSsse3, kLibyuv, kAvx2, kSides };
  const int sides = avx2 ? kSides : kAvx2;
  std::vector<double> times[kSides];
  // The flags are set outside the timed calls (detecting them runs CPUID).
  const int detected = libyuv::InitCpuFlags();
  auto one = [&](int side) {
    if (side == kSsse3) libyuv::SetCpuFlags(kLibyuvSsse3Mask);
    if (side == kLibyuv) libyuv::SetCpuFlags(detected);
    const auto t0 = std::chrono::steady_clock::now();
    bool ok = true;
    if (side == kOurs) ok = ours();
    else if (side == kNoavx) ok = noavx();
    else if (side == kAvx2) ok = wide();
    else call_libyuv(conv, f);
    benchmark::ClobberMemory();
    const auto t1 = std::chrono::steady_clock::now();
    times[side].push_back(std::chrono::duration<double>(t1 - t0).count());
    return ok;
  };
  int turn = 0;
  for (auto _ : state) {
    for (int i = 0; i < sides; ++i) {
      if (!one((turn + i) % sides)) state.SkipWithError("conversion failed");
    }
    ++turn;
  }
  libyuv::MaskCpuFlags(0);
  const char* const names[kSides] = {"sse2", "sse2_noavx", "libyuv_ssse3", "libyuv", "avx2"};
  double median[kSides];
  for (int side = 0; side < sides; ++side) {
    std::vector<double>& t = times[side];
    std::sort(t.begin(), t.end());
    median[side] = t[t.size() / 2];
    const double mpix = double(f.w) * f.h / 1e6;
    state.counters[std::string(names[side]) + "_Mpix/s"] = mpix / median[side];
    state.counters[std::string(names[side]) + "_p99_ms"] = 1e3 * t[std::min(t.size() - 1, t.size() * 99 / 100)];
  }
  state.counters["ratio_ssse3"] = median[kSsse3] / median[kOurs];
  state.counters["ratio_libyuv"] = median[kLibyuv] / median[kOurs];
  state.counters["noavx_ratio_ssse3"] = median[kSsse3] / median[kNoavx];
  if (avx2) state.counters["ratio_avx2_libyuv"] = median[kLibyuv] / median[kAvx2];
}

// Collects the rates for the ratio table while printing as usual. With
// repetitions the best run counts: the machine may be shared, and
// interference only ever slows a run down.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rates;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("Mpix/s");
      if (it == run.counters.end() || run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      double& best = rates[run.benchmark_name()];
      best = std::max(best, double(it->second));
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const zcp::HostSupport support = zcp::host_support();
  const bool have_ssse3 = libyuv::TestCpuFlag(libyuv::kCpuHasSSSE3) != 0;
  const bool available[kImpls] = {true, support.sse2_column, support.avx2_column, true, have_ssse3,
                                  support.sse2_vex_column};
  const uint32_t sizes[2][2] = {{1920, 1080}, {3840, 2160}};
  for (int conv = 0; conv < 4; ++conv) {
    for (const auto& size : sizes) {
      for (int impl = 0; impl < kImpls; ++impl) {
        if (!available[impl]) continue;
        const std::string name = std::string(kConversionNames[conv]) + "/" + std::to_string(size[0]) + "x" +
                                 std::to_string(size[1]) + "/" + kImpl[impl];
        const uint32_t w = size[0], h = size[1];
        const auto c = static_cast<Conversion>(conv);
        if (is_libyuv(impl)) {
          const bool masked = impl == 4;
          benchmark::RegisterBenchmark(name.c_str(),
                                       [c, w, h, masked](benchmark::State& s) { run_libyuv(s, c, w, h, masked); })
              ->Unit(benchmark::kMillisecond)
              ->UseRealTime();
        } else {
          const int cell = cell_of(impl);
          benchmark::RegisterBenchmark(name.c_str(),
                                       [c, cell, w, h](benchmark::State& s) { run_ours(s, c, cell, w, h); })
              ->Unit(benchmark::kMillisecond)
              ->UseRealTime();
        }
      }
    }
  }
  // Paired runs also at 1920 x 64, a frame that stays in the core's own
  // cache: the speed of the kernels alone, without the memory traffic.
  const uint32_t paired_sizes[3][2] = {{1920, 64}, {1920, 1080}, {3840, 2160}};
  if (support.sse2_column && have_ssse3) {
    for (int conv = 0; conv < 4; ++conv) {
      for (const auto& size : paired_sizes) {
        const std::string name = std::string("Paired/") + kConversionNames[conv] + "/" + std::to_string(size[0]) +
                                 "x" + std::to_string(size[1]);
        const uint32_t w = size[0], h = size[1];
        const auto c = static_cast<Conversion>(conv);
        benchmark::RegisterBenchmark(name.c_str(), [c, w, h](benchmark::State& s) { run_paired(s, c, w, h); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nlibrary choice on this host: %s\n", std::string(zcp::describe_acceleration()).c_str());
  std::printf("%-24s %10s %10s %10s %10s %12s %11s   %s\n", "conversion", "x86", "sse2", "avx2", "libyuv",
              "libyuv_ssse3", "sse2_noavx", "ratios to libyuv (the sse2 builds also to libyuv_ssse3)");
  for (int conv = 0; conv < 4; ++conv) {
    for (const auto& size : sizes) {
      const std::string base =
          std::string(kConversionNames[conv]) + "/" + std::to_string(size[0]) + "x" + std::to_string(size[1]) + "/";
      double r[kImpls] = {0, 0, 0, 0, 0, 0};
      for (int impl = 0; impl < kImpls; ++impl) {
        auto it = reporter.rates.find(base + kImpl[impl] + "/real_time");
        if (it == reporter.rates.end()) it = reporter.rates.find(base + kImpl[impl]);
        if (it != reporter.rates.end()) r[impl] = it->second;
      }
      if (r[3] == 0) continue;
      std::printf(
          "%-24s %10.1f %10.1f %10.1f %10.1f %12.1f %11.1f   x86 %.2f  sse2 %.2f  avx2 %.2f  sse2/ssse3 %.2f  "
          "sse2_noavx/ssse3 %.2f\n",
          base.c_str(), r[0], r[1], r[2], r[3], r[4], r[5], r[0] / r[3], r[1] / r[3], r[2] / r[3],
          r[4] > 0 ? r[1] / r[4] : 0.0, r[4] > 0 ? r[5] / r[4] : 0.0);
    }
  }
  benchmark::Shutdown();
  return 0;
}
