// The decoders and the whole pipeline against independent oracles: streams
// and images made by the ffmpeg CLI and cjpeg, compared with ffmpeg's own
// decode of the same files (exact for YUV planes, PSNR after colour
// conversion or a different JPEG decoder).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <fstream>
#include <iostream>
#include <iterator>

extern "C" {
#include <libavutil/frame.h>
}

#include <pxq/color.hpp>
#include <zul/display/pipeline/received_frames.hpp>

#include "peak_resident.hpp"
#include "support.h"
#include "support/log_capture.hpp"
#include "support/temp_dir.h"

namespace {

// What push_tile did with a tile: "handed" (a decode was scheduled),
// "discarded" (nothing to decode), or the error's text.
std::string oracle_tile_outcome(const wuk::Result<bool, std::string> &pushed) {
  if (pushed.is_err()) return pushed.error();
  return pushed.value() ? "handed" : "discarded";
}

using namespace zul::display::pipeline;
using zul::display::test::lz4;
using zul::display::test::messages_of;
using zul::testing::LogCapture;
using zul::display::DisplayLayout;
using zul::display::Rect;

// The shared temporary folder, naming its files the way these tests do.
class TempDir : public zul::test::TempDir {
 public:
  std::string file(const std::string &name) const { return *this / name; }
};

// Runs a fixed command line of the test (no outside input reaches it).
void run(const std::string &cmd) {
  gchar *err = nullptr;
  gint status = 0;
  GError *error = nullptr;
  ASSERT_TRUE(g_spawn_command_line_sync(cmd.c_str(), nullptr, &err, &status, &error))
      << cmd << ": " << (error ? error->message : "");
  ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr)) << cmd << "\n" << err;
  g_free(err);
}

std::vector<std::uint8_t> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

bool have_tools() {
  return std::string(ZUL_FFMPEG).size() > 0 && std::string(ZUL_CJPEG).size() > 0;
}

#define REQUIRE_TOOLS() \
  ASSERT_TRUE(have_tools()) << "needs the ffmpeg CLI (Debian ffmpeg) and cjpeg (Debian libjpeg-turbo-progs)"

double psnr(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::size_t step = 1,
            std::size_t skip = 99) {
  double se = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (step == 4 && i % 4 == skip) continue;
    const double d = double(a[i]) - double(b[i]);
    se += d * d, ++n;
  }
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (se / n));
}

// Access units of an Annex B stream written with access unit delimiters.
std::vector<std::vector<std::uint8_t>> split_h264(const std::vector<std::uint8_t> &s) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 4 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1F) == 9) starts.push_back(i);
  starts.push_back(s.size());
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t k = 0; k + 1 < starts.size(); ++k) out.emplace_back(s.begin() + starts[k], s.begin() + starts[k + 1]);
  return out;
}

// Temporal units of an AV1 low-overhead OBU stream.
std::vector<std::vector<std::uint8_t>> split_av1(const std::vector<std::uint8_t> &s) {
  std::vector<std::vector<std::uint8_t>> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const std::uint8_t h = s[i++];
    if (h & 4) ++i;
    std::uint64_t size = 0;
    for (int shift = 0; i < s.size(); shift += 7) {
      const std::uint8_t b = s[i++];
      size |= std::uint64_t(b & 0x7F) << shift;
      if (!(b & 0x80)) break;
    }
    i += size;
    if (((h >> 3) & 0xF) == 2 || out.empty()) out.emplace_back();
    out.back().insert(out.back().end(), s.begin() + start, s.begin() + std::min(i, s.size()));
  }
  return out;
}

struct Stream {
  std::vector<std::vector<std::uint8_t>> units;
  std::vector<std::uint8_t> yuv, bgra;  // ffmpeg's decode
};

// keyint: an IDR picture every keyint pictures (0: libx264's own choice,
// which for these short streams is the first picture only).
Stream make_stream(const TempDir &dir, Codec codec, const std::string &profile, int w, int h, int frames, int slices = 1,
                   int keyint = 0) {
  Stream st;
  const std::string src =
      std::string(ZUL_FFMPEG) + " -loglevel error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
      std::to_string(h) + ":rate=30 -frames:v " + std::to_string(frames) + " -pix_fmt yuv420p ";
  std::string file;
  if (codec == Codec::H264) {
    file = dir.file(profile + ".h264");
    const std::string gop =
        keyint > 0 ? ":keyint=" + std::to_string(keyint) + ":min-keyint=" + std::to_string(keyint) + ":scenecut=0" : "";
    run(src + "-c:v libx264 -profile:v " + profile + " -bf 0 -x264-params aud=1:slices=" + std::to_string(slices) + gop +
        " -f h264 " + file);
    st.units = split_h264(read_file(file));
  } else {
    file = dir.file("av1.obu");
    run(src + "-c:v libaom-av1 -usage realtime -cpu-used 8 -lag-in-frames 0 -f obu " + file);
    st.units = split_av1(read_file(file));
  }
  const std::string in = std::string(codec == Codec::Av1 ? " -f obu" : "") + " -i " + file;
  run(std::string(ZUL_FFMPEG) + " -loglevel error -y" + in + " -f rawvideo -pix_fmt yuv420p " + dir.file("out.yuv"));
  run(std::string(ZUL_FFMPEG) + " -loglevel error -y" + in + " -f rawvideo -pix_fmt bgra " + dir.file("out.bgra"));
  st.yuv = read_file(dir.file("out.yuv"));
  st.bgra = read_file(dir.file("out.bgra"));
  return st;
}

// The frame's planes packed tightly (chroma ceil(w/2) x ceil(h/2)).
std::vector<std::uint8_t> packed_i420(const AVFrame *f) {
  std::vector<std::uint8_t> out;
  for (int p = 0; p < 3; ++p) {
    const int pw = p ? (f->width + 1) / 2 : f->width, ph = p ? (f->height + 1) / 2 : f->height;
    for (int y = 0; y < ph; ++y) out.insert(out.end(), f->data[p] + y * f->linesize[p], f->data[p] + y * f->linesize[p] + pw);
  }
  return out;
}

struct VideoCase {
  Codec codec;
  const char *profile;
  int width, height;
  // H.264: slices a picture, the decoder's thread budget (0: the
  // processors) and the slice threads it must get (0: not checked).
  int slices = 1;
  std::uint32_t budget = 0, threads = 0;
};

class VideoOracle : public ::testing::TestWithParam<VideoCase> {};

