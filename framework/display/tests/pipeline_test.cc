// Frame pipeline: image formats, buffer pool, decompressed frames, the media
// layer's choices, the H.264 parser and the LZ4/QOI decoder.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include <zul/display/pipeline/decompressed_frame.hpp>
#include <zul/display/pipeline/decompressor.hpp>
#include <zul/display/pipeline/h264_parser.hpp>
#include <zul/display/pipeline/media.hpp>
#include <zul/display/pipeline/pixel_buffer.hpp>

extern "C" {
#include <libavutil/frame.h>
}

#include "support.h"

namespace {

using namespace zul::display::pipeline;
using zul::display::test::lz4;
using zul::display::DisplayLayout;
using zul::display::Rect;

TEST(ImageFormat, SizesFollowOneRuleForOddSizes) {
  EXPECT_EQ(zul_image_get_size(0x20110, 640, 480), 460800u);
  // 4:2:0 chroma planes are ceil(w/2) x ceil(h/2): 9 + 2 * 4.
  EXPECT_EQ(zul_image_get_size(0x20108, 3, 3), 17u);
  EXPECT_EQ(zul_image_get_size(0x20110, 3, 3), 9u + 2 * 2 * 2);
  EXPECT_EQ(zul_image_get_size(0x10101, 2, 2), 16u);
  EXPECT_EQ(zul_image_get_size(0x20410, 640, 480), 0u);  // not in memory
  EXPECT_EQ(zul_image_get_size(0x10103, 2, 2), 0u);      // two layout bits
  EXPECT_EQ(zul_image_format_get_mcu(0x20108), 2u);
  EXPECT_EQ(zul_image_format_get_mcu(0x10102), 1u);
  EXPECT_EQ(zul_image_format_get_mcu(0x20808), 0u);
  EXPECT_EQ(zul_image_format_get_plane_channels(0x20110, 1), 2u);
  EXPECT_EQ(zul_image_format_get_plane_channels(0x20110, 3), 0u);
  EXPECT_TRUE(zul_image_format_match(0x1020108, 0x102010C, 0xFFFFFFFF));
  EXPECT_FALSE(zul_image_format_match(0x1020108, 0x20108, 0xFFFFFFFF));
  EXPECT_TRUE(zul_image_format_check_bounds(0x20108, 5, 5, 0, 0, 5, 5));
  EXPECT_FALSE(zul_image_format_check_bounds(0x20108, 4, 4, 0, 0, 5, 5));
  gchar *text = zul_image_format_to_string(0x1020108);
  EXPECT_STREQ(text, "{ layout: I420, source: Mem, color-space: BT601, flags: [ full_range: true ] }");
  g_free(text);
  EXPECT_EQ(format_text(0x10003), "{ layout: Invalid, source: Invalid, color-space: RGB, flags: [ full_range: false ] }");
}

TEST(BufferPool, BlocksOf32AndResizes) {
  BufferPool pool(100);
  {
    BufferHandle h = pool.acquire();
    EXPECT_EQ(h.as_slice().size(), 128u);
  }
  EXPECT_EQ(pool.n_free(), 1u);
  pool.resize(120);  // same block count: idle buffers stay
  EXPECT_EQ(pool.n_free(), 1u);
  EXPECT_EQ(pool.acquire().as_slice().size(), 128u);
  pool.resize(129);
  EXPECT_EQ(pool.n_free(), 0u);
  EXPECT_EQ(pool.acquire().as_slice().size(), 160u);

  // A handle out across a resize is freed, not pooled; the last one out
  // resets the slot list when half the slots are retired.
  BufferPool p2(64);
  BufferHandle a = p2.acquire(), b = p2.acquire();
  p2.resize(1000);
  a = BufferHandle();
  EXPECT_EQ(p2.n_slots(), 2u);
  b = BufferHandle();
  EXPECT_EQ(p2.n_slots(), 0u);
  EXPECT_EQ(p2.in_use(), 0u);
}

// A descriptor holding a platform pixel buffer reads as its surface: the id
// (never 0, one per surface), the surface as data whatever the plane, and
// the plane's size and stride (chroma ceil(w/2) x ceil(h/2) pairs); one
// without a surface, or empty, reads as nothing.
TEST(MediaDescriptor, PixelBufferReadsAsItsSurface) {
  auto pb = platform::PixelBuffer::create_nv12(37, 23, 64);
  ASSERT_NE(pb, nullptr);
  MediaDescriptor d(0x20410);
  d.set_pixel_buffer(pb);
  EXPECT_FALSE(d.empty());
  EXPECT_NE(zul_media_buffer_descriptor_get_id(&d), 0u);
  EXPECT_EQ(zul_media_buffer_descriptor_get_data(&d, 0), pb->surface());
  EXPECT_EQ(zul_media_buffer_descriptor_get_data(&d, 1), pb->surface());
  struct Plane { std::uint32_t plane, width, height, stride; };
  for (const Plane &p : {Plane{0, 37, 23, 64}, Plane{1, 19, 12, 64}, Plane{2, 0, 0, 0}}) {
    EXPECT_EQ(zul_media_buffer_descriptor_get_width(&d, p.plane), p.width) << p.plane;
    EXPECT_EQ(zul_media_buffer_descriptor_get_height(&d, p.plane), p.height) << p.plane;
    EXPECT_EQ(zul_media_buffer_descriptor_get_stride(&d, p.plane), p.stride) << p.plane;
  }
  EXPECT_EQ(pb->surface()->bytes_per_element_of_plane(1), 2u);
  // Writing moves the seed; another buffer has another id.
  const std::uint32_t seed = pb->surface()->seed();
  pb->surface()->writable_plane(1)[0] = 1;
  EXPECT_NE(pb->surface()->seed(), seed);
  MediaDescriptor other(0x20410);
  other.set_pixel_buffer(platform::PixelBuffer::create_nv12(2, 2));
  EXPECT_NE(zul_media_buffer_descriptor_get_id(&other), zul_media_buffer_descriptor_get_id(&d));
  MediaDescriptor unbacked(0x20410);
  unbacked.set_pixel_buffer(platform::PixelBuffer::create_unbacked(4, 4));
  EXPECT_EQ(zul_media_buffer_descriptor_get_id(&unbacked), 0u);
  EXPECT_EQ(zul_media_buffer_descriptor_get_data(&unbacked, 0), nullptr);
  // Sizes a buffer cannot have.
  EXPECT_EQ(platform::PixelBuffer::create_nv12(0, 4), nullptr);
  EXPECT_EQ(platform::PixelBuffer::create_nv12(16385, 4), nullptr);
  EXPECT_EQ(platform::PixelBuffer::create_nv12(4, 4, 48), nullptr);
  // An FFmpeg frame set later replaces the buffer (and the buffer lives on
  // while another holder has it).
  d.set_frame(av_frame_alloc());
  EXPECT_EQ(d.pixel_buffer, nullptr);
  EXPECT_EQ(zul_media_buffer_descriptor_get_id(&d), 0u);
  EXPECT_EQ(pb->width(), 37u);
  MediaDescriptor empty(0x20410);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(zul_media_buffer_descriptor_get_width(&empty, 0), 0u);
}

DisplayLayout two_heads() {
  return DisplayLayout({zul::display::make_head("a", {0, 0, 100, 100}, true, std::nullopt),
                        zul::display::make_head("b", {100, 0, 100, 100}, false, std::nullopt)});
}

TEST(DecompressedFrame, IndexFlagsAndData) {
  DecompressedFrame f1(1, 0, 0, 1, 0), f2(2, 1, 0, 1, 0);
  EXPECT_EQ(f2.index(), f1.index() + 1);
  EXPECT_TRUE(f1.is_qu_only());
  EXPECT_TRUE(f1.is_origin_qu_only());
  auto d = std::make_unique<DecompressedData>();
  d->layer = ZUL_DISPLAY_LAYER_QUALITY_UPDATES;
  d->origin_layer = ZUL_DISPLAY_LAYER_TILES;
  f1.add_decompressed_data(std::move(d));
  EXPECT_TRUE(f1.is_qu_only());
  EXPECT_FALSE(f1.is_origin_qu_only());

  // Purge only drops a last piece without dirty rectangles.
  auto full = std::make_unique<DecompressedData>();
  full->dirty_rects.push_back({0, 0, 1, 1});
  f1.add_decompressed_data(std::move(full));
  f1.purge_decompressed_data();
  EXPECT_EQ(f1.n_decompressed_data(), 2u);

  ZulDecompressedFrame *c = f1.c_ptr();
  EXPECT_EQ(zul_decompressed_frame_get_n_decompressed_data(c), 2u);
  EXPECT_EQ(zul_decompressed_data_get_n_dirty_rects(zul_decompressed_frame_get_decompressed_data(c, 1)), 1u);
  EXPECT_EQ(zul_decompressed_data_get_data(zul_decompressed_frame_get_decompressed_data(c, 0)), nullptr);
}

// A NULL handed to the frame's C interface is the caller's fault, freeing
// one included: it stops the process with the argument's name.
TEST(DecompressedFrameDeathTest, NullArgumentsStop) {
  ZulRect r{0, 0, 1, 1};
  EXPECT_DEATH(zul_decompressed_frame_get_frame_id(nullptr), "assertion failed: !this.is_null\\(\\)");
  EXPECT_DEATH(zul_decompressed_data_free(nullptr), "assertion failed: !this.is_null\\(\\)");
  EXPECT_DEATH(zul_tile_info_new(nullptr, 0, 0), "assertion failed: !rect.is_null\\(\\)");
  EXPECT_DEATH(zul_tile_info_free(nullptr), "assertion failed: !tile_info.is_null\\(\\)");
  ZulTileInfo *tile = zul_tile_info_new(&r, 4, 1);
  EXPECT_DEATH(zul_tile_info_get_rect(tile, nullptr), "assertion failed: !rect.is_null\\(\\)");
  zul_tile_info_free(tile);
}

TEST(DecompressedData, DirtyRectsPerHeadAndTileSpace) {
  DisplayLayout layout = two_heads();
  DecompressedData d;
  EXPECT_EQ(d.add_dirty_rects(&layout, {90, 10, 20, 10}), 2u);
  EXPECT_EQ(d.dirty_rects[0], (Rect{90, 10, 10, 10}));
  EXPECT_EQ(d.dirty_rects[1], (Rect{100, 10, 10, 10}));
  EXPECT_EQ(d.add_dirty_rects(nullptr, {0, 0, 5, 5}), 0u);

  // A time buffer per head: blocks relative to each head, moved back by its
  // origin; a head past the buffers' count takes its part whole.
  std::vector<zul::display::pipeline::TimeBuffer> buffers;
  buffers.emplace_back(100, 100, 16);
  DecompressedData t;
  EXPECT_EQ(t.add_dirty_rects(&layout, {90, 10, 20, 10}, buffers, 1), 2u);
  EXPECT_EQ(t.dirty_rects, (std::vector<Rect>{{80, 0, 20, 32}, {100, 10, 10, 10}}));
  buffers.emplace_back(100, 100, 16);
  EXPECT_EQ(t.add_dirty_rects(&layout, {90, 10, 20, 10}, buffers, 1), 1u);  // head a's blocks are stamped 1
  EXPECT_EQ(t.dirty_rects.back(), (Rect{100, 0, 16, 32}));

  BufferPool pool(1000);
  DecompressedData m;
  m.image_format = kFormatBgraMem;
  m.target = pool.acquire();  // capacity 1024
  m.image_offset = 700 + 24;
  EXPECT_FALSE(m.add_tile({0, 0, 10, 10}, 1));
  m.image_offset = 600 + 24;
  EXPECT_TRUE(m.add_tile({0, 0, 10, 10}, 1));
  EXPECT_EQ(m.image_offset, 1024u);
  EXPECT_EQ(m.tiles.back().offset, 624u);
}

TEST(UnreliableFrameState, Outcomes) {
  UnreliableFrameState s{5, false};
  EXPECT_EQ(s.handle_frame(6, false, false), UnreliableOutcome::Accept);
  EXPECT_EQ(s.handle_frame(8, false, false), UnreliableOutcome::Gap);
  EXPECT_EQ(s.handle_frame(9, false, false), UnreliableOutcome::Broken);
  EXPECT_EQ(s.handle_frame(10, false, true), UnreliableOutcome::Accept);
  EXPECT_FALSE(s.broken);
  EXPECT_EQ(s.handle_frame(4, false, false), UnreliableOutcome::Stale);
  EXPECT_EQ(s.handle_frame(11, true, false), UnreliableOutcome::Incomplete);
  EXPECT_TRUE(s.broken);
}

TEST(Media, CandidatesAndOptions) {
  auto c = candidates(std::nullopt, false, true, false, std::nullopt);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].first, "h264");
  EXPECT_EQ(c[0].second, (std::vector<std::string>{"codec_quality_setting", "codec_profile_high", "codec_profile_main",
                                                   "codec_profile_baseline", "colorrange_full", "colorspace_yuv_rec709",
                                                   "colorspace_yuv_rec601", "subsamp_420"}));
  EXPECT_EQ(c[1].second, (std::vector<std::string>{"subsamp_420", "codec_tiles", "codec_quality_setting"}));
  EXPECT_EQ(c[2].second, (std::vector<std::string>{"codec_lossless", "contenttype_qoi", "codec_tiles", "colorspace_rgb"}));
  EXPECT_EQ(candidates(std::vector<std::string>{"lz4"}, false, false, false, std::nullopt).size(), 1u);
  EXPECT_TRUE(candidates(std::vector<std::string>{"av1"}, false, false, false, std::nullopt).empty());

  EXPECT_EQ(media_options(Codec::H264, true, 0, 3, 8).threads, 2u);
  EXPECT_EQ(media_options(Codec::H264, true, 0, 1, 8).threads, 0u);
  EXPECT_EQ(media_options(Codec::H264, true, 0x10, 1).hardware, 1);
  EXPECT_EQ(media_options(Codec::H264, true, 0x18, 1).hardware, 2);
  EXPECT_EQ(media_options(Codec::Jpg, true, 0x18, 1).hardware, 0);
  EXPECT_EQ(parse_codec("H264").error().message, "Unknown codec name 'H264'");
}

