#include "protocol/usb_daemon_wire.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <zul/core/utf8.hpp>
#include <zul/log.hpp>

namespace zul::features::usb::daemon {
namespace {

using wuk::net::IoError;
using wuk::net::IoErrorKind;

std::string_view usb_wire_trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// A decimal with an optional "+" (and "-" when signed), nothing else.
template <typename T>
std::optional<T> usb_wire_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::uint32_t usb_wire_field_u32(std::string_view field) {
  return usb_wire_number<std::uint32_t>(usb_wire_trim(field)).value_or(0);
}

std::optional<std::uint32_t> usb_wire_hex_header(std::span<const std::uint8_t> head) {
  std::string_view s(reinterpret_cast<const char *>(head.data()), 4);
  if (!zul::utf8_valid(s)) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  std::uint32_t value = 0;
  for (char c : s) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(d);
  }
  return value;
}

std::uint32_t usb_wire_le32(const std::uint8_t *p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ',' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    out.push_back(text[i]);
  }
  return out;
}

std::vector<std::string> split_escaped(std::string_view text, std::size_t max) {
  if (max == 0) max = 1;
  std::vector<std::string> fields;
  std::string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (fields.size() + 1 >= max) {
      current.append(text.substr(i));
      break;
    }
    const char c = text[i];
    if (c == '\\') {
      current.push_back(c);
      if (i + 1 < text.size()) current.push_back(text[++i]);
    } else if (c == ',') {
      fields.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  fields.push_back(std::move(current));
  return fields;
}

std::optional<std::uint16_t> port_from_spec(std::string_view spec) {
  const auto f = split_escaped(spec, 13);
  if (f.size() < 3) return std::nullopt;
  return usb_wire_number<std::uint16_t>(usb_wire_trim(f[2]));
}

std::string devname_from_spec(std::string_view spec) {
  const auto f = split_escaped(spec, 13);
  return f.size() < 5 ? std::string() : unescape(f[4]);
}

std::string devicename_from_spec(std::string_view spec) {
  const auto f = split_escaped(spec, 13);
  return f.size() < 7 ? std::string() : unescape(f[6]);
}

std::optional<std::int32_t> device_id_from_spec(std::string_view spec) {
  const auto comma = spec.rfind(',');
  const std::string_view last = usb_wire_trim(comma == std::string_view::npos ? spec : spec.substr(comma + 1));
  if (last.size() <= 2 || last.substr(0, 3) != "id=") return std::nullopt;
  std::string_view rest = last.substr(3);
  // A leading "-" is std::from_chars's own; a "+" is taken off first.
  return usb_wire_number<std::int32_t>(rest);
}

std::string build_local_device_spec(std::string_view devname, std::string_view name, std::uint16_t port) {
  const auto dash = devname.find('-');
  const std::string hub = "usb" + std::string(dash == std::string_view::npos ? devname : devname.substr(0, dash));
  const std::string n = escape(name);
  return fmt::format(",,{},{},{},{},{},,,,,", port, escape(hub), escape(devname), n, n);
}

wuk::Result<std::string, IoError> control_frame(std::string_view text) {
  if (text.size() > kControlMaxLength)
    return wuk::err(IoError(IoErrorKind::InvalidInput, fmt::format("control command length {} exceeds maximum", text.size())));
  std::string out = fmt::format("{:04X}", text.size());
  out.append(text);
  return out;
}

std::optional<DaemonNotification> parse_notification(std::string_view text) {
  const auto space = text.find(' ');
  const std::string_view keyword = text.substr(0, space);
  const std::string_view arg = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
  if (keyword == "device_info") {
    const auto f = split_escaped(arg, 13);
    if (f.size() < 13) {
      ZUL_LOG_WARN(kUsbDaemonLogTarget, "Could not parse device_info, dropping it ({} of 13 fields): {}", f.size(),
                   arg);
      return std::nullopt;
    }
    LocalUsbDevice d;
    d.devname = unescape(f[0]);
    d.product = unescape(f[9]);
    d.device_class = usb_wire_field_u32(f[2]);
    d.device_subclass = usb_wire_field_u32(f[3]);
    d.device_protocol = usb_wire_field_u32(f[4]);
    d.vendor_id = usb_wire_field_u32(f[6]);
    d.product_id = usb_wire_field_u32(f[7]);
    return DeviceInfoReport{std::move(d)};
  }
  if (keyword == "device_added") {
    const auto f = split_escaped(arg, 3);
    if (f.size() < 3) {
      ZUL_LOG_WARN(kUsbDaemonLogTarget, "Could not parse device_added, dropping it: {}", arg);
      return std::nullopt;
    }
    return DeviceAdded{unescape(f[0]), unescape(f[2])};
  }
  if (keyword == "device_removed") {
    std::string devname = unescape(split_escaped(arg, 3)[0]);
    if (devname.empty()) {
      ZUL_LOG_WARN(kUsbDaemonLogTarget, "Could not parse device_removed, dropping it: {}", arg);
      return std::nullopt;
    }
    return DeviceRemoved{std::move(devname)};
  }
  if (keyword == "plugged_eol") return PluggedEol{};
  if (keyword == "shared") return Shared{std::string(arg), device_id_from_spec(arg)};
  if (keyword == "acquired") return Acquired{std::string(arg), device_id_from_spec(arg)};
  if (keyword == "unshared") return Unshared{std::string(arg)};
  if (keyword == "released") return Released{std::string(arg)};
  if (keyword == "version") return Version{std::string(arg)};
  if (keyword == "error") {
    constexpr std::string_view na = "not_authorized";
    if (arg.size() > na.size() && arg.substr(0, na.size()) == na && arg[na.size()] == ' ')
      return NotAuthorized{std::string(usb_wire_trim(arg.substr(na.size() + 1)))};
    if (usb_wire_trim(arg) == na) return NotAuthorized{};
    return Error{std::string(arg)};
  }
  ZUL_LOG_WARN(kUsbDaemonLogTarget,
               "Ignoring unrecognised daemon notification '{}'. If the daemon has added a notification this build "
               "does not parse, the information in it is being dropped: {}",
               keyword, text);
  return std::nullopt;
}

FrameBuffer::FrameBuffer(std::size_t capacity)
    : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)), capacity_(capacity) {}

