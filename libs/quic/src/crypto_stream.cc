/*
 * Checks each CRYPTO frame against the offset and buffering limits before rx stores its bytes.
 * Both finishing calls set finished_, after which on_crypto_frame refuses bytes beyond those rx
 * has already received.
 */
#include "quic/crypto_stream.h"

namespace quic {

namespace {
transport::Error error(uint64_t code) { return transport::Error::from_code(code); }
}  // namespace

Result<Ok, transport::Error> CryptoStream::on_crypto_frame(const frame::Crypto &f) {
  const uint64_t offset = f.offset.value();
  const uint64_t len = f.data.size();
  if (finished_) {
    // A finished level accepts only retransmissions of bytes it already has.
    if (offset + len > rx.total_received_len()) return err(error(transport::error::PROTOCOL_VIOLATION));
  }
  // Testing len first keeps MAX - len from wrapping.
  if (len > VarInt::MAX || offset > VarInt::MAX - len)
    return err(error(transport::error::CRYPTO_BUFFER_EXCEEDED));
  const uint64_t end = offset + len;
  // The limit runs from the read position, gaps included: with 1000 bytes consumed, a frame may
  // end no later than 1000 + MAX_BUFFERED.
  if (end > rx.consumed_len() && end - rx.consumed_len() > MAX_BUFFERED)
    return err(error(transport::error::CRYPTO_BUFFER_EXCEEDED));
  if (end <= rx.consumed_len()) return ok;
  auto w = rx.write_at(offset, f.data);
  if (!w.is_ok()) {
    // Only the gap cap can refuse a write that passed the checks above.
    return err(error(transport::error::INTERNAL_ERROR).with_reason("too many gaps in crypto data"));
  }
  return ok;
}

Result<Ok, transport::Error> CryptoStream::finish() {
  finished_ = true;
  // Unlike finish_receiving, this also ends the send side, but only from Sending.
  if (tx.state() == Sender::State::Sending) tx.finish_without_fin();
  if (rx.report() > 0) return err(error(transport::error::PROTOCOL_VIOLATION));
  return ok;
}

Result<Ok, transport::Error> CryptoStream::finish_receiving() {
  finished_ = true;
  if (rx.report() > 0) return err(error(transport::error::PROTOCOL_VIOLATION));
  return ok;
}

}  // namespace quic
