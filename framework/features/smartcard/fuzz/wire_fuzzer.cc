// libFuzzer target: one PC/SC request record from the server, decoded by the
// reader of its call and, when it decodes, answered by the writer.
//
// Input layout: byte 0 picks the call (index into kWireFuzzCalls), byte 1
// the negotiated version (bits 0-3 the minor of 1.x, bit 4 major 0), the
// rest is the request record.
//
// Properties: a decoded record stays within the wire's limits (names under
// 128 bytes, ATRs of at most 33 bytes, receive buffers of at most 65548
// bytes, no buffer larger than the bytes that named it), every reply has
// exactly the size of its layout (fixed fields never overrun), and a
// failure is one of the reader's texts.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "protocol/smartcard_wire_deserializer.hpp"
#include "protocol/smartcard_wire_serializer.hpp"

namespace {

namespace sc = zul::features::smartcard;
namespace in = zul::features::smartcard::wire_in;

// Feeds one record to the decoder of a chosen call and, if it is accepted, passes the result to
// the matching serializer and compares sizes. Rejected input ends the run once its error text is
// found among the known ones. Some decoded values are replaced before serializing, so that the
// reply path meets lengths the request alone would not give. A violated property aborts the
// process, which the fuzzer reports as a crash. The position in this table is what input byte 0
// selects, so inserting or reordering entries changes the meaning of saved inputs.
constexpr sc::CallId kWireFuzzCalls[] = {
    sc::CallId::EstablishContext, sc::CallId::ReleaseContext,   sc::CallId::ListReaders,
    sc::CallId::Connect,          sc::CallId::Reconnect,        sc::CallId::Disconnect,
    sc::CallId::BeginTransaction, sc::CallId::EndTransaction,   sc::CallId::Transmit,
    sc::CallId::Control,          sc::CallId::Status,           sc::CallId::GetStatusChange,
    sc::CallId::Cancel,           sc::CallId::GetAttrib,        sc::CallId::SetAttrib,
    sc::CallId::GetTransmitCount, sc::CallId::GetDeviceTypeId,  sc::CallId::ReadCache,
    sc::CallId::WriteCache,       sc::CallId::GetReaderIcon,
};

// Uses abort rather than assert, so the checks also work in builds that define NDEBUG.
void wire_fuzz_check(bool ok) {
  if (!ok) std::abort();
}

// The comparison is strict, which leaves room for a terminating NUL in a field of kMaxReaderName
// bytes.
void wire_fuzz_name(const std::string &name) { wire_fuzz_check(name.size() < sc::kMaxReaderName); }

template <class T>
bool wire_fuzz_failed(const in::Decoded<T> &d) {
  if (d.is_ok()) return false;
  const std::string &e = d.error();
  // A new error text in the reader has to be added here, or the first input that triggers it
  // aborts.
  wire_fuzz_check(e == in::kShortInput || e == in::kTrailingData || e == in::kLengthTooLarge ||
                  e == in::kAttribTooLarge || e == in::kNoNul || e == in::kNameTooLong);
  return true;
}

// Runs the decode and encode pair of one call. The switch has no default, so a CallId without a
// case would pass with nothing checked.
void wire_fuzz_one(sc::CallId id, sc::WireVersion v, std::span<const std::uint8_t> req) {
  sc::SmartcardWireSerializer out(v);
  switch (id) {
    case sc::CallId::EstablishContext: {
      auto d = in::establish_context(req);
      if (wire_fuzz_failed(d)) return;
      wire_fuzz_check(req.size() == 16 && out.establish_context(d.value()).size() == 16);
      return;
    }
    case sc::CallId::ReleaseContext: {
      auto d = in::release_context(req);
      if (wire_fuzz_failed(d)) return;
      wire_fuzz_check(out.release_context(d.value()).size() == 12);
      return;
    }
    case sc::CallId::ListReaders: {
      auto d = in::list_readers(req);
      if (wire_fuzz_failed(d)) return;
      auto r = d.value();
      r.readers = {"Reader A", std::string(127, 'x')};
      // 16 fixed bytes, then "Reader A" with its NUL (9), the 127-character name with its NUL
      // (128), and one more byte that closes the list: 154 in all.
      wire_fuzz_check(out.list_readers(r).size() == 16 + 9 + 128 + 1);
      return;
    }
    case sc::CallId::Connect: {
      auto d = in::connect(req);
      if (wire_fuzz_failed(d)) return;
      wire_fuzz_name(d.value().reader_name);
      // The reply size is the same whatever the length of the reader name.
      wire_fuzz_check(out.connect(d.value()).size() == 160);
      return;
    }
    case sc::CallId::Reconnect: {
      auto d = in::reconnect(req);
      if (wire_fuzz_failed(d)) return;
      wire_fuzz_check(out.reconnect(d.value()).size() == 28);
      return;
    }
    case sc::CallId::Disconnect: {
      auto d = in::disconnect(req);
      if (wire_fuzz_failed(d)) return;
      wire_fuzz_check(out.disconnect(d.value()).size() == 16);
      return;
    }
    case sc::CallId::BeginTransaction: {
      auto d = in::begin_transaction(req);
      if (wire_fuzz_failed(d)) return;
      wire_fuzz_check(out.begin_transaction(d.value()).size() == 12);
      return;
    }
    case sc::CallId::EndTransaction: {
      auto d = in::end_transaction(req);
      if (wire_fuzz_failed(d)) return;
      wire_fuzz_check(out.end_transaction(d.value()).size() == 16);
      return;
    }
    case sc::CallId::Transmit: {
      auto d = in::transmit(req);
      if (wire_fuzz_failed(d)) return;
      auto r = d.value();
      // An absent buffer counts as length zero, so it must give the same record size as an empty
      // one.
      std::size_t send = r.send_buffer ? r.send_buffer->size() : 0;
      std::size_t recv = r.recv_buffer ? r.recv_buffer->size() : 0;
      // The bytes to send are part of the record and so are bound by its size. The receive buffer
      // is only a requested length with no bytes behind it, so it needs a fixed upper limit.
      wire_fuzz_check(req.size() == 28 + send && recv <= sc::kMaxExtendedBufferSize);
      wire_fuzz_check(out.transmit(r).size() == 28 + recv);
      return;
    }
    case sc::CallId::Control: {
      auto d = in::control(req);
      if (wire_fuzz_failed(d)) return;
      auto r = d.value();
      std::size_t send = r.send_buffer ? r.send_buffer->size() : 0;
      std::size_t recv = r.recv_buffer ? r.recv_buffer->size() : 0;
      wire_fuzz_check(req.size() == 28 + send && recv <= sc::kMaxExtendedBufferSize);
      // A bytes_returned beyond the buffer never reads past it.
      r.bytes_returned = static_cast<std::uint32_t>(recv + 7);
      // The size follows the buffer and not the claimed count: with a 10-byte buffer
      // bytes_returned is 17, yet the reply must be 38 bytes.
      wire_fuzz_check(out.control(r).size() == 28 + recv);
      return;
    }
    case sc::CallId::Status: {
      auto d = in::status(req);
      if (wire_fuzz_failed(d)) return;
      auto r = d.value();
      // 300 bytes are more than the whole 288-byte reply, so the size holds only if the serializer
      // cuts the ATR to its field.
      r.atr.assign(300, 0x3B);
      wire_fuzz_check(out.status(r).size() == 288);
      return;
    }
    case sc::CallId::GetStatusChange: {
      auto d = in::get_status_change(req);
      if (wire_fuzz_failed(d)) return;
      auto r = d.value();
      // The number of decoded states must account for the entire record; a count larger than the
      // data would break the equality.
      wire_fuzz_check(req.size() == 20 + sc::kReaderStateRecordSize * r.reader_states.size());
      for (const auto &s : r.reader_states) {
        wire_fuzz_name(s.reader_name);
        wire_fuzz_check(s.atr.size() <= sc::kMaxAtrSize);
      }
      r.rv = req.size() % 2;
      // With a non-zero rv the states are left out unless the version sends them always, leaving
      // just the 20 fixed bytes.
      std::size_t states = (v.status_change_states_always() || r.rv == 0) ? r.reader_states.size() : 0;
      wire_fuzz_check(out.get_status_change(r).size() == 20 + sc::kReaderStateRecordSize * states);
      return;
    }
    case sc::CallId::Cancel: {
      auto d = in::cancel(req);
      if (wire_fuzz_failed(d)) return;
      wire_fuzz_check(out.cancel(d.value()).size() == 12);
      return;
    }
    case sc::CallId::GetAttrib: {
      auto d = in::get_attrib(req);
      if (wire_fuzz_failed(d)) return;
      auto r = d.value();
      // The modulo keeps the attribute under 600 bytes however large the requested length is. A
      // request for 1300 gives 100 bytes, so 384 are expected, or 284 in the legacy layout, whose
      // size is fixed.
      r.attr.assign(r.requested_len % 600, 0xAB);
      std::size_t want = v.legacy_attrib() ? 284 : 284 + r.attr.size();
      wire_fuzz_check(out.get_attrib(r).size() == want);
      return;
    }
    case sc::CallId::SetAttrib: {
      auto d = in::set_attrib(req, v);
      if (wire_fuzz_failed(d)) return;
      // In the legacy layout the record is 284 bytes whatever the attribute's length, so that
      // length is checked against the field's limit; otherwise the attribute follows the 284 bytes
      // and adds to the size.
      if (v.legacy_attrib()) wire_fuzz_check(d.value().attr.size() <= sc::kMaxBufferSize && req.size() == 284);
      else wire_fuzz_check(req.size() == 284 + d.value().attr.size());
      wire_fuzz_check(out.set_attrib(d.value()).size() == 284);
      return;
    }
    case sc::CallId::GetTransmitCount: {
      auto d = in::get_transmit_count(req);
      if (wire_fuzz_failed(d)) return;
      wire_fuzz_check(out.get_transmit_count(d.value()).size() == 16);
      return;
    }
    case sc::CallId::GetDeviceTypeId: {
      auto d = in::get_device_type_id(req);
      if (wire_fuzz_failed(d)) return;
      wire_fuzz_name(d.value().reader_name);
      wire_fuzz_check(out.get_device_type_id(d.value()).size() == 144);
      return;
    }
    case sc::CallId::ReadCache: {
      auto d = in::read_cache(req);
      if (wire_fuzz_failed(d)) return;
      auto r = d.value();
      // The decoded name may be longer than its encoded form, so the bound is three times the
      // record and not the record itself.
      wire_fuzz_check(r.lookup_name.size() <= 3 * req.size());
      r.value.assign(40, 1);
      // The reply is 36 fixed bytes plus the 40 value bytes set above, 76 in total, independent of
      // the request.
      wire_fuzz_check(out.read_cache(r).size() == 36 + 40);
      return;
    }
    case sc::CallId::WriteCache: {
      auto d = in::write_cache(req);
      if (wire_fuzz_failed(d)) return;
      // A one-sided bound: the value and the fixed part must fit in the record, which may hold
      // more than these two. The reply does not return the value and stays at 36 bytes.
      wire_fuzz_check(36 + d.value().value.size() <= req.size());
      wire_fuzz_check(out.write_cache(d.value()).size() == 36);
      return;
    }
    case sc::CallId::GetReaderIcon: {
      auto d = in::get_reader_icon(req);
      if (wire_fuzz_failed(d)) return;
      wire_fuzz_check(out.get_reader_icon(d.value()).size() == 16);
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // Both selector bytes must be present; with exactly two, the record is empty and goes to the
  // decoder as such.
  if (size < 2) return 0;
  constexpr std::size_t kCalls = sizeof(kWireFuzzCalls) / sizeof(kWireFuzzCalls[0]);
  // The modulo maps every byte to one of the 20 calls: 45 gives index 5, Disconnect.
  sc::CallId id = kWireFuzzCalls[data[0] % kCalls];
  // 0x05 gives version 1.5 and 0x13 gives 0.3; bits 5 to 7 have no effect.
  sc::WireVersion v{(data[1] & 0x10) ? 0u : 1u, data[1] & 0x0Fu};
  wire_fuzz_one(id, v, std::span<const std::uint8_t>(data + 2, size - 2));
  return 0;
}