// The codec table is the one place a codec is named: every enumerator has
// its row, its texts go both ways, and the calls the decoder's choice makes
// reach that row's family.
TEST(Media, EveryCodecIsOneRowOfTheTable) {
  const Codec all[] = {Codec::Jpg, Codec::Lz4, Codec::H264, Codec::Av1};
  for (Codec c : all) {
    const CodecRow &row = codec_row(c);
    EXPECT_EQ(row.codec, c) << codec_text(c);
    ASSERT_TRUE(parse_codec(row.text).is_ok()) << row.text;
    EXPECT_EQ(parse_codec(row.text).value(), c);
    EXPECT_FALSE(row.capabilities().empty()) << row.text;
  }
  EXPECT_EQ(codec_rows().size(), std::size(all));
  EXPECT_EQ(codec_text(Codec::Jpg), "jpeg");
  EXPECT_EQ(codec_debug_name(Codec::H264), "H264");
  // Still pictures have their size rounded to whole blocks; a request for
  // a format the family cannot write is refused by that family.
  const Capabilities jpeg420{ZUL_DISPLAY_CODEC_CAPABILITY_SUBSAMP_420};
  auto q = query(Codec::Jpg, jpeg420, {}, 33, 17);
  ASSERT_TRUE(q.is_ok()) << q.error().message;
  EXPECT_EQ(q.value().width, 48u);
  EXPECT_EQ(q.value().height, 32u);
  EXPECT_EQ(create_decoder(Codec::Jpg, jpeg420, 0, 0, kFormatRgbMem).error().message.rfind("Unsupported image format", 0),
            0u);
  EXPECT_TRUE(create_decoder(Codec::Lz4, {ZUL_DISPLAY_CODEC_CAPABILITY_COLOR_SPACE_RGB}, 0, 0, kFormatBgraMem).is_ok());
}

