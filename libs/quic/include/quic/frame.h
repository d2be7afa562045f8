// QUIC frames (RFC 9000 section 19, RFC 9221 DATAGRAM) and the library's two
// extension frames: decoding into views of the packet buffer, and encoding.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quic/codec.h"

namespace quic {

namespace data_sender::buffer {

// A view of a send buffer's data for one frame: the buffer's ordered chunks
// (reference-counted, owned by the send buffer, which outlives the packet
// being written), the index of the chunk holding the first byte, the offset
// of that byte inside it and the number of bytes the frame carries.
struct View {
  std::span<const wuk::Bytes> chunks;
  size_t first_chunk = 0;
  size_t offset = 0;
  size_t len = 0;

  // The same view cut to its first n bytes (n at most len).
  View first(size_t n) const { return {chunks, first_chunk, offset, n < len ? n : len}; }
  // Calls f with each non-empty piece of the view in order, as a chunk
  // sharing the send buffer's storage: the first starts at `offset` inside
  // the first chunk, each following one is a whole chunk or the part of it
  // still needed. A view reaching past the chunks is a broken invariant of
  // the send buffer ("out of bounds access").
  template <class F>
  void for_each_piece(F &&f) const {
    size_t idx = first_chunk;
    size_t off = offset;
    size_t left = len;
    while (left > 0) {
      if (idx >= chunks.size() || off > chunks[idx].size()) panic("out of bounds access");
      const wuk::Bytes &c = chunks[idx];
      const size_t n = std::min(c.size() - off, left);
      if (n > 0) f(n == c.size() ? c : c.slice(off, off + n));
      left -= n;
      off = 0;
      ++idx;
    }
  }
};

}  // namespace data_sender::buffer

enum class StreamType : uint8_t { Bidirectional = 0, Unidirectional = 1 };

namespace frame {

inline constexpr uint64_t DC_STATELESS_RESET_TOKENS_TYPE = 0xdc0000;
inline constexpr uint64_t MTU_PROBING_COMPLETE_TYPE = 0xdc0002;
inline constexpr uint64_t MAX_STATELESS_RESET_TOKEN_COUNT = 4092;
inline constexpr uint64_t MAX_STREAMS_LIMIT = uint64_t{1} << 60;

// An inclusive range of acknowledged values.
struct AckRange {
  VarInt smallest;
  VarInt largest;
  friend bool operator==(const AckRange &, const AckRange &) = default;
};

// Walks the raw ACK ranges in descending order without allocating.
class AckRangesIter {
 public:
  AckRangesIter(DecoderBuffer raw, VarInt largest, uint64_t count) : raw_(raw), next_largest_(largest), left_(count) {}
  std::optional<AckRange> next();

