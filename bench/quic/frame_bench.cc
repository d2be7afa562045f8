// Frame decode and encode throughput (items/s = frames/s): ACK frames with
// many ranges (decoded and every range iterated) and STREAM frames.
#include <benchmark/benchmark.h>

#include <vector>

#include "quic/frame.h"

namespace {

using namespace quic;
using namespace quic::frame;

// Ascending ranges of 3 packets separated by gaps of 2.
std::vector<AckRange> make_ranges(size_t n) {
  // With n = 2 the result is [1000, 1002] and [1005, 1007]. The step of 5 covers the three packets
  // of a range and the two skipped after it, here 1003 and 1004.
  std::vector<AckRange> r;
  uint64_t at = 1000;
  for (size_t i = 0; i < n; ++i) {
    r.push_back({VarInt::unchecked(at), VarInt::unchecked(at + 2)});
    at += 5;
  }
  return r;
}

// The ranges live only until the return, so the frame is encoded into a vector that owns its
// bytes.
std::vector<uint8_t> ack_bytes(size_t n) {
  auto ranges = make_ranges(n);
  return encode_to_vec(AckFromRanges{VarInt::unchecked(100), ranges, {}});
}

// The frame is encoded once before the loop, so only decoding and walking the ranges are timed.
// The benchmark argument is the number of ranges in that frame.
void BM_DecodeAck(benchmark::State &state) {
  auto bytes = ack_bytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto r = decode_frame(DecoderBuffer(bytes.data(), bytes.size()));
    // The reference points into r, which must stay alive while the ranges are walked.
    auto &ack = std::get<Ack>(r.value().value);
    auto it = ack.ranges.ack_ranges();
    // Each range adds 2, so 64 ranges give 128. Using the sum keeps the walk from being optimized
    // away.
    uint64_t sum = 0;
    while (auto range = it.next()) sum += range->largest.value() - range->smallest.value();
    benchmark::DoNotOptimize(sum);
  }
  // One frame counts as one item however many ranges it has, so the rates for 1 and 256 ranges are
  // not rates per range.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_DecodeAck)->Arg(1)->Arg(10)->Arg(64)->Arg(256);

void BM_EncodeAck(benchmark::State &state) {
  auto ranges = make_ranges(static_cast<size_t>(state.range(0)));
  AckFromRanges ack{VarInt::unchecked(100), ranges, {}};
  // The buffer has exactly the size the frame asks for, so the capacity check in the loop passes
  // with nothing to spare.
  std::vector<uint8_t> out(ack.encoding_size());
  for (auto _ : state) {
    // A new encoder on each pass starts again at the front of the same memory.
    EncoderBuffer b(out.data(), out.size());
    if (ack.encoding_size() <= b.remaining_capacity()) ack.encode(b);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_EncodeAck)->Arg(1)->Arg(10)->Arg(64)->Arg(256);

// A 1200-byte packet payload holding `n` STREAM frames with lengths.
std::vector<uint8_t> stream_payload(size_t n) {
  std::vector<uint8_t> out(1200);
  EncoderBuffer b(out.data(), out.size());
  // The 8 bytes left per frame are its header: type 1, stream ID 1, offset 4 and length 2. With n
  // = 4 each frame carries 292 bytes and takes 300, which fills the 1200 exactly. The subtraction
  // is unsigned, so n must not exceed 150.
  size_t per = 1200 / n - 8;
  std::vector<uint8_t> data(per, 0x42);
  for (size_t i = 0; i < n; ++i) StreamOut{VarInt::unchecked(4 * i), VarInt::unchecked(100000 + i * per), data}.encode(b);
  // Cut to the bytes written, because the decode loop runs to the end of the payload and expects
  // nothing but STREAM frames.
  out.resize(b.len());
  return out;
}

void BM_DecodeStream(benchmark::State &state) {
  size_t n = static_cast<size_t>(state.range(0));
  auto payload = stream_payload(n);
  for (auto _ : state) {
    DecoderBuffer buf(payload.data(), payload.size());
    size_t bytes = 0;
    while (!buf.is_empty()) {
      auto r = decode_frame(buf);
      bytes += std::get<Stream>(r.value().value).data.size();
      // Moving on to the undecoded rest is what ends the loop.
      buf = r.value().rest;
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_DecodeStream)->Arg(1)->Arg(4)->Arg(16);

void BM_EncodeStream(benchmark::State &state) {
  size_t n = static_cast<size_t>(state.range(0));
  size_t per = 1200 / n - 8;
  std::vector<uint8_t> data(per, 0x42), out(1200);
  for (auto _ : state) {
    EncoderBuffer b(out.data(), out.size());
    for (size_t i = 0; i < n; ++i) {
      StreamOut s{VarInt::unchecked(4 * i), VarInt::unchecked(100000 + i * per), data};
      // The fit check is part of the timed work. With n = 16 the last frame needs 75 bytes and
      // finds exactly 75 left.
      if (s.try_fit(b.remaining_capacity()).is_ok()) s.encode(b);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_EncodeStream)->Arg(1)->Arg(4)->Arg(16);

// The same frames written from a send buffer of 1000-byte chunks, each frame
// a view that may span two chunks; the last piece stays pending.
void BM_EncodeStreamView(benchmark::State &state) {
  size_t n = static_cast<size_t>(state.range(0));
  size_t per = 1200 / n - 8;
  std::vector<uint8_t> storage(4000, 0x42), out(1200);
  std::vector<wuk::Bytes> chunks;
  for (size_t at = 0; at < storage.size(); at += 1000) chunks.push_back(wuk::Bytes::from_static(storage.data() + at, 1000));
  for (auto _ : state) {
    EncoderBuffer b(out.data(), out.size());
    for (size_t i = 0; i < n; ++i) {
      // The payload starts in the middle of the first chunk so that some views cross into the
      // second. With n = 4 and i = 1, begin is 792 and the view ends at 1084, so it starts in
      // chunk 0 at offset 792 and takes its last 84 bytes from chunk 1.
      size_t begin = 500 + i * per;
      data_sender::buffer::View v{chunks, begin / 1000, begin % 1000, per};
      StreamViewOut s{VarInt::unchecked(4 * i), VarInt::unchecked(100000 + i * per), v};
      if (s.try_fit(b.remaining_capacity()).is_ok()) s.encode(b);
    }
    // The last piece must be written before the output counts as complete, and this keeps its cost
    // inside the timing.
    b.flush_pending();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_EncodeStreamView)->Arg(1)->Arg(4)->Arg(16);

}  // namespace

BENCHMARK_MAIN();
