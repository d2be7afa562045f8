// USB/IP messages as the kernel's end sends them (and the answers): the
// first byte says whether a RET_SUBMIT answers an IN transfer, the rest is
// one message; a decoded message encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ivo/platform/usbip_host_controller.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  const bool in = (data[0] & 1) != 0;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  auto p = ivo::usbip::decode(bytes, in);
  if (!p) return 0;
  const auto again = ivo::usbip::encode(*p);
  // Reserved bytes are not kept: compare what the decoder reads.
  auto q = ivo::usbip::decode(again, in);
  if (!q || q->seqnum != p->seqnum || q->data != p->data || q->command != p->command) std::abort();
  return 0;
}
