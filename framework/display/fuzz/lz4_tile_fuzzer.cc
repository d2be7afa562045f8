// LZ4 tiles from a server (raw RGB, NV12 or QOI-coded RGB, whole or in
// units): the decoder must stay inside a destination of exactly the tile's
// size.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <zul/display/pipeline/media.hpp>

using namespace zul::display::pipeline;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 8) return 0;
  static const Capabilities caps[] = {{1}, {1, 24}, {2, 9}, {3, 9}};
  const Capabilities &c = caps[data[0] % 4];
  const std::uint32_t w = 1 + data[1] % 64, h = 1 + data[2] % 64;
  const bool bgra = data[3] & 1;
  const bool units = data[3] & 2;
  auto stream = lz4_stream_format(c);
  if (stream.is_err()) return 0;
  const ImageFormat f = bgra ? kFormatBgraMem : stream.value();
  std::vector<std::uint8_t> payload(data + 8, data + size);
  std::vector<CompressedUnit> list;
  if (units) {
    const std::uint32_t half = static_cast<std::uint32_t>(payload.size() / 2);
    list = {{0, half, w, 1 + data[4] % h}, {half, static_cast<std::uint32_t>(payload.size()) - half, w, 1 + data[5] % h}};
  }
  auto input = DisplayCompressedData::build(std::move(payload), w, h, std::move(list));
  if (input.is_err()) return 0;
  DisplayDecoder d(Codec::Lz4, c, {});
  std::vector<std::uint8_t> out(image_size(f, w, h) + (units ? image_size(f, w, h) : 0));
  (void)d.decode(f, input.value(), {out});
  return 0;
}
