// JPEG tiles to BGRA through the display decoder (what the decompressor's
// thread runs per tile) against libjpeg-turbo's own API (a TurboJPEG handle
// made once, tjDecompress2 to BGRA with the same DCT and upsampling flags),
// timed in one interleaved loop of one process on the same images: a
// 256x256 tile and a 1080p frame of screen-like content, 4:2:0 and 4:4:4.
// The counters give both medians and p99 per image and the ratio (above 1:
// ours faster).
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <vector>

#include <zul/display/pipeline/media.hpp>

#include "common/paired_samples.h"

using namespace zul::display::pipeline;

namespace {

// Screen-like BGRA: a window gradient, flat panels, lines of glyph-sized
// high-contrast marks and a noisy picture area, so that both flat and busy
// blocks are coded.
std::vector<std::uint8_t> jpegbench_screen(int w, int h) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  std::uint32_t seed = 0x2545F491u;
  auto next = [&seed] {
    seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
    return seed;
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t *p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
      std::uint8_t b = static_cast<std::uint8_t>(200 + y * 40 / h), g = static_cast<std::uint8_t>(180 + x * 60 / w),
                   r = 170;
      if (x > w / 8 && x < w / 2 && y > h / 8 && y < h * 7 / 8) {
        b = g = r = 250;  // a document panel with text lines
        if ((y / 3) % 6 < 3 && (next() & 3) == 0) b = g = r = 20;
      } else if (x >= w / 2 + w / 16 && y > h / 4 && y < h * 3 / 4) {
        const std::uint32_t n = next();  // a picture
        b = static_cast<std::uint8_t>((x * 2 + (n & 31)) & 255);
        g = static_cast<std::uint8_t>((y * 3 + ((n >> 5) & 31)) & 255);
        r = static_cast<std::uint8_t>((x + y + ((n >> 10) & 31)) & 255);
      }
      p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
    }
  }
  return px;
}

struct JpegbenchImage {
  int w = 0, h = 0;
  std::vector<std::uint8_t> jpeg;
};

const JpegbenchImage &jpegbench_image(int w, int h, int subsamp) {
  static std::map<std::vector<int>, JpegbenchImage> cache;
  auto &img = cache[{w, h, subsamp}];
  if (!img.jpeg.empty()) return img;
  const auto px = jpegbench_screen(w, h);
  tjhandle t = tjInitCompress();
  unsigned char *out = nullptr;
  unsigned long size = 0;
  if (t && tjCompress2(t, px.data(), w, w * 4, h, TJPF_BGRA, &out, &size, subsamp, 85, 0) == 0) {
    img.w = w, img.h = h;
    img.jpeg.assign(out, out + size);
  }
  tjFree(out);
  if (t) tjDestroy(t);
  return img;
}

void BM_JpegTileVsTurbo(benchmark::State &state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const int subsamp = state.range(2) == 420 ? TJSAMP_420 : TJSAMP_444;
  const JpegbenchImage &img = jpegbench_image(w, h, subsamp);
  if (img.jpeg.empty()) {
    state.SkipWithError("TurboJPEG could not encode the image");
    return;
  }
  auto data = DisplayCompressedData::build(img.jpeg, w, h, {});
  if (data.is_err()) {
    state.SkipWithError("bad tile");
    return;
  }
  // Both write into one destination: two buffers of their own made a
  // difference of 10-15 % at 256x256 that followed the buffer, not the
  // decoder (one identical call timed into each showed it).
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4), check(out.size());
  DisplayDecoder dec(Codec::Jpg, {}, {});
  tjhandle peer = tjInitDecompress();
  auto *src = const_cast<unsigned char *>(img.jpeg.data());
  constexpr int flags = TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE;
  auto peer_decode = [&](std::uint8_t *dst) {
    int jw = 0, jh = 0, ss = 0;
    return tjDecompressHeader2(peer, src, img.jpeg.size(), &jw, &jh, &ss) == 0 &&
           tjDecompress2(peer, src, img.jpeg.size(), dst, jw, jw * 4, jh, TJPF_BGRA, flags) == 0;
  };
  if (dec.decode(kFormatBgraMem, data.value(), {out}).is_err() || !peer_decode(check.data()) || out != check) {
    tjDestroy(peer);
    state.SkipWithError("ours and libjpeg-turbo decoded different pixels");
    return;
  }
  zul_bench::run_paired(
      state, 1.0,
      [&] {
        const bool ok = dec.decode(kFormatBgraMem, data.value(), {out}).is_ok();
        benchmark::DoNotOptimize(out.data());
        return ok;
      },
      [&] {
        const bool ok = peer_decode(out.data());
        benchmark::DoNotOptimize(out.data());
        return ok;
      });
  tjDestroy(peer);
  state.counters["jpeg_bytes"] = static_cast<double>(img.jpeg.size());
}

}  // namespace

BENCHMARK(BM_JpegTileVsTurbo)
    ->Args({256, 256, 420})
    ->Args({256, 256, 444})
    ->Args({1920, 1080, 420})
    ->Args({1920, 1080, 444})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1);

BENCHMARK_MAIN();
