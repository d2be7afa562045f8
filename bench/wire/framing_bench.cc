// Encode+decode throughput of the stream framing for 64 B, 4 KiB and 1 MiB
// messages (body of 32 bytes, the rest as payload), both padding kinds.
#include <benchmark/benchmark.h>

#include <vector>

#include "wuk/wire/decoder.h"
#include "wuk/wire/encoder.h"

namespace {

using namespace wuk;
using namespace wuk::wire;

ApplicationMessage make_message(std::size_t size) {
  const std::size_t body = std::min<std::size_t>(32, size);
  std::vector<std::uint8_t> b(body, 0x42), p(size - body, 0x17);
  return ApplicationMessage({}, MemoryChunks::from_vector(std::move(b)), MemoryChunks::from_vector(std::move(p)));
}

// Encodes and decodes one message per iteration. Without `Copy` the writer
// side hands the encoded buffers to the reader side as they are (as a
// vectored write followed by one read per buffer would); with it the bytes
// arrive as one contiguous copy per message, as read from a socket into a
// fresh buffer.
template <typename P, bool Copy>
void encode_decode(benchmark::State &state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  TransportMessage msg(make_message(size));
  Encoder<P> enc(DeliveryMetadata::Dropped);
  auto limits = DecoderLimits::create();
  limits->mark_peer_as_trusted();
  Decoder<P> dec(limits, DeliveryMetadata::Dropped);
  std::vector<std::uint8_t> flat;
  for (auto _ : state) {
    enc.encode(msg);
    if constexpr (Copy) {
      flat.clear();
      for (const Bytes &b : enc.chunks()) flat.insert(flat.end(), b.data(), b.data() + b.size());
      dec.accumulate(Bytes::copy_from(flat.data(), flat.size()));
    } else {
      for (const Bytes &b : enc.chunks()) dec.accumulate(b);
    }
    auto r = dec.next_message();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.SetItemsProcessed(state.iterations());
}

template <typename P>
void BM_EncodeDecode(benchmark::State &state) {
  encode_decode<P, false>(state);
}
template <typename P>
void BM_EncodeCopyDecode(benchmark::State &state) {
  encode_decode<P, true>(state);
}

BENCHMARK(BM_EncodeDecode<PaddingBothBodyAndPayload>)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_EncodeDecode<PaddingOnlyBody>)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_EncodeCopyDecode<PaddingBothBodyAndPayload>)->Arg(64)->Arg(4096)->Arg(1 << 20);

}  // namespace