// Each access unit through the decoder: a picture out for every unit in
// (nothing held back), the decoded planes equal ffmpeg's, and the BGRA
// conversion (in bands where the decoder has threads) stays close to
// ffmpeg's.
TEST_P(VideoOracle, DecodesLikeFfmpeg) {
  REQUIRE_TOOLS();
  const VideoCase c = GetParam();
  TempDir dir;
  const int frames = 5;
  Stream st = make_stream(dir, c.codec, c.profile, c.width, c.height, frames, c.slices);
  ASSERT_EQ(st.units.size(), std::size_t(frames));
  if (c.codec == Codec::H264) {
    ASSERT_EQ(h264_slice_count(st.units[0]), static_cast<std::uint32_t>(c.slices));
  }
  const Capabilities caps{2, 9, c.codec == Codec::Av1 ? 13u : 14u};
  DisplayDecoder yuv(c.codec, caps, MediaOptions{c.budget, 0});
  DisplayDecoder bgra(c.codec, caps, MediaOptions{c.budget, 0});
  // One thread: the whole picture converted in one call, the bytes the
  // bands must give.
  DisplayDecoder whole(c.codec, caps, MediaOptions{1, 0});
  std::size_t yuv_off = 0;
  for (int i = 0; i < frames; ++i) {
    auto data = DisplayCompressedData::build(st.units[i], c.width, c.height, {}).value();
    MediaDescriptor d(0x20808);
    ASSERT_TRUE(yuv.decode(0x20808, data, {{}, &d}).is_ok()) << "frame " << i;
    ASSERT_NE(d.frame, nullptr);
    // libx264 codes even sizes only (H.264 4:2:0 crops by 2): an odd source
    // comes out one smaller, and an odd request is cropped by the conversion.
    const int fw = d.frame->width, fh = d.frame->height;
    const std::size_t yuv_size = image_size(0x20108, fw, fh);
    ASSERT_LE(yuv_off + yuv_size, st.yuv.size());
    EXPECT_EQ(packed_i420(d.frame), std::vector<std::uint8_t>(st.yuv.begin() + yuv_off, st.yuv.begin() + yuv_off + yuv_size))
        << "frame " << i;
    yuv_off += yuv_size;
    const int rw = fw % 2 ? fw : fw - 1, rh = fh % 2 ? fh : fh - 1;
    auto odd = DisplayCompressedData::build(st.units[i], rw, rh, {}).value();
    std::vector<std::uint8_t> out(std::size_t(rw) * rh * 4);
    ASSERT_TRUE(bgra.decode(kFormatBgraMem, odd, {out}).is_ok());
    std::vector<std::uint8_t> one_band(out.size());
    ASSERT_TRUE(whole.decode(kFormatBgraMem, odd, {one_band}).is_ok());
    EXPECT_EQ(out, one_band) << "frame " << i;
    if (c.threads != 0) {
      EXPECT_EQ(yuv.threads(), c.threads);
      EXPECT_EQ(bgra.threads(), c.threads);
    }
    std::vector<std::uint8_t> ref;
    const std::size_t ref_frame = std::size_t(fw) * fh * 4;
    for (int y = 0; y < rh; ++y) {
      auto row = st.bgra.begin() + i * ref_frame + std::size_t(y) * fw * 4;
      ref.insert(ref.end(), row, row + rw * 4);
    }
    EXPECT_GT(psnr(out, ref, 4, 3), 30.0) << "frame " << i;
  }
  EXPECT_EQ(yuv_off, st.yuv.size());
}

INSTANTIATE_TEST_SUITE_P(Streams, VideoOracle,
                         ::testing::Values(VideoCase{Codec::H264, "baseline", 96, 64},
                                           VideoCase{Codec::H264, "main", 96, 64},
                                           VideoCase{Codec::H264, "high", 96, 64},
                                           VideoCase{Codec::H264, "high", 99, 67},
                                           // Four slices on four threads, on three (two get them),
                                           // and one slice with threads that convert it in bands
                                           // (an odd number of rows in the last band).
                                           VideoCase{Codec::H264, "high", 96, 64, 4, 4, 4},
                                           VideoCase{Codec::H264, "main", 96, 64, 4, 3, 2},
                                           VideoCase{Codec::H264, "high", 160, 130, 1, 2, 2},
                                           VideoCase{Codec::H264, "baseline", 320, 256, 2, 4, 2},
                                           // Eight bands on two threads (the last of 63 rows).
                                           VideoCase{Codec::H264, "main", 320, 520, 4, 2, 2},
                                           VideoCase{Codec::Av1, "main", 96, 64},
                                           VideoCase{Codec::Av1, "main", 75, 41}));

// One decoder through a stream whose pictures change from four slices to
// one at an IDR picture (its threads stay those its first unit chose), with
// a garbled unit and a cut one between: a result for every unit in, in
// order; each picture after the second IDR equal to ffmpeg's decode of its
// own stream, in planes and (converted in bands) in BGRA against a
// one-thread decoder fed the same units.
TEST(VideoOracleStream, SliceCountChangesAndBrokenUnitsMidStream) {
  REQUIRE_TOOLS();
  constexpr int w = 320, h = 256, frames = 3;
  TempDir four_dir, one_dir;
  Stream four = make_stream(four_dir, Codec::H264, "high", w, h, frames, 4);
  Stream one = make_stream(one_dir, Codec::H264, "high", w, h, frames, 1);
  ASSERT_EQ(four.units.size(), std::size_t(frames));
  ASSERT_EQ(one.units.size(), std::size_t(frames));
  ASSERT_EQ(h264_slice_count(four.units[0]), 4u);
  ASSERT_EQ(h264_slice_count(one.units[0]), 1u);
  std::vector<std::uint8_t> garbled = four.units[1];
  for (std::size_t i = garbled.size() / 3; i < garbled.size(); i += 7) garbled[i] ^= 0x5A;
  const std::vector<std::uint8_t> cut(four.units[2].begin(), four.units[2].begin() + four.units[2].size() / 2);
  // (unit, stream whose decode it must equal, its picture there; -1: no check)
  struct Step {
    const std::vector<std::uint8_t> *unit;
    const Stream *oracle;
    int picture;
  };
  const std::vector<Step> steps = {{&four.units[0], &four, 0}, {&four.units[1], &four, 1}, {&garbled, nullptr, -1},
                                   {&cut, nullptr, -1},        {&one.units[0], &one, 0},   {&one.units[1], &one, 1},
                                   {&one.units[2], &one, 2}};
  const Capabilities caps{2, 9, 14};
  DisplayDecoder yuv(Codec::H264, caps, MediaOptions{2, 0});
  DisplayDecoder bgra(Codec::H264, caps, MediaOptions{2, 0});
  DisplayDecoder whole(Codec::H264, caps, MediaOptions{1, 0});
  const std::size_t plane_bytes = image_size(0x20108, w, h);
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const Step &st = steps[k];
    auto data = DisplayCompressedData::build(*st.unit, w, h, {}).value();
    MediaDescriptor d(0x20808);
    const auto planes = yuv.decode(0x20808, data, {{}, &d});
    std::vector<std::uint8_t> out(std::size_t(w) * h * 4), one_band(out.size());
    const auto banded = bgra.decode(kFormatBgraMem, data, {out});
    const auto single = whole.decode(kFormatBgraMem, data, {one_band});
    EXPECT_EQ(yuv.threads(), 2u) << "unit " << k;
    EXPECT_EQ(banded.is_ok(), single.is_ok()) << "unit " << k;
    if (st.picture < 0) continue;
    ASSERT_TRUE(planes.is_ok()) << "unit " << k;
    ASSERT_TRUE(banded.is_ok()) << "unit " << k;
    ASSERT_NE(d.frame, nullptr);
    const auto &ref = st.oracle->yuv;
    const std::size_t off = std::size_t(st.picture) * plane_bytes;
    ASSERT_LE(off + plane_bytes, ref.size());
    EXPECT_EQ(packed_i420(d.frame), std::vector<std::uint8_t>(ref.begin() + off, ref.begin() + off + plane_bytes))
        << "unit " << k;
    EXPECT_EQ(out, one_band) << "unit " << k;
  }
}

