// Feeds arbitrary bytes, cut into arbitrary pieces, to the stream decoder.
// The first byte picks the padding kind, whether delivery metadata is carried,
// whether the peer is trusted and the cut pattern.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "wuk/wire/decoder.h"

namespace {

template <typename P>
void run(const std::uint8_t *data, std::size_t size, std::uint8_t flags) {
  using namespace wuk::wire;
  auto limits = DecoderLimits::create();
  if (flags & 4) limits->mark_peer_as_trusted();
  Decoder<P> dec(limits, (flags & 2) ? DeliveryMetadata::Carried : DeliveryMetadata::Dropped);
  const std::size_t step = 1 + (flags >> 3);
  std::size_t pos = 0;
  std::optional<DecoderError> failed;
  while (pos < size) {
    const std::size_t n = std::min(step, size - pos);
    dec.accumulate(wuk::Bytes::copy_from(data + pos, n));
    pos += n;
    for (;;) {
      auto r = dec.next_message();
      if (auto *e = std::get_if<DecoderError>(&r)) {
        // A failed decoder keeps answering the same error.
        if (e->kind != DecoderError::Kind::TooBig) {
          if (failed && !(*failed == *e)) std::abort();
          failed = *e;
        }
        break;
      }
      if (std::holds_alternative<NeedMore>(r)) break;
      auto &msg = std::get<TransportMessage>(r);
      if (auto *app = msg.application()) {
        if (app->body().total_len() > limits->max_body_len()) std::abort();
        if (app->payload().total_len() > limits->max_payload_len()) std::abort();
        (void)app->debug_text();
      } else {
        (void)msg.control()->debug_text();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  if (flags & 1) {
    run<wuk::wire::PaddingBothBodyAndPayload>(data + 1, size - 1, flags);
  } else {
    run<wuk::wire::PaddingOnlyBody>(data + 1, size - 1, flags);
  }
  return 0;
}
