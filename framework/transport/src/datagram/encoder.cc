/*
 * Cuts application messages into datagrams and answers recovery requests for the latest one. Each
 * encode call clears output_ before filling it, so the owner must take the datagrams out between
 * calls. encode_message lays out header, body and padding in one buffer and hands it with the
 * payload to a DgramWriteOperation, which is kept in latest_ so that encode_recovery_response can
 * produce its datagrams again.
 */
#include "wuk/datagram/encoder.h"

#include <cstring>

#include "datagram/binary.h"
#include "datagram/log.h"

namespace wuk::datagram {

std::string EncoderError::to_string() const {
  return fmt::format("message does not fit datagrams (body len: {}, payload len: {}, datagram frame max size: {})", body_len,
             payload_len, max_dgram_size);
}

Encoder::Encoder(std::uint64_t protocol_id) : protocol_id_(protocol_id) {
  // 2^62 - 1 is the largest value a QUIC varint can carry.
  if (protocol_id > 0x3FFFFFFFFFFFFFFFull) wuk::panic("valid varint");
}

std::optional<EncoderError> Encoder::encode_message(wuk::wire::ApplicationMessage message, std::size_t m) {
  output_.clear();
  const std::uint64_t lb = message.body().total_len();
  const std::uint64_t lp = message.payload().total_len();
  if (lb > wuk::wire::ApplicationMessage::MAX_BODY_LEN)
    wuk::panic("assertion failed: body.len() <= Self::MAX_BODY_LEN");
  if (lp > wuk::wire::ApplicationMessage::MAX_PAYLOAD_LEN)
    wuk::panic("assertion failed: payload.len() <= Self::MAX_PAYLOAD_LEN");
  // Header plus body, padded to a multiple of 8: a body of 5 gives 8 + 5 + 3 = 16, a body of 8
  // gives 16, an empty one 8.
  const std::uint64_t area = 8 + lb + ((8 - lb % 8) % 8);
  // The write operation refuses either buffer above 2^31 - 1 bytes; refuse
  // it with the same error before building a buffer of that size.
  if (area > 0x7FFFFFFF) return EncoderError{Error::invalid_data(fmt::format("Message too large: {}", area)), lb, lp, m};
  if (lp > 0x7FFFFFFF) return EncoderError{Error::invalid_data(fmt::format("Message too large: {}", lp)), lb, lp, m};

  std::vector<std::uint8_t> body(area, 0);
  binary::write_u64_le(0, body);
  // Body length, then payload length, low byte first: the two words that Decoder::unpack reads.
  // The size limit above keeps the body length below the values that mark a control message.
  body[0] = static_cast<std::uint8_t>(lb), body[1] = static_cast<std::uint8_t>(lb >> 8);
  body[2] = static_cast<std::uint8_t>(lb >> 16), body[3] = static_cast<std::uint8_t>(lb >> 24);
  body[4] = static_cast<std::uint8_t>(lp), body[5] = static_cast<std::uint8_t>(lp >> 8);
  body[6] = static_cast<std::uint8_t>(lp >> 16), body[7] = static_cast<std::uint8_t>(lp >> 24);
  std::size_t at = 8;
  for (const auto &c : message.body().chunks()) {
    if (c.size()) std::memcpy(body.data() + at, c.data(), c.size());
    at += c.size();
  }
  Message record;
  record.created = std::chrono::steady_clock::now();
  record.body = MessageBuffer::from_control_message_data(std::move(body));
  record.payload = MessageBuffer::from_shared(message.payload().to_contiguous());
  record.delivery = MessageDeliveryType::Unreliable;
  record.status = MessageDeliveryStatus::Complete;
  {
    // The message is consumed here: its chunks are released.
    wuk::wire::ApplicationMessage released = std::move(message);
  }

  auto op = DgramWriteOperation::create(protocol_id_, next_id_, record, kProfile, m);
  // A failure leaves next_id_ and latest_ unchanged, so the previous message can still be
  // recovered, though output_ is already empty.
  if (!op) return EncoderError{std::move(op.error()), lb, lp, m};
  for (auto &bytes : op.value().iter()) output_.push_back(DatagramRaw{std::move(bytes)});
  next_id_ = (next_id_ + 1) & 0x3FFFFFFFFFFFFFFFull;
  latest_ = std::move(op.value());
  return std::nullopt;
}

void Encoder::encode_recovery_request(LocalRecoveryRequest request) {
  output_.clear();
  output_.push_back(std::move(request).into_datagram_raw());
}

// Only the latest message can be answered for. False, with output_ empty, means the request names
// another protocol, message or datagram count.
bool Encoder::encode_recovery_response(IncomingRecoveryRequest r) {
  output_.clear();
  if (!latest_ || r.protocol_id != latest_->protocol_id() || r.id != latest_->message_id() ||
      r.num_dgrams != latest_->data_dgrams().size())
    return false;
  for (auto &bytes : latest_->recover(r)) output_.push_back(DatagramRaw{std::move(bytes)});
  return true;
}

}  // namespace wuk::datagram