// A decoded I420 picture converted to BGRA whole, in one call of the colour
// library: the reference of the decoder's conversion (the BT.601 limited
// range that the capabilities 2, 9, 14 these tests announce choose).
std::vector<std::uint8_t> bgra_of(const AVFrame *f, std::uint32_t w, std::uint32_t h) {
  namespace cp = zul_color_primitives;
  const std::uint64_t strides[3] = {std::uint64_t(f->linesize[0]), std::uint64_t(f->linesize[1]),
                                    std::uint64_t(f->linesize[2])};
  cp::SrcPlane src[3] = {{f->data[0], h * strides[0]},
                         {f->data[1], (h + 1) / 2 * strides[1]},
                         {f->data[2], (h + 1) / 2 * strides[2]}};
  const std::uint64_t dst_stride[1] = {std::uint64_t{w} * 4};
  std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
  cp::DstPlane dst[1] = {{out.data(), out.size()}};
  EXPECT_FALSE(cp::convert_image_widest(w, h, {cp::PixelFormat::I420, cp::ColorSpace::Bt601, 3}, cp::Strides(strides, 3),
                                        cp::SrcPlanes(src, 3), {cp::PixelFormat::Bgra, cp::ColorSpace::Rgb, 1},
                                        cp::Strides(dst_stride, 1), dst));
  return out;
}

// Pictures converted while the next unit decodes: steps fed back to back
// with decode_then, each outcome checked against a decoder of the planes
// alone (one thread, the same units in the same order, each picture then
// converted whole):
// one outcome a step, in order, the same success, and the picture already
// whole in its destination when its outcome comes (a copy taken then), with
// nothing written there after. Cases: a plain run; the picture size changing
// inside the stream between two pictures; the head changing (the decoder
// made again while the last picture converts); broken units between good
// ones; the decoder dropped with pictures still in conversion.
TEST(VideoOracleStream, PicturesConvertWhileTheNextDecodes) {
  REQUIRE_TOOLS();
  constexpr std::uint32_t bw = 640, bh = 512, sw = 320, sh = 256;
  constexpr int frames = 4;
  TempDir big_dir, small_dir;
  const Stream big = make_stream(big_dir, Codec::H264, "high", bw, bh, frames, 4);
  const Stream small = make_stream(small_dir, Codec::H264, "high", sw, sh, frames, 4);
  ASSERT_EQ(big.units.size(), std::size_t(frames));
  ASSERT_EQ(small.units.size(), std::size_t(frames));
  std::vector<std::uint8_t> garbled = big.units[2];
  for (std::size_t i = garbled.size() / 3; i < garbled.size(); i += 7) garbled[i] ^= 0x5A;
  const std::vector<std::uint8_t> cut(big.units[3].begin(), big.units[3].begin() + big.units[3].size() / 2);
  struct Step {
    const std::vector<std::uint8_t> *unit;
    std::uint32_t w, h;
    PictureBound head;
    bool compare = true;  // false: a picture made from a broken reference
  };
  const PictureBound big_head{bw, bh}, small_head{sw, sh};
  const auto b = [&](int i, bool compare = true) { return Step{&big.units[i], bw, bh, big_head, compare}; };
  const auto s = [&](int i, PictureBound head) { return Step{&small.units[i], sw, sh, head}; };
  struct Case {
    const char *name;
    std::vector<Step> steps;
    bool drop = false;
  };
  const std::vector<Case> cases = {
      {"in order", {b(0), b(1), b(2), b(3)}},
      {"picture size changes in the stream", {b(0), b(1), s(0, big_head), s(1, big_head), b(0), b(1)}},
      {"head changes", {b(0), b(1), b(2), s(0, small_head), s(1, small_head), b(0), b(1)}},
      {"broken units",
       {b(0), b(1), {&garbled, bw, bh, big_head, false}, {&cut, bw, bh, big_head, false}, b(3, false), b(0), b(1)}},
      {"dropped in conversion", {b(0), b(1), b(2), b(3)}, true},
  };
  const Capabilities caps{2, 9, 14};
  for (const Case &c : cases) {
    const std::size_t n = c.steps.size();
    std::vector<std::vector<std::uint8_t>> outs(n), seen(n);
    for (std::size_t k = 0; k < n; ++k) outs[k].assign(std::size_t(c.steps[k].w) * c.steps[k].h * 4, 0);
    std::vector<std::size_t> order;
    std::vector<int> ok(n, -1);
    auto staged = std::make_unique<DisplayDecoder>(Codec::H264, caps, MediaOptions{4, 0});
    for (std::size_t k = 0; k < n; ++k) {
      const Step &st = c.steps[k];
      auto data = DisplayCompressedData::build(*st.unit, st.w, st.h, {}).value();
      staged->decode_then(kFormatBgraMem, data, {outs[k]}, st.head,
                          [&, k](wuk::Result<wuk::Ok, MediaError> r) {
                            order.push_back(k);
                            ok[k] = r.is_ok();
                            seen[k] = outs[k];
                          });
    }
    if (c.drop)
      staged.reset();
    else
      staged->finish();
    std::vector<std::size_t> expected(n);
    for (std::size_t k = 0; k < n; ++k) expected[k] = k;
    EXPECT_EQ(order, expected) << c.name;
    DisplayDecoder planes(Codec::H264, caps, MediaOptions{1, 0});
    for (std::size_t k = 0; k < n; ++k) {
      const Step &st = c.steps[k];
      auto data = DisplayCompressedData::build(*st.unit, st.w, st.h, {}).value();
      MediaDescriptor d(0x20808);
      const bool whole_ok = planes.decode(0x20808, data, {{}, &d}, st.head).is_ok();
      EXPECT_EQ(ok[k], int(whole_ok)) << c.name << ", step " << k;
      if (!whole_ok || !st.compare) continue;
      ASSERT_NE(d.frame, nullptr);
      const std::vector<std::uint8_t> ref = bgra_of(d.frame, st.w, st.h);
      EXPECT_TRUE(seen[k] == ref) << c.name << ", step " << k << ": not the picture when its outcome came";
      EXPECT_TRUE(outs[k] == seen[k]) << c.name << ", step " << k << ": written after its outcome";
    }
    staged.reset();
  }
}

