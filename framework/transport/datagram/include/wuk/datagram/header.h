// Datagram versions, the preamble, the datagram header with its correction
// header, and the send profile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "wuk/datagram/error.h"

namespace wuk::datagram {

enum class DgramVersion : std::uint8_t { PlainData = 0, DataAndFec = 1, Recovery = 2, Control = 3 };
enum class DgramFecAlgorithm : std::uint8_t { None = 0, Xor = 1 };
enum class FecDgramType : std::uint8_t {
  Data = 0,
  ErrorCorrection1,
  ErrorCorrection2,
  ErrorCorrection3,
  ErrorCorrection4,
  ErrorCorrection5,
  ErrorCorrection6,
  ErrorCorrection7,
};

const char *name(DgramVersion v);
const char *name(DgramFecAlgorithm a);
const char *name(FecDgramType t);
inline std::string to_text(DgramVersion v) { return name(v); }
inline std::string to_text(DgramFecAlgorithm v) { return name(v); }
inline std::string to_text(FecDgramType v) { return name(v); }

// The first two fields of every datagram: which stream, which version.
struct Preamble {
  std::uint64_t protocol_id = 0;
  DgramVersion version = DgramVersion::PlainData;

  // Advances the cursor over what it read; nothing when either integer is
  // incomplete or the version is 4 or more.
  static std::optional<Preamble> try_read_from_wire(std::span<const std::uint8_t> &cursor);
  std::size_t wire_len() const;
};

struct FecHeader {
  DgramFecAlgorithm algorithm = DgramFecAlgorithm::None;
  FecDgramType type = FecDgramType::Data;
  std::uint8_t block_len = 0;
  std::uint16_t base = 0;
  std::uint16_t block = 0;
  std::uint16_t blocks_in_message = 0;

  static constexpr std::size_t kWireLen = 8;
  static Result<FecHeader> read(std::span<const std::uint8_t> in);
  void write(std::span<std::uint8_t> out) const;
  bool operator==(const FecHeader &) const = default;
};

struct DgramHeader {
  std::uint64_t protocol_id = 0;
  DgramVersion version = DgramVersion::PlainData;
  std::uint64_t id = 0;
  std::uint32_t message_body_size = 0;
  std::uint32_t message_payload_size = 0;
  std::uint16_t dgram_size = 0;
  std::uint16_t index = 0;
  std::uint64_t timestamp = 0;
  std::optional<FecHeader> fec;

  static Result<DgramHeader> new_plain(std::uint64_t protocol_id, std::uint64_t id, std::uint32_t body_size,
                                       std::uint32_t payload_size, std::uint16_t index, std::uint16_t dgram_size);
  static std::uint64_t new_timestamp();
  static std::size_t precalc_len(std::uint64_t protocol_id, DgramVersion version, std::uint64_t id,
                                 std::uint64_t body_size, std::uint64_t payload_size);
  static std::size_t inner_header_size(DgramVersion version);
  static Result<DgramHeader> read(std::span<const std::uint8_t> datagram);

  std::size_t len() const;
  Result<std::size_t> write(std::span<std::uint8_t> out) const;
  Status consistency_check() const;
  Status check_header_compatibility(const DgramHeader &other) const;
  std::pair<std::uint32_t, std::uint64_t> dgram_unique_key() const;
  // Number of data datagrams: ceil((body + payload) / dgram_size), 0 when empty.
  std::uint64_t num_dgrams() const;
  // Whether this datagram carries message data (no FEC header or type Data).
  bool is_data() const { return !fec || fec->type == FecDgramType::Data; }
  std::string display() const;
};

inline std::string to_text(const DgramHeader &h) { return h.display(); }

Status fec_consistency_check(const FecHeader &fec, const DgramHeader &header);
Status fec_check_header_compatibility(const FecHeader &a, const FecHeader &b);

struct DgramProfile {
  DgramFecAlgorithm algorithm = DgramFecAlgorithm::None;
  DgramVersion version = DgramVersion::PlainData;
  std::uint8_t fec_block_len = 0;
  Status check_consistent() const;
};

}  // namespace wuk::datagram