std::span<std::uint8_t> FrameBuffer::prepare(std::size_t n) {
  if (capacity_ - end_ < n) {
    // Pending bytes move to the front of a buffer with room for `n` more.
    const std::size_t pending = end_ - offset_;
    const std::size_t want = std::max(pending + n, capacity_);
    if (want > capacity_ || offset_ == 0) {
      auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(std::max(want, capacity_ * 2));
      if (pending != 0) std::memcpy(grown.get(), bytes_.get() + offset_, pending);
      capacity_ = std::max(want, capacity_ * 2);
      bytes_ = std::move(grown);
    } else if (pending != 0) {
      std::memmove(bytes_.get(), bytes_.get() + offset_, pending);
    }
    offset_ = 0;
    end_ = pending;
  }
  return std::span<std::uint8_t>(bytes_.get() + end_, n);
}

void FrameBuffer::append(std::span<const std::uint8_t> data) {
  const auto room = prepare(data.size());
  if (!data.empty()) std::memcpy(room.data(), data.data(), data.size());
  commit(data.size());
}

std::span<const std::uint8_t> FrameBuffer::pending() const noexcept {
  return std::span<const std::uint8_t>(bytes_.get() + offset_, end_ - offset_);
}

void FrameBuffer::compact() {
  if (offset_ == 0) return;
  if (offset_ == end_) {
    offset_ = end_ = 0;
    return;
  }
  std::memmove(bytes_.get(), bytes_.get() + offset_, end_ - offset_);
  end_ -= offset_;
  offset_ = 0;
}

wuk::Result<std::vector<DaemonNotification>, IoError> take_notifications(FrameBuffer &buffer, bool closed) {
  std::vector<DaemonNotification> out;
  // Consumed frames go even when a later header fails: they were read.
  struct Compact {
    FrameBuffer &b;
    ~Compact() { b.compact(); }
  } compact{buffer};
  while (buffer.pending_size() > 3) {
    const auto pending = buffer.pending();
    const auto length = usb_wire_hex_header(pending.first(4));
    if (!length) {
      const std::string head = zul::utf8_lossy(std::string_view(reinterpret_cast<const char *>(pending.data()), 4));
      return wuk::err(IoError(IoErrorKind::InvalidData, fmt::format("invalid control message header '{}'", head)));
    }
    if (*length > kControlMaxLength)
      return wuk::err(IoError(IoErrorKind::InvalidData, fmt::format("control message length {} exceeds maximum", *length)));
    if (pending.size() < 4 + std::size_t{*length}) break;
    const std::string text =
        zul::utf8_lossy(std::string_view(reinterpret_cast<const char *>(pending.data()) + 4, *length));
    buffer.consume(4 + std::size_t{*length});
    if (auto n = parse_notification(text)) out.push_back(std::move(*n));
  }
  if (closed && out.empty()) return wuk::err(IoError(IoErrorKind::ConnectionReset, "daemon control socket closed"));
  return out;
}

wuk::Result<std::vector<DataMessage>, IoError> take_data_messages(FrameBuffer &buffer, bool closed) {
  std::vector<DataMessage> out;
  struct Compact {
    FrameBuffer &b;
    ~Compact() { b.compact(); }
  } compact{buffer};
  while (buffer.pending_size() > 3) {
    const auto pending = buffer.pending();
    const std::uint32_t length = usb_wire_le32(pending.data());
    if (length > kDataMaxLength)
      return wuk::err(IoError(IoErrorKind::InvalidData, fmt::format("data message length {} exceeds maximum", length)));
    if (pending.size() < 4 + std::size_t{length}) break;
    const auto body = pending.subspan(4, length);
    buffer.consume(4 + std::size_t{length});
    if (body.size() < kDataMinBody) {
      ZUL_LOG_WARN(kUsbDaemonLogTarget,
                   "Data socket frame too short ({} bytes, expected at least {} for a device id plus a WUNP header). "
                   "If the daemon is a build without the device id in its framing, the two halves are mismatched "
                   "and must be updated together.",
                   length, kDataMinBody);
      continue;
    }
    out.push_back(DataMessage{static_cast<std::int32_t>(usb_wire_le32(body.data())),
                              std::vector<std::uint8_t>(body.begin() + 4, body.end())});
  }
  if (closed && out.empty()) return wuk::err(IoError(IoErrorKind::ConnectionReset, "daemon data socket closed"));
  return out;
}

std::array<std::uint8_t, 8> data_frame_header(std::int32_t device_id, std::size_t payload_size) {
  const auto length = static_cast<std::uint32_t>(4 + payload_size);
  const auto id = static_cast<std::uint32_t>(device_id);
  return {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24),
          static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8),
          static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 24)};
}

}  // namespace zul::features::usb::daemon
