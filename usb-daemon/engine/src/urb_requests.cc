#include "ivo/urb_requests.hpp"

#include <cstring>

#include "ivo/log.hpp"
#include "ivo/usb_names.hpp"

namespace ivo::urbreq {

namespace {

// The offsets of both layouts (64-bit first).
struct UrbqOff {
  std::size_t o64, o32;
  std::size_t at(bool is64) const { return is64 ? o64 : o32; }
};
constexpr UrbqOff kPipeHandle{24, 16}, kTransferFlags{32, 20}, kTransferBufferLength{36, 24}, kSetup{128, 72},
    kTimeout{56, 36}, kStartFrame{128, 72}, kNumberOfPackets{132, 76}, kIsoPackets{140, 84}, kFeatureSelector{130, 74},
    kIndex{132, 76}, kRequest{129, 73}, kValue{130, 74}, kDescrIndex{130, 74}, kDescrType{131, 75},
    kConfigDescriptor{24, 16}, kSelectIfaceHandle{24, 16}, kSelectIfaceInfo{32, 20}, kFirstIfaceInfo{40, 24},
    kStandard{136, 80}, kBulk{128, 72}, kPipe{40, 24}, kIsochMin{152, 96}, kHandleSize{8, 4};

struct UrbqView {
  std::span<std::uint8_t> u;
  bool is64 = true;
  std::uint64_t read(std::size_t at, std::size_t n) const {
    std::uint64_t v = 0;
    if (at > u.size() || n > u.size() - at) return 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(u[at + i]) << (8 * i);
    return v;
  }
  std::uint64_t read(UrbqOff o, std::size_t n) const { return read(o.at(is64), n); }
  void write(UrbqOff o, std::size_t n, std::uint64_t v) {
    std::size_t at = o.at(is64);
    if (at > u.size() || n > u.size() - at) return;
    for (std::size_t i = 0; i < n; ++i) u[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  std::uint64_t length() const { return read(0, 2); }
};

UrbqView urbq_view(const urb::UrbViews &v) {
  return v.urb64.empty() ? UrbqView{v.urb32, false} : UrbqView{v.urb64, true};
}

Answer urbq_status(const Answer &r, std::uint32_t usbd) {
  urb::setUrbStatus(*r, usbd);
  return r;
}

// The data after the URB may not outgrow a frame.
bool urbq_fits_frame(std::uint64_t urbLength, std::uint64_t dataLength) {
  return urbLength <= kFrameDataLimit && dataLength <= kFrameDataLimit - urbLength;
}

std::shared_ptr<EndpointDescr> urbq_endpoint(Slots &s, std::uint64_t handle) {
  auto config = s.currentConfiguration();
  return config ? config->findEndpoint(handle) : nullptr;
}

}  // namespace

Answer failIncorrectLength(const char *name, const Answer &r) {
  log::message(log::kError, "{} incorrect length of input buffer {}, irp {}", name, r->data.size(), r->irp);
  return urbq_status(r, kUsbdInvalidParameter);
}

Answer failBadHandle(const char *name, std::uint64_t handle, const Answer &r) {
  log::message(log::kError, "{} cannot find {} by its handle {:#x}, irp {}", name, "PipeHandle", handle, r->irp);
  return urbq_status(r, kUsbdInvalidPipeHandle);
}

Answer urb_select_configuration(Slots &s, const Answer &r) {
  urb::UrbViews views = urb::getURB(*r, "urb_select_configuration");
  if (views.empty()) return r;
  UrbqView u = urbq_view(views);
  log::message(log::kDebug, "URB_FUNCTION_SELECT_CONFIGURATION: irp {}", r->irp);
  std::uint64_t l = u.length(), size = r->data.size();
  std::uint64_t f = u.read(kFirstIfaceInfo, 2);
  if (l < f + kFirstIfaceInfo.at(u.is64)) {
    log::message(log::kError, "hdr.Length({}) < cfg.size({}) - iface.size({}) + iface.Length({}), irp {}", l,
                 u.is64 ? 88 : 60, u.is64 ? 48 : 36, f, r->irp);
    return failIncorrectLength("cfg check #1:", r);
  }
  if (u.read(kConfigDescriptor, kHandleSize.at(u.is64)) == 0 && size == l) {
    s.setCurrentConfiguration(nullptr);
    log::message(log::kDebug, "null usb_config_descriptor -> unconfigure device, irp {}", r->irp);
    return urbq_status(r, s.unconfigureDevice(r));
  }
  if (size < l + 9) return failIncorrectLength("cfg check #2:", r);
  std::span<const std::uint8_t> cd(r->data.data() + l, size - l);
  log::message(log::kDebug, "SetConfig({}): {}", cd[5], describeConfigDescriptor(cd));
  if (size != l + static_cast<std::uint64_t>(cd[2] | cd[3] << 8)) return failIncorrectLength("cfg check #3:", r);
  if (int e = usb::validateConfigDescriptor(cd); e < 0) {
    log::message(log::kError, "Wrong usb_config_descriptor, error {}, irp {}", e, r->irp);
    return urbq_status(r, kUsbdInvalidConfigurationDescriptor);
  }
  auto config = ConfigurationDescr::create(views, cd, s.deviceSpeed());
  s.setCurrentConfiguration(config);
  if (!config) {
    log::message(log::kError, "Wrong URB_SELECT_CONFIGURATION, irp {}", r->irp);
    return urbq_status(r, kUsbdInvalidConfigurationDescriptor);
  }
  if (!config->updateFrom(cd) || !config->applyTo(views)) {
    log::message(log::kDebug, "{}", config->toString());
    s.setCurrentConfiguration(nullptr);
    log::message(log::kError, "updateFrom() or applyTo() function failed, irp {}", r->irp);
    return urbq_status(r, kUsbdInvalidConfigurationDescriptor);
  }
  log::message(log::kDebug, "{}", config->toString());
  return urbq_status(r, s.selectConfiguration(r, config));
}

Answer urb_select_interface(Slots &s, const Answer &r) {
  urb::UrbViews views = urb::getURB(*r, "urb_select_interface");
  if (views.empty()) return r;
  UrbqView u = urbq_view(views);
  std::size_t infoAt = kSelectIfaceInfo.at(u.is64);
  std::size_t pipesAt = u.is64 ? 24 : 16, pipeSize = u.is64 ? 24 : 20;
  std::uint64_t pipes = u.read(infoAt + (u.is64 ? 16 : 12), 4);
  log::message(log::kDebug, "URB_FUNCTION_SELECT_INTERFACE(ifnum {}, altnum {}, pipes {}): buf {}, irp {}",
               u.read(infoAt + 2, 1), u.read(infoAt + 3, 1), pipes, r->data.size(), r->irp);
  for (std::uint64_t i = 0; i < pipes && infoAt + pipesAt + (i + 1) * pipeSize <= u.u.size(); ++i) {
    std::size_t p = infoAt + pipesAt + static_cast<std::size_t>(i) * pipeSize;
    std::uint64_t mps = u.read(p, 2), flags = u.read(p + (u.is64 ? 20 : 16), 4);
    if (mps != 0 || flags != 0)
      log::message(log::kDebug, "Pipe[{}]: MaxPacketSize {}, PipeFlags {}", i, mps, flags);
  }
  std::uint64_t l = u.length();
  if (r->data.size() != l) return failIncorrectLength("if check #1:", r);
  std::uint64_t f = u.read(infoAt, 2);
  if (l != f + infoAt) return failIncorrectLength("if check #2:", r);
  auto config = s.currentConfiguration();
  std::uint64_t handle = u.read(kSelectIfaceHandle, kHandleSize.at(u.is64));
  std::uint64_t mask = u.is64 ? ~0ull : 0xFFFFFFFFull;
  if (!config || (config->getHandle() & mask) != handle) {
    log::message(log::kError, "Wrong configuration handle {:#x}, irp {}", handle, r->irp);
    return urbq_status(r, kUsbdInvalidParameter);
  }
  InterfaceRecord record{u.u.subspan(infoAt, static_cast<std::size_t>(f)), u.is64};
  auto iface = InterfaceDescr::create(config, record);
  if (!iface || !iface->updateFrom(config->descriptor())) {
    log::message(log::kError, "updateFrom() function failed, irp {}", r->irp);
    return urbq_status(r, kUsbdInvalidParameter);
  }
  if (std::uint32_t status = s.selectInterface(r, iface); status != 0) return urbq_status(r, status);
  if (!config->replaceIface(iface)) {
    log::message(log::kError, "replaceIface() function failed, irp {}", r->irp);
    return urbq_status(r, kUsbdInvalidParameter);
  }
  log::message(log::kDebug, "{}", config->toString());
  std::vector<std::uint8_t> info;
  iface->asInterface(info, u.is64);
  if (info.empty()) {
    log::message(log::kError, "asInterface() function failed, irp {}", r->irp);
    return urbq_status(r, kUsbdInvalidParameter);
  }
  std::vector<std::uint8_t> out(r->data.bytes().begin(), r->data.bytes().begin() + static_cast<std::ptrdiff_t>(infoAt));
  out.insert(out.end(), info.begin(), info.end());
  out[0] = static_cast<std::uint8_t>(out.size());
  out[1] = static_cast<std::uint8_t>(out.size() >> 8);
  buffer fresh;
  fresh.bytes() = std::move(out);
  r->data = fresh;
  return urbq_status(r, kUsbdSuccess);
}

Answer urb_control_transfer(Slots &s, const Answer &r, bool ex) {
  const char *name = ex ? "URB_FUNCTION_CONTROL_TRANSFER_EX" : "URB_FUNCTION_CONTROL_TRANSFER";
  urb::UrbViews views = urb::getURB(*r, ex ? "urb_control_transfer_ex" : "urb_control_transfer");
  if (views.empty()) return r;
  UrbqView u = urbq_view(views);
  std::uint64_t l = u.length(), size = r->data.size();
  if (l != kStandard.at(u.is64) || size < l) return failIncorrectLength(name, r);
  std::uint8_t setup[8];
  for (int i = 0; i < 8; ++i) setup[i] = static_cast<std::uint8_t>(u.read(kSetup.at(u.is64) + i, 1));
  std::uint16_t wLength = static_cast<std::uint16_t>(setup[6] | setup[7] << 8);
  std::uint64_t tbl = u.read(kTransferBufferLength, 4);
  if (!urbq_fits_frame(l, tbl) || !urbq_fits_frame(l, wLength)) return urbq_status(r, kUsbdInvalidParameter);
  bool out = usb::setupIsHostToDevice(setup[0], wLength);
  if (out && size != l + tbl) {
    log::message(log::kError,
                 "{} OUT: buffer is {} bytes, expected {} (urb {} + TransferBufferLength {}), irp {}; setup {}, WUNP "
                 "Size {} NeedSize {}",
                 name, size, l + tbl, l, tbl, r->irp, urb::setupPacketText(std::span<const std::uint8_t, 8>(setup)),
                 r->size(), r->needSize());
    return failIncorrectLength(ex ? "URB_FUNCTION_CONTROL_TRANSFER_EX OUT" : "URB_FUNCTION_CONTROL_TRANSFER OUT", r);
  }
  std::uint32_t timeout = static_cast<std::uint32_t>(u.read(kTimeout, 4));
  return s.controlTransfer(r, views, out, ex ? &timeout : nullptr);
}

Answer urb_bulk_or_interrupt_transfer(Slots &s, const Answer &r) {
  const char *name = "URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER";
  urb::UrbViews views = urb::getURB(*r, "urb_bulk_or_interrupt_transfer");
  if (views.empty()) return r;
  UrbqView u = urbq_view(views);
  std::uint64_t l = u.length(), size = r->data.size();
  if (l != kBulk.at(u.is64) || size < l) return failIncorrectLength(name, r);
  std::uint64_t handle = u.read(kPipeHandle, kHandleSize.at(u.is64));
  std::uint32_t flags = static_cast<std::uint32_t>(u.read(kTransferFlags, 4));
  std::uint32_t tbl = static_cast<std::uint32_t>(u.read(kTransferBufferLength, 4));
  log::message(log::kDebug, "BULK_INT(PipeHandle {:#x}, {}, TransferBufferLength {}), buf {}, irp {}", handle,
               urb::transferFlagsText(flags, false), tbl, size, r->irp);
  auto ep = urbq_endpoint(s, handle);
  if (!ep) {
    log::message(log::kError, "{} cannot find {} by its handle {:#x}, irp {}", "", "PipeHandle", handle, r->irp);
    return urbq_status(r, kUsbdInvalidPipeHandle);
  }
  if (!urbq_fits_frame(l, tbl)) return urbq_status(r, kUsbdInvalidParameter);
  bool out = usb::endpointIsOut(ep->EndpointAddress);
  if (out && size != l + tbl) {
    log::message(log::kError,
                 "{} OUT: buffer is {} bytes, expected {} (urb {} + TransferBufferLength {}); PipeHandle {:#x}, ep "
                 "0x{:02x}, irp {}, WUNP Size {} NeedSize {}",
                 name, size, l + tbl, l, tbl, handle, ep->EndpointAddress, r->irp, r->size(), r->needSize());
    return failIncorrectLength("URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER OUT", r);
  }
  if (!out) u.write(kTransferFlags, 4, flags | 1u);
  return s.bulkOrInterruptTransfer(r, views, ep, tbl, out);
}

Answer urb_isoch_transfer(Slots &s, const Answer &r) {
  urb::UrbViews views = urb::getURB(*r, "urb_isoch_transfer");
  if (views.empty()) return r;
  UrbqView u = urbq_view(views);
  std::uint64_t l = u.length(), size = r->data.size();
  std::uint64_t min = kIsochMin.at(u.is64);
  if (l < min || size < min) return failIncorrectLength("urb_isoch_transfer", r);
  std::uint64_t handle = u.read(kPipeHandle, kHandleSize.at(u.is64));
  auto ep = urbq_endpoint(s, handle);
  if (!ep) {
    log::message(log::kError, "{} cannot find {} by its handle {:#x}, irp {}", "urb_isoch_transfer", "PipeHandle",
                 handle, r->irp);
    return urbq_status(r, kUsbdInvalidPipeHandle);
  }
  std::uint32_t flags = static_cast<std::uint32_t>(u.read(kTransferFlags, 4));
  std::uint32_t tbl = static_cast<std::uint32_t>(u.read(kTransferBufferLength, 4));
  std::uint64_t packets = u.read(kNumberOfPackets, 4);
  bool out = usb::endpointIsOut(ep->EndpointAddress);
  auto iface = ep->interface.lock();
  auto config = iface ? iface->configuration.lock() : nullptr;
  int speed = config ? config->speed : 0;
  const char *speedName = speed == 2 ? "FULL" : speed == 3 ? "HIGH" : speed == 5 ? "SUPER" : "UNKNOWN";
  log::message(log::kDebug,
               "ISOCH(PipeHandle {:#x}, StartFrame {}, NumberOfPackets {}, Interval {}, Speed {}, {}, "
               "TransferBufferLength {}, {}), buf {}, irp {}",
               handle, static_cast<std::int32_t>(u.read(kStartFrame, 4)), packets, ep->Interval, speedName,
               urb::transferFlagsText(flags, false), tbl, out ? "OUT" : "IN", size, r->irp);
  std::uint64_t n = packets == 0 ? 1 : packets;
  if (l < min + 12 * (n - 1)) return failIncorrectLength("ISOCH: bad TransferBuffer offset - ", r);
  if (size != l + (out ? tbl : 0)) return failIncorrectLength("ISOCH: bad buffer size - ", r);
  if (!urbq_fits_frame(l, tbl)) return urbq_status(r, kUsbdInvalidParameter);
  // The packets' Offsets rise and stay within the transfer buffer, so no
  // packet asks for a negative or out-of-buffer count.
  std::uint64_t previous = 0;
  for (std::uint64_t i = 0; i < packets; ++i) {
    std::uint64_t offset = u.read(kIsoPackets.at(u.is64) + static_cast<std::size_t>(12 * i), 4);
    if (offset < previous || offset > tbl) {
      log::message(log::kError, "ISOCH: packet {} Offset {} out of order or beyond TransferBufferLength {}, irp {}", i,
                   offset, tbl, r->irp);
      return urbq_status(r, kUsbdInvalidParameter);
    }
    previous = offset;
  }
  if (!out) u.write(kTransferFlags, 4, flags | 1u);
  Answer answer = s.isochTransfer(r, views, ep, out);
  if (out && !answer) s.handleIsochRate(r);
  return answer;
}

Answer urb_control_feature_request(Slots &s, const Answer &r, const char *name, bool set, std::uint8_t recipient) {
  urb::UrbViews views = urb::getURB(*r, "urb_control_feature_request");
  if (views.empty()) return r;
  UrbqView u = urbq_view(views);
  std::uint64_t l = u.length();
  if (l != kStandard.at(u.is64) || r->data.size() != l) return failIncorrectLength(name, r);
  log::message(log::kDebug, "{}({}, FeatureSelector {:#x}, Index {:#x}): buf {}, irp {}", name,
               set ? "SET_FEATURE" : "CLEAR_FEATURE", u.read(kFeatureSelector, 2), u.read(kIndex, 2), r->data.size(),
               r->irp);
  return s.featureRequest(r, views, recipient, set ? 3 : 1);
}

Answer urb_control_vendor_or_class_request(Slots &s, const Answer &r, const char *name, std::uint8_t type,
                                           std::uint8_t recipient) {
  urb::UrbViews views = urb::getURB(*r, "urb_control_vendor_or_class_request");
  if (views.empty()) return r;
  UrbqView u = urbq_view(views);
  std::uint64_t l = u.length(), size = r->data.size();
  if (l != kStandard.at(u.is64) || size < l) return failIncorrectLength(name, r);
  std::uint32_t flags = static_cast<std::uint32_t>(u.read(kTransferFlags, 4));
  std::uint32_t tbl = static_cast<std::uint32_t>(u.read(kTransferBufferLength, 4));
  bool in = flags & 1;
  if (!urbq_fits_frame(l, tbl)) return urbq_status(r, kUsbdInvalidParameter);
  std::uint64_t expected = in ? l : l + tbl;
  if (size != expected) {
    log::message(log::kError, "!!! changing unexpected buffer size {} to {}", size, expected);
    r->data.bytes().resize(static_cast<std::size_t>(expected), 0);
    views = urb::getURB(*r, "urb_control_vendor_or_class_request");
    if (views.empty()) return r;
    u = urbq_view(views);
  }
  log::message(log::kDebug,
               "{}({}, {}, {}, Request {:#x}, Value {:#x}, Index {:#x}, TransferBufferLength {}), buf {}, irp {}", name,
               urb::transferFlagsText(flags, true), usb::get_usb_type(type), usb::get_usb_recipient(recipient),
               u.read(kRequest, 1), u.read(kValue, 2), u.read(kIndex, 2), tbl, r->data.size(), r->irp);
  u.write(kTransferFlags, 4, flags | 0x0Au);
  std::uint8_t bm = static_cast<std::uint8_t>(type | recipient | (in ? 0x80 : 0));
  return s.vendorOrClassRequest(r, views, bm, !in);
}

Answer urb_control_descriptor_request(Slots &s, const Answer &r, const char *name, bool get,
                                      std::uint8_t recipient) {
  urb::UrbViews views = urb::getURB(*r, "urb_control_descriptor_request");
  if (views.empty()) return r;
  UrbqView u = urbq_view(views);
  std::uint64_t l = u.length(), size = r->data.size();
  std::uint64_t tbl = u.read(kTransferBufferLength, 4);
  if (l != kStandard.at(u.is64) || (size <= l ? size != l : size != l + tbl)) return failIncorrectLength(name, r);
  if (!urbq_fits_frame(l, tbl)) return urbq_status(r, kUsbdInvalidParameter);
  std::uint8_t index = static_cast<std::uint8_t>(u.read(kDescrIndex, 1));
  std::uint8_t type = static_cast<std::uint8_t>(u.read(kDescrType, 1));
  log::message(log::kDebug,
               "{}({}, DescriptorType {:#x}, Index {:#x}, LangId {:#x}, TransferBufferLength {}), buf {}, irp {}", name,
               get ? "GET" : "SET", type, index, u.read(kIndex, 2), tbl, size, r->irp);
  std::uint8_t bm = static_cast<std::uint8_t>(get ? 0x80 | recipient : recipient);
  return s.descriptorRequest(r, views, bm, get ? 6 : 7, static_cast<std::uint16_t>(type * 256 + index), get, size > l);
}

Answer urb_control_get_status_request(Slots &s, const Answer &r, const char *name, std::uint8_t recipient) {
  urb::UrbViews views = urb::getURB(*r, "urb_control_get_status_request");
  if (views.empty()) return r;
  UrbqView u = urbq_view(views);
  std::uint64_t l = u.length(), size = r->data.size();
  std::uint64_t tbl = u.read(kTransferBufferLength, 4);
  // A size mismatch is logged and marked, and the request goes on.
  if (l != kStandard.at(u.is64) || size != l + tbl) failIncorrectLength(name, r);
  if (tbl != 2) return urbq_status(r, kUsbdInvalidParameter);
  log::message(log::kDebug, "{}(Index {:#x}, TransferBufferLength {}), buf {}, irp {}", name, u.read(kIndex, 2), tbl,
               size, r->irp);
  return s.getStatusRequest(r, views, static_cast<std::uint8_t>(0x80 | recipient), 0);
}

Answer urb_pipe_request(Slots &s, const Answer &r, const char *name, int action) {
  urb::UrbViews views = urb::getURB(*r, "urb_pipe_request");
  if (views.empty()) return r;
  UrbqView u = urbq_view(views);
  std::uint64_t l = u.length();
  if (l != kPipe.at(u.is64) || r->data.size() != l) return failIncorrectLength(name, r);
  std::uint64_t handle = u.read(kPipeHandle, kHandleSize.at(u.is64));
  auto ep = urbq_endpoint(s, handle);
  if (!ep) return failBadHandle(name, handle, r);
  log::message(log::kDebug, "{}(handle {:#x}: epaddr {:#x}), buf {}, irp {}", name, handle, ep->EndpointAddress,
               r->data.size(), r->irp);
  return s.pipeRequest(r, ep, action);
}

Answer urb_get_configuration(Slots &s, const Answer &r) {
  urb::UrbViews views = urb::getURB(*r, "urb_get_configuration");
  if (views.empty()) return r;
  UrbqView u = urbq_view(views);
  if (u.length() != kStandard.at(u.is64)) return failIncorrectLength("URB_FUNCTION_GET_CONFIGURATION", r);
  return s.getConfiguration(r, views, static_cast<std::uint32_t>(u.read(kTransferBufferLength, 4)));
}

Answer urb_get_interface(Slots &s, const Answer &r) {
  urb::UrbViews views = urb::getURB(*r, "urb_get_interface");
  if (views.empty()) return r;
  UrbqView u = urbq_view(views);
  if (u.length() != kStandard.at(u.is64)) return failIncorrectLength("URB_FUNCTION_GET_INTERFACE", r);
  return s.getInterface(r, views, static_cast<std::uint32_t>(u.read(kTransferBufferLength, 4)),
                        static_cast<std::uint16_t>(u.read(kIndex, 2)));
}

Answer urb_get_ms_feature_descriptor(Slots &s, const Answer &r) {
  urb::UrbViews views = urb::getURB(*r, "urb_get_ms_feature_descriptor");
  if (views.empty()) return r;
  UrbqView u = urbq_view(views);
  if (u.length() != kStandard.at(u.is64)) return failIncorrectLength("urb_get_ms_feature_descriptor", r);
  return s.getMsFeatureDescriptor(r, views, 0);
}

}  // namespace ivo::urbreq
