// The send side of one message: its datagrams, kept for recovery.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "wuk/datagram/error.h"
#include "wuk/datagram/header.h"
#include "wuk/datagram/message.h"
#include "wuk/datagram/recovery.h"
#include "wuk/runtime/bytes.h"

namespace wuk::datagram {

struct OutgoingDatagram {
  wuk::Bytes bytes;
  std::uint16_t idx = 0;
  std::uint16_t block = 0;
};

class DgramWriteOperation {
 public:
  static Result<DgramWriteOperation> create(std::uint64_t protocol_id, std::uint64_t message_id,
                                            const Message &message, const DgramProfile &profile,
                                            std::size_t max_dgram_size);
  // Data datagrams in production order, then correction datagrams in block order.
  std::vector<wuk::Bytes> iter() const;
  // Missing data datagrams first, then the correction datagram of each block
  // that lost at least one of them.
  std::vector<wuk::Bytes> recover(const IncomingRecoveryRequest &request) const;

  const std::vector<OutgoingDatagram> &data_dgrams() const { return data_; }
  const std::vector<OutgoingDatagram> &fec_dgrams() const { return fec_; }
  std::uint64_t protocol_id() const { return protocol_id_; }
  std::uint64_t message_id() const { return message_id_; }
  std::size_t max_dgram_size() const { return max_dgram_size_; }
  const DgramProfile &profile() const { return profile_; }

 private:
  std::vector<OutgoingDatagram> data_;
  std::vector<OutgoingDatagram> fec_;
  std::uint64_t protocol_id_ = 0;
  std::uint64_t message_id_ = 0;
  std::size_t max_dgram_size_ = 0;
  DgramProfile profile_;
};

}  // namespace wuk::datagram