// A stream fed faster than its decoder decodes it, at a pace, and the two
// in turn, as the decode thread tells the decoder (units waiting behind
// each): the decoder moves to frame threads and back only at IDR pictures,
// and every unit's outcome comes once, in order, its picture the planes a
// one-thread decoder gives for the same units (checksums compared, none
// missing). Where nothing waits, each picture comes out before the next
// unit goes in, on frame threads too (a still screen sends no next unit
// to push it out).
TEST(VideoOracleStream, FrameThreadsOnlyWhileBehind) {
  REQUIRE_TOOLS();
  constexpr int w = 320, h = 256, frames = 96, keyint = 16;
  TempDir dir;
  const Stream st = make_stream(dir, Codec::H264, "high", w, h, frames, 4, keyint);
  ASSERT_EQ(st.units.size(), std::size_t(frames));
  std::vector<std::uint8_t> garbled = st.units[21];
  for (std::size_t i = garbled.size() / 3; i < garbled.size(); i += 7) garbled[i] ^= 0x5A;
  const auto backlog_of = [](std::initializer_list<std::pair<int, std::size_t>> from) {
    // (first unit, units waiting from it on)
    std::vector<std::pair<int, std::size_t>> spans(from);
    return [spans](int k) {
      std::size_t n = 0;
      for (const auto &[first, waiting] : spans)
        if (k >= first) n = waiting;
      return n;
    };
  };
  struct Case {
    const char *name;
    std::function<std::size_t(int)> backlog;
    // The unit at which each move is logged: to frame threads, back.
    std::vector<int> to_frame, to_slice;
    std::vector<int> garbled;  // units replaced by a broken one
    int finish_after = -1;     // finish() after this unit
  };
  const std::vector<Case> cases = {
      // Behind from unit 5 on: the move waits for the next IDR picture.
      {"fed faster than it decodes", backlog_of({{0, 0}, {5, 8}}), {16}, {}, {}, -1},
      // Now and then one or two waiting (a frame's burst): not behind.
      {"paced", [](int k) { return std::size_t(k % 3); }, {}, {}, {}, -1},
      // Behind for a while, then caught up: back at the first IDR picture
      // once 30 units came with nothing waiting (units 40 to 69).
      {"caught up", backlog_of({{0, 6}, {40, 0}}), {0}, {80}, {}, -1},
      // The queue empties and fills in turn: behind once, no flapping.
      {"queue empties now and then", [](int k) { return std::size_t(k % 2 ? 0 : 4); }, {0}, {}, {}, -1},
      // A broken unit on frame threads: its outcome in its place, the
      // pictures from the next IDR picture on exact.
      {"broken unit on frame threads", backlog_of({{0, 6}}), {0}, {}, {21}, -1},
      // Finished mid-stream (a synchronous decode waits so): the pictures
      // held come out, and the stream goes on on the frame threads.
      {"finished mid-stream", backlog_of({{0, 6}}), {0}, {}, {}, 40},
      // Behind in bursts, the queue empty after each: every picture out
      // before the next unit.
      {"bursts", [](int k) { return std::size_t(k % 8 < 4 ? 4 - k % 8 : 0); }, {0}, {}, {}, -1},
  };
  const Capabilities caps{2, 9, 14};
  // The reference: one thread, planes only, every unit as the case has it.
  const auto checksum = [](const AVFrame *f) {
    const std::vector<std::uint8_t> planes = packed_i420(f);
    return g_compute_checksum_for_data(G_CHECKSUM_SHA256, planes.data(), planes.size());
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const std::vector<std::uint8_t> *> units;
    for (int k = 0; k < frames; ++k)
      units.push_back(std::find(c.garbled.begin(), c.garbled.end(), k) != c.garbled.end() ? &garbled : &st.units[k]);
    zul::testing::LogCapture logs(zul::log::Level::Info);
    // Own descriptors for every unit (the decoder may hold several).
    std::vector<std::unique_ptr<MediaDescriptor>> descs;
    std::vector<std::string> sums(frames);
    std::vector<int> order, ok(frames, -1);
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<int> to_frame, to_slice;
    {
      DisplayDecoder dec(Codec::H264, caps, MediaOptions{4, 0});
      for (int k = 0; k < frames; ++k) {
        auto data = DisplayCompressedData::build(*units[k], w, h, {}).value();
        descs.push_back(std::make_unique<MediaDescriptor>(0x20808));
        MediaDescriptor *d = descs.back().get();
        const std::size_t waiting = c.backlog(k);
        dec.set_backlog(waiting);
        dec.decode_then(0x20808, data, {{}, d}, {}, [&, k, d](wuk::Result<wuk::Ok, MediaError> r) {
          std::lock_guard g(lock);
          order.push_back(k);
          ok[k] = r.is_ok();
          if (r.is_ok() && d->frame != nullptr) {
            gchar *sum = checksum(d->frame);
            sums[k] = sum;
            g_free(sum);
          }
          arrived.notify_all();
        });
        for (const std::string &m : logs.take_messages("ZUL:media")) {
          if (m.find("frame threads from a key frame") != std::string::npos) to_frame.push_back(k);
          if (m.find("slice threads with low delay at a key frame") != std::string::npos) to_slice.push_back(k);
          // FFmpeg's own complaints: only about a broken unit.
          if (c.garbled.empty() && (m.rfind("[error]", 0) == 0 || m.rfind("[warning]", 0) == 0))
            ADD_FAILURE() << "unit " << k << ": " << m;
        }
        if (k == c.finish_after) {
          dec.finish();
          std::lock_guard g(lock);
          EXPECT_EQ(order.size(), std::size_t(k + 1)) << "finish() returned with pictures held";
        }
        // Nothing waiting, nothing held: this unit's picture comes before
        // the next unit goes in.
        if (waiting == 0) {
          std::unique_lock g(lock);
          EXPECT_TRUE(arrived.wait_for(g, std::chrono::seconds(10), [&] { return ok[k] != -1; }))
              << "unit " << k << ": its picture held back with nothing waiting";
        }
      }
    }
    EXPECT_EQ(to_frame, c.to_frame);
    EXPECT_EQ(to_slice, c.to_slice);
    std::vector<int> expected(frames);
    for (int k = 0; k < frames; ++k) expected[k] = k;
    EXPECT_EQ(order, expected);
    DisplayDecoder planes(Codec::H264, caps, MediaOptions{1, 0});
    // Pictures that must be exact: all but those from a broken unit to the
    // next IDR picture.
    int inexact_until = -1;
    for (int k = 0; k < frames; ++k) {
      auto data = DisplayCompressedData::build(*units[k], w, h, {}).value();
      MediaDescriptor d(0x20808);
      const bool ref_ok = planes.decode(0x20808, data, {{}, &d}).is_ok();
      if (std::find(c.garbled.begin(), c.garbled.end(), k) != c.garbled.end()) inexact_until = (k / keyint + 1) * keyint;
      if (k < inexact_until) continue;
      ASSERT_TRUE(ref_ok) << "unit " << k;
      EXPECT_EQ(ok[k], 1) << "unit " << k;
      gchar *sum = checksum(d.frame);
      EXPECT_EQ(sums[k], sum) << "unit " << k;
      g_free(sum);
    }
  }
}

TEST(JpegOracle, TilesLikeFfmpeg) {
  REQUIRE_TOOLS();
  TempDir dir;
  struct Case {
    const char *sample;
    int jw, jh, w, h;
    ImageFormat format;
  };
  for (const Case c : {Case{"2x2", 64, 64, 64, 64, kFormatBgraMem}, Case{"2x2", 70, 70, 64, 64, kFormatBgraMem},
                       Case{"1x1", 64, 64, 64, 64, kFormatI444Bt601Full}, Case{"2x2", 64, 64, 64, 64, kFormatI420Bt601Full},
                       Case{"2x2", 45, 33, 45, 33, kFormatI420Bt601Full}, Case{"2x2", 45, 33, 45, 33, kFormatBgraMem}}) {
    SCOPED_TRACE(::testing::Message() << c.jw << "x" << c.jh << " " << c.sample << " " << format_text(c.format));
    // testsrc2 makes even sizes only: crop an RGB picture to the odd ones.
    run(std::string(ZUL_FFMPEG) + " -loglevel error -y -f lavfi -i testsrc2=size=320x240 -vf format=rgb24,crop=" +
        std::to_string(c.jw) + ":" + std::to_string(c.jh) + ":0:0 -frames:v 1 -f image2 -vcodec ppm " + dir.file("in.ppm"));
    run(std::string("sh -c \"") + ZUL_CJPEG + " -quality 90 -sample " + c.sample + " " + dir.file("in.ppm") + " > " +
        dir.file("in.jpg") + "\"");
    const bool yuv = c.format != kFormatBgraMem;
    run(std::string(ZUL_FFMPEG) + " -loglevel error -y -i " + dir.file("in.jpg") + " -f rawvideo -pix_fmt " +
        (yuv ? (c.format == kFormatI420Bt601Full ? "yuvj420p" : "yuvj444p") : "bgra") + " " + dir.file("ref.raw"));
    const auto ref = read_file(dir.file("ref.raw"));
    auto dec = create_decoder(Codec::Jpg, {}, 0, 0, c.format);
    ASSERT_TRUE(dec.is_ok());
    std::vector<std::uint8_t> out(image_size(c.format, c.w, c.h), 0);
    ASSERT_TRUE(dec.value()->decode(c.w, c.h, read_file(dir.file("in.jpg")), {out}).is_ok());
    if (c.w % 2) {
      // Odd sizes: ffmpeg's MJPEG path (its swscale step) blurs the last
      // chroma column; compare luma with it and the colours with the source.
      ASSERT_EQ(ref.size(), out.size());
      if (yuv) {
        EXPECT_GT(psnr(std::span(out).first(c.w * c.h), std::span(ref).first(c.w * c.h)), 38.0);
      } else {
        const auto ppm = read_file(dir.file("in.ppm"));
        const auto rgb = std::span(ppm).last(std::size_t(c.w) * c.h * 3);
        std::vector<std::uint8_t> bgr, got;
        for (std::size_t i = 0; i < std::size_t(c.w) * c.h; ++i) {
          bgr.insert(bgr.end(), {rgb[3 * i + 2], rgb[3 * i + 1], rgb[3 * i]});
          got.insert(got.end(), {out[4 * i], out[4 * i + 1], out[4 * i + 2]});
        }
        EXPECT_GT(psnr(got, bgr), 28.0);
      }
    } else if (c.jw == c.w) {
      ASSERT_EQ(ref.size(), out.size());
      EXPECT_GT(psnr(out, ref, yuv ? 1 : 4, 3), 38.0);
    } else {
      // Cropped: row by row against the reference's top-left corner.
      std::vector<std::uint8_t> crop;
      for (int y = 0; y < c.h; ++y)
        crop.insert(crop.end(), ref.begin() + y * c.jw * 4, ref.begin() + y * c.jw * 4 + c.w * 4);
      EXPECT_GT(psnr(out, crop, 4, 3), 38.0);
    }
  }
}

