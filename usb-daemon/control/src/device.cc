#include "ivo/device.hpp"

#include <charconv>

#include <fmt/core.h>

#include "ivo/control_protocol.hpp"
#include "zul/core/base64.hpp"

namespace vantorix {

namespace {
// Stored passwords are XORed with this byte before Base64: the same in every
// component that reads or writes them (the init file too).
constexpr std::uint8_t kDevicePasswordScramble = 0xA5;

std::string device_escape(const std::string &text) { return ivo::control::escapeArgument(text, ","); }

// "+7" is 7, "-1" is 65535; empty, non-numeric or a magnitude above 65535
// is an error.
wuk::Result<std::uint16_t, std::string> device_parse_port(const std::string &text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value > 65535)
    return wuk::err(fmt::format("bad TCP port '{}'", text));
  if (negative) value = (65536 - value) % 65536;
  return static_cast<std::uint16_t>(value);
}
}  // namespace

struct Device::Impl {
  std::string host, remoteHost;
  std::uint16_t tcpPort = 0;
  std::string bus, portPath, shortText;
  std::string nickname, name;
  bool auth = false, encryption = false, compression = false;
  std::string acquiredBy, password;
  bool allowRemoteDisconnect = false;

  void derive() {
    if (host.empty()) {
      auto dash = portPath.find('-');
      if (dash != std::string::npos) bus = "usb" + portPath.substr(0, dash);
    }
    if (!host.empty())
      shortText = fmt::format("{},{},{}", device_escape(host), device_escape(remoteHost), tcpPort);
    else
      shortText = fmt::format("{},{},{},{},{}", device_escape(host), device_escape(remoteHost), tcpPort,
                              device_escape(bus), device_escape(portPath));
  }

  std::string full(bool withPassword) const {
    std::string out = shortText;
    if (!host.empty()) out += fmt::format(",{},{}", device_escape(bus), device_escape(portPath));
    out += fmt::format(",{},{},{},{},{},{},{},{}", device_escape(nickname), device_escape(name),
                       auth ? "A" : "", encryption ? "E" : "", compression ? "C" : "",
                       device_escape(acquiredBy), withPassword ? device_escape(password) : "",
                       allowRemoteDisconnect ? "R" : "");
    return out;
  }
};

Device::Device(std::string host, std::string remoteHost, std::uint16_t tcpPort, std::string bus,
               std::string portPath)
    : impl_(std::make_shared<Impl>()) {
  impl_->host = std::move(host);
  impl_->remoteHost = std::move(remoteHost);
  impl_->tcpPort = tcpPort;
  impl_->bus = std::move(bus);
  impl_->portPath = std::move(portPath);
  impl_->derive();
}

wuk::Result<Device, std::string> Device::parse(const std::vector<std::string> &list, bool local) {
  if (list.size() != 12 && list.size() != 13) return Device();
  if (list[0].empty() != local) return Device();
  auto port = device_parse_port(list[2]);
  if (port.is_err()) return wuk::err(port.error());
  if (port.value() == 0) return Device();
  if (list[3].empty() || list[4].empty()) return Device();
  Device d(list[0], list[1], port.value(), list[3], list[4]);
  Impl &i = *d.impl_;
  i.nickname = list[5];
  i.name = list[6];
  i.encryption = !list[8].empty();
  i.compression = !list[9].empty();
  i.acquiredBy = list[10];
  i.password = list[11];
  i.auth = !list[7].empty();
  if (!i.auth) i.password.clear();
  i.allowRemoteDisconnect = list.size() == 13 && !list[12].empty();
  i.derive();
  return d;
}

Device Device::clone() const {
  Device d;
  if (impl_) d.impl_ = std::make_shared<Impl>(*impl_);
  return d;
}

std::string Device::toString(bool withPassword) const { return impl_ ? impl_->full(withPassword) : std::string(); }

const std::string &Device::shortText() const {
  static const std::string empty_text;
  return impl_ ? impl_->shortText : empty_text;
}