// An H.264 stream's slice threads: a picture's slices shared out with none
// left for a second round, the budget kept where a picture is one slice
// (its threads convert it in bands); never 0, never frame threads.
TEST(Media, H264SliceThreadsFollowTheStreamsSlices) {
  struct Case {
    std::uint32_t budget, slices, want;
  };
  const Case cases[] = {
      {2, 4, 2}, {3, 4, 2}, {4, 4, 4}, {13, 4, 4}, {8, 8, 8}, {6, 8, 4}, {3, 9, 3},
      {5, 7, 1},  // a prime count above the budget: one thread decodes it
      {4, 1, 4}, {4, 0, 4}, {1, 4, 1}, {2, 3, 1}, {100, 100, 50},
  };
  for (const Case &c : cases)
    EXPECT_EQ(h264_decode_threads(c.budget, c.slices), c.want) << c.budget << " threads, " << c.slices << " slices";
  EXPECT_EQ(h264_decode_threads(0, 1), available_processors());
  EXPECT_GE(available_processors(), 1u);

  // Slices are the coded slice NAL units (1 non-IDR, 5 IDR); parameter
  // sets, delimiters and SEI are not.
  const std::vector<std::uint8_t> idr_two_slices = {0, 0, 0, 1, 0x09, 0x10,  // access unit delimiter
                                                    0, 0, 0, 1, 0x67, 0x42,  // sequence parameter set
                                                    0, 0, 1, 0x68, 0xCE,     // picture parameter set
                                                    0, 0, 1, 0x06, 0x05,     // SEI
                                                    0, 0, 1, 0x65, 0x88, 0x84,
                                                    0, 0, 1, 0x65, 0x00, 0x11};
  EXPECT_EQ(h264_slice_count(idr_two_slices), 2u);
  const std::vector<std::uint8_t> p_four = {0, 0, 1, 0x41, 0x9A, 0, 0, 1, 0x41, 0x01, 0, 0, 1, 0x01, 0x02,
                                            0, 0, 0, 1, 0x21, 0x03};
  EXPECT_EQ(h264_slice_count(p_four), 4u);
  EXPECT_EQ(h264_slice_count({}), 0u);
  EXPECT_EQ(h264_slice_count(std::vector<std::uint8_t>{0, 0, 1}), 0u);
}