TEST(JpegOracle, Refusals) {
  REQUIRE_TOOLS();
  TempDir dir;
  run(std::string(ZUL_FFMPEG) + " -loglevel error -y -f lavfi -i testsrc2=size=300x64 -frames:v 1 -f image2 -vcodec ppm " +
      dir.file("w.ppm"));
  run(std::string("sh -c \"") + ZUL_CJPEG + " -sample 1x1 " + dir.file("w.ppm") + " > " + dir.file("w.jpg") + "\"");
  const auto jpg = read_file(dir.file("w.jpg"));
  std::vector<std::uint8_t> out(64 * 64 * 4);
  auto bgra = create_decoder(Codec::Jpg, {}, 0, 0, kFormatBgraMem);
  auto st = bgra.value()->decode(64, 64, jpg, {out});
  ASSERT_TRUE(st.is_err());
  EXPECT_EQ(st.error().message, "JPEG dimensions 300x64 out of range (max 256x256)");
  auto i420 = create_decoder(Codec::Jpg, {}, 0, 0, kFormatI420Bt601Full);
  st = i420.value()->decode(300, 64, jpg, {out});
  ASSERT_TRUE(st.is_err());
  EXPECT_EQ(st.error().message, "JPEG subsampling 0 does not match expected 2");
  // A destination smaller than the tile is refused, never overrun.
  std::vector<std::uint8_t> small(300 * 64 * 4 - 1);
  EXPECT_TRUE(bgra.value()->decode(300, 64, jpg, {small}).is_err());
  EXPECT_TRUE(bgra.value()->decode(64, 64, std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF}, {out}).is_err());
}

// ---- the whole pipeline ----------------------------------------------------

class Pipeline : public ::testing::Test {
 protected:
  Pipeline() : ctx_(g_main_context_new()) {
    g_main_context_push_thread_default(ctx_);
    frames_ = std::make_unique<ReceivedFrames>();
  }
  ~Pipeline() override {
    frames_.reset();
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }
  // Runs the context until pred holds (decodes finish on their threads).
  template <class P>
  bool spin_until(P pred) {
    const gint64 end = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (!pred()) {
      if (g_get_monotonic_time() > end) return false;
      g_main_context_iteration(ctx_, FALSE);
      g_usleep(200);
    }
    return true;
  }
  void start(Codec codec, Capabilities caps, bool format_selection, std::uint32_t stream = 1,
             DisplayLayer layer = ZUL_DISPLAY_LAYER_FRAME) {
    FrameStream s;
    s.layer = layer;
    s.decompressor = std::make_unique<DisplayDecompressor>(codec, MediaOptions{}, std::move(caps), format_selection);
    frames_->add_stream(stream, std::move(s));
  }
  TileUpdate tile(std::uint32_t stream, std::uint64_t index, std::vector<std::uint8_t> bytes, Rect rect) {
    TileUpdate t;
    t.stream_id = stream, t.frame_index = index, t.rect = rect;
    t.data = DisplayCompressedData::build(std::move(bytes), rect.width, rect.height, {}).value();
    return t;
  }
  GMainContext *ctx_;
  std::unique_ptr<ReceivedFrames> frames_;
};

TEST_F(Pipeline, H264StreamThroughDecodeThreads) {
  REQUIRE_TOOLS();
  TempDir dir;
  const int w = 99, h = 67, n = 4;
  Stream st = make_stream(dir, Codec::H264, "high", w, h, n);
  ASSERT_EQ(st.units.size(), std::size_t(n));
  frames_->set_layout(DisplayLayout({zul::display::make_head("a", {0, 0, w, h}, true, std::nullopt)}), false);
  auto acks = frames_->acks();
  FrameReceiver rx = frames_->frame_receiver();
  start(Codec::H264, {2, 9, 14}, true, 1);   // decoder storage (I420 frames)
  start(Codec::H264, {2, 9, 14}, false, 2, ZUL_DISPLAY_LAYER_TILES);  // BGRA in a pooled buffer
  ASSERT_TRUE(rx.poll_next_event()->is_layout_change());
  const int cw = 98, ch = 66;  // libx264 codes the even size
  const std::size_t yuv_size = image_size(0x20108, cw, ch), bgra_size = std::size_t(w) * h * 4;
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(oracle_tile_outcome(frames_->push_tile(tile(1, 100 + i, st.units[i], {0, 0, w, h}))), "handed");
    ASSERT_EQ(oracle_tile_outcome(frames_->push_tile(tile(2, 100 + i, st.units[i], {0, 0, w, h}))), "handed");
    ASSERT_TRUE(frames_->swap(0, 0, true).has_value());
    std::optional<StreamEvent> ev;
    ASSERT_TRUE(spin_until([&] { return (ev = rx.poll_next_event()).has_value(); }));
    ASSERT_TRUE(ev->frame);
    ZulDecompressedFrame *f = ev->frame->c_ptr();
    ASSERT_EQ(zul_decompressed_frame_get_n_decompressed_data(f), 2u);
    ZulDecompressedData *d0 = zul_decompressed_frame_get_decompressed_data(f, 0);
    auto *desc = static_cast<MediaDescriptor *>(zul_decompressed_data_get_data(d0));
    ASSERT_NE(desc, nullptr);
    EXPECT_EQ(packed_i420(desc->frame),
              std::vector<std::uint8_t>(st.yuv.begin() + i * yuv_size, st.yuv.begin() + (i + 1) * yuv_size));
    ZulDecompressedData *d1 = zul_decompressed_frame_get_decompressed_data(f, 1);
    EXPECT_EQ(zul_decompressed_data_get_clip_list_size(d1), bgra_size);
    auto *px = static_cast<const std::uint8_t *>(zul_decompressed_data_get_data(d1));
    // The 98x66 picture converted into the 99x67 head image: compare the
    // picture's area.
    std::vector<std::uint8_t> got, ref;
    for (int y = 0; y < ch; ++y) {
      got.insert(got.end(), px + std::size_t(y) * w * 4, px + std::size_t(y) * w * 4 + cw * 4);
      auto row = st.bgra.begin() + std::size_t(i) * cw * ch * 4 + std::size_t(y) * cw * 4;
      ref.insert(ref.end(), row, row + cw * 4);
    }
    EXPECT_GT(psnr(got, ref, 4, 3), 30.0);
    auto ack = acks.try_recv();
    ASSERT_TRUE(ack.is_ok());
    EXPECT_EQ(ack.value().first, std::uint64_t(100 + i));
  }
}

