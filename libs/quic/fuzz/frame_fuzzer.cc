// Decodes a payload frame by frame. Every decoded frame must re-encode to the
// size the estimator predicts and decode back to the same kind; ACK ranges
// must iterate exactly as many ranges as announced, in descending order.
// STREAM and CRYPTO data written again from a two-chunk send-buffer view must
// give the same bytes as from the slice.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "quic/frame.h"

using namespace quic;
using namespace quic::frame;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  DecoderBuffer buf(data, size);
  while (!buf.is_empty()) {
    auto r = decode_frame(buf);
    if (r.is_err()) break;
    Decoded<Frame> d = std::move(r).value();
    if (d.rest.len() >= buf.len()) std::abort();  // every frame consumes bytes
    if (auto *ack = std::get_if<Ack>(&d.value)) {
      auto it = ack->ranges.ack_ranges();
      uint64_t n = 0;
      uint64_t prev_smallest = 0;
      while (auto range = it.next()) {
        if (range->largest < range->smallest) std::abort();
        if (n > 0 && range->largest.value() + 2 > prev_smallest) std::abort();
        prev_smallest = range->smallest.value();
        ++n;
      }
      if (n != ack->ranges.range_count) std::abort();
    }
    if (auto *s = std::get_if<Stream>(&d.value)) {
      const size_t h = s->data.size() / 2;
      wuk::Bytes chunks[] = {wuk::Bytes::from_static(s->data.data(), h),
                             wuk::Bytes::from_static(s->data.data() + h, s->data.size() - h)};
      data_sender::buffer::View v{chunks, 0, 0, s->data.size()};
      StreamOut slice{s->stream_id, s->offset, s->data, s->is_last_frame, s->is_fin};
      StreamViewOut view{s->stream_id, s->offset, v, s->is_last_frame, s->is_fin};
      if (encode_to_vec(slice) != encode_to_vec(view)) std::abort();
    } else if (auto *c = std::get_if<Crypto>(&d.value)) {
      const size_t t = c->data.size() / 3;
      wuk::Bytes chunks[] = {wuk::Bytes::from_static(c->data.data(), t),
                             wuk::Bytes::from_static(c->data.data() + t, c->data.size() - t)};
      data_sender::buffer::View v{chunks, 0, 0, c->data.size()};
      if (encode_to_vec(CryptoOut{c->offset, c->data}) != encode_to_vec(CryptoViewOut{c->offset, v})) std::abort();
    }
    size_t want = frame_encoding_size(d.value);
    std::vector<uint8_t> out(want);
    EncoderBuffer e(out.data(), out.size());
    encode_frame(e, d.value);
    if (e.len() != want) std::abort();
    auto back = decode_frame(DecoderBuffer(out.data(), out.size()));
    if (back.is_err() || back.value().value.index() != d.value.index()) std::abort();
    buf = d.rest;
  }
  return 0;
}
