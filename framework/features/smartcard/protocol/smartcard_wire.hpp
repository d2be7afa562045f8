// The PC/SC call records the server forwards over the smart-card channel,
// as they are held in memory. Every request and reply shares its record
// type; the byte layouts live in the reader (smartcard_wire_deserializer)
// and the writer (smartcard_wire_serializer).
//
// Handles are the local PC/SC layer's 32-bit signed values; on the wire they
// take 8 bytes (written sign-extended, read from the low 4 bytes).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <zul/core/enum_text.hpp>

namespace zul::features::smartcard {

using Handle = std::int32_t;
using ByteVec = std::vector<std::uint8_t>;

inline constexpr std::size_t kMaxReaderName = 128;
inline constexpr std::size_t kMaxBufferSize = 264;
inline constexpr std::size_t kMaxAtrSize = 33;
inline constexpr std::size_t kMaxExtendedBufferSize = 65548;
inline constexpr std::size_t kReaderStateRecordSize = 173;

// The call ids the server tags its requests with.
enum class CallId : std::uint32_t {
  EstablishContext = 1,
  ReleaseContext = 2,
  ListReaders = 3,
  Connect = 4,
  Reconnect = 5,
  Disconnect = 6,
  BeginTransaction = 7,
  EndTransaction = 8,
  Transmit = 9,
  Control = 10,
  Status = 11,
  GetStatusChange = 12,
  Cancel = 13,
  GetAttrib = 15,
  SetAttrib = 16,
  GetTransmitCount = 2049,
  GetDeviceTypeId = 2051,
  ReadCache = 2053,
  WriteCache = 2054,
  GetReaderIcon = 2055,
};

// The calls' names as the debug records and the decode failures give them.
inline constexpr auto kCallIdTexts = zul::enum_texts<CallId>({
    {CallId::EstablishContext, "ESTABLISH_CONTEXT"},
    {CallId::ReleaseContext, "RELEASE_CONTEXT"},
    {CallId::ListReaders, "LIST_READERS"},
    {CallId::Connect, "CONNECT"},
    {CallId::Reconnect, "RECONNECT"},
    {CallId::Disconnect, "DISCONNECT"},
    {CallId::BeginTransaction, "BEGIN_TRANSACTION"},
    {CallId::EndTransaction, "END_TRANSACTION"},
    {CallId::Transmit, "TRANSMIT"},
    {CallId::Control, "CONTROL"},
    {CallId::Status, "STATUS"},
    {CallId::GetStatusChange, "GET_STATUS_CHANGE"},
    {CallId::Cancel, "CANCEL"},
    {CallId::GetAttrib, "GET_ATTRIB"},
    {CallId::SetAttrib, "SET_ATTRIB"},
    {CallId::GetTransmitCount, "GET_TRANSMIT_COUNT"},
    {CallId::GetDeviceTypeId, "GET_DEVICE_TYPE_ID"},
    {CallId::ReadCache, "READ_CACHE"},
    {CallId::WriteCache, "WRITE_CACHE"},
    {CallId::GetReaderIcon, "GET_READER_ICON"},
});

// The version negotiated on the smart-card channel; it picks the attribute
// layout and how a failing status-change reply is written.
struct WireVersion {
  std::uint32_t major = 1;
  std::uint32_t minor = 0;
  // Older than 1.2: attributes travel inside the 264-byte area.
  bool legacy_attrib() const noexcept { return major == 0 || (major == 1 && minor < 2); }
  // Newer than 1.0: status-change replies carry their reader states even
  // when the call failed.
  bool status_change_states_always() const noexcept { return major > 1 || (major == 1 && minor > 0); }
  bool at_least(std::uint32_t maj, std::uint32_t min) const noexcept {
    return major != maj ? major > maj : minor >= min;
  }
};

struct EstablishContext {
  std::uint32_t scope = 0;
  Handle context = 0;
  std::uint32_t rv = 0;
};

struct ReleaseContext {
  Handle context = 0;
  std::uint32_t rv = 0;
};

struct ListReaders {
  Handle context = 0;
  std::uint32_t rv = 0;
  std::vector<std::string> readers;
};

struct ReaderState {
  std::string reader_name;
  std::uint32_t current_state = 0;
  std::uint32_t event_state = 0;
  ByteVec atr;  // at most 33 bytes
  friend bool operator==(const ReaderState &, const ReaderState &) = default;
};

struct GetStatusChange {
  Handle context = 0;
  std::uint32_t timeout = 0;  // milliseconds
  std::uint32_t rv = 0;
  std::vector<ReaderState> reader_states;
};

struct Cancel {
  Handle context = 0;
  std::uint32_t rv = 0;
};

struct Connect {
  Handle context = 0;
  std::string reader_name;
  std::uint32_t share_mode = 0;
  std::uint32_t preferred_protocols = 0;
  Handle card = 0;
  std::uint32_t active_protocol = 0;
  std::uint32_t rv = 0;
};

struct Reconnect {
  Handle card = 0;
  std::uint32_t share_mode = 0;
  std::uint32_t preferred_protocols = 0;
  std::uint32_t initialization = 0;
  std::uint32_t active_protocol = 0;
  std::uint32_t rv = 0;
};

struct Disconnect {
  Handle card = 0;
  std::uint32_t disposition = 0;
  std::uint32_t rv = 0;
};

struct BeginTransaction {
  Handle card = 0;
  std::uint32_t rv = 0;
};

struct EndTransaction {
  Handle card = 0;
  std::uint32_t disposition = 0;
  std::uint32_t rv = 0;
};

struct Status {
  Handle card = 0;
  std::uint32_t state = 0;
  std::uint32_t protocol = 0;
  ByteVec atr;  // at most 264 bytes
  std::uint32_t rv = 0;
};

struct Transmit {
  Handle card = 0;
  std::uint32_t io_send_pci_protocol = 0;
  std::uint32_t io_recv_pci_protocol = 0;
  std::uint32_t rv = 0;
  std::optional<ByteVec> send_buffer;
  std::optional<ByteVec> recv_buffer;
};

struct Control {
  Handle card = 0;
  std::uint32_t control_code = 0;
  std::uint32_t bytes_returned = 0;
  std::uint32_t rv = 0;
  std::optional<ByteVec> send_buffer;
  std::optional<ByteVec> recv_buffer;
};

struct GetAttrib {
  Handle card = 0;
  std::uint32_t attr_id = 0;
  std::uint32_t requested_len = 0;
  ByteVec attr;
  std::uint32_t rv = 0;
};

struct SetAttrib {
  Handle card = 0;
  std::uint32_t attr_id = 0;
  ByteVec attr;
  std::uint32_t rv = 0;
};

struct GetReaderIcon {
  Handle card = 0;
  std::string reader_name;
  ByteVec icon;
  std::uint32_t rv = 0;
};

struct GetDeviceTypeId {
  Handle card = 0;
  std::string reader_name;
  std::uint32_t device_type_id = 0;
  std::uint32_t rv = 0;
};

struct GetTransmitCount {
  Handle card = 0;
  std::uint32_t transmit_count = 0;
  std::uint32_t rv = 0;
};

// In memory the GUID is in the standard (RFC 4122) byte order; on the wire
// it is in the Windows layout.
using Guid = std::array<std::uint8_t, 16>;

struct ReadWriteCache {
  Handle card = 0;
  Guid guid{};
  std::uint32_t freshness_counter = 0;
  std::string lookup_name;
  ByteVec value;
  std::uint32_t rv = 0;
};

// Swaps between the Windows GUID layout and the standard order (the swap is
// its own inverse).
Guid guid_swap(const Guid &g) noexcept;

// The debug text of a record: its name and its fields by name; a byte buffer
// shows as "len N, [first bytes]" with at most 16 bytes.
std::string debug_text(const EstablishContext &r);
std::string debug_text(const ReleaseContext &r);
std::string debug_text(const ListReaders &r);
std::string debug_text(const ReaderState &r);
std::string debug_text(const GetStatusChange &r);
std::string debug_text(const Cancel &r);
std::string debug_text(const Connect &r);
std::string debug_text(const Reconnect &r);
std::string debug_text(const Disconnect &r);
std::string debug_text(const BeginTransaction &r);
std::string debug_text(const EndTransaction &r);
std::string debug_text(const Status &r);
std::string debug_text(const Transmit &r);
std::string debug_text(const Control &r);
std::string debug_text(const GetAttrib &r);
std::string debug_text(const SetAttrib &r);
std::string debug_text(const GetReaderIcon &r);
std::string debug_text(const GetDeviceTypeId &r);
std::string debug_text(const GetTransmitCount &r);
std::string debug_text(const ReadWriteCache &r);

}  // namespace zul::features::smartcard