 private:
  DecoderBuffer raw_;
  VarInt next_largest_;
  uint64_t left_;
};

// What an ACK frame said about its ranges, kept as the raw bytes from the
// First ACK Range to the end of the last ACK Range Length.
struct AckRangesDecoder {
  VarInt largest_acknowledged;
  uint64_t range_count = 0;  // ACK Range Count + 1
  Bytes raw;
  AckRangesIter ack_ranges() const { return AckRangesIter(DecoderBuffer(raw), largest_acknowledged, range_count); }
  std::string debug() const;
};

struct EcnCounts {
  VarInt ect_0;
  VarInt ect_1;
  VarInt ce;
  friend bool operator==(const EcnCounts &, const EcnCounts &) = default;
};

struct Padding { size_t length = 1; };
struct Ping {};
struct Ack {
  VarInt ack_delay;
  AckRangesDecoder ranges;
  std::optional<EcnCounts> ecn_counts;
};
struct ResetStream { VarInt stream_id, application_error_code, final_size; };
struct StopSending { VarInt stream_id, application_error_code; };
struct Crypto { VarInt offset; Bytes data; };
struct NewToken { Bytes token; };
struct Stream {
  VarInt stream_id;
  VarInt offset;
  Bytes data;
  bool is_last_frame = false;
  bool is_fin = false;
};
struct MaxData { VarInt maximum_data; };
struct MaxStreamData { VarInt stream_id, maximum_stream_data; };
struct MaxStreams { StreamType stream_type; VarInt maximum_streams; };
struct DataBlocked { VarInt data_limit; };
struct StreamDataBlocked { VarInt stream_id, stream_data_limit; };
struct StreamsBlocked { StreamType stream_type; VarInt stream_limit; };
struct NewConnectionId {
  VarInt sequence_number;
  VarInt retire_prior_to;
  Bytes connection_id;  // 1 to 20 bytes
  std::array<uint8_t, 16> stateless_reset_token{};
};
struct RetireConnectionId { VarInt sequence_number; };
struct PathChallenge { std::array<uint8_t, 8> data{}; };
struct PathResponse { std::array<uint8_t, 8> data{}; };
struct ConnectionClose {
  VarInt error_code;
  std::optional<VarInt> frame_type;  // transport close (0x1c) only
  std::optional<Bytes> reason;       // absent when its length is 0
  template <class E>
  void encode(E &e) const;
};
struct HandshakeDone {};
struct Datagram { Bytes data; bool is_last_frame = false; };
struct DcStatelessResetTokens { Bytes tokens; size_t count() const { return tokens.size() / 16; } };
struct MtuProbingComplete { uint16_t mtu = 0; };

using Frame = std::variant<Padding, Ping, Ack, ResetStream, StopSending, Crypto, NewToken, Stream, MaxData,
                           MaxStreamData, MaxStreams, DataBlocked, StreamDataBlocked, StreamsBlocked,
                           NewConnectionId, RetireConnectionId, PathChallenge, PathResponse, ConnectionClose,
                           HandshakeDone, Datagram, DcStatelessResetTokens, MtuProbingComplete>;

// The kind's name ("Padding", "Ack", ...).
const char *frame_name(const Frame &f);

// Decodes the frame at the front of `buffer` (which must not be empty: an
// empty buffer is UnexpectedEof(0)).
Result<Decoded<Frame>, DecoderError> decode_frame(DecoderBuffer buffer);
// Decodes a frame whose type decode_frame does not know; the buffer still
// begins with the frame type.
Result<Decoded<Frame>, DecoderError> handle_extension_frame(DecoderBuffer buffer);

// ---------------------------------------------------------------------------
// Encoding. Each writer works with EncoderBuffer and EncoderLenEstimator.

struct FitError {
  std::string display() const { return "the frame could not fit into the provided capacity"; }
};

// ACK from an ascending list of inclusive intervals (values already without
// their packet-number-space tag).
struct AckFromRanges {
  VarInt ack_delay;
  std::span<const AckRange> ascending;  // at least one
  std::optional<EcnCounts> ecn_counts;
  size_t encoding_size() const;
  template <class E>
  void encode(E &e) const;
};

// STREAM written from a byte slice; `is_last_frame` drops the length field.
struct StreamOut {
  VarInt stream_id;
  VarInt offset;
  Bytes data;
  bool is_last_frame = false;
  bool is_fin = false;
  // Attach the data as the buffer's pending segment instead of copying it.
  bool zero_copy = false;
  template <class E>
  void encode(E &e) const;
  // Fits the frame into `space` bytes: trims the data and decides the
  // length-less form (see the frame writer rules); FitError when even the
  // header does not fit.
  Result<Ok, FitError> try_fit(size_t space);
};

struct CryptoOut {
  VarInt offset;
  Bytes data;
  template <class E>
  void encode(E &e) const;
  Result<Ok, FitError> try_fit(size_t space);
};

// STREAM and CRYPTO written from a send-buffer view: the pieces are attached
// one after another as the buffer's pending segment, so only the last piece
// of a frame that ends the packet is left uncopied. The fitting rules are
// those of StreamOut and CryptoOut.
struct StreamViewOut {
  VarInt stream_id;
  VarInt offset;
  data_sender::buffer::View data;
  bool is_last_frame = false;
  bool is_fin = false;
  template <class E>
  void encode(E &e) const;
  Result<Ok, FitError> try_fit(size_t space);
};

struct CryptoViewOut {
  VarInt offset;
  data_sender::buffer::View data;
  template <class E>
  void encode(E &e) const;
  Result<Ok, FitError> try_fit(size_t space);
};

// DATAGRAM from a list of slices, written whole or not at all.
struct DatagramOut {
  std::span<const Bytes> parts;
  bool is_last_frame = false;
  size_t total_len() const;
  template <class E>
  void encode(E &e) const;
  // Chooses 0x30 when 1 + length equals the space exactly, else 0x31 when it fits.
  Result<Ok, FitError> try_fit(size_t space);
  // The largest payload offered for a packet with `space` bytes left.
  static size_t max_payload(size_t space);
};

// Fixed-layout frames are written from the decoded structs.
template <class E>
void encode_frame(E &e, const Frame &f);

size_t frame_encoding_size(const Frame &f);

// A stateless reset token written as its 16 bytes.
template <class E>
void encode_token(E &e, const std::array<uint8_t, 16> &token) {
  e.write_bytes(token);
}

}  // namespace frame
}  // namespace quic

#include "quic/frame_encode.inl"
