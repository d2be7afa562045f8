// Feeds arbitrary datagrams to the datagram decoder and its reader, with time
// moving on between them, and polls out everything it releases.
//
// Input: a sequence of records [flags][len lo][len hi][len bytes]. The flags
// byte advances the clock (low 6 bits, in ms) and, on the first record,
// chooses trusted or first limits. Invariants checked: the decoder never
// panics, released messages keep a consistent status, and the memory held by
// messages in flight stays within the reader's budget.
//
// Build (instrumenting the library as well; the core's std::source_location
// needs clang 15 or later with GCC 12's library, e.g. Debian's clang-16 and
// libclang-rt-16-dev):
//   cmake -S . -B build-fuzz -G Ninja -DZUL_BUILD_FUZZERS=ON -DCMAKE_C_COMPILER=clang-16 \
//     -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined \
//     -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link,address,undefined
//   cmake --build build-fuzz --target zul_datagram_reader_fuzzer
//   build-fuzz/framework/transport/zul_datagram_reader_fuzzer -max_total_time=60 CORPUS_DIR \
//     framework/transport/fuzz/datagram_corpus   (seeds: valid messages, a rebuild, a
//     recovery request, a legacy control datagram, a control message)
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "wuk/datagram/decoder.h"
#include "wuk/datagram/encoder.h"
#include "manual_clock.h"

using namespace zul::transport::datagrams;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  dgtest::ManualClock clock(std::chrono::seconds(10));
  const DecoderRuntime rt = dgtest::manual_runtime(&clock);
  auto limits = wuk::wire::DecoderLimits::create();
  if (size > 0 && (data[0] & 0x80)) limits->mark_peer_as_trusted();
  Decoder decoder(limits, rt);
  Encoder answer(7);
  wuk::rt::Waker waker;
  wuk::rt::Context cx(waker);

  std::size_t pos = 0;
  while (pos + 3 <= size) {
    const std::uint8_t flags = data[pos];
    std::size_t len = data[pos + 1] | (std::size_t{data[pos + 2]} << 8);
    pos += 3;
    if (len > size - pos) len = size - pos;
    clock.now += std::chrono::milliseconds(flags & 0x3F);
    auto raw = DatagramRaw::try_decode_preamble(DatagramRaw{wuk::Bytes::copy_from(data + pos, len)});
    pos += len;
    if (raw) (void)decoder.accumulate(std::move(*raw));
    if (decoder.reader().memory_in_use() > decoder.reader().memory_budget()) std::abort();
    for (int i = 0; i < 100000; ++i) {
      auto p = decoder.poll_next_message(cx);
      if (p.kind == DecoderPoll::Kind::NotReady || p.kind == DecoderPoll::Kind::NotReadyTimerArmed) break;
      if (p.kind == DecoderPoll::Kind::PeerRecoveryRequest) {
        (void)answer.encode_recovery_response(std::move(p.remote->request));
      } else if (p.kind == DecoderPoll::Kind::TransportMessage && p.message->is_application()) {
        const auto &m = *p.message->application();
        if (m.metadata().delivery_status == wuk::wire::DeliveryStatus::Lost &&
            m.body().total_len() + m.payload().total_len() != 0)
          std::abort();
      }
      if (i == 99999) std::abort();  // the decoder must not spin
    }
  }
  return 0;
}
