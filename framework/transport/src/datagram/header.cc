/*
 * Encodes, decodes and validates datagram headers. A header is five varints (protocol id, version,
 * message id, body size, payload size), then 12 fixed bytes, then 8 more of error correction data
 * for DataAndFec; read, write and precalc_len must agree on that layout. read judges only the
 * encoding. consistency_check then tests a header against itself, and check_header_compatibility
 * compares it with another header of the same message. DgramProfile is validated on its own, for
 * the sending side.
 */
#include "wuk/datagram/header.h"

#include <chrono>

#include "datagram/binary.h"
#include "datagram/log.h"
#include "wuk/runtime/panic.h"

namespace wuk::datagram {

using namespace binary;

const char *name(DgramVersion v) {
  switch (v) {
    case DgramVersion::PlainData: return "PlainData";
    case DgramVersion::DataAndFec: return "DataAndFec";
    case DgramVersion::Recovery: return "Recovery";
    case DgramVersion::Control: return "Control";
  }
  return "?";
}

const char *name(DgramFecAlgorithm a) { return a == DgramFecAlgorithm::Xor ? "Xor" : "None"; }

const char *name(FecDgramType t) {
  static const char *names[] = {"Data",          "ErrorCorrection1", "ErrorCorrection2", "ErrorCorrection3",
                                "ErrorCorrection4", "ErrorCorrection5", "ErrorCorrection6", "ErrorCorrection7"};
  // The mask keeps the index inside the table of eight.
  return names[static_cast<int>(t) & 7];
}

// On failure the cursor may already stand past the first or both fields, so use it only when a
// preamble is returned.
std::optional<Preamble> Preamble::try_read_from_wire(std::span<const std::uint8_t> &cursor) {
  auto pid = read_u64_varlen(cursor);
  if (!pid) return std::nullopt;
  cursor = cursor.subspan(pid->second);
  auto ver = read_u64_varlen(cursor);
  if (!ver) return std::nullopt;
  cursor = cursor.subspan(ver->second);
  // Tested before the cast, so the enum holds one of its four known values.
  if (ver->first > 3) return std::nullopt;
  return Preamble{pid->first, static_cast<DgramVersion>(ver->first)};
}

// The 1 is the version: values 0 to 3 take a single varint byte.
std::size_t Preamble::wire_len() const { return 1 + sizeof_u64_varlen(protocol_id); }

Result<FecHeader> FecHeader::read(std::span<const std::uint8_t> in) {
  if (in.size() < kWireLen) wuk::panic("FEC header range shorter than 8 bytes");
  // The byte holds the algorithm in its upper five bits and the type in the lower three, so values
  // below 16 leave algorithm 0 or 1. A byte of 9 is algorithm 1, type 1.
  if (in[0] >= 16)
    return wuk::err(Error::invalid_data(fmt::format("Received invalid value {} for fec algorithm", in[0] >> 3)));
  FecHeader h;
  h.algorithm = static_cast<DgramFecAlgorithm>(in[0] >> 3);
  h.type = static_cast<FecDgramType>(in[0] & 7);
  h.block_len = in[1];
  h.base = read_u16_le(in.subspan(2));
  h.block = read_u16_le(in.subspan(4));
  h.blocks_in_message = read_u16_le(in.subspan(6));
  return h;
}

void FecHeader::write(std::span<std::uint8_t> out) const {
  if (out.size() < kWireLen) wuk::panic("FEC header range shorter than 8 bytes");
  // The inverse of the split in read: algorithm times 8 plus type.
  out[0] = static_cast<std::uint8_t>(static_cast<unsigned>(algorithm) * 8 + static_cast<unsigned>(type));
  out[1] = block_len;
  write_u16_le(base, out.subspan(2));
  write_u16_le(block, out.subspan(4));
  write_u16_le(blocks_in_message, out.subspan(6));
}

namespace {
// The epoch is fixed at the first call, so timestamps count microseconds within this process and
// cannot be compared with another machine's clock.
const auto &timestamp_epoch() {
  static const auto epoch = std::chrono::steady_clock::now();
  return epoch;
}
}  // namespace

std::uint64_t DgramHeader::new_timestamp() {
  // Taken before the current time, so that the first timestamp does not fall before the epoch.
  const auto &epoch = timestamp_epoch();
  auto now = std::chrono::steady_clock::now();
  if (now < epoch) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - epoch).count());
}