TEST_F(Pipeline, Bookkeeping) {
  frames_->set_layout(DisplayLayout({zul::display::make_head("a", {0, 0, 64, 64}, true, std::nullopt)}), false);
  auto acks = frames_->acks();
  auto tiles = frames_->tile_events();
  FrameReceiver rx = frames_->frame_receiver();
  (void)rx.poll_next_event();
  EXPECT_EQ(oracle_tile_outcome(frames_->push_tile(tile(9, 1, {1}, {0, 0, 8, 8}))), "Stream not found");
  EXPECT_FALSE(frames_->current());
  EXPECT_FALSE(frames_->swap(0, 0, true).has_value());
  EXPECT_EQ(frames_->swap_id(), 0u);

  // A tile outside every head: nothing decoded, the frame completes at the swap.
  start(Codec::Lz4, {1}, false, 1);
  auto t = tile(1, 5, {1, 2}, {500, 500, 8, 8});
  t.unreliable_tile = true, t.codec_frame_id = 3, t.stream_supports_unreliable = true;
  EXPECT_EQ(oracle_tile_outcome(frames_->push_tile(std::move(t))), "discarded");
  EXPECT_TRUE(frames_->stream(1)->unreliable.broken);
  ASSERT_TRUE(tiles.try_recv().is_ok());
  EXPECT_EQ(frames_->current()->tile_count(), 1);
  EXPECT_TRUE(frames_->swap(0, 0, true).has_value());
  EXPECT_EQ(acks.try_recv().value().first, 5u);
  EXPECT_FALSE(rx.poll_next_event());  // complete but empty: dropped

  // A frame-layer stream's second tile in one frame is discarded with a
  // warning; a bad payload marks the frame broken but it is acknowledged.
  std::vector<std::uint8_t> garbage{0xF0, 1, 2};
  EXPECT_EQ(oracle_tile_outcome(frames_->push_tile(tile(1, 6, garbage, {0, 0, 8, 8}))), "handed");
  EXPECT_EQ(oracle_tile_outcome(frames_->push_tile(tile(1, 6, garbage, {8, 0, 8, 8}))), "discarded");
  EXPECT_TRUE(frames_->swap(0, 0, true).has_value());
  ASSERT_TRUE(spin_until([&] { return acks.try_recv().is_ok(); }));
  EXPECT_FALSE(rx.poll_next_event());  // broken

  // The same layout twice raises the generation once; overlap → mirror mode.
  const auto gen = frames_->generation();
  frames_->set_layout(DisplayLayout({zul::display::make_head("a", {0, 0, 64, 64}, true, std::nullopt)}), false);
  EXPECT_EQ(frames_->generation(), gen);
  frames_->set_layout(DisplayLayout({zul::display::make_head("a", {0, 0, 64, 64}, true, std::nullopt),
                                     zul::display::make_head("b", {32, 0, 64, 64}, false, std::nullopt)}),
                      false);
  EXPECT_TRUE(frames_->mirror_mode());
  EXPECT_EQ(frames_->layout()->heads().size(), 1u);
  start(Codec::Lz4, {1}, false, 2);
  EXPECT_TRUE(frames_->handle_mirror_mode(2, ZUL_DISPLAY_LAYER_FRAME, 7, 0));
  EXPECT_FALSE(frames_->handle_mirror_mode(1, ZUL_DISPLAY_LAYER_FRAME, 7, 0));
}

// A head larger than the client holds is refused with its layout: the
// previous layout stays, and tiles still find it.
TEST_F(Pipeline, HugeHeadGetsNoBuffer) {
  frames_->set_layout(DisplayLayout({zul::display::make_head("a", {0, 0, 64, 64}, true, std::nullopt)}), false);
  frames_->set_layout(DisplayLayout({zul::display::make_head("a", {0, 0, 1u << 20, 1u << 20}, true, std::nullopt)}), false);
  ASSERT_TRUE(frames_->layout().has_value());
  EXPECT_EQ(frames_->layout()->heads().front().rect.width, 64u);
  start(Codec::Lz4, {1}, false, 1);
  EXPECT_EQ(oracle_tile_outcome(frames_->push_tile(tile(1, 3, {1, 2, 3}, {0, 0, 64, 64}))), "handed");
}

// What a server's layout may make the client hold is bounded. A layout past
// a cap is refused whole, with a warning naming the cap, and nothing is
// allocated for it; a layout at the caps keeps its grids small. "would
// take" is what the time buffers of the layout would hold if it were taken.
TEST_F(Pipeline, LayoutsPastTheCapsAreRefusedBeforeAnythingIsHeld) {
  struct Case {
    const char *name;
    std::vector<Rect> heads;
    const char *refusal;  // nullptr: taken
  };
  auto row = [](std::size_t n, std::uint32_t w, std::uint32_t h) {
    std::vector<Rect> heads;
    for (std::size_t i = 0; i < n; ++i) heads.push_back({static_cast<std::uint32_t>(i) * w, 0, w, h});
    return heads;
  };
  const std::vector<Case> cases = {
      {"17 heads", row(17, 64, 64), "the layout has 17 heads, more than the 16 a layout may have"},
      {"60000 small heads", row(60000, 8, 8), "the layout has 60000 heads, more than the 16 a layout may have"},
      {"24 heads of 65535x65535", row(24, 65535, 65535), "the layout has 24 heads, more than the 16"},
      {"4 heads of 65535x65535", row(4, 65535, 65535),
       "head 0 has 4294836225 pixels, more than the 134217728 a head may have"},
      {"a head wider than a texture", row(1, 70000, 64), "head 0 is 70000x64 px, more than the 65535 px a side"},
      {"three heads of 65535x2048", row(3, 65535, 2048),
       "the heads have 402647040 pixels in all, more than the 134217728 a layout may have"},
      {"16 heads of 4K", row(16, 3840, 2160), nullptr},
      // The display's memory budget (1 GiB of buffers at 8 bytes a pixel)
      // is the layout's pixel cap: two of the widest heads fit at 1024 rows.
      {"two heads at the caps", row(2, 65535, 1024), nullptr},
      {"two heads past the budget", row(2, 65535, 2048),
       "the heads have 268431360 pixels in all, more than the 134217728 a layout may have"},
  };
  for (const Case &c : cases) {
    frames_ = std::make_unique<ReceivedFrames>();
    std::uint64_t would_take = 0;
    for (const Rect &r : c.heads) would_take += std::uint64_t{(r.width + 15) / 16} * ((r.height + 15) / 16) * 8;
    std::vector<zul::display::DisplayHead> heads;
    for (std::size_t i = 0; i < c.heads.size(); ++i)
      heads.push_back(zul::display::make_head("h" + std::to_string(i), c.heads[i], i == 0, std::nullopt));
    LogCapture log;
    const zul::display::testing_support::PeakResident peak;
    frames_->set_layout(DisplayLayout(std::move(heads)), true);
    const std::uint64_t grown_mib = peak.growth_kib() / 1024;
    std::cout << c.name << ": time buffers would take " << would_take / (1024 * 1024) << " MiB, peak grew "
              << grown_mib << " MiB\n";
    EXPECT_LT(grown_mib, 64u) << c.name;
    if (c.refusal == nullptr) {
      EXPECT_TRUE(frames_->layout().has_value()) << c.name;
      continue;
    }
    EXPECT_FALSE(frames_->layout().has_value()) << c.name;
    EXPECT_THAT(messages_of(log, "ZUL:received-frames"),
                ::testing::Contains(::testing::HasSubstr(std::string("Display layout refused: ") + c.refusal)))
        << c.name;
  }
}

