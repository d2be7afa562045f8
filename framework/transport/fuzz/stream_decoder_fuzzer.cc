// Feeds arbitrary bytes, cut into arbitrary reads, to the stream decoder.
//
// Input: a flags byte (bit 0: padding of body and payload, else body only;
// bit 1: delivery metadata carried; bit 2: the peer is trusted from the
// start; bit 3: a frame refused as too big is retried once the peer is
// trusted, as a stream whose channel layer trusts the peer late), then
// records [size][bytes]: the low 4 bits of the size byte pick the length of
// the next read from a table of small and large reads.
//
// Invariants checked after every read, once the decoder has handed out what
// it could: a failed decoder keeps its error; messages respect the limits;
// the bytes it buffers never exceed one frame under the limits; the buffers
// they are held in stay few (small reads are merged); and the heap bytes held
// since the decoder was made (counted by the allocator) stay within the
// buffered bytes plus a small overhead per buffer.
//
// Build and run as the datagram fuzzer (see its header), target
// zul_stream_decoder_fuzzer, seeds in framework/transport/fuzz/stream_corpus
// (frames of each kind cut into reads of several sizes).
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// GCC's sanitizer runtime has the allocator's counters but not their header
// (the seeds are replayed in CI's GCC build under ASan).
#include <cstddef>
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "wuk/wire/decoder.h"

namespace {

constexpr std::size_t kReads[16] = {1, 1, 2, 3, 5, 8, 13, 64, 255, 700, 1023, 1024, 1500, 4096, 9000, 70000};

[[noreturn]] void fail(const char *what, std::size_t a, std::size_t b) {
  std::fprintf(stderr, "%s: %zu vs %zu\n", what, a, b);
  std::abort();
}

template <typename P>
void run(const std::uint8_t *data, std::size_t size, std::uint8_t flags) {
  using namespace wuk::wire;
  using Dec = Decoder<P>;
  auto limits = DecoderLimits::create();
  if (flags & 4) limits->mark_peer_as_trusted();
  const std::size_t baseline = __sanitizer_get_current_allocated_bytes();
  std::optional<Dec> dec;
  dec.emplace(limits, (flags & 2) ? DeliveryMetadata::Carried : DeliveryMetadata::Dropped);
  std::size_t pos = 0, largest = 0;
  std::optional<DecoderError> failed;
  bool ended = false;
  while (pos < size && !ended) {
    const std::size_t n = std::min(kReads[data[pos] & 15], size - pos - 1);
    ++pos;
    largest = std::max(largest, n);
    dec->accumulate(wuk::Bytes::copy_from(data + pos, n));
    pos += n;
    for (;;) {
      auto r = dec->next_message();
      if (auto *e = std::get_if<DecoderError>(&r)) {
        if (e->kind == DecoderError::Kind::TooBig) {
          // The frame stays pending: raising the limits lets it through.
          if ((flags & 8) && limits->max_payload_len() < DecoderLimits::TRUSTED_MAX_LEN) {
            limits->mark_peer_as_trusted();
            continue;
          }
        } else if (failed && !(*failed == *e)) {
          std::abort();  // a failed decoder keeps answering the same error
        }
        failed = *e;
        ended = true;  // the stream reader ends the stream on any error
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
    if (ended) break;
    // Waiting for the rest of one frame at most: its header, extended
    // header, body, payload and trailer with their padding.
    const std::uint64_t frame = 24 + limits->max_body_len() + limits->max_payload_len() + 3 * 7;
    const std::uint64_t buffered = dec->buffered();
    if (buffered >= frame) fail("buffered beyond one frame", buffered, frame);
    const std::size_t chunks = dec->chunk_count();
    const std::size_t most_chunks = 2 * (buffered / Dec::MERGE_BELOW) + 3;
    if (chunks > most_chunks) fail("buffers held", chunks, most_chunks);
    // Each buffer's bytes (merged blocks may be an eighth larger than their
    // content), the bookkeeping of each buffer, the merge block being filled,
    // and the storage of the first buffer, part of which may be taken.
    const std::size_t now = __sanitizer_get_current_allocated_bytes();
    const std::size_t held = now > baseline ? now - baseline : 0;
    const std::size_t bound = buffered + buffered / 7 + chunks * 128 + 2 * Dec::MERGE_BLOCK +
                              std::max(largest, Dec::MERGE_BLOCK) + 4096;
    if (held > bound) fail("heap bytes held", held, bound);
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
