/*
 * Decodes request bytes into call records, one function per request layout, each walking its
 * fields in wire order with its own Cursor. A failed read marks the cursor and later reads give
 * zeros or empty values, so the functions read straight through and check for failure before they
 * return or use a length. Space for reply fields is skipped but must be present, and those members
 * keep their defaults. Layouts without a trailing name end with finish(), while trailing_name()
 * itself consumes the rest. The names table also supplies the prefixes for error texts.
 */
#include "protocol/smartcard_wire_deserializer.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "zul/core/utf8.hpp"

namespace zul::features::smartcard::wire_in {

namespace {

// Builds the value byte by byte, so neither alignment nor the host's byte order matters: 01 02 00
// 00 gives 513. The caller must have four readable bytes at p.
std::uint32_t wire_in_le32(const std::uint8_t *p) noexcept {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Last step of most decoders: a failure on the cursor replaces the whole record, so a partly
// filled one never gets out. Callers pass std::move(r), which makes T the plain record type; an
// lvalue would make it a reference.
template <class T>
Decoded<T> wire_in_done(Cursor &c, T &&record) {
  if (c.failed()) return wuk::err(c.error());
  return std::forward<T>(record);
}

}  // namespace

void Cursor::fail(std::string_view text) {
  if (!error_) error_ = std::string(text);
}

// Returns a view into the input, not a copy. A failure gives an empty span and leaves the position
// alone, which is how the readers below notice it.
std::span<const std::uint8_t> Cursor::take(std::size_t n) {
  if (failed()) return {};
  // Comparing with what remains, instead of adding n to the position, cannot overflow.
  if (remaining() < n) {
    fail(kShortInput);
    return {};
  }
  auto out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

// A zero may be a real value or a failed read; only failed() tells them apart.
std::uint32_t Cursor::u32() {
  auto b = take(4);
  return b.empty() ? 0 : wire_in_le32(b.data());
}

// All 8 bytes are consumed but the upper four are not looked at. Low bytes FE FF FF FF give -2.
Handle Cursor::handle() {
  auto b = take(8);
  return b.empty() ? 0 : static_cast<Handle>(wire_in_le32(b.data()));
}

Guid Cursor::guid() {
  Guid g{};
  auto b = take(16);
  if (!b.empty()) std::copy(b.begin(), b.end(), g.begin());
  return guid_swap(g);
}

// The field takes 128 bytes however short the name is, and what follows the first NUL is ignored.
std::string Cursor::reader_name() {
  auto b = take(kMaxReaderName);
  if (failed()) return {};
  auto text = c_string(b);
  if (text.is_err()) {
    fail(text.error());
    return {};
  }
  // The NUL lies inside the field, so the raw text has at most 127 bytes and only replacement can
  // lengthen it. With a three-byte U+FFFD for each bad byte, 42 of them make 126 bytes and pass,
  // 43 make 129 and fail.
  if (text.value().size() >= kMaxReaderName) {
    fail(kNameTooLong);
    return {};
  }
  return std::move(text).value();
}

// Unlike take(), this copies and reports a bad length with its own text. A length of 0 succeeds
// with an empty vector.
ByteVec Cursor::read_bytes(std::uint32_t length) {
  if (failed()) return {};
  if (remaining() < length) {
    fail(kLengthTooLarge);
    return {};
  }
  ByteVec out(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
              data_.begin() + static_cast<std::ptrdiff_t>(pos_ + length));
  pos_ += length;
  return out;
}

// An absent name is accepted as empty, but bytes without a NUL are an error. The position moves to
// the end in either case, so bytes after the NUL are dropped and callers need no finish().
std::string Cursor::trailing_name() {
  if (failed()) return {};
  auto rest = data_.subspan(std::min(pos_, data_.size()));
  pos_ = data_.size();
  if (rest.empty()) return {};
  auto text = c_string(rest);
  if (text.is_err()) {
    fail(text.error());
    return {};
  }
  return std::move(text).value();
}

void Cursor::finish() {
  if (!failed() && pos_ != data_.size()) fail(kTrailingData);
}

std::optional<ByteVec> alloc_recv_buffer(std::uint32_t requested) {
  if (requested == 0) return std::nullopt;
  return ByteVec(std::min<std::size_t>(requested, kMaxExtendedBufferSize), 0);
}

Decoded<std::string> c_string(std::span<const std::uint8_t> bytes) {
  // The empty case is handled apart because an empty span may have a null pointer, which memchr
  // must not get.
  const void *nul = bytes.empty() ? nullptr : std::memchr(bytes.data(), 0, bytes.size());
  if (!nul) return wuk::err(std::string(kNoNul));
  auto len = static_cast<std::size_t>(static_cast<const std::uint8_t *>(nul) - bytes.data());
  return zul::utf8_lossy(std::string_view(reinterpret_cast<const char *>(bytes.data()), len));
}

// The fields add up to 16 bytes. Dropping a skip would make finish() refuse a well-formed request.
Decoded<EstablishContext> establish_context(std::span<const std::uint8_t> in) {
  Cursor c(in);
  EstablishContext r;
  r.scope = c.u32();
  c.skip(8);  // context
  c.skip(4);  // rv
  c.finish();
  return wire_in_done(c, std::move(r));
}

// ReleaseContext, BeginTransaction and Cancel: handle and rv.
template <class T>
Decoded<T> wire_in_handle_rv(std::span<const std::uint8_t> in, Handle T::*field) {
  Cursor c(in);
  T r;
  // The member pointer selects context or card, so one body serves the three 12-byte layouts.
  r.*field = c.handle();
  c.skip(4);
  c.finish();
  return wire_in_done(c, std::move(r));
}

Decoded<ReleaseContext> release_context(std::span<const std::uint8_t> in) {
  return wire_in_handle_rv(in, &ReleaseContext::context);
}
Decoded<BeginTransaction> begin_transaction(std::span<const std::uint8_t> in) {
  return wire_in_handle_rv(in, &BeginTransaction::card);
}
Decoded<Cancel> cancel(std::span<const std::uint8_t> in) { return wire_in_handle_rv(in, &Cancel::context); }

Decoded<ListReaders> list_readers(std::span<const std::uint8_t> in) {
  Cursor c(in);
  ListReaders r;
  r.context = c.handle();
  c.skip(4);  // multistring length
  c.skip(4);  // rv
  c.finish();
  return wire_in_done(c, std::move(r));
}

// 160 bytes in all: 8 + 128 + 4 + 4 + 8 + 4 + 4. card and active_protocol stay 0 in the result.
Decoded<Connect> connect(std::span<const std::uint8_t> in) {
  Cursor c(in);
  Connect r;
  r.context = c.handle();
  r.reader_name = c.reader_name();
  r.share_mode = c.u32();
  r.preferred_protocols = c.u32();
  c.skip(8);  // card
  c.skip(4);  // active protocol
  c.skip(4);  // rv
  c.finish();
  return wire_in_done(c, std::move(r));
}

// A 28-byte record; active_protocol and rv keep their zeros.
Decoded<Reconnect> reconnect(std::span<const std::uint8_t> in) {
  Cursor c(in);
  Reconnect r;
  r.card = c.handle();
  r.share_mode = c.u32();
  r.preferred_protocols = c.u32();
  r.initialization = c.u32();
  c.skip(4);
  c.skip(4);
  c.finish();
  return wire_in_done(c, std::move(r));
}

Decoded<Disconnect> disconnect(std::span<const std::uint8_t> in) {
  Cursor c(in);
  Disconnect r;
  r.card = c.handle();
  r.disposition = c.u32();
  c.skip(4);
  c.finish();
  return wire_in_done(c, std::move(r));
}

Decoded<EndTransaction> end_transaction(std::span<const std::uint8_t> in) {
  Cursor c(in);
  EndTransaction r;
  r.card = c.handle();
  r.disposition = c.u32();
  c.skip(4);
  c.finish();
  return wire_in_done(c, std::move(r));
}

Decoded<GetTransmitCount> get_transmit_count(std::span<const std::uint8_t> in) {
  Cursor c(in);
  GetTransmitCount r;
  r.card = c.handle();
  c.skip(4);  // transmit count
  c.skip(4);  // rv
  c.finish();
  return wire_in_done(c, std::move(r));
}

// A 28-byte head followed by send_len bytes, so a 5-byte command makes a 33-byte record.
Decoded<Transmit> transmit(std::span<const std::uint8_t> in) {
  Cursor c(in);
  Transmit r;
  r.card = c.handle();
  r.io_send_pci_protocol = c.u32();
  std::uint32_t send_len = c.u32();
  r.io_recv_pci_protocol = c.u32();
  std::uint32_t recv_len = c.u32();
  c.skip(4);  // rv
  // A zero length leaves the optional unset instead of holding an empty buffer.
  if (send_len > 0) r.send_buffer = c.read_bytes(send_len);
  c.finish();
  // Checked before the receive buffer is made, so a malformed record does not cause that
  // allocation.
  if (c.failed()) return wuk::err(c.error());
  r.recv_buffer = alloc_recv_buffer(recv_len);
  return r;
}

// The head is 28 bytes as in transmit, but here the two lengths stand next to each other.
Decoded<Control> control(std::span<const std::uint8_t> in) {
  Cursor c(in);
  Control r;
  r.card = c.handle();
  r.control_code = c.u32();
  std::uint32_t send_len = c.u32();
  std::uint32_t recv_len = c.u32();
  c.skip(4);  // bytes returned
  c.skip(4);  // rv
  if (send_len > 0) r.send_buffer = c.read_bytes(send_len);
  c.finish();
  if (c.failed()) return wuk::err(c.error());
  r.recv_buffer = alloc_recv_buffer(recv_len);
  return r;
}

// Only the handle is kept from 288 bytes; the ATR area is skipped at its full 264 bytes.
Decoded<Status> status(std::span<const std::uint8_t> in) {
  Cursor c(in);
  Status r;
  r.card = c.handle();
  c.skip(4);               // state
  c.skip(4);               // protocol
  c.skip(kMaxBufferSize);  // ATR area
  c.skip(4);               // ATR length
  c.skip(4);               // rv
  c.finish();
  return wire_in_done(c, std::move(r));
}

Decoded<GetStatusChange> get_status_change(std::span<const std::uint8_t> in) {
  Cursor c(in);
  GetStatusChange r;
  r.context = c.handle();
  r.timeout = c.u32();
  std::uint32_t count = c.u32();
  c.skip(4);  // rv
  // Each record must be present before it is decoded, so the count alone
  // reserves nothing beyond what the bytes hold.
  for (std::uint32_t i = 0; i < count && !c.failed(); ++i) {
    ReaderState s;
    s.reader_name = c.reader_name();
    s.current_state = c.u32();
    s.event_state = c.u32();
    std::uint32_t atr_len = c.u32();
    auto area = c.take(kMaxAtrSize);
    // After a failed read the area is empty, and taking a range from it would run past its end.
    if (c.failed()) break;
    // A stated length above 33 is cut, not refused: 40 keeps the full 33-byte area. The area
    // always takes 33 bytes, which makes each record 173 bytes long.
    s.atr.assign(area.begin(), area.begin() + std::min<std::size_t>(atr_len, kMaxAtrSize));
    r.reader_states.push_back(std::move(s));
  }
  c.finish();
  return wire_in_done(c, std::move(r));
}

Decoded<GetAttrib> get_attrib(std::span<const std::uint8_t> in) {
  Cursor c(in);
  GetAttrib r;
  r.card = c.handle();
  r.attr_id = c.u32();
  c.skip(kMaxBufferSize);
  r.requested_len = c.u32();
  c.skip(4);
  c.finish();
  return wire_in_done(c, std::move(r));
}

// The version decides where the value is: for 1.1 inside the 264-byte area, for 1.2 after the
// fixed 284 bytes. Decoding with the wrong version misplaces it.
Decoded<SetAttrib> set_attrib(std::span<const std::uint8_t> in, WireVersion version) {
  Cursor c(in);
  SetAttrib r;
  r.card = c.handle();
  r.attr_id = c.u32();
  if (version.legacy_attrib()) {
    // The length comes after the area, so the view is held until the length is known and checked.
    auto area = c.take(kMaxBufferSize);
    std::uint32_t len = c.u32();
    if (!c.failed() && len > kMaxBufferSize) c.fail(kAttribTooLarge);
    c.skip(4);
    c.finish();
    if (c.failed()) return wuk::err(c.error());
    // Relies on the two checks above: the area is complete and len is at most 264.
    r.attr.assign(area.begin(), area.begin() + len);
    return r;
  }
  c.skip(kMaxBufferSize);
  std::uint32_t len = c.u32();
  c.skip(4);
  r.attr = c.read_bytes(len);
  c.finish();
  return wire_in_done(c, std::move(r));
}

Decoded<GetDeviceTypeId> get_device_type_id(std::span<const std::uint8_t> in) {
  Cursor c(in);
  GetDeviceTypeId r;
  r.card = c.handle();
  r.reader_name = c.reader_name();
  c.skip(4);  // device type id
  c.skip(4);  // rv
  c.finish();
  return wire_in_done(c, std::move(r));
}

// The name starts after 36 fixed bytes and runs to the end of the input.
Decoded<ReadWriteCache> read_cache(std::span<const std::uint8_t> in) {
  Cursor c(in);
  ReadWriteCache r;
  r.card = c.handle();
  r.guid = c.guid();
  r.freshness_counter = c.u32();
  c.skip(4);  // value length
  c.skip(4);  // rv
  r.lookup_name = c.trailing_name();
  return wire_in_done(c, std::move(r));
}

Decoded<ReadWriteCache> write_cache(std::span<const std::uint8_t> in) {
  Cursor c(in);
  ReadWriteCache r;
  r.card = c.handle();
  r.guid = c.guid();
  r.freshness_counter = c.u32();
  std::uint32_t len = c.u32();
  c.skip(4);  // rv
  // The value must be read before the name, because trailing_name() takes everything that is left.
  r.value = c.read_bytes(len);
  r.lookup_name = c.trailing_name();
  return wire_in_done(c, std::move(r));
}

Decoded<GetReaderIcon> get_reader_icon(std::span<const std::uint8_t> in) {
  Cursor c(in);
  GetReaderIcon r;
  r.card = c.handle();
  c.skip(4);  // icon length
  c.skip(4);  // rv
  // This name is not a 128-byte field, so the length limit of reader_name() does not apply.
  r.reader_name = c.trailing_name();
  return wire_in_done(c, std::move(r));
}

namespace {

// "Failed to decode SCARD_" and the call's name, written out when compiled
// from the one names table: the prefix is returned as a view, and the names
// cannot drift apart from the debug records'.
struct DecodeErrorPrefixes {
  // The fixed parts take 25 characters, which leaves 39 for a call's name. A longer one would
  // index past the array, which stops the build because this runs at compile time.
  static constexpr std::size_t kLongest = 64;
  std::array<std::array<char, kLongest>, kCallIdTexts.size()> text{};
  std::array<std::size_t, kCallIdTexts.size()> size{};
};

consteval DecodeErrorPrefixes decode_error_prefixes() {
  constexpr std::string_view head = "Failed to decode SCARD_";
  constexpr std::string_view tail = ": ";
  DecodeErrorPrefixes out;
  std::size_t i = 0;
  for (const auto &entry : kCallIdTexts) {
    std::size_t n = 0;
    for (std::string_view part : {head, entry.text, tail}) {
      for (char ch : part) out.text[i][n++] = ch;
    }
    out.size[i++] = n;
  }
  return out;
}

// Static storage keeps the views returned below valid for the whole run.
constexpr DecodeErrorPrefixes kDecodeErrorPrefixes = decode_error_prefixes();

}  // namespace

std::string_view decode_error_prefix(CallId id) noexcept {
  for (std::size_t i = 0; i < kCallIdTexts.size(); i++) {
    // Both tables are in the same order, so the index found in one selects the text in the other.
    // The stored size ends the view; no NUL is relied on.
    if (kCallIdTexts.begin()[i].value == id) return {kDecodeErrorPrefixes.text[i].data(), kDecodeErrorPrefixes.size[i]};
  }
  return {};
}

}  // namespace zul::features::smartcard::wire_in
