#include "ivo/usb_descriptors.hpp"

#include <atomic>

#include <fmt/format.h>

#include "ivo/log.hpp"
#include "ivo/usb_names.hpp"
#include "zul/core/enum_text.hpp"

namespace ivo {

namespace {

std::atomic<std::uint32_t> descr_counter{0};

bool descr_fits(std::span<const std::uint8_t> s, std::size_t at, std::size_t n) { return at <= s.size() && n <= s.size() - at; }

std::uint32_t descr_read(std::span<const std::uint8_t> s, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  if (!descr_fits(s, at, n)) return 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint32_t>(s[at + i]) << (8 * i);
  return v;
}

void descr_write(std::span<std::uint8_t> s, std::size_t at, std::size_t n, std::uint64_t v) {
  if (!descr_fits(s, at, n)) return;
  for (std::size_t i = 0; i < n; ++i) s[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Offsets of the two layouts.
struct DescrLayout {
  std::size_t pipes, pipeSize, numberOfPipes, handleSize, maxTransfer, pipeFlags, configHandle, firstRecord, oneRecord;
};
constexpr DescrLayout kDescr64{24, 24, 16, 8, 16, 20, 32, 40, 48};
constexpr DescrLayout kDescr32{16, 20, 12, 4, 12, 16, 20, 24, 36};
const DescrLayout &descr_layout(bool is64) { return is64 ? kDescr64 : kDescr32; }

// The record holds its header and `pipes` pipe records.
bool descr_record_holds(const InterfaceRecord &r, std::uint32_t pipes) {
  const DescrLayout &l = descr_layout(r.is64);
  return r.bytes.size() >= l.pipes && pipes <= (r.bytes.size() - l.pipes) / l.pipeSize;
}

constexpr auto kPipeTypeNames = zul::enum_texts<std::uint32_t>({
    {0, "CONTROL"}, {1, "ISOC"}, {2, "BULK"}, {3, "INT"},
});

const char *descr_pipe_type_name(std::uint32_t t) { return kPipeTypeNames.c_str(t, "INVALID"); }

}  // namespace

std::uint64_t nextDescriptorHandle() { return static_cast<std::uint64_t>(descr_counter.fetch_add(1) + 1u); }

std::vector<InterfaceRecord> selectConfigurationRecords(const urb::UrbViews &urb) {
  bool is64 = !urb.urb64.empty();
  std::span<std::uint8_t> u = is64 ? urb.urb64 : urb.urb32;
  std::vector<InterfaceRecord> out;
  if (u.size() < 2) return out;
  std::size_t end = descr_read(u, 0, 2);
  if (end > u.size()) return out;
  std::size_t pos = descr_layout(is64).firstRecord;
  while (pos < end) {
    std::size_t length = descr_read(u, pos, 2);
    if (pos + 2 > end || length == 0 || length > end - pos || out.size() >= 126) return {};
    out.push_back({u.subspan(pos, length), is64});
    pos += length;
  }
  if (pos != end && !out.empty()) return {};
  return out;
}

// ---- endpoints ----

std::shared_ptr<EndpointDescr> EndpointDescr::create(const std::shared_ptr<InterfaceDescr> &iface, std::uint8_t index,
                                                     const InterfaceRecord &record) {
  const DescrLayout &l = descr_layout(record.is64);
  if (!descr_record_holds(record, index + 1u)) return nullptr;
  std::span<const std::uint8_t> p = record.bytes.subspan(l.pipes + index * l.pipeSize, l.pipeSize);
  auto ep = std::make_shared<EndpointDescr>();
  ep->interface = iface;
  ep->pipeIndex = index;
  ep->handle = nextDescriptorHandle();
  ep->MaximumPacketSize = static_cast<std::uint16_t>(descr_read(p, 0, 2));
  ep->EndpointAddress = p[2];
  ep->Interval = p[3];
  ep->PipeType = descr_read(p, 4, 4);
  ep->MaximumTransferSize = descr_read(p, l.maxTransfer, 4);
  ep->changeMaxPacket = descr_read(p, l.pipeFlags, 4) & 1;
  ep->defaultTransferSize = ep->MaximumTransferSize == 0 || ep->MaximumTransferSize == 0xFFFFFFFFu;
  ep->setDefaultTransferSize(false);
  return ep;
}

int EndpointDescr::speed() const {
  auto iface = interface.lock();
  auto config = iface ? iface->configuration.lock() : nullptr;
  return config && config->speed != 0 ? config->speed : 3;
}

void EndpointDescr::setDefaultTransferSize(bool force) {
  if (!force && MaximumTransferSize != 0 && MaximumTransferSize != 0xFFFFFFFFu) return;
  switch (PipeType) {
    case 0: MaximumTransferSize = usb::endpointNumber(EndpointAddress) != 0 ? 65536 : 4096; break;
    case 1: {
      auto iface = interface.lock();
      auto config = iface ? iface->configuration.lock() : nullptr;
      if (config) MaximumTransferSize = config->speed == 3 ? 1024 : 256;
      break;
    }
    case 2: MaximumTransferSize = 0x344000; break;
    case 3: MaximumTransferSize = 0x400000; break;
    default: break;
  }
}

void EndpointDescr::updateFrom(std::span<const std::uint8_t> d) {
  if (d.size() < 7) return;
  EndpointAddress = d[2];
  Interval = d[6];
  PipeType = d[3] & 3u;
  wMaxPacketSize = static_cast<std::uint16_t>(d[4] | d[5] << 8);
  if (!(changeMaxPacket && MaximumPacketSize != 0))
    MaximumPacketSize = static_cast<std::uint16_t>(usb::effectiveMaxPacketSize(speed(), wMaxPacketSize));
  if (defaultTransferSize || MaximumTransferSize == 0) setDefaultTransferSize(true);
}

std::string EndpointDescr::toString() const {
  return fmt::format("ENDPOINT(Handle {:x}, EndpointAddress {:x}(#{:x}), {} {}{}, MaxTransferSize {:x}, MaxPacketSize "
                     "{:x}(wMaxPacketSize {:x}), Interval {:x}) ",
                     handle, EndpointAddress, usb::endpointNumber(EndpointAddress), descr_pipe_type_name(PipeType),
                     EndpointAddress & 0x80 ? "IN" : "OUT", changeMaxPacket ? ", CHANGE_MAX_PACKET" : "",
                     MaximumTransferSize, MaximumPacketSize, wMaxPacketSize, Interval);
}

// ---- interfaces ----

std::shared_ptr<InterfaceDescr> InterfaceDescr::create(const std::shared_ptr<ConfigurationDescr> &config,
                                                       const InterfaceRecord &record) {
  const DescrLayout &l = descr_layout(record.is64);
  if (record.bytes.size() < l.pipes) return nullptr;
  std::uint32_t pipes = descr_read(record.bytes, l.numberOfPipes, 4);
  if (!descr_record_holds(record, pipes)) return nullptr;
  auto iface = std::make_shared<InterfaceDescr>();
  iface->self = iface;
  iface->configuration = config;
  iface->InterfaceNumber = record.bytes[2];
  iface->AlternateSetting = record.bytes[3];
  iface->Class = record.bytes[4];
  iface->SubClass = record.bytes[5];
  iface->Protocol = record.bytes[6];
  iface->handle = nextDescriptorHandle();
  iface->endpoints.reserve(pipes);
  for (std::uint32_t i = 0; i < pipes && i < 256; ++i) {
    auto ep = EndpointDescr::create(iface, static_cast<std::uint8_t>(i), record);
    if (!ep) break;
    iface->endpoints.push_back(std::move(ep));
  }
  if (iface->endpoints.size() != pipes) return nullptr;
  return iface;
}

std::shared_ptr<EndpointDescr> InterfaceDescr::endpointAt(std::size_t index) const {
  return index < endpoints.size() ? endpoints[index] : nullptr;
}

bool InterfaceDescr::updateFromDescriptor(std::span<const std::uint8_t> c, std::size_t at) {
  if (!usb::isInterfaceDescriptor(c, at)) return false;
  if (c[at + 2] != InterfaceNumber || c[at + 3] != AlternateSetting || c[at + 4] != endpoints.size()) return false;
  Class = c[at + 5];
  SubClass = c[at + 6];
  Protocol = c[at + 7];
  std::optional<std::size_t> pos = usb::nextDescriptor(c, at);
  for (std::size_t done = 0; done < endpoints.size() && pos;) {
    if (usb::isEndpointDescriptor(c, *pos)) endpoints[done++]->updateFrom(c.subspan(*pos, c[*pos]));
    pos = usb::nextDescriptor(c, *pos);
  }
  return true;
}

bool InterfaceDescr::updateFrom(std::span<const std::uint8_t> c) {
  auto at = usb::findInterface(c, InterfaceNumber, AlternateSetting);
  if (!at) return false;
  std::size_t wanted = c[*at + 4];
  if (wanted == endpoints.size()) return updateFromDescriptor(c, *at);
  if (!endpoints.empty()) return false;
  std::vector<std::shared_ptr<EndpointDescr>> made;
  std::optional<std::size_t> pos = usb::nextDescriptor(c, *at);
  while (made.size() < wanted && pos && !usb::isInterfaceDescriptor(c, *pos)) {
    if (usb::isEndpointDescriptor(c, *pos)) {
      auto ep = std::make_shared<EndpointDescr>();
      ep->interface = self;
      ep->pipeIndex = static_cast<std::uint8_t>(made.size());
      ep->handle = nextDescriptorHandle();
      ep->updateFrom(c.subspan(*pos, c[*pos]));
      made.push_back(std::move(ep));
    }
    pos = usb::nextDescriptor(c, *pos);
  }
  if (made.size() != wanted) return false;
  endpoints = std::move(made);
  Class = c[*at + 5];
  SubClass = c[*at + 6];
  Protocol = c[*at + 7];
  return true;
}

bool InterfaceDescr::applyTo(const InterfaceRecord &record) const {
  const DescrLayout &l = descr_layout(record.is64);
  if (record.bytes.size() < l.pipes) return false;
  std::span<std::uint8_t> r = record.bytes;
  if (r[2] != InterfaceNumber || r[3] != AlternateSetting || descr_read(r, l.numberOfPipes, 4) != endpoints.size() ||
      !descr_record_holds(record, static_cast<std::uint32_t>(endpoints.size())))
    return false;
  descr_write(r, 8, l.handleSize, handle);
  r[4] = Class;
  r[5] = SubClass;
  r[6] = Protocol;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const EndpointDescr &ep = *endpoints[i];
    std::span<std::uint8_t> p = r.subspan(l.pipes + i * l.pipeSize, l.pipeSize);
    bool flag = descr_read(p, l.pipeFlags, 4) & 1;
    if (flag != ep.changeMaxPacket || (flag && descr_read(p, 0, 2) != ep.MaximumPacketSize)) return false;
    descr_write(p, 0, 2, ep.MaximumPacketSize);
    descr_write(p, l.maxTransfer, 4, ep.MaximumTransferSize);
    p[2] = ep.EndpointAddress;
    p[3] = ep.Interval;
    descr_write(p, 4, 4, ep.PipeType);
    descr_write(p, 8, l.handleSize, ep.handle);
  }
  return true;
}

void InterfaceDescr::asInterface(std::vector<std::uint8_t> &out, bool is64) const {
  const DescrLayout &l = descr_layout(is64);
  std::size_t n = endpoints.size();
  std::size_t size = l.oneRecord + (n > 1 ? (n - 1) * l.pipeSize : 0);
  out.assign(size, 0);
  std::span<std::uint8_t> r(out);
  descr_write(r, 0, 2, size);
  r[2] = InterfaceNumber;
  r[3] = AlternateSetting;
  descr_write(r, l.numberOfPipes, 4, n);
  if (!applyTo({r, is64})) out.clear();
}

std::string InterfaceDescr::toString() const {
  std::string s = fmt::format("INTERFACE #{}(Handle {:x}, AlternateSetting {:x}, Class {:x}, SubClass {:x}, Protocol "
                              "{:x}, Endpoints {:x}) ",
                              InterfaceNumber, handle, AlternateSetting, Class, SubClass, Protocol, endpoints.size());
  for (const auto &ep : endpoints) s += ep->toString();
  return s;
}

// ---- configurations ----

std::shared_ptr<ConfigurationDescr> ConfigurationDescr::create(const urb::UrbViews &urb,
                                                               std::span<const std::uint8_t> cd, int speed) {
  if (cd.size() < 9) return nullptr;
  auto records = selectConfigurationRecords(urb);
  if (records.size() != cd[4]) {
    log::message(log::kWarning, "ConfigurationDescr::create(): iface_cnt({}) != cd.bNumInterfaces({})",
                 records.size(), cd[4]);
    return nullptr;
  }
  auto config = std::make_shared<ConfigurationDescr>();
  config->speed = speed;
  config->configurationValue = cd[5];
  config->handle = nextDescriptorHandle();
  std::size_t total = std::min<std::size_t>(static_cast<std::size_t>(cd[2] | cd[3] << 8), cd.size());
  config->descriptor_.assign(cd.begin(), cd.begin() + static_cast<std::ptrdiff_t>(total));
  config->interfaces.reserve(cd[4]);
  config->pipes_.max_load_factor(1.0f);
  config->pipes_.reserve(64);
  for (const InterfaceRecord &r : records) {
    auto iface = InterfaceDescr::create(config, r);
    if (!iface) break;
    config->interfaces.push_back(std::move(iface));
  }
  if (config->interfaces.size() != records.size()) {
    log::message(log::kWarning, "ConfigurationDescr::create(): getNumInterfaces() != iface_cnt; {} != {}",
                 config->interfaces.size(), records.size());
    return nullptr;
  }
  log::message(log::kDebug, "ConfigurationDescr::create(): getNumInterfaces() - {}, iface_cnt - {}, getHandle() - {}",
               config->interfaces.size(), records.size(), config->handle);
  config->rebuildPipeIndex();
  return config;
}

std::shared_ptr<InterfaceDescr> ConfigurationDescr::interfaceAt(std::size_t index) const {
  return index < interfaces.size() ? interfaces[index] : nullptr;
}

std::shared_ptr<EndpointDescr> ConfigurationDescr::findEndpoint(std::uint64_t pipeHandle) const {
  auto it = pipes_.find(pipeHandle);
  return it == pipes_.end() ? nullptr : it->second.lock();
}

void ConfigurationDescr::rebuildPipeIndex() {
  pipes_.clear();
  for (const auto &iface : interfaces)
    for (const auto &ep : iface->endpoints)
      if (!pipes_.emplace(ep->handle, ep).second)
        log::message(log::kError, "could not save endpoint #{}", ep->pipeIndex);
}

std::shared_ptr<InterfaceDescr> ConfigurationDescr::replaceIface(const std::shared_ptr<InterfaceDescr> &iface) {
  for (auto &slot : interfaces)
    if (slot->InterfaceNumber == iface->InterfaceNumber) {
      auto old = std::move(slot);
      slot = iface;
      rebuildPipeIndex();
      return old;
    }
  return nullptr;
}

bool ConfigurationDescr::updateFrom(std::span<const std::uint8_t> c) {
  if (c.size() < 9 || c[5] != configurationValue || c[4] != interfaces.size()) return false;
  for (const auto &iface : interfaces) {
    auto at = usb::findInterface(c, iface->InterfaceNumber, iface->AlternateSetting);
    if (!at || !iface->updateFromDescriptor(c, *at)) return false;
  }
  return true;
}

bool ConfigurationDescr::applyTo(const urb::UrbViews &urb) const {
  auto records = selectConfigurationRecords(urb);
  if (records.size() != interfaces.size()) return false;
  bool is64 = !urb.urb64.empty();
  descr_write(is64 ? urb.urb64 : urb.urb32, descr_layout(is64).configHandle, descr_layout(is64).handleSize, handle);
  for (const InterfaceRecord &r : records) {
    std::shared_ptr<InterfaceDescr> match;
    for (const auto &iface : interfaces)
      if (iface->InterfaceNumber == r.bytes[2] && (r.bytes[3] == 255 || iface->AlternateSetting == r.bytes[3])) {
        match = iface;
        break;
      }
    if (!match || !match->applyTo(r)) return false;
  }
  return true;
}

std::string ConfigurationDescr::toString() const {
  std::string s = fmt::format("CONFIGURATION #{}(Handle {:x}, Interfaces {:x}) ", configurationValue, handle,
                              interfaces.size());
  for (const auto &iface : interfaces) s += iface->toString();
  return s;
}

// ---- raw dumps ----

std::string describeEndpointDescriptor(std::span<const std::uint8_t> c, std::size_t at) {
  if (!usb::isEndpointDescriptor(c, at)) return "bad usb_endpoint_descriptor";
  const std::uint8_t *d = c.data() + at;
  std::string s = fmt::format("endpoint(bLength {}, {}, bEndpointAddress {}(#{}), {} {}, bmAttributes {}, "
                              "wMaxPacketSize {}, bInterval {}",
                              d[0], usb::get_descr_type(d[1]), d[2], usb::endpointNumber(d[2]),
                              usb::get_transfer_type_str(d[3] & 3u), d[2] & 0x80 ? "IN" : "OUT", d[3], d[4] | d[5] << 8,
                              d[6]);
  if (d[0] > 8) s += fmt::format(", bRefresh {}, bSynchAddress {}", d[7], d[8]);
  return s + ") ";
}

std::string describeInterfaceDescriptor(std::span<const std::uint8_t> c, std::size_t at) {
  if (!usb::isInterfaceDescriptor(c, at)) return "bad usb_interface_descriptor";
  const std::uint8_t *d = c.data() + at;
  std::string s = fmt::format("interface(bLength {}, {}, bInterfaceNumber {}, bAlternateSetting {}, bNumEndpoints {}, "
                              "bInterfaceClass {}, bInterfaceSubClass {}, bInterfaceProtocol {}, iInterface {}) ",
                              d[0], usb::get_descr_type(d[1]), d[2], d[3], d[4], d[5], d[6], d[7], d[8]);
  unsigned wanted = d[4], found = 0;
  for (auto pos = usb::nextDescriptor(c, at); pos && found < wanted; pos = usb::nextDescriptor(c, *pos))
    if (usb::isEndpointDescriptor(c, *pos)) {
      s += describeEndpointDescriptor(c, *pos);
      ++found;
    }
  return s;
}

std::string describeConfigDescriptor(std::span<const std::uint8_t> c) {
  int count = usb::validateConfigDescriptor(c);
  if (count <= 0) return "bad usb_config_descriptor";
  std::string s = fmt::format("config(bLength {}, {}, wTotalLength {}, bNumInterfaces {}, TotalInterfaces(with Alt) {}, "
                              "bConfigurationValue {}, iConfiguration {}, bmAttributes {}, bMaxPower {}) ",
                              c[0], usb::get_descr_type(c[1]), c[2] | c[3] << 8, c[4], count, c[5], c[6], c[7], c[8]);
  auto at = usb::firstInterface(c, false);
  for (int i = 0; i < count && at; ++i) {
    s += describeInterfaceDescriptor(c, *at);
    at = usb::nextInterface(c, *at);
  }
  return s;
}

}  // namespace ivo
