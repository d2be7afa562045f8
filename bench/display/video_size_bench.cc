// The cost of a video stream of another size than its head and tile, against
// decoding a stream that fits: the video tile fuzzer's seeds (two access
// units each) through a fresh stream decoder per pass. Rows:
//   fits            a 64 x 64 stream into a 64 x 64 head and tile
//   larger_than_tile a 256 x 256 stream into a 64 x 64 tile of a 256 x 256
//                   head: decoded, then refused for its size
//   huge_refused    a stream declaring 8192 x 8192 into a 64 x 64 head:
//                   refused by the head's limit before FFmpeg allocates it
//   huge_accepted   the same stream with the limit lifted (an 8192 x 8192
//                   head): what a decoder without the head's limit spends
// Counter peak_MiB: the growth of the peak resident size over the row.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include <zul/display/pipeline/media.hpp>

#include "peak_resident.hpp"
#include "video_tile_input.hpp"

using namespace zul::display::pipeline;

namespace {

void BM_VideoSize(benchmark::State &state, const char *seed_name, PictureBound head, bool refused) {
  fuzz::VideoTileInput seed =
      fuzz::read_video_tile_seed(std::filesystem::path(ZUL_DISPLAY_FUZZ_CORPUS) / "video_tile" / seed_name)
          .value_or(fuzz::VideoTileInput{});
  if (seed.units.empty()) {
    state.SkipWithError("no seed in the video tile corpus");
    return;
  }
  if (head.width != 0) seed.head = head;
  std::vector<std::uint8_t> out(image_size(kFormatBgraMem, seed.width, seed.height));
  const zul::display::testing_support::PeakResident peak;
  for (auto _ : state) {
    DisplayDecoder decoder(Codec::H264, fuzz::video_tile_capabilities(Codec::H264), {});
    for (const auto &unit : seed.units) {
      auto input = DisplayCompressedData::build(unit, seed.width, seed.height, {}).value();
      const bool failed = decoder.decode(kFormatBgraMem, input, {out}, seed.head).is_err();
      if (failed != refused) {
        state.SkipWithError(refused ? "decoded a stream meant to be refused" : "refused a stream meant to decode");
        return;
      }
    }
  }
  state.counters["peak_MiB"] = static_cast<double>(peak.growth_kib()) / 1024;
  state.counters["units/s"] = benchmark::Counter(static_cast<double>(state.iterations() * seed.units.size()),
                                                 benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(BM_VideoSize, fits, "h264_fits", PictureBound{}, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VideoSize, larger_than_tile, "h264_larger_than_tile", PictureBound{}, true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VideoSize, huge_refused, "h264_declares_8192", PictureBound{}, true)
    ->Unit(benchmark::kMillisecond);
// Decoded, then refused for its size: every pass allocates and conceals the
// whole 8192 x 8192 picture, so a few passes only.
BENCHMARK_CAPTURE(BM_VideoSize, huge_accepted, "h264_declares_8192", (PictureBound{8192, 8192}), true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
