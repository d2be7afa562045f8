// The send side of the datagram protocol for one stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wuk/datagram/datagram.h"
#include "wuk/datagram/error.h"
#include "wuk/datagram/recovery.h"
#include "wuk/wire/message.h"
#include "wuk/datagram/write_op.h"

namespace wuk::datagram {

struct EncoderError {
  Error cause;
  std::size_t body_len = 0;
  std::size_t payload_len = 0;
  std::size_t max_dgram_size = 0;
  std::string to_string() const;
};

class Encoder {
 public:
  // Every message goes with XOR correction over blocks of five.
  static constexpr DgramProfile kProfile{DgramFecAlgorithm::Xor, DgramVersion::DataAndFec, 5};

  explicit Encoder(std::uint64_t protocol_id);

  std::optional<EncoderError> encode_message(wuk::wire::ApplicationMessage message, std::size_t max_dgram_size);
  void encode_recovery_request(LocalRecoveryRequest request);
  bool encode_recovery_response(IncomingRecoveryRequest request);

  // What the latest call produced, to be sent as DATAGRAM frames.
  const std::vector<DatagramRaw> &output() const { return output_; }
  std::vector<DatagramRaw> take_output() { return std::move(output_); }
  std::uint64_t next_message_id() const { return next_id_; }
  const std::optional<DgramWriteOperation> &latest() const { return latest_; }

 private:
  std::vector<DatagramRaw> output_;
  std::optional<DgramWriteOperation> latest_;
  std::uint64_t protocol_id_;
  std::uint64_t next_id_ = 1;
};

}  // namespace wuk::datagram