TEST_F(Pipeline, DroppingADecompressorCancelsItsBacklog) {
  frames_->set_layout(DisplayLayout({zul::display::make_head("a", {0, 0, 256, 256}, true, std::nullopt)}), false);
  start(Codec::Jpg, {9}, false, 1, ZUL_DISPLAY_LAYER_TILES);
  auto acks = frames_->acks();
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(oracle_tile_outcome(frames_->push_tile(tile(1, 1, std::vector<std::uint8_t>(4096, 0xFF), {0, 0, 16, 16}))),
              "handed");
  EXPECT_TRUE(frames_->swap(0, 0, true).has_value());
  const gint64 t0 = g_get_monotonic_time();
  frames_->remove_stream(1);
  EXPECT_LT(g_get_monotonic_time() - t0, G_USEC_PER_SEC);
  // Cancelled requests are dropped with their stream: the frame still
  // completes (broken) and is acknowledged.
  ASSERT_TRUE(spin_until([&] { return acks.try_recv().is_ok(); }));
}

// ---- the order of frames, markers and acknowledgements ----------------------

// An 8x8 LZ4 tile of raw RGB: decoded on the stream's thread, its completion
// handled when the main context runs.
std::vector<std::uint8_t> rgb_tile() { return lz4(std::vector<std::uint8_t>(8 * 8 * 3, 0x40)); }

std::optional<std::uint64_t> next_ack(AckStream &acks) {
  auto a = acks.try_recv();
  if (!a.is_ok()) return std::nullopt;
  return a.value().first;
}

// With time buffers (a transport with unreliable delivery) a frame's dirty
// rectangles are whole 16 px blocks, each handed out once per frame; without
// them every tile's visible part is taken as it is.
// Tiles pushed back to back through the decode thread: each picture is
// converted beside the next decode, and the frames still come out in swap
// order, each with its own picture (equal to the planes of a one-thread
// decode of the same units, converted whole). Then the stream dropped with its pictures in conversion: every
// frame is still acknowledged.
TEST_F(Pipeline, H264TilesBackToBackThenDroppedInConversion) {
  REQUIRE_TOOLS();
  TempDir dir;
  const std::uint32_t w = 640, h = 512;
  const int n = 6;
  Stream st = make_stream(dir, Codec::H264, "high", int(w), int(h), n, 4);
  ASSERT_EQ(st.units.size(), std::size_t(n));
  frames_->set_layout(DisplayLayout({zul::display::make_head("a", {0, 0, w, h}, true, std::nullopt)}), false);
  auto acks = frames_->acks();
  FrameReceiver rx = frames_->frame_receiver();
  start(Codec::H264, {2, 9, 14}, false, 1, ZUL_DISPLAY_LAYER_TILES);
  ASSERT_TRUE(rx.poll_next_event()->is_layout_change());
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(oracle_tile_outcome(frames_->push_tile(tile(1, 100 + i, st.units[i], {0, 0, w, h}))), "handed");
    ASSERT_TRUE(frames_->swap(0, 0, true).has_value());
  }
  DisplayDecoder whole(Codec::H264, {2, 9, 14}, MediaOptions{1, 0});
  for (int i = 0; i < n; ++i) {
    std::optional<StreamEvent> ev;
    ASSERT_TRUE(spin_until([&] { return (ev = rx.poll_next_event()).has_value(); })) << "frame " << i;
    ASSERT_TRUE(ev->frame);
    EXPECT_EQ(ev->frame->frame_id(), std::uint64_t(100 + i));
    ZulDecompressedFrame *f = ev->frame->c_ptr();
    ASSERT_EQ(zul_decompressed_frame_get_n_decompressed_data(f), 1u);
    ZulDecompressedData *d = zul_decompressed_frame_get_decompressed_data(f, 0);
    ASSERT_EQ(zul_decompressed_data_get_clip_list_size(d), std::size_t(w) * h * 4);
    auto *px = static_cast<const std::uint8_t *>(zul_decompressed_data_get_data(d));
    auto data = DisplayCompressedData::build(st.units[i], w, h, {}).value();
    MediaDescriptor planes(0x20808);
    ASSERT_TRUE(whole.decode(0x20808, data, {{}, &planes}).is_ok());
    const std::vector<std::uint8_t> ref = bgra_of(planes.frame, w, h);
    EXPECT_TRUE(std::equal(ref.begin(), ref.end(), px)) << "frame " << i;
  }
  for (int i = 0; i < n; ++i) ASSERT_TRUE(acks.try_recv().is_ok());
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(oracle_tile_outcome(frames_->push_tile(tile(1, 200 + i, st.units[i], {0, 0, w, h}))), "handed");
    ASSERT_TRUE(frames_->swap(0, 0, true).has_value());
  }
  frames_->remove_stream(1);
  std::vector<std::uint64_t> acked;
  ASSERT_TRUE(spin_until([&] {
    for (auto a = next_ack(acks); a; a = next_ack(acks)) acked.push_back(*a);
    return acked.size() == std::size_t(n);
  }));
  std::sort(acked.begin(), acked.end());
  EXPECT_EQ(acked, (std::vector<std::uint64_t>{200, 201, 202, 203, 204, 205}));
}

TEST_F(Pipeline, TimeBuffersCutDirtyRectanglesIntoBlocksOncePerFrame) {
  struct Case { bool time_buffers; std::vector<std::vector<Rect>> want; };
  for (const Case &c : {Case{true, {{{0, 0, 16, 16}}, {{0, 0, 16, 16}}}},
                        Case{false, {{{0, 0, 8, 8}, {8, 0, 8, 8}}, {{0, 0, 8, 8}, {8, 0, 8, 8}}}}}) {
    frames_->clear();
    frames_->set_layout(DisplayLayout({zul::display::make_head("a", {0, 0, 40, 24}, true, std::nullopt)}), c.time_buffers);
    start(Codec::Lz4, {1}, false, 1, ZUL_DISPLAY_LAYER_TILES);
    FrameReceiver rx = frames_->frame_receiver();
    ASSERT_TRUE(rx.poll_next_event()->is_layout_change());
    for (std::uint64_t index = 1; index <= 2; ++index) {
      ASSERT_EQ(oracle_tile_outcome(frames_->push_tile(tile(1, index, rgb_tile(), {0, 0, 8, 8}))), "handed");
      // Inside the block the first tile already covered: nothing more to draw.
      EXPECT_EQ(oracle_tile_outcome(frames_->push_tile(tile(1, index, rgb_tile(), {8, 0, 8, 8}))),
                c.time_buffers ? "discarded" : "handed");
      ASSERT_TRUE(frames_->swap(0, 0, true).has_value());
      std::optional<StreamEvent> ev;
      ASSERT_TRUE(spin_until([&] { return (ev = rx.poll_next_event()).has_value() && ev->frame; }));
      ZulDecompressedFrame *f = ev->frame->c_ptr();
      ASSERT_EQ(zul_decompressed_frame_get_n_decompressed_data(f), 1u);
      ZulDecompressedData *d = zul_decompressed_frame_get_decompressed_data(f, 0);
      std::vector<Rect> got;
      for (gsize i = 0; i < zul_decompressed_data_get_n_dirty_rects(d); ++i) {
        ZulRect r;
        zul_decompressed_data_get_dirty_rect(d, i, &r);
        got.push_back(Rect::from_c(r));
      }
      EXPECT_EQ(got, c.want[index - 1]) << "time buffers " << c.time_buffers << ", frame " << index;
    }
    frames_->remove_stream(1);
  }
}

