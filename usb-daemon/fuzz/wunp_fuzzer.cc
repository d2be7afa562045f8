// A packet as the data-socket peer sends it: parsed, and when accepted,
// written back and parsed again with the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "ivo/wunp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  auto p = ivo::parseWunpPacket(std::span<const std::uint8_t>(data, size));
  if (!p) return 0;
  ivo::buffer out = ivo::serializeWunpPacket(*p);
  auto again = ivo::parseWunpPacket(out);
  if (!again || again->irp != p->irp || again->flagsByte() != p->flagsByte() || again->echoFlag != p->echoFlag ||
      again->information != p->information || again->data.bytes() != p->data.bytes() ||
      std::memcmp(again->parameters, p->parameters, sizeof p->parameters) != 0)
    std::abort();
  (void)ivo::callbackArgs(*p);
  return 0;
}
