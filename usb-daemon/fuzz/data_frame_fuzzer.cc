// The data socket's inbound reader over peer bytes cut into chunks whose
// sizes the input's first bytes choose; the same bytes fed at once must
// give the same frames, and every packet goes through the packet reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "ivo/data_socket_frame.hpp"
#include "ivo/wunp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  std::size_t seed = data[0] | data[1] << 8;
  std::span<const std::uint8_t> in(data + 2, size - 2);
  std::vector<std::pair<std::int32_t, std::size_t>> whole, chunked;
  int rWhole, rChunked = 0;
  {
    ivo::DataSocketFrameReader reader([&](std::int32_t id, ivo::buffer p) {
      whole.emplace_back(id, p.size());
      (void)ivo::parseWunpPacket(p);
    });
    rWhole = reader.feed(in);
  }
  {
    ivo::DataSocketFrameReader reader([&](std::int32_t id, ivo::buffer p) { chunked.emplace_back(id, p.size()); });
    std::size_t at = 0;
    while (at < in.size() && rChunked == 0) {
      seed = seed * 1103515245u + 12345u;
      std::size_t n = std::min<std::size_t>(1 + (seed >> 8) % 257, in.size() - at);
      rChunked = reader.feed(in.subspan(at, n));
      at += n;
    }
  }
  if (rWhole != rChunked || whole != chunked) std::abort();
  return 0;
}
