// The input of the video tile fuzzer, which its seeds, the decoder's tests
// and the benchmark read alike: [flags (bit 0 AV1, bit 1 FFmpeg frames
// instead of BGRA), head width, head height, tile width, tile height (u16 LE
// each)] + access units, each [u32 LE length] + bytes (a length past the end
// takes the rest).
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <vector>

#include <zul/display/pipeline/media.hpp>

namespace zul::display::pipeline::fuzz {

struct VideoTileInput {
  Codec codec = Codec::H264;
  bool frames = false;
  PictureBound head;
  std::uint32_t width = 0, height = 0;
  std::vector<std::vector<std::uint8_t>> units;
};

inline std::optional<VideoTileInput> parse_video_tile_input(std::span<const std::uint8_t> b) {
  if (b.size() < 9) return std::nullopt;
  auto u16 = [&](std::size_t at) { return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8; };
  VideoTileInput in;
  in.codec = (b[0] & 1) != 0 ? Codec::Av1 : Codec::H264;
  in.frames = (b[0] & 2) != 0;
  in.head = {u16(1), u16(3)};
  in.width = u16(5), in.height = u16(7);
  for (std::size_t at = 9; at + 4 <= b.size();) {
    const std::size_t n = u16(at) | std::size_t{u16(at + 2)} << 16;
    at += 4;
    const std::size_t end = at + std::min(n, b.size() - at);
    in.units.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(end));
    at = end;
  }
  return in;
}

// A seed file of the corpus.
inline std::optional<VideoTileInput> read_video_tile_seed(const std::filesystem::path &file) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_video_tile_input(bytes);
}

// The output format of an input: FFmpeg's I420 frames (BT.601) or BGRA.
inline ImageFormat video_tile_format(const VideoTileInput &in) { return in.frames ? 0x20808 : kFormatBgraMem; }

// The capabilities the decoder is made with (a baseline-to-high H.264 or an
// AV1 stream, as the pipeline tests use).
inline Capabilities video_tile_capabilities(Codec codec) { return {2, 9, codec == Codec::Av1 ? 13u : 14u}; }

}  // namespace zul::display::pipeline::fuzz
