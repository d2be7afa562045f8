// Feeds arbitrary datagrams to the datagram decoder and its reader, with time
// moving on between them, and polls out everything it releases.
//
// Input: a sequence of records [flags][len lo][len hi][len bytes]. The flags
// byte advances the clock (low 6 bits, in ms), leaves the decoder unpolled
// after this record (bit 6: an owner that does not read, so that what the
// decoder holds piles up) and, on the first record, chooses trusted or first
// limits (bit 7). Invariants checked after every record: the decoder never
// panics or spins, released messages keep a consistent status, the reader's
// count stays within its budget, and the heap bytes held since the decoder
// was made (counted by the allocator, not by the reader) stay within that
// count plus the seen-datagram and released-id sets and the flow statistics,
// whose sizes are fixed.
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
//     recovery request, a legacy control datagram, a control message, and
//     two floods left unpolled: recovery requests announcing 65,535
//     datagrams, and messages whose ids skip 199 ids each)
// Speed: about 180 to 340 inputs a second from the seeds. Making and ending
// an input's decoder (clock, limits, decoder) is about 1 % of that time (a
// profile); the rest is the reader's own work on inputs of up to a few
// hundred datagrams, polled after each (every poll looks over the messages
// in flight, at most 200), with every comparison traced by the coverage
// instrumentation.
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// GCC's sanitizer runtime has the allocator's counters but not their header
// (the seeds are replayed in CI's GCC build under ASan).
#include <cstddef>
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "wuk/datagram/decoder.h"
#include "wuk/datagram/encoder.h"
#include "manual_clock.h"

using namespace wuk::datagram;

namespace {

// Heap bytes of the set entries and flow-statistics records as the
// allocator counts them (tree node links plus the value; the statistics
// queue in blocks of 512 bytes), and room for the decoder's few fixed
// allocations made on first use (timer, queue blocks).
constexpr std::size_t kSeenEntry = 32 + 16;
constexpr std::size_t kReleasedEntry = 32 + 8;
constexpr std::size_t kFlowStats = (wuk::datagram::kFlowStatsKept / 12 + 2) * 512 + 4096;
constexpr std::size_t kSlack = 64 * 1024;

void check_held(Decoder &decoder, std::size_t baseline) {
  const auto &reader = decoder.reader();
  if (reader.memory_in_use() > reader.memory_budget()) {
    std::fprintf(stderr, "reader counts %zu over its budget %zu\n", reader.memory_in_use(), reader.memory_budget());
    std::abort();
  }
  const std::size_t now = __sanitizer_get_current_allocated_bytes();
  const std::size_t held = now > baseline ? now - baseline : 0;
  const std::size_t bookkeeping = reader.stats().seen.size() * kSeenEntry +
                                  reader.stats().released_incomplete.size() * kReleasedEntry + kFlowStats + kSlack;
  if (held > reader.memory_in_use() + bookkeeping) {
    std::fprintf(stderr, "reader holds %zu heap bytes; it counts %zu, bookkeeping %zu\n", held,
                 reader.memory_in_use(), bookkeeping);
    std::abort();
  }
  const std::size_t fixed = wuk::datagram::kSetCapacity * (kSeenEntry + kReleasedEntry) + kFlowStats + kSlack;
  if (held > reader.memory_budget() + fixed) {
    std::fprintf(stderr, "reader holds %zu heap bytes over its budget %zu\n", held, reader.memory_budget());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  dgtest::ManualClock clock(std::chrono::seconds(10));
  const DecoderRuntime rt = dgtest::manual_runtime(&clock);
  auto limits = wuk::wire::DecoderLimits::create();
  if (size > 0 && (data[0] & 0x80)) limits->mark_peer_as_trusted();
  wuk::rt::Waker waker;
  wuk::rt::Context cx(waker);
  Encoder answer(7);
  const std::size_t baseline = __sanitizer_get_current_allocated_bytes();
  Decoder decoder(limits, rt);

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
    check_held(decoder, baseline);
    if (flags & 0x40) continue;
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
    check_held(decoder, baseline);
  }
  return 0;
}