TEST(Media, ContextFallsBackToSoftwareWithoutHardwareDecoder) {
  const Capabilities caps{2, 9, 14};  // rec601, 4:2:0, high
  auto sw = probe_context(Codec::H264, caps, 0);
  ASSERT_TRUE(sw.is_ok());
  EXPECT_EQ(sw.value().type, ContextType::Ffmpeg);
  EXPECT_EQ(sw.value().format, 0x20808u);
  // The hardware decoder reports itself unavailable: the probe fails and the
  // context falls back to FFmpeg.
  auto hw = probe_context(Codec::H264, caps, 1);
  ASSERT_TRUE(hw.is_ok());
  EXPECT_EQ(hw.value().type, ContextType::Ffmpeg);
  EXPECT_EQ(probe_hw_format(Codec::H264, 14, 0x20108).error().message, "Hardware decoder session failed: -12911");
  EXPECT_EQ(probe_hw_format(Codec::H264, 0, 0x20108).error().message,
            "Hardware conformance probing not supported for profile: unknown");
  EXPECT_EQ(probe_context(Codec::H264, {2, 9, 15}, 0).error().message,
            "Only ProfileBaseline, ProfileMain, ProfileHigh are supported");
  EXPECT_EQ(probe_context(Codec::H264, {1}, 0).error().message, "Only bt601 and bt709 are supported");
  // A platform-decoder format request for a software context is refused.
  EXPECT_TRUE(create_decoder(Codec::H264, caps, 0, 0, 0x20410).is_err());
  EXPECT_EQ(create_decoder(Codec::H264, caps, 0, 0, 0x20810).error().message, "NV12 requires hardware acceleration");
}