bool Device::isLocal() const { return impl_ && impl_->host.empty(); }
std::string Device::host() const { return impl_ ? impl_->host : std::string(); }
std::string Device::remoteHost() const { return impl_ ? impl_->remoteHost : std::string(); }
bool Device::hasRemoteHost() const { return impl_ && !impl_->remoteHost.empty(); }
std::uint16_t Device::port() const { return impl_ ? impl_->tcpPort : 0; }
std::string Device::bus() const { return impl_ ? impl_->bus : std::string(); }
std::string Device::portPath() const { return impl_ ? impl_->portPath : std::string(); }
std::string Device::nickname() const { return impl_ ? impl_->nickname : std::string(); }
void Device::setNickname(std::string value) {
  if (impl_) impl_->nickname = std::move(value);
}
std::string Device::name() const { return impl_ ? impl_->name : std::string(); }
void Device::setName(std::string value) {
  if (impl_) impl_->name = std::move(value);
}
std::string Device::acquiredBy() const { return impl_ ? impl_->acquiredBy : std::string(); }
void Device::setAcquiredBy(std::string value) {
  if (impl_) impl_->acquiredBy = std::move(value);
}
bool Device::auth() const { return impl_ && impl_->auth; }
void Device::setAuth(bool value) {
  if (!impl_) return;
  impl_->auth = value;
  if (!value) impl_->password.clear();
}
bool Device::encryption() const { return impl_ && impl_->encryption; }
void Device::setEncryption(bool value) {
  if (impl_) impl_->encryption = value;
}
bool Device::compression() const { return impl_ && impl_->compression; }
void Device::setCompression(bool value) {
  if (impl_) impl_->compression = value;
}
bool Device::allowRemoteDisconnect() const { return impl_ && impl_->allowRemoteDisconnect; }
std::string Device::storedPassword() const { return impl_ ? impl_->password : std::string(); }

std::string Device::password() const {
  if (!impl_ || impl_->password.empty()) return {};
  auto bytes = zul::base64::decode(impl_->password, {.skip_white_space = true, .canonical = false});
  if (bytes.is_err()) return {};
  std::string plain;
  for (std::uint8_t b : bytes.value()) plain.push_back(static_cast<char>(b ^ kDevicePasswordScramble));
  return plain;
}

void Device::setPassword(std::string_view plain) {
  if (!impl_) return;
  std::vector<std::uint8_t> scrambled;
  for (char c : plain) scrambled.push_back(static_cast<std::uint8_t>(c) ^ kDevicePasswordScramble);
  impl_->password = zul::base64::encode(scrambled);
  impl_->auth = !plain.empty();
}

bool Device::update(const Device &other) {
  if (!impl_ || !other.impl_ || impl_ == other.impl_) return false;
  std::string before = impl_->full(true);
  std::string shortBefore = impl_->shortText;
  const Impl &o = *other.impl_;
  impl_->nickname = o.nickname;
  impl_->name = o.name;
  impl_->auth = o.auth;
  impl_->encryption = o.encryption;
  impl_->compression = o.compression;
  impl_->acquiredBy = o.acquiredBy;
  impl_->password = o.password;
  impl_->allowRemoteDisconnect = o.allowRemoteDisconnect;
  impl_->derive();
  if (impl_->shortText != shortBefore) return true;
  return impl_->full(true) != before;
}

bool operator==(const Device &a, const Device &b) {
  if (!a.impl_ || !b.impl_) return !a.impl_ && !b.impl_;
  return a.impl_->shortText == b.impl_->shortText;
}

bool operator<(const Device &a, const Device &b) {
  if (!a.impl_) return static_cast<bool>(b.impl_);
  if (!b.impl_) return false;
  return a.impl_->shortText < b.impl_->shortText;
}

std::string portPathFromLocationID(std::uint32_t locationID) {
  std::string text = fmt::format("{}-", locationID >> 24);
  unsigned first = (locationID >> 20) & 0xF;
  text += std::to_string(first);
  if (first == 0) return text;
  for (int shift = 16; shift >= 0; shift -= 4) {
    unsigned port = (locationID >> shift) & 0xF;
    if (port == 0) break;
    text += fmt::format(".{}", port);
  }
  return text;
}

namespace {
// Reads decimal digits at `pos`; false when there are none.
bool device_read_number(std::string_view text, std::size_t &pos, unsigned long &value) {
  std::size_t start = pos;
  value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + static_cast<unsigned long>(text[pos] - '0');
    if (value > 0xFFFFFFFFul) value = 0xFFFFFFFFul + 1;  // saturate: too large anyway
    ++pos;
  }
  return pos > start;
}
}  // namespace

std::uint32_t locationIDFromPortPath(std::string_view text) {
  if (text.size() < 3) return 0;
  std::size_t pos = 0;
  unsigned long bus = 0, first = 0;
  if (!device_read_number(text, pos, bus)) return 0;
  if (pos >= text.size() || text[pos] != '-') return 0;
  ++pos;
  if (!device_read_number(text, pos, first)) return 0;
  if (bus > 255 || first > 15) return 0;
  std::uint32_t id = static_cast<std::uint32_t>(bus) << 24 | static_cast<std::uint32_t>(first) << 20;
  for (int shift = 16; shift >= 0; shift -= 4) {
    if (pos >= text.size() || text[pos] != '.') break;
    ++pos;
    unsigned long port = 0;
    if (!device_read_number(text, pos, port) || port > 15) break;
    id |= static_cast<std::uint32_t>(port) << shift;
  }
  return id;
}

}  // namespace vantorix
