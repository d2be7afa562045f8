// The typed API's DER readers over arbitrary bytes: whatever an element
// reader accepts lies inside the input and re-encodes (tag, minimal length,
// value) to exactly the bytes it consumed; accepted integers are minimal and
// non-negative; the cursor never passes the end.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "quzlc/api/io/der.h"

namespace {

std::vector<uint8_t> api_der_encode(uint8_t tag, std::span<const uint8_t> value) {
  std::vector<uint8_t> out = {tag};
  const size_t n = value.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  namespace der = quzlc::api::io::der;
  const std::span<const uint8_t> input(data, size);
  // Elements one after another.
  der::Reader r(input);
  while (!r.at_end()) {
    const size_t before = r.position();
    auto e = der::read_tag_and_get_value(r);
    if (r.position() > size) abort();
    if (e.is_err()) break;
    const auto encoded = api_der_encode(e.value().first, e.value().second);
    const size_t used = r.position() - before;
    if (encoded.size() != used || !std::equal(encoded.begin(), encoded.end(), data + before)) abort();
  }
  // Each typed reader from the start.
  for (uint8_t min : {uint8_t{0}, uint8_t{1}, uint8_t{0x80}}) {
    der::Reader ri(input);
    auto v = der::nonnegative_integer(ri, min);
    if (v.is_ok()) {
      const auto m = v.value();
      if (m.empty() || (m.size() > 1 && m[0] == 0)) abort();
      if (m.size() == 1 && m[0] < min) abort();
    }
  }
  der::Reader rb(input);
  auto bits = der::bit_string_with_no_unused_bits(rb);
  if (bits.is_ok() && (bits.value().data() < data || bits.value().data() + bits.value().size() > data + size)) abort();
  return 0;
}
