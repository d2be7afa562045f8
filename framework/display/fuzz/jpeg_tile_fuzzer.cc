// JPEG tiles from a server: any bytes, any tile size and output layout; the
// decoder must stay inside a destination of exactly the tile's size.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <zul/display/pipeline/media.hpp>

using namespace zul::display::pipeline;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint32_t w = 1 + data[0] % 96, h = 1 + data[1] % 96;
  static const ImageFormat formats[] = {kFormatBgraMem, kFormatI420Bt601Full, kFormatI444Bt601Full};
  const ImageFormat f = formats[data[2] % 3];
  auto dec = create_decoder(Codec::Jpg, {}, 0, 0, f);
  if (dec.is_err()) return 0;
  std::vector<std::uint8_t> out(image_size(f, w, h));
  (void)dec.value()->decode(w, h, std::span(data + 4, size - 4), {out});
  return 0;
}
