// H.264 and AV1 tiles from a server: any access units into a tile and a head
// of any size (input layout: video_tile_input.hpp). The stream declares its
// own picture size; the decoder must refuse pictures beyond its head before
// FFmpeg allocates them, and pictures of another size than their tile, and
// stay inside the tile's destination.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "video_tile_input.hpp"

using namespace zul::display::pipeline;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  auto parsed = fuzz::parse_video_tile_input({data, size});
  if (!parsed) return 0;
  fuzz::VideoTileInput &in = *parsed;
  // The tile's BGRA destination is allocated here: kept to 1024 x 1024.
  const std::uint32_t w = 1 + (in.width + 1023) % 1024, h = 1 + (in.height + 1023) % 1024;
  const ImageFormat format = fuzz::video_tile_format(in);
  // One slice thread: the same run for the same input.
  DisplayDecoder decoder(in.codec, fuzz::video_tile_capabilities(in.codec), MediaOptions{1, 0});
  std::vector<std::uint8_t> out(in.frames ? 0 : image_size(format, w, h));
  for (auto &unit : in.units) {
    auto input = DisplayCompressedData::build(std::move(unit), w, h, {});
    if (input.is_err()) return 0;
    MediaDescriptor descriptor(format);
    (void)decoder.decode(format, input.value(), in.frames ? DecodeDest{{}, &descriptor} : DecodeDest{out, nullptr},
                         in.head);
  }
  return 0;
}