Result<DgramHeader> DgramHeader::new_plain(std::uint64_t protocol_id, std::uint64_t id, std::uint32_t body_size,
                                           std::uint32_t payload_size, std::uint16_t index,
                                           std::uint16_t dgram_size) {
  // num_dgrams divides by dgram_size, so a zero is refused when the header is made, as read does
  // for received ones.
  if (dgram_size == 0) return wuk::err(Error::invalid_data("Invalid datagram header with zero dgram_size"));
  DgramHeader h;
  h.protocol_id = protocol_id;
  h.version = DgramVersion::PlainData;
  h.id = id;
  h.message_body_size = body_size;
  h.message_payload_size = payload_size;
  h.dgram_size = dgram_size;
  h.index = index;
  h.timestamp = new_timestamp();
  return h;
}

// 12 is dgram_size (2), index (2) and timestamp (8); DataAndFec adds the 8 bytes of a FecHeader.
std::size_t DgramHeader::inner_header_size(DgramVersion version) {
  return version == DgramVersion::DataAndFec ? 20 : 12;
}

// The leading 1 is the version byte. For PlainData with protocol id 0, id 1, body 100 and payload
// 1000 the length is 1 + 12 + 1 + 1 + 2 + 2 = 19.
std::size_t DgramHeader::precalc_len(std::uint64_t protocol_id, DgramVersion version, std::uint64_t id,
                                     std::uint64_t body_size, std::uint64_t payload_size) {
  if (version == DgramVersion::Control) wuk::panic("Control datagrams have no datagram header");
  return 1 + inner_header_size(version) + sizeof_u64_varlen(protocol_id) + sizeof_u64_varlen(id) +
         sizeof_u64_varlen(body_size) + sizeof_u64_varlen(payload_size);
}

std::size_t DgramHeader::len() const {
  return precalc_len(protocol_id, version, id, message_body_size, message_payload_size);
}

Result<DgramHeader> DgramHeader::read(std::span<const std::uint8_t> b) {
  static const char *const kFields[5] = {"protocol id", "version", "id", "message_body_size",
                                         "message_payload_size"};
  std::uint64_t v[5];
  int longer = -1;
  for (int i = 0; i < 5; ++i) {
    auto r = read_u64_varlen(b);
    if (!r) return wuk::err(Error::invalid_data("Datagram is too short"));
    v[i] = r->first;
    // Only the first overlong field is noted, and it is reported after the loop, so a truncated
    // datagram is still called too short.
    if (longer < 0 && r->second != sizeof_u64_varlen(r->first)) longer = i;
    b = b.subspan(r->second);
    // Something must follow each of the first four fields; what must follow the last depends on
    // the version and is tested further down.
    if (i < 4 && b.empty()) return wuk::err(Error::invalid_data("Datagram is too short"));
  }
  // What follows a header is found at the length its values imply, which
  // assumes the shortest form of each integer: a longer form would move the
  // fixed fields and the data away from where every reader of this datagram
  // (data area, recovery mode byte) looks for them.
  if (longer >= 0)
    return wuk::err(
        Error::invalid_data(fmt::format("Datagram header field {} is not in its shortest form", kFields[longer])));
  if (v[1] > 3) return wuk::err(Error::invalid_data(fmt::format("Unsupported dgram version {}", v[1])));
  // A Control datagram carries no header: the receive side never asks, and
  // anything else calling with one gets the same refusal as an unknown version.
  if (v[1] == 3) return wuk::err(Error::invalid_data(fmt::format("Unsupported dgram version {}", v[1])));
  // These two limits also make the casts to 32 bits below lossless.
  if (v[3] > 0x7FFFFFFF) return wuk::err(Error::invalid_data("Message body size is too large"));
  if (v[4] > 0x7FFFFFFF) return wuk::err(Error::invalid_data("Message payload size is too large"));
  auto version = static_cast<DgramVersion>(v[1]);
  // This one test covers all fixed fields read below, whose readers would panic on a short range.
  if (b.size() < inner_header_size(version))
    return wuk::err(Error::invalid_data(fmt::format("Datagram is shorter than version {} header size", name(version))));
  DgramHeader h;
  h.protocol_id = v[0];
  h.version = version;
  h.id = v[2];
  h.message_body_size = static_cast<std::uint32_t>(v[3]);
  h.message_payload_size = static_cast<std::uint32_t>(v[4]);
  h.dgram_size = read_u16_le(b);
  h.index = read_u16_le(b.subspan(2));
  h.timestamp = read_u64_le(b.subspan(4));
  if (version == DgramVersion::DataAndFec) {
    auto fec = FecHeader::read(b.subspan(12));
    if (!fec) return wuk::err(fec.error());
    h.fec = fec.value();
  }
  // A zero here would leave the message without a datagram count, so the header is refused.
  if (h.dgram_size == 0) return wuk::err(Error::invalid_data("Invalid datagram header with zero dgram_size"));
  return h;
}

