#include "protocol/smartcard_wire_serializer.hpp"

#include <algorithm>

namespace zul::features::smartcard {

namespace {

void wire_out_u32(ByteVec &out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void wire_out_handle(ByteVec &out, Handle h) {
  auto v = static_cast<std::uint64_t>(static_cast<std::int64_t>(h));
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// `bytes` then zeros up to `size`; never more than `size` bytes.
void wire_out_area(ByteVec &out, const std::uint8_t *bytes, std::size_t len, std::size_t size) {
  std::size_t n = std::min(len, size);
  out.insert(out.end(), bytes, bytes + n);
  out.insert(out.end(), size - n, 0);
}

// A reader name in its 128-byte field, always NUL-terminated.
void wire_out_name(ByteVec &out, const std::string &name) {
  auto p = reinterpret_cast<const std::uint8_t *>(name.data());
  wire_out_area(out, p, std::min(name.size(), kMaxReaderName - 1), kMaxReaderName);
}

void wire_out_bytes(ByteVec &out, const ByteVec &b) { out.insert(out.end(), b.begin(), b.end()); }

wuk::Bytes wire_out_freeze(ByteVec out) { return wuk::Bytes::from_vector(std::move(out)); }

wuk::Bytes wire_out_handle_rv(Handle h, std::uint32_t rv) {
  ByteVec out;
  out.reserve(12);
  wire_out_handle(out, h);
  wire_out_u32(out, rv);
  return wire_out_freeze(std::move(out));
}

wuk::Bytes wire_out_handle_u32_rv(Handle h, std::uint32_t v, std::uint32_t rv) {
  ByteVec out;
  out.reserve(16);
  wire_out_handle(out, h);
  wire_out_u32(out, v);
  wire_out_u32(out, rv);
  return wire_out_freeze(std::move(out));
}

std::uint32_t wire_out_len(std::size_t n) { return static_cast<std::uint32_t>(n); }

}  // namespace

wuk::Bytes SmartcardWireSerializer::establish_context(const EstablishContext &r) const {
  ByteVec out;
  out.reserve(16);
  wire_out_u32(out, r.scope);
  wire_out_handle(out, r.context);
  wire_out_u32(out, r.rv);
  return wire_out_freeze(std::move(out));
}

wuk::Bytes SmartcardWireSerializer::begin_transaction(const BeginTransaction &r) const {
  return wire_out_handle_rv(r.card, r.rv);
}
wuk::Bytes SmartcardWireSerializer::release_context(const ReleaseContext &r) const {
  return wire_out_handle_rv(r.context, r.rv);
}
wuk::Bytes SmartcardWireSerializer::cancel(const Cancel &r) const { return wire_out_handle_rv(r.context, r.rv); }

wuk::Bytes SmartcardWireSerializer::end_transaction(const EndTransaction &r) const {
  return wire_out_handle_u32_rv(r.card, r.disposition, r.rv);
}
wuk::Bytes SmartcardWireSerializer::disconnect(const Disconnect &r) const {
  return wire_out_handle_u32_rv(r.card, r.disposition, r.rv);
}
wuk::Bytes SmartcardWireSerializer::get_transmit_count(const GetTransmitCount &r) const {
  return wire_out_handle_u32_rv(r.card, r.transmit_count, r.rv);
}

wuk::Bytes SmartcardWireSerializer::list_readers(const ListReaders &r) const {
  ByteVec multi;
  for (const auto &name : r.readers) {
    multi.insert(multi.end(), name.begin(), name.end());
    multi.push_back(0);
  }
  if (!r.readers.empty()) multi.push_back(0);
  ByteVec out;
  out.reserve(16 + multi.size());
  wire_out_handle(out, r.context);
  wire_out_u32(out, wire_out_len(multi.size()));
  wire_out_u32(out, r.rv);
  wire_out_bytes(out, multi);
  return wire_out_freeze(std::move(out));
}

wuk::Bytes SmartcardWireSerializer::connect(const Connect &r) const {
  ByteVec out;
  out.reserve(160);
  wire_out_handle(out, r.context);
  wire_out_name(out, r.reader_name);
  wire_out_u32(out, r.share_mode);
  wire_out_u32(out, r.preferred_protocols);
  wire_out_handle(out, r.card);
  wire_out_u32(out, r.active_protocol);
  wire_out_u32(out, r.rv);
  return wire_out_freeze(std::move(out));
}

wuk::Bytes SmartcardWireSerializer::reconnect(const Reconnect &r) const {
  ByteVec out;
  out.reserve(28);
  wire_out_handle(out, r.card);
  wire_out_u32(out, r.share_mode);
  wire_out_u32(out, r.preferred_protocols);
  wire_out_u32(out, r.initialization);
  wire_out_u32(out, r.active_protocol);
  wire_out_u32(out, r.rv);
  return wire_out_freeze(std::move(out));
}

wuk::Bytes SmartcardWireSerializer::transmit(const Transmit &r) const {
  ByteVec out;
  out.reserve(28 + (r.recv_buffer ? r.recv_buffer->size() : 0));
  wire_out_handle(out, r.card);
  wire_out_u32(out, r.io_send_pci_protocol);
  wire_out_u32(out, wire_out_len(r.send_buffer ? r.send_buffer->size() : 0));
  wire_out_u32(out, r.io_recv_pci_protocol);
  wire_out_u32(out, wire_out_len(r.recv_buffer ? r.recv_buffer->size() : 0));
  wire_out_u32(out, r.rv);
  if (r.recv_buffer) wire_out_bytes(out, *r.recv_buffer);
  return wire_out_freeze(std::move(out));
}

wuk::Bytes SmartcardWireSerializer::control(const Control &r) const {
  // The returned data is the buffer's first bytes_returned bytes; a count
  // beyond the buffer is written as the buffer's size, so the field never
  // names bytes the reply does not carry.
  std::size_t returned = r.recv_buffer ? std::min<std::size_t>(r.bytes_returned, r.recv_buffer->size()) : 0;
  ByteVec out;
  out.reserve(28 + returned);
  wire_out_handle(out, r.card);
  wire_out_u32(out, r.control_code);
  wire_out_u32(out, wire_out_len(r.send_buffer ? r.send_buffer->size() : 0));
  wire_out_u32(out, wire_out_len(r.recv_buffer ? r.recv_buffer->size() : 0));
  wire_out_u32(out, wire_out_len(returned));
  wire_out_u32(out, r.rv);
  if (r.recv_buffer) out.insert(out.end(), r.recv_buffer->begin(), r.recv_buffer->begin() + static_cast<std::ptrdiff_t>(returned));
  return wire_out_freeze(std::move(out));
}

wuk::Bytes SmartcardWireSerializer::status(const Status &r) const {
  ByteVec out;
  out.reserve(288);
  wire_out_handle(out, r.card);
  wire_out_u32(out, r.state);
  wire_out_u32(out, r.protocol);
  std::size_t atr_len = std::min(r.atr.size(), kMaxBufferSize);
  wire_out_area(out, r.atr.data(), atr_len, kMaxBufferSize);
  wire_out_u32(out, wire_out_len(atr_len));
  wire_out_u32(out, r.rv);
  return wire_out_freeze(std::move(out));
}

void SmartcardWireSerializer::reader_state(ByteVec &out, const ReaderState &s) {
  wire_out_name(out, s.reader_name);
  wire_out_u32(out, s.current_state);
  wire_out_u32(out, s.event_state);
  std::size_t atr_len = std::min(s.atr.size(), kMaxAtrSize);
  wire_out_u32(out, wire_out_len(atr_len));
  wire_out_area(out, s.atr.data(), atr_len, kMaxAtrSize);
}

wuk::Bytes SmartcardWireSerializer::get_status_change(const GetStatusChange &r) const {
  bool states = version_.status_change_states_always() || r.rv == 0;
  ByteVec out;
  out.reserve(20 + (states ? kReaderStateRecordSize * r.reader_states.size() : 0));
  wire_out_handle(out, r.context);
  wire_out_u32(out, r.timeout);
  wire_out_u32(out, wire_out_len(r.reader_states.size()));
  wire_out_u32(out, r.rv);
  if (states)
    for (const auto &s : r.reader_states) reader_state(out, s);
  return wire_out_freeze(std::move(out));
}

wuk::Bytes SmartcardWireSerializer::get_attrib(const GetAttrib &r) const {
  bool legacy = version_.legacy_attrib();
  std::size_t len = legacy ? std::min(r.attr.size(), kMaxBufferSize) : r.attr.size();
  ByteVec out;
  out.reserve(284 + (legacy ? 0 : len));
  wire_out_handle(out, r.card);
  wire_out_u32(out, r.attr_id);
  if (legacy)
    wire_out_area(out, r.attr.data(), len, kMaxBufferSize);
  else
    out.insert(out.end(), kMaxBufferSize, 0);
  wire_out_u32(out, wire_out_len(len));
  wire_out_u32(out, r.rv);
  if (!legacy) wire_out_bytes(out, r.attr);
  return wire_out_freeze(std::move(out));
}

wuk::Bytes SmartcardWireSerializer::set_attrib(const SetAttrib &r) const {
  bool legacy = version_.legacy_attrib();
  std::size_t len = legacy ? std::min(r.attr.size(), kMaxBufferSize) : r.attr.size();
  ByteVec out;
  out.reserve(284);
  wire_out_handle(out, r.card);
  wire_out_u32(out, r.attr_id);
  if (legacy)
    wire_out_area(out, r.attr.data(), len, kMaxBufferSize);
  else
    out.insert(out.end(), kMaxBufferSize, 0);
  wire_out_u32(out, wire_out_len(len));
  wire_out_u32(out, r.rv);
  return wire_out_freeze(std::move(out));
}

wuk::Bytes SmartcardWireSerializer::get_device_type_id(const GetDeviceTypeId &r) const {
  ByteVec out;
  out.reserve(144);
  wire_out_handle(out, r.card);
  wire_out_name(out, r.reader_name);
  wire_out_u32(out, r.device_type_id);
  wire_out_u32(out, r.rv);
  return wire_out_freeze(std::move(out));
}

namespace {

void wire_out_cache_head(ByteVec &out, const ReadWriteCache &r) {
  wire_out_handle(out, r.card);
  Guid g = guid_swap(r.guid);
  out.insert(out.end(), g.begin(), g.end());
  wire_out_u32(out, r.freshness_counter);
  wire_out_u32(out, wire_out_len(r.value.size()));
  wire_out_u32(out, r.rv);
}

}  // namespace

wuk::Bytes SmartcardWireSerializer::read_cache(const ReadWriteCache &r) const {
  ByteVec out;
  out.reserve(36 + r.value.size());
  wire_out_cache_head(out, r);
  wire_out_bytes(out, r.value);
  return wire_out_freeze(std::move(out));
}

wuk::Bytes SmartcardWireSerializer::write_cache(const ReadWriteCache &r) const {
  ByteVec out;
  out.reserve(36);
  wire_out_cache_head(out, r);
  return wire_out_freeze(std::move(out));
}

wuk::Bytes SmartcardWireSerializer::get_reader_icon(const GetReaderIcon &r) const {
  ByteVec out;
  out.reserve(16 + r.icon.size());
  wire_out_handle(out, r.card);
  wire_out_u32(out, wire_out_len(r.icon.size()));
  wire_out_u32(out, r.rv);
  wire_out_bytes(out, r.icon);
  return wire_out_freeze(std::move(out));
}

}  // namespace zul::features::smartcard