// A head too large for a grid (or with no pixels) gets no time buffer, nor
// do the heads after it: their dirty rectangles are taken whole.
TEST_F(Pipeline, HeadsTooLargeForATimeBufferAreWarnedAbout) {
  LogCapture log;
  frames_->set_layout(DisplayLayout({zul::display::make_head("a", {0, 0, 64, 64}, true, std::nullopt),
                                     zul::display::make_head("b", {64, 0, 0, 64}, false, std::nullopt)}),
                      true);
  EXPECT_THAT(messages_of(log, "ZUL:received-frames"),
              ::testing::Contains("No time buffer for head of size 0x64: from it on dirty rectangles are taken whole"));
}

// One 8x8 head and one LZ4 stream; the receiver past the layout's marker.
class FrameOrder : public Pipeline {
 protected:
  void SetUp() override {
    frames_->set_layout(DisplayLayout({zul::display::make_head("a", {0, 0, 8, 8}, true, std::nullopt)}), false);
    start(Codec::Lz4, {1}, false, 1);
    acks_.emplace(frames_->acks());
    rx_.emplace(frames_->frame_receiver());
    ASSERT_TRUE(rx_->poll_next_event()->is_layout_change());
  }
  // Pushes the frame's one tile; with `swap`, the swap that closes it.
  void push(std::uint64_t index, bool swap = true) {
    ASSERT_EQ(oracle_tile_outcome(frames_->push_tile(tile(1, index, rgb_tile(), {0, 0, 8, 8}))), "handed");
    if (swap) {
      ASSERT_TRUE(frames_->swap(0, 0, false).has_value());
    }
  }
  // The next acknowledged frame id, once the main context has handled it.
  std::optional<std::uint64_t> wait_ack() {
    std::optional<std::uint64_t> ack;
    spin_until([&] { return (ack = next_ack(*acks_)).has_value(); });
    return ack;
  }
  std::optional<AckStream> acks_;
  std::optional<FrameReceiver> rx_;
};

// Frames leave in swap order: a frame still decoding at the front holds back
// the complete frames behind it, while acknowledgements follow completion.
// Once the front frame completes, all of them come out in swap order.
TEST_F(FrameOrder, IncompleteFrontFrameHoldsBackTheFramesBehindIt) {
  // Frame 10, held incomplete by one more count (a decode still in hand).
  push(10, false);
  DecompressedFrame held = *frames_->current();
  held.increase_tile_count();
  ASSERT_TRUE(frames_->swap(0, 0, true).has_value());
  // Frames 11 and 12 complete behind it, each acknowledged as it completes.
  push(11);
  EXPECT_EQ(wait_ack(), 11u);
  EXPECT_FALSE(rx_->poll_next_event()) << "frame 11 waits behind frame 10";
  push(12);
  EXPECT_EQ(wait_ack(), 12u);
  EXPECT_FALSE(rx_->poll_next_event());
  // Frame 10's completion releases all three, in swap order.
  held.decrease_tile_count();
  std::vector<std::uint64_t> delivered;
  for (std::optional<StreamEvent> ev; (ev = rx_->poll_next_event());) {
    ASSERT_TRUE(ev->frame);
    delivered.push_back(ev->frame->frame_id());
  }
  EXPECT_EQ(delivered, (std::vector<std::uint64_t>{10, 11, 12}));
}

// A layout marker waits behind an incomplete frame too; that frame, once it
// completes under the older layout, is acknowledged but dropped.
TEST_F(FrameOrder, LayoutMarkerWaitsBehindAnIncompleteFrameAndOlderFramesAreDropped) {
  // Frame 20 is decoding (its completion needs the main context, not run
  // yet) when the layout changes.
  push(20);
  const auto generation = frames_->generation();
  frames_->set_layout(DisplayLayout({zul::display::make_head("a", {0, 0, 16, 8}, true, std::nullopt)}), false);
  EXPECT_EQ(frames_->generation(), generation + 1);
  EXPECT_FALSE(rx_->poll_next_event()) << "the marker waits behind frame 20";
  // Frame 20 completes under the old layout: acknowledged, never delivered;
  // the marker behind it then comes out.
  EXPECT_EQ(wait_ack(), 20u);
  auto ev = rx_->poll_next_event();
  ASSERT_TRUE(ev);
  EXPECT_TRUE(ev->is_layout_change());
  EXPECT_FALSE(rx_->poll_next_event());
  // A frame of the new layout is delivered.
  push(21);
  std::optional<StreamEvent> next;
  ASSERT_TRUE(spin_until([&] { return (next = rx_->poll_next_event()).has_value(); }));
  ASSERT_TRUE(next->frame);
  EXPECT_EQ(next->frame->frame_id(), 21u);
}

}  // namespace

// A tile that no longer fits its frame's buffer is discarded whole: its
// dirty rectangles (and, for a tile of units, the units it had added) go
// with it, so the piece's rectangles stay its tiles' clips (the renderer
// refuses a piece where they differ).
TEST_F(Pipeline, ATileWithoutSpaceLeavesNoDirtyRectanglesBehind) {
  frames_->set_layout(DisplayLayout({zul::display::make_head("a", {0, 0, 16, 16}, true, std::nullopt)}), false);
  FrameReceiver rx = frames_->frame_receiver();
  (void)rx.poll_next_event();
  start(Codec::Lz4, {1}, false, 1, ZUL_DISPLAY_LAYER_TILES);
  EXPECT_EQ(oracle_tile_outcome(frames_->push_tile(tile(1, 1, {1, 2}, {0, 0, 16, 16}))), "handed");
  EXPECT_EQ(oracle_tile_outcome(frames_->push_tile(tile(1, 1, {1, 2}, {0, 0, 8, 8}))), "discarded");
  auto units = tile(1, 1, {1, 2}, {0, 0, 16, 16});
  units.has_units = true;
  units.clip_rects = {{0, 0, 4, 4}, {4, 0, 4, 4}};
  EXPECT_EQ(oracle_tile_outcome(frames_->push_tile(std::move(units))), "discarded");
  const auto frame = frames_->current();
  ASSERT_TRUE(frame);
  auto lock = frame->lock();
  ASSERT_EQ(frame->inner().decompressed_data.size(), 1u);
  const auto &d = *frame->inner().decompressed_data[0];
  EXPECT_EQ(d.dirty_rects.size(), 1u);
  ASSERT_EQ(d.tiles.size(), 1u);
  EXPECT_EQ(d.tiles[0].num_clips, 1u);
  EXPECT_EQ(d.image_offset, 16u * 16 * 4);
}
