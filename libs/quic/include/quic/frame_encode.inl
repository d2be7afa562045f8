// Frame writers, generic over EncoderBuffer and EncoderLenEstimator.
#pragma once

namespace quic::frame {

namespace detail {
inline VarInt len_varint(uint64_t n) {
  if (n > VarInt::MAX) panic("invalid conversion");
  return VarInt::unchecked(n);
}

// Writes a view's pieces: attached as pending segments where the encoder
// keeps one, counted or copied otherwise.
template <class E>
void write_view(E &e, const data_sender::buffer::View &v) {
  v.for_each_piece([&](const wuk::Bytes &piece) {
    if constexpr (requires { e.attach_segment(piece); }) {
      e.attach_segment(piece);
    } else {
      e.write_bytes(piece.span());
    }
  });
}

inline uint8_t stream_type_byte(VarInt offset, bool is_last_frame, bool is_fin) {
  uint8_t t = 0x08;
  if (offset.value() != 0) t |= 0x04;
  if (!is_last_frame) t |= 0x02;
  if (is_fin) t |= 0x01;
  return t;
}
}  // namespace detail

template <class E>
void ConnectionClose::encode(E &e) const {
  e.write_u8(frame_type ? 0x1c : 0x1d);
  e.write_varint(error_code);
  if (frame_type) e.write_varint(*frame_type);
  if (reason && !reason->empty()) {
    e.write_varint(detail::len_varint(reason->size()));
    e.write_bytes(*reason);
  } else {
    e.write_u8(0);
  }
}

template <class E>
void AckFromRanges::encode(E &e) const {
  if (ascending.empty()) panic("at least one ack range is required");
  e.write_u8(ecn_counts ? 0x03 : 0x02);
  const AckRange &top = ascending.back();
  e.write_varint(top.largest);
  e.write_varint(ack_delay);
  e.write_varint(VarInt::unchecked(ascending.size() - 1));
  e.write_varint(VarInt::unchecked(top.largest.value() - top.smallest.value()));
  for (size_t i = ascending.size() - 1; i-- > 0;) {
    const AckRange &r = ascending[i];
    uint64_t above = ascending[i + 1].smallest.value();
    e.write_varint(VarInt::unchecked(above - r.largest.value() - 2));
    e.write_varint(VarInt::unchecked(r.largest.value() - r.smallest.value()));
  }
  if (ecn_counts) {
    e.write_varint(ecn_counts->ect_0);
    e.write_varint(ecn_counts->ect_1);
    e.write_varint(ecn_counts->ce);
  }
}

template <class E>
void StreamOut::encode(E &e) const {
  e.write_u8(detail::stream_type_byte(offset, is_last_frame, is_fin));
  e.write_varint(stream_id);
  if (offset.value() != 0) e.write_varint(offset);
  if (!is_last_frame) e.write_varint(detail::len_varint(data.size()));
  if constexpr (requires { e.attach_segment(data); }) {
    if (zero_copy && !data.empty()) {
      e.attach_segment(data);
      return;
    }
  }
  e.write_bytes(data);
}

template <class E>
void CryptoOut::encode(E &e) const {
  e.write_u8(0x06);
  e.write_varint(offset);
  e.write_varint(detail::len_varint(data.size()));
  e.write_bytes(data);
}

template <class E>
void StreamViewOut::encode(E &e) const {
  e.write_u8(detail::stream_type_byte(offset, is_last_frame, is_fin));
  e.write_varint(stream_id);
  if (offset.value() != 0) e.write_varint(offset);
  if (!is_last_frame) e.write_varint(detail::len_varint(data.len));
  detail::write_view(e, data);
}

template <class E>
void CryptoViewOut::encode(E &e) const {
  e.write_u8(0x06);
  e.write_varint(offset);
  e.write_varint(detail::len_varint(data.len));
  detail::write_view(e, data);
}

template <class E>
void DatagramOut::encode(E &e) const {
  e.write_u8(is_last_frame ? 0x30 : 0x31);
  if (!is_last_frame) e.write_varint(detail::len_varint(total_len()));
  for (Bytes p : parts) e.write_bytes(p);
}

template <class E>
void encode_frame(E &e, const Frame &f) {
  std::visit(
      [&](const auto &v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Padding>) {
          e.write_repeated(v.length, 0);
        } else if constexpr (std::is_same_v<T, Ping>) {
          e.write_u8(0x01);
        } else if constexpr (std::is_same_v<T, Ack>) {
          e.write_u8(v.ecn_counts ? 0x03 : 0x02);
          e.write_varint(v.ranges.largest_acknowledged);
          e.write_varint(v.ack_delay);
          e.write_varint(VarInt::unchecked(v.ranges.range_count - 1));
          e.write_bytes(v.ranges.raw);
          if (v.ecn_counts) {
            e.write_varint(v.ecn_counts->ect_0);
            e.write_varint(v.ecn_counts->ect_1);
            e.write_varint(v.ecn_counts->ce);
          }
        } else if constexpr (std::is_same_v<T, ResetStream>) {
          e.write_u8(0x04);
          e.write_varint(v.stream_id);
          e.write_varint(v.application_error_code);
          e.write_varint(v.final_size);
        } else if constexpr (std::is_same_v<T, StopSending>) {
          e.write_u8(0x05);
          e.write_varint(v.stream_id);
          e.write_varint(v.application_error_code);
        } else if constexpr (std::is_same_v<T, Crypto>) {
          CryptoOut{v.offset, v.data}.encode(e);
        } else if constexpr (std::is_same_v<T, NewToken>) {
          e.write_u8(0x07);
          e.write_varint(detail::len_varint(v.token.size()));
          e.write_bytes(v.token);
        } else if constexpr (std::is_same_v<T, Stream>) {
          StreamOut{v.stream_id, v.offset, v.data, v.is_last_frame, v.is_fin, false}.encode(e);
        } else if constexpr (std::is_same_v<T, MaxData>) {
          e.write_u8(0x10);
          e.write_varint(v.maximum_data);
        } else if constexpr (std::is_same_v<T, MaxStreamData>) {
          e.write_u8(0x11);
          e.write_varint(v.stream_id);
          e.write_varint(v.maximum_stream_data);
        } else if constexpr (std::is_same_v<T, MaxStreams>) {
          e.write_u8(v.stream_type == StreamType::Bidirectional ? 0x12 : 0x13);
          e.write_varint(v.maximum_streams);
        } else if constexpr (std::is_same_v<T, DataBlocked>) {
          e.write_u8(0x14);
          e.write_varint(v.data_limit);
        } else if constexpr (std::is_same_v<T, StreamDataBlocked>) {
          e.write_u8(0x15);
          e.write_varint(v.stream_id);
          e.write_varint(v.stream_data_limit);
        } else if constexpr (std::is_same_v<T, StreamsBlocked>) {
          e.write_u8(v.stream_type == StreamType::Bidirectional ? 0x16 : 0x17);
          e.write_varint(v.stream_limit);
        } else if constexpr (std::is_same_v<T, NewConnectionId>) {
          if (v.connection_id.size() > 255) panic("invalid conversion");
          e.write_u8(0x18);
          e.write_varint(v.sequence_number);
          e.write_varint(v.retire_prior_to);
          e.write_u8(static_cast<uint8_t>(v.connection_id.size()));
          e.write_bytes(v.connection_id);
          e.write_bytes(v.stateless_reset_token);
        } else if constexpr (std::is_same_v<T, RetireConnectionId>) {
          e.write_u8(0x19);
          e.write_varint(v.sequence_number);
        } else if constexpr (std::is_same_v<T, PathChallenge>) {
          e.write_u8(0x1a);
          e.write_bytes(v.data);
        } else if constexpr (std::is_same_v<T, PathResponse>) {
          e.write_u8(0x1b);
          e.write_bytes(v.data);
        } else if constexpr (std::is_same_v<T, ConnectionClose>) {
          v.encode(e);
        } else if constexpr (std::is_same_v<T, HandshakeDone>) {
          e.write_u8(0x1e);
        } else if constexpr (std::is_same_v<T, Datagram>) {
          Bytes part = v.data;
          DatagramOut{std::span<const Bytes>(&part, 1), v.is_last_frame}.encode(e);
        } else if constexpr (std::is_same_v<T, DcStatelessResetTokens>) {
          uint64_t count = v.tokens.size() / 16;
          if (count > VarInt::MAX) panic("count is limited to MAX_STATELESS_RESET_TOKEN_COUNT, which fits in VarInt");
          e.write_u32(0x80dc0000);
          e.write_varint(VarInt::unchecked(count));
          e.write_bytes(v.tokens.first(count * 16));
        } else if constexpr (std::is_same_v<T, MtuProbingComplete>) {
          e.write_u32(0x80dc0002);
          e.write_u16(v.mtu);
        }
      },
      f);
}

}  // namespace quic::frame
