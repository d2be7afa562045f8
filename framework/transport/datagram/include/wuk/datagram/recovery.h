// Recovery requests: the receiver asks the sender to send again the data
// datagrams of a message that it lacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "wuk/datagram/error.h"
#include "wuk/datagram/header.h"

namespace wuk::datagram {

// The acknowledgement map holds 4096 bits; larger messages ask for everything.
inline constexpr std::size_t kRecoveryMapBytes = 512;
inline constexpr std::size_t kRecoverySelectiveMaxDgrams = 4096;
// A message is never cut into more data datagrams than this.
inline constexpr std::uint64_t kMaxDgramsPerMessage = 65535;

struct OutgoingRecoveryRequest {
  std::vector<std::uint8_t> bytes;
  std::uint64_t id = 0;
  std::size_t num_dgrams = 0;
  std::size_t missing = 0;

  // `received` holds one flag (0 or 1) per data datagram of the message.
  static Result<OutgoingRecoveryRequest> create(const DgramHeader &stored,
                                                std::span<const std::uint8_t> received);
  std::string debug() const;
};

struct IncomingRecoveryRequest {
  // The acknowledgement flags, one bit per data datagram as on the wire
  // (bit i of byte i / 8); empty when the peer asks for everything. Held as
  // bits so that a request costs at most the map's 512 bytes, whatever
  // datagram count its header announces.
  std::vector<std::uint8_t> acked;
  std::uint64_t protocol_id = 0;
  std::uint64_t id = 0;
  std::size_t missing = 0;
  std::size_t num_dgrams = 0;

  static Result<IncomingRecoveryRequest> create(const DgramHeader &header, std::span<const std::uint8_t> datagram);
  bool is_acked(std::size_t index) const;
  // Bytes the request holds while it waits in a queue (its slot, the map
  // and the map's allocation).
  std::size_t memory_cost() const { return sizeof(IncomingRecoveryRequest) + 32 + acked.size(); }
  std::string debug() const;
};

}  // namespace wuk::datagram
