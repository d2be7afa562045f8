// Reads the server's PC/SC request records. The reader is strict: every
// field must be present, records of fixed size must end exactly, and a
// length field allocates nothing before the bytes it names are known to be
// there (receive buffers are capped at 65548 bytes whatever is asked).
// A failure is one of the texts below; the component prefixes it with the
// call's name (decode_error_prefix).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/smartcard_wire.hpp"
#include "wuk/runtime/result.h"

namespace zul::features::smartcard::wire_in {

inline constexpr std::string_view kShortInput = "failed to fill whole buffer";
inline constexpr std::string_view kTrailingData = "unexpected trailing data";
inline constexpr std::string_view kLengthTooLarge = "length larger than the remaining data";
inline constexpr std::string_view kAttribTooLarge = "attribute length larger than the buffer";
inline constexpr std::string_view kNoNul = "data provided does not contain a nul";
// A reader name that U+FFFD replacement made 128 bytes or longer could not
// be written back into a 128-byte field: it is refused here.
inline constexpr std::string_view kNameTooLong = "reader name too long";

template <class T>
using Decoded = wuk::Result<T, std::string>;

// A position over the request bytes. Reads past the end fail; the first
// failure sticks, so later reads of the same record are no-ops that return
// zeros and the record reports the first failure.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> data) noexcept : data_(data) {}

  std::size_t position() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return pos_ < data_.size() ? data_.size() - pos_ : 0; }
  bool failed() const noexcept { return error_.has_value(); }
  const std::string &error() const { return *error_; }
  void fail(std::string_view text);

  // A field of fixed size: fails "failed to fill whole buffer".
  std::span<const std::uint8_t> take(std::size_t n);
  void skip(std::size_t n) { (void)take(n); }
  std::uint32_t u32();
  Handle handle();
  Guid guid();
  // A 128-byte reader-name field.
  std::string reader_name();
  // The next `length` bytes of variable data: fails "length larger than the
  // remaining data" and leaves the position where it was.
  ByteVec read_bytes(std::uint32_t length);
  // Everything left, as a trailing name (empty, or text up to a NUL).
  std::string trailing_name();
  // Fixed-size records end here: fails "unexpected trailing data".
  void finish();

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  std::optional<std::string> error_;
};

// No buffer for 0; otherwise min(requested, 65548) zero bytes.
std::optional<ByteVec> alloc_recv_buffer(std::uint32_t requested);
// The text before the first NUL, invalid UTF-8 as U+FFFD.
Decoded<std::string> c_string(std::span<const std::uint8_t> bytes);

Decoded<EstablishContext> establish_context(std::span<const std::uint8_t> in);
Decoded<ReleaseContext> release_context(std::span<const std::uint8_t> in);
Decoded<ListReaders> list_readers(std::span<const std::uint8_t> in);
Decoded<Connect> connect(std::span<const std::uint8_t> in);
Decoded<Reconnect> reconnect(std::span<const std::uint8_t> in);
Decoded<Disconnect> disconnect(std::span<const std::uint8_t> in);
Decoded<BeginTransaction> begin_transaction(std::span<const std::uint8_t> in);
Decoded<EndTransaction> end_transaction(std::span<const std::uint8_t> in);
Decoded<Transmit> transmit(std::span<const std::uint8_t> in);
Decoded<Control> control(std::span<const std::uint8_t> in);
Decoded<Status> status(std::span<const std::uint8_t> in);
Decoded<GetStatusChange> get_status_change(std::span<const std::uint8_t> in);
Decoded<Cancel> cancel(std::span<const std::uint8_t> in);
Decoded<GetAttrib> get_attrib(std::span<const std::uint8_t> in);
Decoded<SetAttrib> set_attrib(std::span<const std::uint8_t> in, WireVersion version);
Decoded<GetTransmitCount> get_transmit_count(std::span<const std::uint8_t> in);
Decoded<GetDeviceTypeId> get_device_type_id(std::span<const std::uint8_t> in);
Decoded<ReadWriteCache> read_cache(std::span<const std::uint8_t> in);
Decoded<ReadWriteCache> write_cache(std::span<const std::uint8_t> in);
Decoded<GetReaderIcon> get_reader_icon(std::span<const std::uint8_t> in);

// "Failed to decode SCARD_CONNECT: " and so on; empty for an unknown id.
std::string_view decode_error_prefix(CallId id) noexcept;

}  // namespace zul::features::smartcard::wire_in