TEST(Media, Query) {
  auto j = query(Codec::Jpg, {9}, {}, 1000, 700);
  ASSERT_TRUE(j.is_ok());
  EXPECT_EQ(j.value().format, 0x1020108u);
  EXPECT_EQ(j.value().width, 1008u);
  EXPECT_EQ(j.value().height, 704u);
  auto l = query(Codec::Lz4, {1, 24}, {}, 100, 50);
  ASSERT_TRUE(l.is_ok());
  EXPECT_EQ(l.value().format, 0x10102u);
  EXPECT_EQ(l.value().width, 101u);
  EXPECT_EQ(l.value().height, 50u);
  auto v = query(Codec::H264, {2, 9}, {}, 1920, 1080);
  ASSERT_TRUE(v.is_ok());
  EXPECT_EQ(v.value().format, 0x20808u);
  EXPECT_EQ(v.value().width, 0u);
  EXPECT_EQ(lz4_stream_format({1, 9}).value(), 0x10102u);
}

std::vector<std::uint8_t> bytes(std::initializer_list<int> l) { return std::vector<std::uint8_t>(l.begin(), l.end()); }

TEST(H264Parser, AccessUnitRanges) {
  auto s = bytes({0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x65, 9, 9, 9});
  ParsedAccessUnit au = parse_stream(s);
  ASSERT_TRUE(au.sps && au.pps && au.frame);
  EXPECT_EQ(std::vector<std::uint8_t>(au.range(*au.sps).begin(), au.range(*au.sps).end()), bytes({0x67, 1, 2}));
  EXPECT_EQ(au.range(*au.pps).size(), 2u);
  EXPECT_EQ(std::vector<std::uint8_t>(au.range(*au.frame).begin(), au.range(*au.frame).end()),
            bytes({0, 0, 0, 4, 0x65, 9, 9, 9}));

  // Filler dropped; a delimiter before the first slice is outside the frame,
  // one between slices inside it.
  auto t = bytes({0, 0, 1, 0x0C, 7, 0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x41, 5, 0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x41, 6});
  ParsedAccessUnit b = parse_stream(t);
  ASSERT_TRUE(b.frame);
  EXPECT_EQ(b.frame->offset, 6u);
  EXPECT_EQ(b.frame->length, 6u + 6 + 6);
  EXPECT_EQ(nal_units(bytes({0, 0, 1, 0x41, 0, 0})).front().size(), 3u);
  EXPECT_EQ(nalu::flags_text(nalu::FRAME), "SLICE | IDR_SLICE");
}