Result<std::size_t> DgramHeader::write(std::span<std::uint8_t> out) const {
  DgramVersion wire_version = version;
  // A DataAndFec header with no FEC data goes out as PlainData. From here on lengths must follow
  // wire_version, not version, or the total would include 8 bytes that are not written.
  if (version == DgramVersion::DataAndFec && !fec) wire_version = DgramVersion::PlainData;
  // The opposite mismatch is a programming error: FEC data under another version would be lost
  // without notice.
  if (version != DgramVersion::DataAndFec && fec) wuk::panic(fmt::format("FEC data found in {} header", name(version)));
  std::size_t total = precalc_len(protocol_id, wire_version, id, message_body_size, message_payload_size);
  if (out.size() < total)
    return wuk::err(
        Error::invalid_data(fmt::format("Datagram out buffer is shorter than version {} header size", name(version))));
  std::size_t at = 0;
  at += write_u64_varlen(protocol_id, out.subspan(at));
  at += write_u64_varlen(static_cast<std::uint64_t>(wire_version), out.subspan(at));
  at += write_u64_varlen(id, out.subspan(at));
  at += write_u64_varlen(message_body_size, out.subspan(at));
  at += write_u64_varlen(message_payload_size, out.subspan(at));
  write_u16_le(dgram_size, out.subspan(at));
  // A Recovery header has no meaningful index; zero is written so that the timestamp stays at the
  // same place.
  write_u16_le(wire_version == DgramVersion::Recovery ? 0 : index, out.subspan(at + 2));
  write_u64_le(timestamp, out.subspan(at + 4));
  at += 12;
  if (wire_version == DgramVersion::DataAndFec) {
    fec->write(out.subspan(at));
    at += FecHeader::kWireLen;
  }
  return at;
}

// Rounds up, with the sum in 64 bits so that two large sizes cannot wrap. A body of 16 and a
// payload of 3000 at 1200 per datagram give (3016 - 1 + 1200) / 1200 = 3. An empty message gives
// 0.
std::uint64_t DgramHeader::num_dgrams() const {
  std::uint64_t total = std::uint64_t{message_body_size} + message_payload_size;
  if (total == 0 || dgram_size == 0) return 0;
  return (total - 1 + dgram_size) / dgram_size;
}

// Data indexes are shown from 1, so the last of three reads 3/3; a correction datagram shows its
// type and block instead.
std::string DgramHeader::display() const {
  if (!fec) return fmt::format("[plain {}:{}/{}]", id, index + 1, num_dgrams());
  if (fec->type == FecDgramType::Data) return fmt::format("[data {}:{}/{}, fec b{}]", id, index + 1, num_dgrams(), fec->block);
  return fmt::format("[fec({}) {}:{}, fec b{} {}]", name(fec->algorithm), id, name(fec->type), fec->block, index);
}

Status DgramHeader::consistency_check() const {
  if (id == 0) return wuk::err(Error::invalid_data("Header has id = 0"));
  std::uint64_t n = num_dgrams();
  // This also refuses a header for an empty message, since n is then 0.
  if (index >= n)
    return wuk::err(Error::invalid_data(
        fmt::format("Header of {} datagram index is too large ({} on a max of {})", display(), index, n)));
  if (!fec) return wuk::ok;
  return fec_consistency_check(*fec, *this);
}

// Tests the block's place in the message. With 10 datagrams, base 6 and length 4 pass because the
// block ends exactly at 10. The index is compared with the block only for Data, as correction
// datagrams are identified by their block number.
Status fec_consistency_check(const FecHeader &fec, const DgramHeader &h) {
  std::uint64_t n = h.num_dgrams();
  if (std::uint64_t{fec.base} + fec.block_len > n)
    return wuk::err(Error::invalid_data(
        fmt::format("Header fec block ends after last dgram (block:{} len:{} dgrams:{})", fec.base, fec.block_len, n)));
  if (fec.type == FecDgramType::Data && (h.index < fec.base || h.index >= fec.base + fec.block_len))
    return wuk::err(
        Error::invalid_data(fmt::format("Header fec block does not contain the datagram (index:{} block:{} len:{})",
                                        h.index, fec.base, fec.block_len)));
  if (fec.blocks_in_message > n)
    return wuk::err(Error::invalid_data(
        fmt::format("Header fec declares more blocks than dgrams (blocks:{} dgrams:{})", fec.blocks_in_message, n)));
  // Refuses a count of zero blocks as well, since no block number is below 0.
  if (fec.block >= fec.blocks_in_message)
    return wuk::err(Error::invalid_data(fmt::format("Header fec block is greater than blocks_in_message ({} vs {})",
                                                    fec.block, fec.blocks_in_message)));
  return wuk::ok;
}

