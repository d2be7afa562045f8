// Peer bytes through the frame reader and the message decoder. Properties:
// a frame above the cap stops the stream before its body is buffered; no
// decoded tree is deeper than the depth cap; no data payload exceeds the
// data cap; the decoded tree stays within a budget of the input's size:
// at most one node per input byte (every child takes at least its offset
// byte) and at most the input's bytes in texts, keys and data (children
// occupy disjoint parts of their container).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <zul/seamless/xpc.hpp>

namespace {

namespace zs = zul::seamless;

void xpc_fuzz_check(bool ok) {
  if (!ok) std::abort();
}

struct XpcFuzzBudget {
  std::size_t nodes = 0, bytes = 0;
  int depth = 0;
};

void xpc_fuzz_measure(const zs::Message &m, int depth, XpcFuzzBudget &b) {
  if (depth > b.depth) b.depth = depth;
  ++b.nodes;
  if (auto *s = m.as_string()) b.bytes += s->size();
  if (auto *d = m.as_data()) {
    xpc_fuzz_check(d->bytes.size() <= zs::kXpcMaxData);
    b.bytes += d->bytes.size();
  }
  if (auto *a = m.as_array())
    for (auto &c : *a) xpc_fuzz_measure(c, depth + 1, b);
  if (auto *d = m.as_dictionary())
    for (auto &[k, v] : *d) {
      b.bytes += k.size();
      xpc_fuzz_measure(v, depth + 1, b);
    }
}

void xpc_fuzz_decode(std::vector<std::uint8_t> payload) {
  const std::size_t size = payload.size();
  const zs::Message m = zs::decode_frame_payload(std::move(payload));
  XpcFuzzBudget b;
  xpc_fuzz_measure(m, 0, b);
  // Containers at depth 64 read as null, so leaves sit at most at 64.
  xpc_fuzz_check(b.depth <= zs::kXpcMaxDepth);
  xpc_fuzz_check(b.nodes <= size + 1);
  xpc_fuzz_check(b.bytes <= size);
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