TEST(H264Parser, HardwareDecoderWithoutSession) {
  auto dec = make_vt_decoder(0x20410);
  ASSERT_TRUE(dec.is_ok());
  auto slice = bytes({0, 0, 1, 0x65, 1, 2, 3});
  auto st = dec.value()->decode(16, 16, slice, {});
  ASSERT_TRUE(st.is_err());
  EXPECT_EQ(st.error().kind, MediaErrorKind::PartialTile);
  EXPECT_EQ(st.error().message, "No session available");
  EXPECT_EQ(make_vt_decoder(kFormatBgraMem).error().message,
            "Unsupported image format { layout: BGRA, source: Mem, color-space: RGB, flags: [ full_range: false ] }");
}

TEST(Qoi, Operations) {
  std::vector<std::uint8_t> out(9, 0xAA);
  qoi_decode(bytes({0xFF, 10, 20, 30, 0x81}), 3, 1, out);
  EXPECT_EQ(out, bytes({30, 20, 10, 30, 20, 10, 30, 20, 10}));
  std::vector<std::uint8_t> one(3, 0xAA);
  qoi_decode(bytes({0x40}), 1, 1, one);
  EXPECT_EQ(one, bytes({254, 254, 254}));
  qoi_decode({}, 1, 1, one);
  EXPECT_EQ(one, bytes({0, 0, 0}));
  // The last pixel writes exactly its three bytes.
  std::vector<std::uint8_t> slot(7, 0xEE);
  qoi_decode(bytes({0xFF, 1, 2, 3}), 2, 1, std::span<std::uint8_t>(slot.data(), 6));
  EXPECT_EQ(slot[6], 0xEE);
}

// The SSSE3 kernel and the dispatching entry point give byte for byte what
// the portable decoder gives, bytes after the last pixel included.
void expect_same_qoi(const std::vector<std::uint8_t> &coded, std::uint32_t w, std::uint32_t h, std::size_t dest_size,
                     const std::string &what) {
  std::vector<std::uint8_t> want(dest_size + 8, 0xA5), simd(want), chosen(want);
  qoi_decode_portable(coded, w, h, std::span<std::uint8_t>(want.data(), dest_size));
  qoi_decode_ssse3(coded, w, h, std::span<std::uint8_t>(simd.data(), dest_size));
  qoi_decode(coded, w, h, std::span<std::uint8_t>(chosen.data(), dest_size));
  ASSERT_EQ(simd, want) << what;
  ASSERT_EQ(chosen, want) << what;
}