// Compares what must be the same in all datagrams of one message: version, sizes and FEC layout.
// Index and timestamp are left out because they belong to the single datagram. The caller must
// pair headers by id first; different ids panic.
Status DgramHeader::check_header_compatibility(const DgramHeader &o) const {
  if (id != o.id) wuk::panic("check_header_compatibility called with headers of different messages");
  if (version != o.version)
    return wuk::err(Error::invalid_data(
        fmt::format("Headers version are incompatible ({} vs {})", name(version), name(o.version))));
  if (message_body_size != o.message_body_size)
    return wuk::err(Error::invalid_data(
        fmt::format("Headers message_body_size are incompatible ({} vs {})", message_body_size, o.message_body_size)));
  if (message_payload_size != o.message_payload_size)
    return wuk::err(Error::invalid_data(fmt::format("Headers message_payload_size are incompatible ({} vs {})",
                                   message_payload_size, o.message_payload_size)));
  if (dgram_size != o.dgram_size)
    return wuk::err(
        Error::invalid_data(fmt::format("Headers dgram_size are incompatible ({} vs {})", dgram_size, o.dgram_size)));
  if (!fec && !o.fec) return wuk::ok;
  if (!fec || !o.fec) return wuk::err(Error::invalid_data("Headers have inconsistent FEC headers"));
  return fec_check_header_compatibility(*fec, *o.fec);
}

Status fec_check_header_compatibility(const FecHeader &a, const FecHeader &b) {
  if (a.blocks_in_message != b.blocks_in_message)
    return wuk::err(Error::invalid_data(fmt::format("Fec headers blocks_in_message are incompatible ({} vs {})",
                                                    a.blocks_in_message, b.blocks_in_message)));
  if (a.algorithm != b.algorithm)
    return wuk::err(Error::invalid_data(
        fmt::format("Fec headers algorithms are incompatible ({} vs {})", name(a.algorithm), name(b.algorithm))));
  // Lengths are compared only within one block, as blocks of the same message may differ by one.
  if (a.block == b.block && a.block_len != b.block_len)
    return wuk::err(Error::invalid_data(fmt::format("Fec headers for block {} have incompatible block_len ({} vs {})",
                                                    a.block, a.block_len, b.block_len)));
  return wuk::ok;
}

// Gives data and correction datagrams of a message distinct keys. Data uses its 16-bit index, at
// most 0xFFFF; correction starts at 0xFEC00000 with type and block added, so type 1 of block 2 is
// 0xFEC10002 and cannot meet a data key.
std::pair<std::uint32_t, std::uint64_t> DgramHeader::dgram_unique_key() const {
  if (is_data()) return {index, id};
  return {0xFEC00000u + static_cast<std::uint32_t>(fec->type) * 0x10000u + fec->block, id};
}

// An algorithm is accepted only under DataAndFec, and then only with a block length above 0, the
// same condition that FecBuilder::create needs to build XOR parity. DataAndFec with no algorithm
// also passes.
Status DgramProfile::check_consistent() const {
  switch (version) {
    case DgramVersion::PlainData:
      if (algorithm != DgramFecAlgorithm::None)
        return wuk::err(
            Error::invalid_data(fmt::format("A {} FEC is specified on a PlainData header", name(algorithm))));
      return wuk::ok;
    case DgramVersion::DataAndFec:
      if (algorithm == DgramFecAlgorithm::None) return wuk::ok;
      if (fec_block_len == 0)
        return wuk::err(
            Error::invalid_data(fmt::format("A {} FEC is specified without fec block len", name(algorithm))));
      return wuk::ok;
    case DgramVersion::Recovery:
      if (algorithm != DgramFecAlgorithm::None)
        return wuk::err(
            Error::invalid_data(fmt::format("A {} FEC is specified on a Recovery header", name(algorithm))));
      return wuk::ok;
    // Leaves the switch to reach the panic below, because Control datagrams have no datagram
    // header to profile.
    case DgramVersion::Control: break;
  }
  wuk::panic("Control is never a datagram profile");
}

}  // namespace wuk::datagram
