/*
 * Turns the call records into one-line debug text and converts GUIDs between their two byte
 * layouts. The overload of debug_text is picked by the record's type, and the one for
 * GetStatusChange calls the one for ReaderState for its entries. Byte buffers go through two local
 * helpers that cap what is shown, so a large transfer still gives a short line. The functions keep
 * no state: they read a const record and return a new value.
 */
#include "protocol/smartcard_wire.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <span>
#include <utility>

namespace zul::features::smartcard {

// Reverses the first four bytes and each of the next two pairs, and keeps the last eight: 00 01 02
// 03 04 05 06 07 becomes 03 02 01 00 05 04 07 06.
Guid guid_swap(const Guid &g) noexcept {
  return Guid{g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]};
}

namespace {

// The length is that of the whole buffer, so a cut is visible: 20 bytes show as "len 20" with 16
// decimal values, and an empty buffer as "len 0, []".
std::string wire_text_bytes(const ByteVec &b) {
  auto head = std::span<const std::uint8_t>(b.data(), std::min<std::size_t>(b.size(), 16));
  return fmt::format("len {}, {}", b.size(), head);
}

// Keeps a missing buffer ("None") apart from one that is present but empty ("len 0, []").
std::string wire_text_opt(const std::optional<ByteVec> &b) { return b ? wire_text_bytes(*b) : std::string("None"); }

}  // namespace

// Doubled braces print as single ones. Here and below rv prints as unsigned decimal, so 0x80100002
// reads 2148532226.
std::string debug_text(const EstablishContext &r) {
  return fmt::format("EstablishContext {{ scope: {}, context: {}, rv: {} }}", r.scope, r.context, r.rv);
}
std::string debug_text(const ReleaseContext &r) {
  return fmt::format("ReleaseContext {{ context: {}, rv: {} }}", r.context, r.rv);
}
// The list is formatted by fmt/ranges, which puts brackets around it and quotes around the names.
std::string debug_text(const ListReaders &r) {
  return fmt::format("ListReaders {{ context: {}, rv: {}, readers: {} }}", r.context, r.rv, r.readers);
}
// The {:?} format quotes and escapes the name, so a quote or a line break inside it cannot be
// taken for the end of the field.
std::string debug_text(const ReaderState &r) {
  return fmt::format("ReaderState {{ reader_name: {:?}, current_state: {}, event_state: {}, atr: {} }}", r.reader_name,
                     r.current_state, r.event_state, wire_text_bytes(r.atr));
}
std::string debug_text(const GetStatusChange &r) {
  std::string states;
  // The separator depends on the text built so far: it is empty only before the first state,
  // because a state's text never is. No states give "[]".
  for (const auto &s : r.reader_states) states += (states.empty() ? "" : ", ") + debug_text(s);
  return fmt::format("GetStatusChange {{ context: {}, timeout: {}, rv: {}, reader_states: [{}] }}", r.context,
                     r.timeout, r.rv, states);
}
std::string debug_text(const Cancel &r) { return fmt::format("Cancel {{ context: {}, rv: {} }}", r.context, r.rv); }
std::string debug_text(const Connect &r) {
  return fmt::format(
      "Connect {{ context: {}, reader_name: {:?}, share_mode: {}, preferred_protocols: {}, card: {}, "
      "active_protocol: {}, rv: {} }}",
      r.context, r.reader_name, r.share_mode, r.preferred_protocols, r.card, r.active_protocol, r.rv);
}
std::string debug_text(const Reconnect &r) {
  return fmt::format(
      "Reconnect {{ card: {}, share_mode: {}, preferred_protocols: {}, initialization: {}, active_protocol: {}, "
      "rv: {} }}",
      r.card, r.share_mode, r.preferred_protocols, r.initialization, r.active_protocol, r.rv);
}
std::string debug_text(const Disconnect &r) {
  return fmt::format("Disconnect {{ card: {}, disposition: {}, rv: {} }}", r.card, r.disposition, r.rv);
}
std::string debug_text(const BeginTransaction &r) {
  return fmt::format("BeginTransaction {{ card: {}, rv: {} }}", r.card, r.rv);
}
std::string debug_text(const EndTransaction &r) {
  return fmt::format("EndTransaction {{ card: {}, disposition: {}, rv: {} }}", r.card, r.disposition, r.rv);
}
std::string debug_text(const Status &r) {
  return fmt::format("Status {{ card: {}, state: {}, protocol: {}, atr: {}, rv: {} }}", r.card, r.state, r.protocol,
                     wire_text_bytes(r.atr), r.rv);
}
// On a freshly decoded request the receive buffer shows the size asked for, filled with zeros, not
// data from a card.
std::string debug_text(const Transmit &r) {
  return fmt::format(
      "Transmit {{ card: {}, io_send_pci_protocol: {}, io_recv_pci_protocol: {}, rv: {}, send_buffer: {}, "
      "recv_buffer: {} }}",
      r.card, r.io_send_pci_protocol, r.io_recv_pci_protocol, r.rv, wire_text_opt(r.send_buffer),
      wire_text_opt(r.recv_buffer));
}
std::string debug_text(const Control &r) {
  return fmt::format(
      "Control {{ card: {}, control_code: {}, bytes_returned: {}, rv: {}, send_buffer: {}, recv_buffer: {} }}",
      r.card, r.control_code, r.bytes_returned, r.rv, wire_text_opt(r.send_buffer), wire_text_opt(r.recv_buffer));
}
// requested_len and the length shown for attr are separate: a freshly decoded request has its
// requested length but still shows "len 0, []".
std::string debug_text(const GetAttrib &r) {
  return fmt::format("GetAttrib {{ card: {}, attr_id: {}, requested_len: {}, attr: {}, rv: {} }}", r.card, r.attr_id,
                     r.requested_len, wire_text_bytes(r.attr), r.rv);
}
std::string debug_text(const SetAttrib &r) {
  return fmt::format("SetAttrib {{ card: {}, attr_id: {}, attr: {}, rv: {} }}", r.card, r.attr_id,
                     wire_text_bytes(r.attr), r.rv);
}
std::string debug_text(const GetReaderIcon &r) {
  return fmt::format("GetReaderIcon {{ card: {}, reader_name: {:?}, icon: {}, rv: {} }}", r.card, r.reader_name,
                     wire_text_bytes(r.icon), r.rv);
}
std::string debug_text(const GetDeviceTypeId &r) {
  return fmt::format("GetDeviceTypeId {{ card: {}, reader_name: {:?}, device_type_id: {}, rv: {} }}", r.card,
                     r.reader_name, r.device_type_id, r.rv);
}
std::string debug_text(const GetTransmitCount &r) {
  return fmt::format("GetTransmitCount {{ card: {}, transmit_count: {}, rv: {} }}", r.card, r.transmit_count, r.rv);
}
// Reads and writes of the cache share this record, so the text does not tell which call it was.
std::string debug_text(const ReadWriteCache &r) {
  // Copied only because the helper takes a ByteVec. At 16 bytes the GUID just fits the cap and
  // shows in full, in the in-memory order.
  ByteVec guid(r.guid.begin(), r.guid.end());
  return fmt::format(
      "ReadWriteCache {{ card: {}, guid: {}, freshness_counter: {}, lookup_name: {:?}, value: {}, rv: {} }}", r.card,
      wire_text_bytes(guid), r.freshness_counter, r.lookup_name, wire_text_bytes(r.value), r.rv);
}

}  // namespace zul::features::smartcard