TEST(Qoi, Ssse3MatchesPortableOnRandomInput) {
  if (!qoi_ssse3_supported()) GTEST_SKIP() << "no SSSE3";
  std::mt19937 rng(1234);
  // Byte sources favouring one operation each, and plain noise.
  const std::vector<std::pair<std::uint8_t, std::uint8_t>> sources = {
      {0, 255}, {0x40, 0x7F}, {0x00, 0x3F}, {0x80, 0xFE}, {0xF0, 0xFF}};
  for (int iter = 0; iter < 400; ++iter) {
    const auto [lo, hi] = sources[iter % sources.size()];
    std::uniform_int_distribution<int> pick(lo, hi), any(0, 255);
    std::vector<std::uint8_t> coded(rng() % 700);
    for (auto &b : coded) b = static_cast<std::uint8_t>(rng() % 4 ? pick(rng) : any(rng));
    const std::uint32_t w = 1 + rng() % 48, h = 1 + rng() % 24;
    const std::size_t exact = std::size_t{3} * w * h;
    const std::size_t dest = exact + 1 - rng() % 8;  // short, exact, and one spare byte
    expect_same_qoi(coded, w, h, dest, "iteration " + std::to_string(iter));
  }
}

TEST(Qoi, Ssse3MatchesPortableOnExtremes) {
  if (!qoi_ssse3_supported()) GTEST_SKIP() << "no SSSE3";
  struct Case {
    std::string what;
    std::vector<std::uint8_t> coded;
    std::uint32_t w, h;
    std::size_t dest;
  };
  std::vector<Case> cases = {
      {"empty input", {}, 5, 3, 45},
      {"longest runs, 4K row", std::vector<std::uint8_t>(80, 0xFE), 4096, 2, 3 * 4096 * 2},
      {"literal then runs", {0xFF, 9, 8, 7, 0xFE, 0xFE, 0x80, 0xFE}, 300, 1, 900},
      {"white literals", std::vector<std::uint8_t>(400, 0xFF), 100, 1, 300},
      {"differences wrap", std::vector<std::uint8_t>(300, 0x40), 300, 1, 900},
      {"differences up", std::vector<std::uint8_t>(300, 0x7F), 17, 17, 3 * 17 * 17},
      {"table indices", {0xFF, 1, 2, 3, 0xFF, 250, 251, 252, 0x3F, 0x00, 0x22, 0x13}, 12, 1, 36},
      {"literal cut after one byte", {0x80, 0xFF, 7}, 3, 1, 9},
      {"literal cut after two bytes", {0xFF, 7, 8}, 3, 1, 9},
      {"destination of two bytes", {0xFF, 1, 2, 3}, 1, 1, 2},
      {"destination not a multiple of 3", std::vector<std::uint8_t>(10, 0xFE), 64, 1, 100},
      {"one spare byte after a run", {0xFF, 1, 2, 3, 0xFE}, 40, 1, 121},
      {"huge image, small destination", {0xFF, 4, 5, 6, 0x41, 0xFE}, UINT32_MAX, UINT32_MAX, 64},
      {"input longer than the image", std::vector<std::uint8_t>(1000, 0x55), 4, 4, 48},
  };
  for (const auto &c : cases) expect_same_qoi(c.coded, c.w, c.h, c.dest, c.what);
}

