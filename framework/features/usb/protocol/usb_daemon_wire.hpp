// What the USB sharing daemon's two local sockets carry, as the client reads
// and writes it, without the sockets: control frames (four upper-case hex
// digits of length, then the text) and the notifications in them, data
// frames (a little-endian 32-bit length, a little-endian signed 32-bit
// device id, the request block), the local device record, and the text
// helpers of device specs (comma-separated fields, "\," and "\\" escapes).
//
// The readers keep unparsed bytes between polls and advance through them by
// an offset, compacting once per poll, so a burst of frames costs one move.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <wuk/net/io_error.h>
#include <wuk/runtime/result.h>

namespace zul::features::usb::daemon {

inline constexpr const char *kUsbDaemonLogTarget = "ZUL:usb-daemon";
inline constexpr std::size_t kControlMaxLength = 65535;
inline constexpr std::uint32_t kDataMaxLength = 0x400000;
// A device id and a redirection packet header.
inline constexpr std::size_t kDataMinBody = 100;
// The largest request block the daemon takes in one frame.
inline constexpr std::size_t kDataMaxPayload = kDataMaxLength - 4;

// Local 0: the machine owns the device; Held 1: the daemon holds it;
// Removed 2: unplugged, being forgotten.
enum class ExportState : std::uint8_t { Local = 0, Held = 1, Removed = 2 };

struct LocalUsbDevice {
  std::string devname;
  std::string name;
  std::string share_spec;
  std::string product;
  std::uint32_t vendor_id = 0;
  std::uint32_t product_id = 0;
  std::uint32_t device_class = 0;
  std::uint32_t device_subclass = 0;
  std::uint32_t device_protocol = 0;
  ExportState state = ExportState::Local;
  friend bool operator==(const LocalUsbDevice &, const LocalUsbDevice &) = default;
};

struct DeviceAdded { std::string devname, name; };
struct DeviceInfoReport { LocalUsbDevice device; };
struct PluggedEol {};
struct DeviceRemoved { std::string devname; };
struct Shared { std::string spec; std::optional<std::int32_t> id; };
struct Unshared { std::string spec; };
struct Acquired { std::string spec; std::optional<std::int32_t> id; };
struct Released { std::string spec; };
struct Version { std::string text; };
struct NotAuthorized { std::string reason; };
struct Error { std::string text; };
using DaemonNotification = std::variant<DeviceAdded, DeviceInfoReport, PluggedEol, DeviceRemoved, Shared, Unshared,
                                        Acquired, Released, Version, NotAuthorized, Error>;

struct DataMessage {
  std::int32_t device_id = 0;
  std::vector<std::uint8_t> payload;
};

// ---- spec helpers -----------------------------------------------------------

std::string escape(std::string_view text);
std::string unescape(std::string_view text);
// At most `max` fields (0 counts as 1); escapes stay in the fields.
std::vector<std::string> split_escaped(std::string_view text, std::size_t max);
std::optional<std::uint16_t> port_from_spec(std::string_view spec);
std::string devname_from_spec(std::string_view spec);
std::string devicename_from_spec(std::string_view spec);
std::optional<std::int32_t> device_id_from_spec(std::string_view spec);
std::string build_local_device_spec(std::string_view devname, std::string_view name, std::uint16_t port);

// ---- control frames ---------------------------------------------------------

// The whole frame of `text`; InvalidInput "control command length {}
// exceeds maximum" above 65535 bytes.
wuk::Result<std::string, wuk::net::IoError> control_frame(std::string_view text);
// One notification text ("keyword argument"); nothing for a dropped one
// (malformed or unknown, with its warning).
std::optional<DaemonNotification> parse_notification(std::string_view text);

// Buffered bytes of one socket and the frames they complete. Reads land in
// its free tail directly (`prepare`, then `commit` of what was read).
class FrameBuffer {
 public:
  explicit FrameBuffer(std::size_t capacity);
  void append(std::span<const std::uint8_t> data);
  // Room for `n` more bytes at the end, not yet part of the buffer.
  std::span<std::uint8_t> prepare(std::size_t n);
  void commit(std::size_t n) noexcept { end_ += n; }
  // Unparsed bytes.
  std::span<const std::uint8_t> pending() const noexcept;
  std::size_t pending_size() const noexcept { return end_ - offset_; }
  void consume(std::size_t n) noexcept { offset_ += n; }
  // Drops what was consumed (once per poll).
  void compact();

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t capacity_ = 0;
  std::size_t end_ = 0;
  std::size_t offset_ = 0;
};

// Every complete control frame's notification, in order. A bad header
// (not UTF-8, not hexadecimal, above 65535) fails with InvalidData; the
// header stays buffered and the poll's notifications are discarded.
// `closed`: end of file was read; nothing parsed then is ConnectionReset
// "daemon control socket closed".
wuk::Result<std::vector<DaemonNotification>, wuk::net::IoError> take_notifications(FrameBuffer &buffer, bool closed);

// Every complete data frame's message, in order; a body below 100 bytes is
// dropped with its warning, a length above 4194304 fails with InvalidData
// (the length stays buffered, the poll's messages are discarded).
wuk::Result<std::vector<DataMessage>, wuk::net::IoError> take_data_messages(FrameBuffer &buffer, bool closed);

// The 8 bytes before a request block: length (4 + payload) and device id,
// both little-endian.
std::array<std::uint8_t, 8> data_frame_header(std::int32_t device_id, std::size_t payload_size);

}  // namespace zul::features::usb::daemon
