// Raw datagrams as they travel between the QUIC transport and the protocol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wuk/datagram/header.h"
#include "wuk/datagram/recovery.h"
#include "wuk/runtime/bytes.h"

namespace wuk::datagram {

struct DatagramRawPreamble;

// One whole datagram (the payload of one DATAGRAM frame), shared.
struct DatagramRaw {
  wuk::Bytes bytes;
  // Reads the preamble; releases the datagram and gives nothing when it
  // cannot be read or names a version of 4 or more.
  static std::optional<DatagramRawPreamble> try_decode_preamble(DatagramRaw raw);
  std::string debug() const { return "DatagramRaw(" + bytes.debug() + ")"; }
};

struct DatagramRawPreamble {
  DatagramRaw raw;
  std::size_t preamble_len = 0;
  std::uint64_t protocol_id = 0;
  DgramVersion version = DgramVersion::PlainData;
  // The bytes after the preamble, sharing the datagram's memory.
  wuk::Bytes remaining() const { return raw.bytes.slice(preamble_len, raw.bytes.size()); }
  std::string debug() const {
    return "DatagramRawPreamble { raw: " + raw.debug() + ", preamble_len: " + std::to_string(preamble_len) +
           ", protocol_id: " + std::to_string(protocol_id) + ", version: " + name(version) + " }";
  }
};

struct LocalRecoveryRequest {
  std::vector<std::uint8_t> request;
  DatagramRaw into_datagram_raw() && { return DatagramRaw{wuk::Bytes::from_vector(std::move(request))}; }
  std::string debug() const;
};

struct RemoteRecoveryRequest {
  IncomingRecoveryRequest request;
  std::string debug() const { return "RemoteRecoveryRequest { request: " + request.debug() + " }"; }
};

}  // namespace wuk::datagram