TEST(Lz4, RawRgbToBgraAndSizeMismatch) {
  std::vector<std::uint8_t> rgb{1, 2, 3, 4, 5, 6};
  auto dec = create_decoder(Codec::Lz4, {1}, 0, 0, kFormatBgraMem);
  ASSERT_TRUE(dec.is_ok());
  std::vector<std::uint8_t> out(8);
  EXPECT_TRUE(dec.value()->decode(2, 1, lz4(rgb), {out}).is_ok());
  EXPECT_EQ(out, bytes({3, 2, 1, 255, 6, 5, 4, 255}));
  // A server-chosen size far beyond the destination is refused before any
  // temporary buffer is allocated.
  EXPECT_TRUE(dec.value()->decode(200000, 200000, lz4(rgb), {out}).is_err());

  auto same = create_decoder(Codec::Lz4, {1}, 0, 0, kFormatRgbMem);
  std::vector<std::uint8_t> short_rgb(rgb.begin(), rgb.end() - 1), dst(6);
  auto st = same.value()->decode(2, 1, lz4(short_rgb), {dst});
  ASSERT_TRUE(st.is_err());
  EXPECT_EQ(st.error().message, "Decompressed size 5 does not match expected 6");
  // A destination smaller than the tile is refused before anything is written.
  std::vector<std::uint8_t> small(5);
  EXPECT_TRUE(same.value()->decode(2, 1, lz4(rgb), {small}).is_err());
  EXPECT_EQ(create_decoder(Codec::Lz4, {2, 9, 24}, 0, 0, 0x20110).error().message,
            "QOI content type requires RGB color space");
}

TEST(DisplayDecoder, TiledUnitsStayInTheirDestination) {
  DisplayDecoder d(Codec::Lz4, {1}, {});
  std::vector<std::uint8_t> px(3 * 4, 7);
  auto block = lz4(px);
  std::vector<std::uint8_t> payload = block;
  payload.insert(payload.end(), block.begin(), block.end());
  const auto n = static_cast<std::uint32_t>(block.size());
  auto data = DisplayCompressedData::build(payload, 4, 2, {{0, n, 2, 2}, {n, n, 2, 2}});
  ASSERT_TRUE(data.is_ok());
  std::vector<std::uint8_t> dst(24);
  EXPECT_TRUE(d.decode(kFormatRgbMem, data.value(), {dst}).is_ok());
  EXPECT_EQ(dst, std::vector<std::uint8_t>(24, 7));
  std::vector<std::uint8_t> small(20);
  EXPECT_TRUE(d.decode(kFormatRgbMem, data.value(), {small}).is_err());
  EXPECT_TRUE(DisplayCompressedData::build(payload, 4, 2, {{n, n + 1, 2, 2}}).is_err());
}

// Every decode handed to a decompressor reports exactly once on the context
// that asked, with a result or as closed, also when the decompressor goes
// while requests are still queued (those are dropped, not decoded).
TEST(DecompressorQueue, EveryRequestReportsOnceAlsoWhenTheDecompressorGoes) {
  constexpr int kRequests = 300;
  constexpr std::uint32_t kSide = 64;
  GMainContext *ctx = g_main_context_new();
  // RGB tiles, decoded to BGRA.
  const std::vector<std::uint8_t> packed = lz4(std::vector<std::uint8_t>(std::size_t(kSide) * kSide * 3, 7));
  std::vector<std::uint8_t> bgra;
  for (std::uint32_t p = 0; p < kSide * kSide; ++p) bgra.insert(bgra.end(), {7, 7, 7, 255});
  std::vector<std::vector<std::uint8_t>> out(kRequests, std::vector<std::uint8_t>(bgra.size()));
  std::vector<int> reports(kRequests, 0);
  int decoded = 0, closed = 0;
  {
    DisplayDecompressor dec(Codec::Lz4, MediaOptions{}, Capabilities{1}, false);
    dec.configure(Rect{0, 0, kSide, kSide});
    for (int i = 0; i < kRequests; ++i) {
      DecodeTarget target;
      target.memory = out[i];
      auto data = DisplayCompressedData::build(packed, kSide, kSide, {}).value();
      ASSERT_TRUE(dec.decode(std::uint64_t(i), std::move(data), std::move(target), ctx,
                             [&, i](std::optional<DecodeOutcome> o) {
                               ++reports[i];
                               if (!o) {
                                 ++closed;
                               } else {
                                 ASSERT_TRUE(o->is_ok()) << o->error().message;
                                 EXPECT_EQ(out[i], bgra) << "request " << i;
                                 ++decoded;
                               }
                             })
                      .is_ok());
    }
  }
  while (g_main_context_iteration(ctx, FALSE)) {
  }
  g_main_context_unref(ctx);
  EXPECT_EQ(decoded + closed, kRequests);
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(reports[i], 1) << "request " << i;
}

}  // namespace
