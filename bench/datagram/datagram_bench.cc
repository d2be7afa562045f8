// Throughput of the datagram protocol with 1,200-byte datagrams: encoding,
// and decoding (reassembly, XOR rebuild, release) at 0 %, 1 % and 5 % loss.
// Message bytes per second are reported as MB/s ("bytes_per_second").
#include <benchmark/benchmark.h>

#include <random>

#include "wuk/datagram/decoder.h"
#include "wuk/datagram/encoder.h"
#include "manual_clock.h"

using namespace wuk::datagram;

namespace {
constexpr std::size_t kDgram = 1200;
constexpr std::uint64_t kPid = 11;

// Fills the body with seed and the payload with seed + 1, so the two parts differ and consecutive
// messages do too. The addition wraps: seed 255 gives a payload of zeros.
wuk::wire::ApplicationMessage make_message(std::size_t body, std::size_t payload, std::uint8_t seed) {
  std::vector<std::uint8_t> b(body, seed), p(payload, static_cast<std::uint8_t>(seed + 1));
  return wuk::wire::ApplicationMessage(
      wuk::wire::Metadata{wuk::wire::DeliveryStrategy::Unreliable, wuk::wire::DeliveryStatus::Complete},
      wuk::MemoryChunks::from_vector(std::move(b)), wuk::MemoryChunks::from_vector(std::move(p)));
}

// Encoding: a 256-byte body and a 64 KiB payload per message.
void BM_Encode(benchmark::State &state) {
  const std::size_t body = 256, payload = static_cast<std::size_t>(state.range(0));
  Encoder enc(kPid);
  std::uint8_t seed = 0;
  std::size_t dgrams = 0;
  for (auto _ : state) {
    // Encoding consumes the message, so every round needs a new one; the pause keeps filling its
    // buffers out of the result.
    state.PauseTiming();
    auto m = make_message(body, payload, seed++);
    state.ResumeTiming();
    // A true result means an error here, as with accumulate below.
    if (enc.encode_message(std::move(m), kDgram)) state.SkipWithError("encode failed");
    dgrams += enc.output().size();
    benchmark::DoNotOptimize(enc.output().data());
  }
  // Counts message bytes only, without datagram headers: for a 16 KiB payload 256 + 16,384 =
  // 16,640 bytes a round.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (body + payload)));
  state.counters["dgrams/msg"] = static_cast<double>(dgrams) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Encode)->Arg(16 * 1024)->Arg(64 * 1024)->Arg(1024 * 1024);

// Decoding: 64 messages of 256 + 64 KiB, their datagrams thinned by seeded
// random loss, fed to a fresh decoder with 4 ms between messages.
void BM_Decode(benchmark::State &state) {
  const double loss = static_cast<double>(state.range(0)) / 100.0;
  constexpr int kMessages = 64;
  const std::size_t body = 256, payload = 64 * 1024;
  Encoder enc(kPid);
  std::vector<std::vector<DatagramRaw>> per_message;
  // The fixed seed repeats the same losses in every run, so two runs decode the same set of
  // datagrams.
  std::mt19937_64 rng(99);
  std::size_t sent = 0, kept = 0;
  for (int i = 0; i < kMessages; ++i) {
    if (enc.encode_message(make_message(body, payload, static_cast<std::uint8_t>(i)), kDgram)) return;
    std::vector<DatagramRaw> survivors;
    for (auto &d : enc.take_output()) {
      ++sent;
      // The draw lies in [0, 1), so a loss of 0 keeps every datagram, and 5 % drops those whose
      // draw is below 0.05.
      if (std::uniform_real_distribution<double>(0, 1)(rng) >= loss) survivors.push_back(std::move(d));
    }
    kept += survivors.size();
    per_message.push_back(std::move(survivors));
  }
  auto limits = wuk::wire::DecoderLimits::create();
  limits->mark_peer_as_trusted();
  wuk::rt::Waker waker;
  wuk::rt::Context cx(waker);
  std::uint64_t complete = 0, released = 0;
  for (auto _ : state) {
    // Clock and decoder are new in each round, so no half-assembled message carries over. The
    // clock comes first because the runtime points to it, and so it is destroyed last.
    dgtest::ManualClock clock(std::chrono::seconds(1));
    const DecoderRuntime rt = dgtest::manual_runtime(&clock);
    Decoder dec(limits, rt);
    // Polls until the decoder has nothing more to give, with or without a timer set. Results of
    // another kind than a transport message do not end the loop and are not counted.
    auto drain = [&] {
      for (;;) {
        auto p = dec.poll_next_message(cx);
        if (p.kind == DecoderPoll::Kind::NotReady || p.kind == DecoderPoll::Kind::NotReadyTimerArmed) break;
        if (p.kind == DecoderPoll::Kind::TransportMessage) {
          ++released;
          complete += p.message->application()->metadata().delivery_status == wuk::wire::DeliveryStatus::Complete;
          benchmark::DoNotOptimize(p.message->application()->payload().total_len());
        }
      }
    };
    for (const auto &msg : per_message) {
      for (const auto &d : msg) {
        // The recorded datagrams are only read, so every round can feed the same ones again.
        // Parsing the preamble is part of the measured time.
        auto raw = DatagramRaw::try_decode_preamble(d);
        if (dec.accumulate(std::move(*raw))) state.SkipWithError("decode failed");
      }
      drain();
      // Time moves only here and after the loop, so what the decoder does by timer does not depend
      // on the speed of the machine.
      clock.now += std::chrono::milliseconds(4);
    }
    // A further second passes before the last drain, so messages that the decoder gives out only
    // after a wait within that span are counted as well.
    clock.now += std::chrono::seconds(1);
    drain();
  }
  // Counts the messages as sent, lost datagrams included: 64 * (256 + 65,536) = 4,210,688 bytes a
  // round.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessages * (body + payload)));
  // The share really dropped by the random draws, which can differ a little from the nominal
  // argument.
  state.counters["loss%"] = static_cast<double>(sent - kept) * 100.0 / static_cast<double>(sent);
  // Relative to the messages the decoder released, not to the 64 that were sent; 0 if none came
  // out.
  state.counters["complete%"] = released ? static_cast<double>(complete) * 100.0 / static_cast<double>(released) : 0;
}
BENCHMARK(BM_Decode)->Arg(0)->Arg(1)->Arg(5)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
