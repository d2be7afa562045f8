// Peer bytes through the frame reader and the message decoder. Properties:
// a frame above the cap stops the stream before its body is buffered; no
// decoded tree is deeper than the depth cap; no data payload exceeds the
// data cap; the decoded tree stays within a budget of the input's size.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <zul/seamless/xpc.hpp>

namespace {

namespace zs = zul::seamless;

void xpc_fuzz_check(bool ok) {
  if (!ok) std::abort();
}

// The bytes a decoded tree holds, and its depth.
std::size_t xpc_fuzz_footprint(const zs::Message &m, int depth, int &max_depth) {
  if (depth > max_depth) max_depth = depth;
  std::size_t n = sizeof(zs::Message);
  if (auto *s = m.as_string()) n += s->size();
  if (auto *d = m.as_data()) {
    xpc_fuzz_check(d->bytes.size() <= zs::kXpcMaxData);
    n += d->bytes.size();
  }
  if (auto *a = m.as_array())
    for (auto &c : *a) n += xpc_fuzz_footprint(c, depth + 1, max_depth);
  if (auto *d = m.as_dictionary())
    for (auto &[k, v] : *d) n += 64 + k.size() + xpc_fuzz_footprint(v, depth + 1, max_depth);
  return n;
}

void xpc_fuzz_decode(std::vector<std::uint8_t> payload) {
  const std::size_t size = payload.size();
  const zs::Message m = zs::decode_frame_payload(std::move(payload));
  int depth = 0;
  const std::size_t footprint = xpc_fuzz_footprint(m, 0, depth);
  // Containers at depth 64 read as null, so leaves sit at most at 64.
  xpc_fuzz_check(depth <= zs::kXpcMaxDepth);
  xpc_fuzz_check(footprint <= 16 * size + 4096);
  // What was decoded encodes again.
  xpc_fuzz_check(zs::encode_frame(m).is_ok());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  zs::FrameReader reader;
  std::size_t frames = 0;
  const bool ok = reader.feed(data, size, [&](std::vector<std::uint8_t> &&p) {
    ++frames;
    xpc_fuzz_decode(std::move(p));
  });
  if (!ok) xpc_fuzz_check(reader.announced() > zs::kXpcMaxFrame);
  xpc_fuzz_decode(std::vector<std::uint8_t>(data, data + size));
  return 0;
}
