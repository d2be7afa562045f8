// Video streams of other sizes than their tile and head: the video tile
// fuzzer's seeds (real H.264 and AV1 streams, some with a parameter set
// rewritten to declare a huge picture) through the decoder, with the outcome
// each must have, and the cost of refusing the hostile one.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <zul/display/pipeline/media.hpp>

#include "peak_resident.hpp"
#include "video_tile_input.hpp"

namespace {

using namespace zul::display::pipeline;

using fuzz::VideoTileInput;

VideoTileInput read_video_seed(const std::string &name) {
  const auto path = std::filesystem::path(ZUL_DISPLAY_FUZZ_CORPUS) / "video_tile" / name;
  auto seed = fuzz::read_video_tile_seed(path);
  if (!seed) {
    ADD_FAILURE() << "no seed " << path;
    return {};
  }
  return *seed;
}

// Each unit through one stream's decoder: nothing for a decoded unit, the
// error's message for a refused one.
std::vector<std::string> decode_video_seed(const VideoTileInput &seed) {
  const ImageFormat format = fuzz::video_tile_format(seed);
  DisplayDecoder decoder(seed.codec, fuzz::video_tile_capabilities(seed.codec), {});
  std::vector<std::uint8_t> out(seed.frames ? 0 : image_size(format, seed.width, seed.height));
  std::vector<std::string> results;
  for (const auto &unit : seed.units) {
    MediaDescriptor descriptor(format);
    auto input = DisplayCompressedData::build(unit, seed.width, seed.height, {}).value();
    const auto st =
        decoder.decode(format, input, seed.frames ? DecodeDest{{}, &descriptor} : DecodeDest{out, nullptr}, seed.head);
    results.push_back(st.is_err() ? st.error().message : "");
    if (st.is_ok() && seed.frames) { EXPECT_NE(descriptor.frame, nullptr); }
  }
  return results;
}

TEST(VideoSize, PicturesMustFitTheirTile) {
  struct Case {
    std::uint32_t frame_width, frame_height, width, height;
    bool fits;
  };
  const Case cases[] = {
      {64, 64, 64, 64, true},
      {98, 66, 99, 67, true},      // 4:2:0 codes the even size below an odd one
      {1920, 1088, 1920, 1080, true},  // uncropped macroblock rows
      {96, 64, 95, 63, true},
      {62, 64, 64, 64, false},
      {64, 64, 48, 64, false},     // a whole macroblock more
      {8192, 8192, 64, 64, false},
      {2, 1, 1, 1, true},
      {17, 1, 1, 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.frame_width << "x" << c.frame_height << " in " << c.width << "x" << c.height);
    EXPECT_EQ(picture_fits_tile(c.frame_width, c.frame_height, c.width, c.height), c.fits);
  }
}

TEST(VideoSize, SeedsDecodeOrAreRefused) {
  struct Case {
    const char *seed;
    const char *refusal;  // in every unit's error; nullptr: every unit decodes
  };
  const Case cases[] = {
      {"h264_fits", nullptr},
      {"h264_fits_frames", nullptr},
      {"h264_odd", nullptr},
      {"av1_fits", nullptr},
      {"av1_fits_frames", nullptr},
      {"av1_odd", nullptr},
      // Within the head's limit, but not the tile's picture.
      {"h264_larger_than_tile", "Decoded picture of 256x256 does not match its tile of 64x64"},
      {"h264_smaller_than_tile", "Decoded picture of 64x64 does not match its tile of 256x256"},
      {"av1_larger_than_tile", "Decoded picture of 256x256 does not match its tile of 64x64"},
      // Beyond the head: the parameter set's size is refused before the
      // decoder reads it (H.264), or FFmpeg's pixel limit refuses it (AV1).
      {"h264_declares_8192", "Stream declares a picture of 8192x8192, larger than its head of 64x64"},
      {"h264_declares_8192_frames", "Stream declares a picture of 8192x8192, larger than its head of 64x64"},
      {"h264_declares_tall", "Stream declares a picture of 16x8192, larger than its head of 64x64"},
      {"h264_declares_other_shape", "Stream declares a picture of 32x128, larger than its head of 256x64"},
      {"av1_larger_than_head", "avcodec_send_packet failed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.seed);
    const VideoTileInput seed = read_video_seed(c.seed);
    ASSERT_GE(seed.units.size(), 2u);
    for (const std::string &result : decode_video_seed(seed)) {
      if (c.refusal == nullptr)
        EXPECT_EQ(result, "");
      else
        EXPECT_NE(result.find(c.refusal), std::string::npos) << result;
    }
  }
}

// A stream's head grows: its decoder starts again with the new head's limit
// instead of refusing every picture of the new size.
TEST(VideoSize, DecoderFollowsItsHeadSize) {
  const VideoTileInput small = read_video_seed("h264_fits");
  const VideoTileInput large = read_video_seed("h264_larger_than_tile");
  DisplayDecoder decoder(Codec::H264, {2, 9, 14}, {});
  std::vector<std::uint8_t> out(image_size(kFormatBgraMem, 256, 256));
  auto decode = [&](const std::vector<std::uint8_t> &unit, std::uint32_t size) {
    auto input = DisplayCompressedData::build(unit, size, size, {}).value();
    return decoder.decode(kFormatBgraMem, input, {out}, {size, size});
  };
  EXPECT_TRUE(decode(small.units[0], 64).is_ok());
  EXPECT_TRUE(decode(large.units[0], 256).is_ok());
  EXPECT_TRUE(decode(large.units[1], 256).is_ok());
  // Back to the small head: the large stream's pictures are beyond it.
  EXPECT_TRUE(decode(large.units[0], 64).is_err());
}

// An 8192 x 8192 stream into a 64 x 64 head and tile: accepted, it would
// cost its pictures (about 180 MiB) and seconds of error concealment;
// refused before the decoder reads its parameter set, it costs a few MiB
// and milliseconds (display_video_size_bench). The bounds are an order of
// magnitude loose.
TEST(VideoSize, HugeStreamIntoSmallTileIsRefusedCheaply) {
  const VideoTileInput seed = read_video_seed("h264_declares_8192");
  ASSERT_EQ(seed.head.width, 64u);
  const zul::display::testing_support::PeakResident peak;
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::string> results = decode_video_seed(seed);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const std::uint64_t growth = peak.growth_kib();
  for (const std::string &result : results) EXPECT_NE(result, "");
  EXPECT_LT(growth, 32u * 1024) << "peak rose by " << growth << " KiB";
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

}  // namespace
