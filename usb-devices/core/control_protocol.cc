/*
 * Turns the daemon's byte stream into typed replies, and a command text into a frame to send.
 * Received bytes go through takeMessages, then each text through classify, which passes a device's
 * arguments to device and from there to splitEscaped. Nothing is kept between calls: an unfinished
 * frame waits in the caller's buffer, so one connection needs the same buffer for all its reads.
 * Broken framing gives no list, while a well-framed message that can't be understood becomes
 * OtherReply.
 */
#include "core/control_protocol.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <zul/core/utf8.hpp>

#ifndef ZUL_USB_DAEMON_SOCKET_DIR
#error "ZUL_USB_DAEMON_SOCKET_DIR comes from the build (the daemon's service label)"
#endif

namespace zul::usb_devices::ControlProtocol {

namespace {

// Returns -1 for a non-digit, so that a broken header differs from a digit 0. Lower case is
// accepted too, though frame writes upper case.
int control_protocol_hex_digit(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// An optional single sign, one or more ASCII digits, nothing else, within
// the signed 64-bit range.
std::optional<std::int64_t> control_protocol_integer(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // A lone sign ends here, and so does empty text, which keeps text.front() below valid.
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // from_chars reads a minus sign but not a plus sign.
  std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  // The digits are already checked, so what can still fail is the range: 9223372036854775808 is
  // one too many and gives nothing.
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string_view defaultSocketDir() { return ZUL_USB_DAEMON_SOCKET_DIR; }

std::string socketPath() {
  const char *dir = std::getenv("ZUL_USB_DAEMON_DIR");
  std::string path = dir != nullptr && *dir != '\0' ? std::string(dir) : std::string(defaultSocketDir());
  return path + "/control";
}

wuk::Bytes frame(std::string_view message) {
  char header[8];
  // The 15 bytes of "plugged_devices" give "000F". Exactly four digits are copied below, so the
  // size must fit in them.
  std::snprintf(header, sizeof header, "%04X", static_cast<unsigned>(message.size()));
  std::string out(header, 4);
  out.append(message);
  return wuk::Bytes::copy_from(out);
}

std::optional<std::vector<std::string>> takeMessages(wuk::BytesMut &buffer) {
  std::vector<std::string> messages;
  std::size_t used = 0;
  const std::uint8_t *bytes = buffer.data();
  const std::size_t size = buffer.size();
  while (size - used >= 4) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const int digit = control_protocol_hex_digit(bytes[used + i]);
      // The buffer is left as it was, bad header included, so another call would stop at the same
      // place; the caller has to give up the connection.
      if (digit < 0) return std::nullopt;
      length = length * 16 + static_cast<std::size_t>(digit);
    }
    // With "0003abc0005de" the first frame sets used to 7; the second wants 5 bytes and has 2, so
    // its 6 bytes stay, header included, and are parsed again after the next read.
    if (size - used - 4 < length) break;
    messages.push_back(zul::utf8_lossy(std::string_view(reinterpret_cast<const char *>(bytes + used + 4), length)));
    used += 4 + length;
  }
  // Consumed frames leave the front at once; only a partial frame stays.
  if (used > 0) {
    // The two ranges can overlap, which memcpy doesn't allow.
    std::memmove(buffer.data(), buffer.data() + used, size - used);
    buffer.resize(size - used);
  }
  return messages;
}

std::vector<std::string> splitEscaped(std::string_view arguments) {
  // Only ASCII bytes are special, so walking bytes of UTF-8 text keeps
  // every multi-byte scalar whole.
  std::vector<std::string> fields;
  std::string current;
  bool escaped = false;
  for (char c : arguments) {
    if (escaped) {
      current.push_back(c);
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == ',') {
      fields.push_back(std::move(current));
      // A moved-from string has no guaranteed content, so it is emptied before reuse.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // Added without a condition: "" gives one empty field and "a," gives two.
  fields.push_back(std::move(current));
  return fields;
}

std::optional<UsbDevice> device(std::string_view arguments) {
  const std::vector<std::string> fields = splitEscaped(arguments);
  // Further fields are ignored. The indexes below count from 0, so fields[2] is the third field.
  if (fields.size() < 13) return std::nullopt;
  const auto base_class = control_protocol_integer(fields[2]);
  const auto sub_class = control_protocol_integer(fields[3]);
  const auto proto = control_protocol_integer(fields[4]);
  const auto vendor = control_protocol_integer(fields[6]);
  const auto product = control_protocol_integer(fields[7]);
  // One unreadable number rejects the whole record.
  if (!base_class || !sub_class || !proto || !vendor || !product) return std::nullopt;
  UsbDevice record;
  record.devname = fields[0];
  record.name = trimSpaces(fields[9]);
  record.manufacturer = trimSpaces(fields[10]);
  record.baseClass = *base_class;
  record.subClass = *sub_class;
  record.proto = *proto;
  record.vendorId = *vendor;
  record.productId = *product;
  return record;
}

Reply classify(std::string_view message) {
  // At most two parts at U+0020: leading spaces skipped, the name up to the
  // next space, then everything after that one space unchanged (an empty
  // rest is no part).
  const std::size_t start = message.find_first_not_of(' ');
  if (start == std::string_view::npos) return OtherReply{};
  const std::size_t space = message.find(' ', start);
  const std::string_view name = message.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
  std::optional<std::string_view> rest;
  if (space != std::string_view::npos && space + 1 < message.size()) rest = message.substr(space + 1);

  if (name == "device_info") {
    if (!rest) return OtherReply{};
    // A malformed record becomes OtherReply, which the query loop skips, so the other devices are
    // still listed.
    if (auto record = device(*rest)) return DeviceReply{std::move(*record)};
    return OtherReply{};
  }
  if (name == "plugged_eol") return EndReply{};
  if (name == "error") {
    // Only the start is compared, so "error not_authorized now" is a refusal too.
    if (rest && rest->starts_with("not_authorized")) return RefusedReply{};
    return OtherReply{};
  }
  return OtherReply{};
}

}  // namespace zul::usb_devices::ControlProtocol
