#include "ivo/usb_server.hpp"

#include <cerrno>
#include <cstring>

#include "ivo/config.hpp"
#include "ivo/log.hpp"
#include "ivo/usb_names.hpp"

namespace ivo {

namespace {

using urbreq::Answer;

std::uint64_t srv_get(const buffer &b, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  if (at > b.size() || n > b.size() - at) return 0;
  const std::uint8_t *p = b.bytes().data() + at;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

void srv_put(buffer &b, std::size_t at, std::size_t n, std::uint64_t v) {
  if (at > b.size() || n > b.size() - at) return;
  for (std::size_t i = 0; i < n; ++i) b.data()[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t srv_param(const WUNP_common &r, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n && at + i < wunp::kParametersSize; ++i)
    v |= static_cast<std::uint64_t>(r.parameters[at + i]) << (8 * i);
  return v;
}

Answer srv_status(const Answer &r, std::uint32_t status) {
  r->status = status;
  return r;
}

Answer srv_not_implemented(const Answer &r, const std::string &name) {
  log::message(log::kError, "'{}' not implemeted. irp {}", name, r->irp);
  return srv_status(r, ntstatus::kNotImplemented);
}

Answer srv_not_supported(const Answer &r, const char *name) {
  log::message(log::kDebug, "'{}' not supported, irp {}", name, r->irp);
  return srv_status(r, ntstatus::kNotSupported);
}

Answer srv_urb_obsolete(const Answer &r, const char *name) {
  log::message(log::kDebug, "{} obsolete, irp {}", name, r->irp);
  urb::setUrbStatus(*r, usbd::kNotSupported);
  return r;
}

void srv_set_data(WUNP_common &r, const std::vector<std::uint8_t> &bytes) { r.data.bytes() = bytes; }

// The published GUIDs in their little-endian memory layout.
constexpr std::uint8_t kSrvGuidUsbdi[16] = {0x13, 0x6a, 0xa9, 0xb1, 0xe0, 0x3d, 0x74, 0x45,
                                            0x9b, 0x01, 0xc0, 0x8f, 0xea, 0xb3, 0x18, 0xd6};
constexpr std::uint8_t kSrvGuidUsbcamd[16] = {0xc0, 0x75, 0xcb, 0x2b, 0x7f, 0xb2, 0xd1, 0x11,
                                              0xba, 0x41, 0x00, 0xa0, 0xc9, 0x0d, 0x2b, 0x05};
constexpr std::uint8_t kSrvGuidBusTypeUsb[16] = {0xbc, 0xeb, 0x7d, 0x9d, 0x5d, 0xc8, 0xd1, 0x11,
                                                 0x9e, 0xb4, 0x00, 0x60, 0x08, 0xc3, 0xa1, 0x9a};

const char *const kSrvInternalA[11] = {nullptr,
                                       nullptr,
                                       nullptr,
                                       "IOCTL_INTERNAL_USB_GET_ROOTHUB_PDO",
                                       nullptr,
                                       "IOCTL_INTERNAL_USB_ENABLE_PORT",
                                       "IOCTL_INTERNAL_USB_GET_HUB_COUNT",
                                       "IOCTL_INTERNAL_USB_CYCLE_PORT",
                                       "IOCTL_INTERNAL_USB_GET_HUB_NAME",
                                       "IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION",
                                       "IOCTL_INTERNAL_USB_RECORD_FAILURE"};

}  // namespace

std::vector<std::uint8_t> toUtf16(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::size_t i = 0;
  auto unit = [&out](std::uint32_t u) {
    out.push_back(static_cast<std::uint8_t>(u));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  };
  while (i < text.size()) {
    auto c = static_cast<std::uint8_t>(text[i]);
    std::uint32_t cp = 0;
    std::size_t n = 0;
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      n = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      n = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      n = 4;
    } else {
      n = 0;
    }
    bool ok = n != 0 && i + n <= text.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      auto cc = static_cast<std::uint8_t>(text[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok && ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
               (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    if (!ok) {
      log::message(log::kError, "cannot convert '{}'", text);
      return {};
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
    i += n;
  }
  return out;
}

Server::Server(Net &net) : net_(net), deviceId_(net.shareId()), portPath_(net.portPath()) {}

Server::~Server() { log::message(log::kDebug, "Server instance {} destroyed", static_cast<const void *>(this)); }

std::shared_ptr<EndpointDescr> Server::findEndpoint(std::uint64_t pipeHandle) const {
  return config_ ? config_->findEndpoint(pipeHandle) : nullptr;
}

void Server::receive(const std::shared_ptr<WUNP_in> &packet) {
  std::shared_ptr<WUNP_in> keep = packet;
  if (keep) dispatchIrp(keep);
}

int Server::sendReply(const WUNP_common &request) {
  std::lock_guard<std::mutex> lock(netMutex_);
  if (netGone_) return EBADF;
  return net_.send(urb::buildWunpFrame(request, net_.compression(), false));
}

bool Server::transportConnected() {
  std::lock_guard<std::mutex> lock(netMutex_);
  return !netGone_ && net_.isConnected();
}

void Server::detachTransport() {
  std::lock_guard<std::mutex> lock(netMutex_);
  netGone_ = true;
}

void Server::dispatchIrp(const std::shared_ptr<WUNP_in> &r) {
  if (r->cancel != 0) {
    bool isUrb = r->majorFunction == wunp::kIrpMjInternalDeviceControl && ((r->ioControlCode() >> 2) & 0x3FFF) == 0;
    do_cancel_irp(r, isUrb);
    return;
  }
  // A second request under the number of one still on the device would
  // take the first one's completion: refused, not run.
  if (hasOutstanding(r->irp)) {
    log::message(log::kError, "irp {} is still outstanding; request refused", r->irp);
    r->status = ntstatus::kInvalidParameter;
    if (!r->noResponse) sendReply(*r);
    return;
  }
  Answer answer;
  switch (r->majorFunction) {
    case wunp::kIrpMjDeviceControl: answer = routeDeviceControl(r); break;
    case wunp::kIrpMjInternalDeviceControl: answer = routeInternal(r); break;
    case wunp::kIrpMjPnp: answer = routePnp(r); break;
    case wunp::kIrpMjPnpCallback: answer = routeCallback(r); break;
    default:
      r->status = ntstatus::kNotSupported;
      log::message(log::kError, "Unexpected MajorFunction {:#02X}", r->majorFunction);
      answer = r;
  }
  if (answer) sendReply(*answer);
}

Answer Server::routeInternal(const Answer &r) {
  std::uint32_t fn = (r->ioControlCode() >> 2) & 0x3FFF;
  switch (fn) {
    case 0: return routeUrb(r);
    case 1: return do_reset_port(r);
    case 4: return ioctl_usb_get_port_status(r);
    case 264: return ioctl_usb_get_bus_info(r);
    case 265: return ioctl_usb_get_controller_name(r);
    case 271: return ioctl_usb_get_topology_address(r);
    case 266: return srv_not_supported(r, "USB_GET_BUSGUID_INFO");
    case 267: return srv_not_supported(r, "USB_GET_PARENT_HUB_INFO");
    case 268: return srv_not_supported(r, "USB_GET_DEVICE_HANDLE");
    case 269: return srv_not_supported(r, "USB_GET_DEVICE_HANDLE_EX");
    case 270: return srv_not_supported(r, "USB_GET_TT_DEVICE_HANDLE");
    case 272: return srv_not_supported(r, "USB_IDLE_NOTIFICATION_EX");
    case 273: return srv_not_supported(r, "USB_REQ_GLOBAL_SUSPEND");
    case 274: return srv_not_supported(r, "USB_REQ_GLOBAL_RESUME");
    case 275: return srv_not_implemented(r, "USB_GET_HUB_CONFIG_INFO");
    default: break;
  }
  if (fn < 11 && kSrvInternalA[fn]) return srv_not_implemented(r, kSrvInternalA[fn]);
  std::string text = "IOCTL_INTERNAL_USB_XXX Function " + std::to_string(fn) + " without handler";
  log::message(log::kError, "{} not implemented, irp {}", text, r->irp);
  urb::setUrbStatus(*r, usbd::kNotSupported);
  return srv_status(r, ntstatus::kNotImplemented);
}

Answer Server::routeDeviceControl(const Answer &r) {
  std::uint32_t fn = (r->ioControlCode() >> 2) & 0x3FFF;
  if (fn == 259) return get_node_connection_information(r, false);
  if (fn == 260) return get_descriptor_from_node_connection(r);
  if (fn == 274) return get_node_connection_information(r, true);
  return srv_not_implemented(r, "IRP_MJ_DEVICE_CONTROL: Function " + std::to_string(fn));
}

Answer Server::routePnp(const Answer &r) {
  unsigned minor = r->minorFunction;
  switch (minor) {
    case 0x00: return do_start_device(r);
    case 0x01:
      log::message(log::kDebug, "IRP_MN_QUERY_REMOVE_DEVICE, irp {}", r->irp);
      return srv_status(r, ntstatus::kSuccess);
    case 0x02: return do_remove_device(r);
    case 0x03: return do_cancel_remove_device(r);
    case 0x04: return srv_not_supported(r, "IRP_MN_STOP_DEVICE");
    case 0x05:
      log::message(log::kDebug, "IRP_MN_QUERY_STOP_DEVICE, can't stop, irp {}", r->irp);
      return srv_status(r, ntstatus::kUnsuccessful);
    case 0x06: return srv_not_supported(r, "IRP_MN_CANCEL_STOP_DEVICE");
    case 0x07:
      log::message(log::kDebug, "IRP_MN_QUERY_DEVICE_RELATIONS({}), irp {}",
                   usb::getDeviceRelationStr(static_cast<unsigned>(srv_param(*r, 0, 4))), r->irp);
      r->data.resize(0);
      return srv_status(r, ntstatus::kSuccess);
    case 0x08: return pnp_query_interface(r);
    case 0x09: return pnp_query_capabilities(r);
    case 0x0A: return srv_not_supported(r, "IRP_MN_QUERY_RESOURCES");
    case 0x0B: r->information = 0; return srv_not_supported(r, "IRP_MN_QUERY_RESOURCE_REQUIREMENTS");
    case 0x0C: return pnp_query_device_text(r);
    case 0x0D: r->information = 0; return srv_not_supported(r, "IRP_MN_FILTER_RESOURCE_REQUIREMENTS");
    case 0x0F: return srv_not_supported(r, "IRP_MN_READ_CONFIG");
    case 0x10: return srv_not_supported(r, "IRP_MN_WRITE_CONFIG");
    case 0x11: log::message(log::kDebug, "IRP_MN_EJECT, irp {}", r->irp); return r;
    case 0x12: log::message(log::kDebug, "IRP_MN_SET_LOCK({}), irp {}", r->parameters[0], r->irp); return r;
    case 0x13: return pnp_query_id(r);
    case 0x14: return do_query_pnp_device_state(r);
    case 0x15: return pnp_query_bus_information(r);
    case 0x16: return srv_not_supported(r, "IRP_MN_DEVICE_USAGE_NOTIFICATION");
    case 0x17:
      log::message(log::kDebug, "IRP_MN_SURPRISE_REMOVAL, irp {}", r->irp);
      return srv_status(r, ntstatus::kSuccess);
    case 0x18:
      log::message(log::kDebug, "Unknown IRP_MN_???, {:#02x}, irp {}", minor, r->irp);
      return srv_status(r, ntstatus::kNotSupported);
    case 0x19:
      log::message(log::kDebug, "[S] IRP_MN_DEVICE_ENUMERATED, irp {}", r->irp);
      return srv_status(r, ntstatus::kSuccess);
    default: break;
  }
  if (minor >= 26)
    log::message(log::kError, "IRP_MJ_PNP with unexpected MinorFunction #{} received", minor);
  else
    log::message(log::kError, "PnP MinorFunction #{} received without handler", minor);
  return nullptr;
}

Answer Server::routeCallback(const Answer &r) {
  const std::uint8_t *args = callbackArgs(*r);
  std::int32_t index = -1;
  if (args) std::memcpy(&index, args, 4);
  auto u = static_cast<std::uint32_t>(index);
  static const char *const names[] = {"FI_NULL", "InterfaceReference", "InterfaceDereference"};
  switch (u) {
    case 0:
    case 1:
    case 2: log::message(log::kDebug, "{}, irp {}", names[u], r->irp); return srv_status(r, ntstatus::kSuccess);
    case 3: return callGetUsbdiVersion(r);
    case 4: return do_query_bus_time(r, false);
    case 5:
      log::message(log::kDebug, "SubmitIsoOutUrb: not implemented in WinAPI, irp {}", r->irp);
      return srv_status(r, ntstatus::kNotSupported);
    case 6: return callQueryBusInformation(r);
    case 7: return callIsDeviceHighSpeed(r);
    case 8: return callEnumLogEntry(r);
    case 9: return do_query_bus_time(r, true);
    case 10: return callQueryControllerType(r);
    case 11:
    case 12:
      log::message(log::kDebug, "{}, irp {}", u == 11 ? "USBCAMD_InterfaceReference" : "USBCAMD_InterfaceDereference",
                   r->irp);
      return srv_status(r, ntstatus::kSuccess);
    case 13:
    case 14:
    case 15:
    case 16:
    case 17: return callCamera(r, static_cast<int>(u));
    case 18: return callIsochOutTimer(r);
    default: break;
  }
  log::message(log::kError, "QueryInterface callback {} bad index or null handler, irp {}",
               static_cast<std::size_t>(static_cast<std::int64_t>(index)), r->irp);
  return srv_status(r, ntstatus::kInvalidParameter);
}

Answer Server::routeUrb(const Answer &r) {
  std::size_t header = r->urb64 ? urb::kHeader64 : urb::kHeader32;
  if (r->data.size() == 0) {
    log::message(log::kError, "IOCTL_INTERNAL_USB_SUBMIT_URB: buffer length is zero, irp {}", r->irp);
    return srv_status(r, ntstatus::kInvalidParameter);
  }
  if (r->data.size() < header) {
    log::message(log::kError, "IOCTL_INTERNAL_USB_SUBMIT_URB: buffer length {} < sizeof(URB_HEADER), irp {}",
                 r->data.size(), r->irp);
    return srv_status(r, ntstatus::kInvalidParameter);
  }
  auto fn = static_cast<std::size_t>(srv_get(r->data, 2, 2));
  if (fn >= 57) {
    log::message(log::kError, "Unexpected URB Function #{}", fn);
    urb::setUrbStatus(*r, 0x80000200u);
    return r;
  }
  using namespace urbreq;
  Slots &s = *this;
  switch (fn) {
    case 0x00: return urb_select_configuration(s, r);
    case 0x01: return urb_select_interface(s, r);
    case 0x02: return urb_pipe_request(s, r, "URB_FUNCTION_ABORT_PIPE", 0);
    case 0x03: return srv_urb_obsolete(r, "URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL");
    case 0x04: return srv_urb_obsolete(r, "URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL");
    case 0x05: return srv_urb_obsolete(r, "URB_FUNCTION_GET_FRAME_LENGTH");
    case 0x06: return srv_urb_obsolete(r, "URB_FUNCTION_SET_FRAME_LENGTH");
    case 0x07: return urb_get_current_frame_number(r);
    case 0x08: return urb_control_transfer(s, r, false);
    case 0x09: return urb_bulk_or_interrupt_transfer(s, r);
    case 0x0A: return urb_isoch_transfer(s, r);
    case 0x0B: return urb_control_descriptor_request(s, r, "URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE", true, 0);
    case 0x0C: return urb_control_descriptor_request(s, r, "URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE", false, 0);
    case 0x0D: return urb_control_feature_request(s, r, "URB_FUNCTION_SET_FEATURE_TO_DEVICE", true, 0);
    case 0x0E: return urb_control_feature_request(s, r, "URB_FUNCTION_SET_FEATURE_TO_INTERFACE", true, 1);
    case 0x0F: return urb_control_feature_request(s, r, "URB_FUNCTION_SET_FEATURE_TO_ENDPOINT", true, 2);
    case 0x10: return urb_control_feature_request(s, r, "URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE", false, 0);
    case 0x11: return urb_control_feature_request(s, r, "URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE", false, 1);
    case 0x12: return urb_control_feature_request(s, r, "URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT", false, 2);
    case 0x13: return urb_control_get_status_request(s, r, "URB_FUNCTION_GET_STATUS_FROM_DEVICE", 0);
    case 0x14: return urb_control_get_status_request(s, r, "URB_FUNCTION_GET_STATUS_FROM_INTERFACE", 1);
    case 0x15: return urb_control_get_status_request(s, r, "URB_FUNCTION_GET_STATUS_FROM_ENDPOINT", 2);
    case 0x17: return urb_control_vendor_or_class_request(s, r, "URB_FUNCTION_VENDOR_DEVICE", 0x40, 0);
    case 0x18: return urb_control_vendor_or_class_request(s, r, "URB_FUNCTION_VENDOR_INTERFACE", 0x40, 1);
    case 0x19: return urb_control_vendor_or_class_request(s, r, "URB_FUNCTION_VENDOR_ENDPOINT", 0x40, 2);
    case 0x1A: return urb_control_vendor_or_class_request(s, r, "URB_FUNCTION_CLASS_DEVICE", 0x20, 0);
    case 0x1B: return urb_control_vendor_or_class_request(s, r, "URB_FUNCTION_CLASS_INTERFACE", 0x20, 1);
    case 0x1C: return urb_control_vendor_or_class_request(s, r, "URB_FUNCTION_CLASS_ENDPOINT", 0x20, 2);
    case 0x1E: return urb_pipe_request(s, r, "URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL", 3);
    case 0x1F: return urb_control_vendor_or_class_request(s, r, "URB_FUNCTION_CLASS_OTHER", 0x20, 3);
    case 0x20: return urb_control_vendor_or_class_request(s, r, "URB_FUNCTION_VENDOR_OTHER", 0x40, 3);
    case 0x21: return urb_control_get_status_request(s, r, "URB_FUNCTION_GET_STATUS_FROM_OTHER", 3);
    case 0x22: return urb_control_feature_request(s, r, "URB_FUNCTION_CLEAR_FEATURE_TO_OTHER", false, 3);
    case 0x23: return urb_control_feature_request(s, r, "URB_FUNCTION_SET_FEATURE_TO_OTHER", true, 3);
    case 0x24: return urb_control_descriptor_request(s, r, "URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT", true, 2);
    case 0x25: return urb_control_descriptor_request(s, r, "URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT", false, 2);
    case 0x26: return urb_get_configuration(s, r);
    case 0x27: return urb_get_interface(s, r);
    case 0x28: return urb_control_descriptor_request(s, r, "URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE", true, 1);
    case 0x29: return urb_control_descriptor_request(s, r, "URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE", false, 1);
    case 0x2A: return urb_get_ms_feature_descriptor(s, r);
    case 0x30: return urb_pipe_request(s, r, "URB_FUNCTION_SYNC_RESET_PIPE", 1);
    case 0x31: return urb_pipe_request(s, r, "URB_FUNCTION_SYNC_CLEAR_STALL", 2);
    case 0x32: return urb_control_transfer(s, r, true);
    case 0x35: return srv_not_implemented(r, "URB_FUNCTION_OPEN_STATIC_STREAMS");
    case 0x36: return srv_not_implemented(r, "URB_FUNCTION_CLOSE_STATIC_STREAMS");
    case 0x37: return srv_not_implemented(r, "URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER_USING_CHAINED_MDL");
    case 0x38: return srv_not_implemented(r, "URB_FUNCTION_ISOCH_TRANSFER_USING_CHAINED_MDL");
    default: break;
  }
  log::message(log::kError, "Reserved URB Function #{} called", fn);
  urb::setUrbStatus(*r, usbd::kNotSupported);
  return r;
}

// Isochronous OUT pacing: the peer learns a new timer at the tenth and the
// twentieth request in flight, and again when the count falls back to four.
void Server::handleIsochRate(const Answer &) {
  std::int32_t p = isochOutstanding_.fetch_add(1);
  if (p <= 2) log::message(log::kDebug, "{}: {}", "handleIsochRate", p + 1);
  if (p == 9) sendNewIsochTimer(10);
  if (p == 19) sendNewIsochTimer(15);
}

void Server::onIsochTransferDone() {
  if (isochOutstanding_.fetch_sub(1) == 5) sendNewIsochTimer(4);
}

void Server::sendNewIsochTimer(long ms) {
  WUNP_in timer;
  timer.irp = 0xFFFFFFFFu;
  timer.majorFunction = wunp::kIrpMjPnpCallback;
  timer.information = static_cast<std::uint64_t>(ms);
  timer.data.bytes().assign(wunp::kBusInterfaceCallSize, 0);
  timer.data.data()[0] = 18;
  int rc = sendReply(timer);
  if (rc != 0)
    log::message(log::kError, "{}({}): {}", "sendNewIsochTimer", ms, std::strerror(rc));
  else
    log::message(log::kDebug, "IsochOutTimer: {} ms", ms);
}

// ---- answers of the bus driver ----

std::uint32_t Server::busBandwidth() const {
  int speed = pnp_ ? pnp_->speed : 0;
  switch (speed) {
    case 1: return 1500;
    case 2: return 12000;
    case 3:
    case 4: return 448000;
    case 5: return 5000000;
    default: break;
  }
  if (speed > 5) return 0;
  log::message(log::kError, "{}({}): invalid argument, {:#x} will be returned", "get_bus_bandwidth", 0, 0x6d600);
  return 448000;
}

std::string Server::controllerName() const { return pnp_ ? pnp_->rootHubProduct : std::string(); }

Answer Server::pnp_query_id(const Answer &r) {
  auto type = static_cast<std::uint32_t>(srv_param(*r, 0, 4));
  r->status = 0;
  r->information = 0;
  r->data.resize(0);
  PnPInfo none;
  const PnPInfo &p = pnp_ ? *pnp_ : none;
  std::string text;
  const char *name = "unknown type";
  auto zero = std::string(1, '\0');
  switch (type) {
    case 0:
      name = "BusQueryDeviceID";
      text = fmt::format("USB\\Vid_{:04x}&Pid_{:04x}", p.idVendor, p.idProduct);
      break;
    case 1:
      name = "BusQueryHardwareIDs";
      text = fmt::format("USB\\Vid_{:04x}&Pid_{:04x}&Rev_{:04x}", p.idVendor, p.idProduct, p.bcdDevice) + zero +
             fmt::format("USB\\Vid_{:04x}&Pid_{:04x}", p.idVendor, p.idProduct) + zero;
      break;
    case 2:
      name = "BusQueryCompatibleIDs";
      if (p.isComposite) {
        text = std::string("USB\\DevClass_00&SubClass_00&Prot_00") + zero + "USB\\DevClass_00&SubClass_00" + zero +
               "USB\\DevClass_00" + zero + "USB\\COMPOSITE" + zero;
      } else {
        text = fmt::format("USB\\Class_{:02x}&SubClass_{:02x}&Prot_{:02x}", p.bDeviceClass, p.bDeviceSubClass,
                           p.bDeviceProtocol) +
               zero + fmt::format("USB\\Class_{:02x}&SubClass_{:02x}", p.bDeviceClass, p.bDeviceSubClass) + zero +
               fmt::format("USB\\Class_{:02x}", p.bDeviceClass) + zero;
      }
      break;
    case 3: {
      name = "BusQueryInstanceID";
      bool usable = !p.serialNumber.empty();
      for (char c : p.serialNumber)
        if (static_cast<unsigned char>(c) <= 0x20 || c == ',') usable = false;
      text = usable ? p.serialNumber : fmt::format("{}", 1u);
      break;
    }
    case 4:
      name = "BusQueryDeviceSerialNumber";
      text = p.serialNumber;
      break;
    default: break;
  }
  text += zero;
  std::string shown = text.substr(0, text.size() - 1);
  for (char &c : shown)
    if (c == '\0') c = '|';
  log::message(log::kDebug, "IRP_MN_QUERY_ID({}): irp {}, len {}, {}", name, r->irp, text.size(), shown);
  srv_set_data(*r, toUtf16(text));
  return r;
}

Answer Server::pnp_query_device_text(const Answer &r) {
  auto type = static_cast<std::uint32_t>(srv_param(*r, 0, 4));
  auto lcid = static_cast<std::uint32_t>(srv_param(*r, 8, 4));
  if (!pnp_) {
    log::message(log::kDebug, "IRP_MN_QUERY_DEVICE_TEXT(, LCID {}), irp {}: ''", lcid, r->irp);
    return srv_status(r, ntstatus::kNoSuchDevice);
  }
  std::string text;
  const char *name = "unknown type";
  if (type == 0 || type == 1) {
    name = type == 0 ? "DeviceTextDescription" : "DeviceTextLocationInformation";
    text = pnp_->product;
  }
  log::message(log::kDebug, "IRP_MN_QUERY_DEVICE_TEXT({}, LCID {}), irp {}: '{}'", name, lcid, r->irp, text);
  if (!text.empty()) {
    r->status = 0;
    r->information = 0;
    text.push_back('\0');
    srv_set_data(*r, toUtf16(text));
  }
  return r;
}

Answer Server::pnp_query_bus_information(const Answer &r) {
  log::message(log::kDebug, "IRP_MN_QUERY_BUS_INFORMATION, irp {}", r->irp);
  r->status = 0;
  r->information = 0;
  std::vector<std::uint8_t> info(24, 0);
  std::memcpy(info.data(), kSrvGuidBusTypeUsb, 16);
  info[16] = 15;
  srv_set_data(*r, info);
  return r;
}

Answer Server::pnp_query_capabilities(const Answer &r) {
  log::message(log::kDebug, "IRP_MN_QUERY_CAPABILITIES, irp {}", r->irp);
  if (!pnp_) return srv_status(r, ntstatus::kNoSuchDevice);
  r->status = ntstatus::kUnsuccessful;
  buffer &b = r->data;
  if (b.size() == 0) {
    log::message(log::kError, "IRP_MN_QUERY_CAPABILITIES with empty buffer");
    return r;
  }
  if (b.size() != 64 || srv_get(b, 0, 2) != 64 || srv_get(b, 2, 2) != 1 || srv_get(b, 8, 4) != 0xFFFFFFFFu ||
      srv_get(b, 12, 4) != 0xFFFFFFFFu) {
    log::message(log::kError, "Unexpected content of DEVICE_CAPABILITIES");
    return r;
  }
  auto flags = static_cast<std::uint32_t>(srv_get(b, 4, 4));
  flags |= (1u << 4) | (1u << 9);
  if (pnp_->serialNumber.empty())
    flags &= ~(1u << 6);
  else
    flags |= 1u << 6;
  srv_put(b, 4, 4, flags);
  srv_put(b, 8, 4, 1);
  srv_put(b, 12, 4, 0);
  const std::uint32_t states[7] = {0, 1, 4, 4, 4, 4, 4};
  for (int i = 0; i < 7; ++i) srv_put(b, 16 + 4 * static_cast<std::size_t>(i), 4, states[i]);
  srv_put(b, 44, 4, 2);
  srv_put(b, 48, 4, 1);
  return srv_status(r, ntstatus::kSuccess);
}

Answer Server::pnp_query_interface(const Answer &r) {
  if (r->data.size() != 16) {
    log::message(log::kError, "IRP_MN_QUERY_INTERFACE: buf len {} != {} (sizeof(GUID)), irp {}", r->data.size(), 16,
                 r->irp);
    return srv_status(r, ntstatus::kInvalidParameter);
  }
  auto size = static_cast<std::size_t>(srv_param(*r, 8, 2));
  auto version = static_cast<std::uint32_t>(srv_param(*r, 10, 2));
  const std::uint8_t *g = r->data.bytes().data();
  std::uint32_t status = ntstatus::kNotSupported;
  if (std::memcmp(g, kSrvGuidUsbdi, 16) == 0) {
    if (version >= 4) {
      log::message(log::kError, "[S] IRP_MN_QUERY_INTERFACE: unsupported interface version {}, irp {}", version,
                   r->irp);
    } else {
      log::message(log::kDebug, "[S] IRP_MN_QUERY_INTERFACE(USB_BUS_INTERFACE_USBDI_GUID), Version {}, Size {}, irp {}",
                   version, size, r->irp);
      static const std::size_t sizes32[4] = {32, 36, 40, 48}, sizes64[4] = {64, 72, 80, 96};
      std::size_t want = r->urb64 ? sizes64[version] : sizes32[version];
      if (size == want)
        status = ntstatus::kSuccess;
      else
        log::message(log::kError, "Interface ver.{} size is {} but expected {}, irp {}", version, size, want, r->irp);
    }
  } else if (std::memcmp(g, kSrvGuidUsbcamd, 16) == 0) {
    if (version == 0x200) {
      log::message(log::kDebug,
                   "IRP_MN_QUERY_INTERFACE(GUID_USBCAMD_INTERFACE), Version {}, Size {} not supported, irp {}", version,
                   size, r->irp);
      std::size_t want = r->urb64 ? 72 : 36;
      if (size != want)
        log::message(log::kError, "Interface ver.{} size is {} but expected {}, irp {}", version, size, want, r->irp);
    } else {
      log::message(log::kError,
                   "IRP_MN_QUERY_INTERFACE: unsupported Version({}), expected USBCAMD_VERSION_200({}), irp {}",
                   version, 0x200, r->irp);
    }
  } else {
    auto d1 = static_cast<std::uint32_t>(srv_get(r->data, 0, 4));
    auto d2 = static_cast<std::uint32_t>(srv_get(r->data, 4, 2));
    auto d3 = static_cast<std::uint32_t>(srv_get(r->data, 6, 2));
    log::message(log::kError,
                 "IRP_MN_QUERY_INTERFACE: unsupported interface GUID "
                 "{{{:08x}-{:04x}-{:04x}-{:02x}-{:02x}-{:02x}-{:02x}-{:02x}-{:02x}-{:02x}-{:02x}}}, irp {}",
                 d1, d2, d3, g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15], r->irp);
  }
  r->data.bytes().assign(size, status == ntstatus::kSuccess ? 0xFF : 0x00);
  srv_put(r->data, 0, 2, r->data.size());
  srv_put(r->data, 2, 2, version);
  if (status == ntstatus::kSuccess) {
    auto context = reinterpret_cast<std::uintptr_t>(this);
    if (r->urb64)
      srv_put(r->data, 8, 8, context);
    else
      srv_put(r->data, 4, 4, context);
  }
  return srv_status(r, status);
}

Answer Server::ioctl_usb_get_bus_info(const Answer &r) {
  r->status = ntstatus::kUnsuccessful;
  if (r->data.size() != 16) {
    log::message(log::kError, "USB_GET_BUS_INFO: buf.size {} != USB_BUS_NOTIFICATION({}), irp {}", r->data.size(), 16,
                 r->irp);
    return r;
  }
  auto type = static_cast<std::int32_t>(srv_get(r->data, 0, 4));
  if (type != 5) {
    log::message(log::kError, "USB_GET_BUS_INFO: NotificationType({}) != AcquireBusInfo, irp {}", type, r->irp);
    return r;
  }
  std::uint32_t bw = busBandwidth();
  std::size_t nameLength = toUtf16(controllerName()).size();
  srv_put(r->data, 4, 4, bw);
  srv_put(r->data, 8, 4, 0);
  srv_put(r->data, 12, 4, nameLength);
  log::message(log::kDebug,
               "USB_GET_BUS_INFO(NotificationType {}, TotalBandwidth {} Mbit/s, ConsumedBandwidth {} Mbit/s, "
               "ControllerNameLength {}), irp {}",
               type, bw / 1000, 0, nameLength, r->irp);
  return srv_status(r, ntstatus::kSuccess);
}

Answer Server::ioctl_usb_get_controller_name(const Answer &r) {
  std::string name = controllerName();
  log::message(log::kDebug, "USB_GET_CONTROLLER_NAME({}), irp {}", name, r->irp);
  name.push_back('\0');
  srv_set_data(*r, toUtf16(name));
  return srv_status(r, ntstatus::kSuccess);
}

Answer Server::ioctl_usb_get_topology_address(const Answer &r) {
  if (r->data.size() != 32) {
    log::message(log::kError, "{}: buf.size {} != USB_TOPOLOGY_ADDRESS({}), irp {}", "ioctl_usb_get_topology_address",
                 r->data.size(), 32, r->irp);
    return srv_status(r, ntstatus::kUnsuccessful);
  }
  r->data.bytes().assign(32, 0);
  srv_put(r->data, 0, 4, 1);
  srv_put(r->data, 4, 4, 1);
  srv_put(r->data, 8, 4, 1);
  std::uint32_t root = pnp_ ? pnp_->portNumbers[0] : 0;
  srv_put(r->data, 16, 2, root);
  std::string hubs;
  for (int i = 0; i < 5; ++i) {
    std::uint32_t port = pnp_ ? pnp_->portNumbers[i + 1] : 0;
    srv_put(r->data, 18 + 2 * static_cast<std::size_t>(i), 2, port);
    if (port != 0) hubs += (i == 0 ? "" : ".") + std::to_string(port);
  }
  log::message(log::kDebug,
               "USB_GET_TOPOLOGY_ADDRESS(PciBusNumber {}, PciDeviceNumber {}, PciFunctionNumber {}, RootHubPortNumber "
               "{}, HubPortNumber[{}]), irp {}",
               1, 1, 1, root, hubs, r->irp);
  return srv_status(r, ntstatus::kSuccess);
}

Answer Server::get_node_connection_information(const Answer &r, bool ex) {
  // The packed structure is 35 bytes; a shorter buffer is grown to hold it
  // (ConnectionIndex kept) rather than written past.
  if (r->data.size() < 35) r->data.resize(35);
  PnPInfo none;
  const PnPInfo &p = pnp_ ? *pnp_ : none;
  buffer &b = r->data;
  auto index = static_cast<std::uint32_t>(srv_get(b, 0, 4));
  b.data()[4] = 18;
  b.data()[5] = 1;
  srv_put(b, 6, 2, p.speed == 3 ? 0x0200 : 0x0110);
  b.data()[8] = static_cast<std::uint8_t>(p.bDeviceClass);
  b.data()[9] = static_cast<std::uint8_t>(p.bDeviceSubClass);
  b.data()[10] = static_cast<std::uint8_t>(p.bDeviceProtocol);
  b.data()[11] = static_cast<std::uint8_t>(p.bMaxPacketSize0);
  srv_put(b, 12, 2, static_cast<std::uint32_t>(p.idVendor));
  srv_put(b, 14, 2, static_cast<std::uint32_t>(p.idProduct));
  srv_put(b, 16, 2, static_cast<std::uint32_t>(p.bcdDevice));
  b.data()[18] = static_cast<std::uint8_t>(p.iManufacturer);
  b.data()[19] = static_cast<std::uint8_t>(p.iProduct);
  b.data()[20] = static_cast<std::uint8_t>(p.iSerialNumber);
  b.data()[21] = static_cast<std::uint8_t>(p.bNumConfigurations);
  b.data()[22] = config_ ? config_->configurationValue : 0;
  int speed = p.speed;
  if (ex) {
    if (config_) speed = config_->speed;
    std::uint8_t s = 1;
    if (speed == 1) s = 0;
    if (speed == 3) s = 2;
    if (speed == 5) s = 3;
    b.data()[23] = s;
  } else {
    b.data()[23] = speed == 1 ? 1 : 0;
  }
  b.data()[24] = 0;
  srv_put(b, 25, 2, index & 0xFFFF);
  srv_put(b, 27, 4, 0);
  srv_put(b, 31, 4, 1);
  log::message(log::kDebug,
               "[S] USB_NODE_CONNECTION_INFORMATION{}: ConnectionIndex {}, CurrentConfigurationValue {}, Speed {}, "
               "DeviceIsHub {}, DeviceAddress {}, NumberOfOpenPipes {}, ConnectionStatus {}",
               ex ? "_EX" : "", index, b.data()[22], usb::get_speed_str(speed), 0, index & 0xFFFF, 0, 1);
  r->information = b.size();
  return srv_status(r, ntstatus::kSuccess);
}

Answer Server::get_descriptor_from_node_connection(const Answer &r) {
  const char *name = "get_descriptor_from_node_connection";
  if (r->data.size() <= 11) {
    log::message(log::kError, "[S] {}: buffer size {} < sizeof(USB_DESCRIPTOR_REQUEST) {}, irp {}", name,
                 r->data.size(), 12, r->irp);
    return srv_status(r, ntstatus::kInvalidBufferSize);
  }
  auto wLength = static_cast<std::size_t>(srv_get(r->data, 10, 2));
  r->data.resize(12 + wLength);
  log::message(log::kDebug,
               "[S] GET_DESCRIPTOR_FROM_NODE_CONNECTION: ConnectionIndex {}, SetupPacket {{bmRequest {:#x}, bRequest "
               "{:#x}, wValue {:#x}, wIndex {:#x}, wLength {:#x}}}, irp {}",
               srv_get(r->data, 0, 4), srv_get(r->data, 4, 1), srv_get(r->data, 5, 1), srv_get(r->data, 6, 2),
               srv_get(r->data, 8, 2), wLength, r->irp);
  std::uint32_t actual = 0;
  int rc = do_get_descriptor_from_node_connection(r, &actual);
  if (rc != 0) {
    log::message(log::kError, "[S] {}: #{} {}, irp {}", name, rc, std::strerror(rc < 0 ? -rc : rc), r->irp);
    r->status = ntstatus::kUnsuccessful;
    actual = 0;
  } else {
    r->status = ntstatus::kSuccess;
    log::message(log::kDebug,
                 "[S] GET_DESCRIPTOR_FROM_NODE_CONNECTION: ConnectionIndex {}, actual_length {}, bLength {}, "
                 "bDescriptorType {}, irp {}",
                 srv_get(r->data, 0, 4), actual, srv_get(r->data, 12, 1), srv_get(r->data, 13, 1), r->irp);
  }
  if (actual > wLength) actual = static_cast<std::uint32_t>(wLength);
  r->data.resize(12 + actual);
  r->information = r->data.size();
  return r;
}

Answer Server::callGetUsbdiVersion(const Answer &r) {
  bool valid = r->data.size() == wunp::kBusInterfaceCallSize;
  std::uint32_t usb = pnp_ ? static_cast<std::uint32_t>(pnp_->rootHubBcdUSB) : 0x200;
  if (valid) {
    srv_put(r->data, 4, 4, 0x600);
    srv_put(r->data, 8, 4, usb);
    srv_put(r->data, 12, 4, 0);
  }
  log::message(log::kDebug,
               "GetUSBDIVersion{}: USBDI_Version {}, Supported_USB_Version {}, HcdCapabilities {}, irp {}",
               pnp_ ? "" : "(PnP info absent!)", valid ? 0x600 : 0, valid ? usb : 0, 0, r->irp);
  return srv_status(r, valid ? ntstatus::kSuccess : ntstatus::kInvalidParameter);
}

Answer Server::callQueryBusInformation(const Answer &r) {
  bool record = r->data.size() >= wunp::kBusInterfaceCallSize;
  auto level = record ? static_cast<std::uint32_t>(srv_get(r->data, 4, 4)) : 0;
  auto length = record ? static_cast<std::uint32_t>(srv_get(r->data, 12, 4)) : 0;
  std::uint32_t bw = busBandwidth();
  std::uint32_t actual = 0;
  bool ok = false;
  if (record && level == 0 && length == 8 && r->data.size() == 56) {
    srv_put(r->data, 48, 4, bw);
    srv_put(r->data, 52, 4, 0);
    srv_put(r->data, 16, 4, 8);
    srv_put(r->data, 20, 4, 0);
    log::message(log::kDebug,
                 "QueryBusInformation(Level {}, BufferLength {}) -> TotalBandwidth {} Mbit/s, ConsumedBandwidth {} "
                 "Mbit/s; buf {}, irp {}",
                 level, length, bw / 1000, 0, r->data.size(), r->irp);
    return srv_status(r, ntstatus::kSuccess);
  }
  if (record && level == 1 && length >= 16 && r->data.size() == 48 + static_cast<std::uint64_t>(length)) {
    srv_put(r->data, 48, 4, bw);
    srv_put(r->data, 52, 4, 0);
    std::string name = controllerName();
    std::vector<std::uint8_t> utf16 = toUtf16(name);
    std::uint64_t n = utf16.size();
    if (n == 0) {
      srv_put(r->data, 56, 4, 0);
      srv_put(r->data, 60, 2, 0);
      actual = length;
      ok = true;
    } else if (n + 12 <= length) {
      std::memcpy(r->data.data() + 60, utf16.data(), utf16.size());
      srv_put(r->data, 56, 4, name.size());
      actual = static_cast<std::uint32_t>(n + 12);
      ok = true;
      log::message(log::kDebug,
                   "QueryBusInformation(Level {}, BufferLength {}, ActualLength {}) -> TotalBandwidth {} Mbit/s, "
                   "ConsumedBandwidth {} Mbit/s, ControllerName '{}'(len {}), buf {}, irp {}",
                   level, length, actual, bw / 1000, 0, name, name.size(), r->data.size(), r->irp);
    } else {
      actual = static_cast<std::uint32_t>(n + 12);
      srv_put(r->data, 16, 4, actual);
      srv_put(r->data, 20, 4, ntstatus::kBufferTooSmall);
    }
    if (ok) {
      srv_put(r->data, 16, 4, actual);
      srv_put(r->data, 20, 4, 0);
      return srv_status(r, ntstatus::kSuccess);
    }
  }
  log::message(log::kDebug,
               "QueryBusInformation(Level {}, BufferLength {}, ActualLength {}): buffer too small or wrong level; buf "
               "{}, hdr {}, irp {}",
               level, length, actual, r->data.size(), 48, r->irp);
  return srv_status(r, ntstatus::kInvalidBufferSize);
}

Answer Server::callIsDeviceHighSpeed(const Answer &r) {
  bool valid = r->data.size() == wunp::kBusInterfaceCallSize;
  int speed = pnp_ ? pnp_->speed : 0;
  std::uint32_t result = speed >= 3 ? 1 : 0;
  std::uint32_t word = 2;
  if (speed == 1) word = 0;
  if (speed == 2) word = 1;
  if (speed == 5) word = 3;
  if (valid) {
    srv_put(r->data, 4, 4, result);
    srv_put(r->data, 8, 4, word);
  }
  log::message(log::kDebug, "IsDeviceHighSpeed -> {}{}, irp {}", result, pnp_ ? "" : " (PnP info absent!)", r->irp);
  return srv_status(r, valid ? ntstatus::kSuccess : ntstatus::kInvalidParameter);
}

Answer Server::callEnumLogEntry(const Answer &r) {
  log::message(log::kDebug, "EnumLogEntry: not supported in WinAPI, irp {}", r->irp);
  if (r->data.size() != wunp::kBusInterfaceCallSize) return srv_status(r, ntstatus::kInvalidParameter);
  std::memset(r->data.data() + 4, 0, 16);
  srv_put(r->data, 20, 4, ntstatus::kNotSupported);
  return srv_status(r, ntstatus::kNotSupported);
}

Answer Server::callQueryControllerType(const Answer &r) {
  if (r->data.size() != wunp::kBusInterfaceCallSize) {
    log::message(log::kError, "QueryControllerType: wrong buffer size {}, irp {}", r->data.size(), r->irp);
    return srv_status(r, ntstatus::kInvalidParameter);
  }
  std::uint32_t vendor = pnp_ ? static_cast<std::uint32_t>(pnp_->rootHubVendorId) & 0xFFFF : 0x8086;
  std::uint32_t product = pnp_ ? static_cast<std::uint32_t>(pnp_->rootHubProductId) & 0xFFFF : 0x7112;
  std::uint32_t revision = pnp_ ? static_cast<std::uint32_t>(pnp_->rootHubBcdDevice) & 0xFF : 0;
  std::uint32_t progIf = 0x20;
  if (pnp_ && product == 0) progIf = 0x10;
  if (pnp_ && product == 1) progIf = 0x00;
  srv_put(r->data, 4, 4, 0x2C3);
  srv_put(r->data, 8, 2, vendor);
  srv_put(r->data, 10, 2, product);
  srv_put(r->data, 12, 1, 0x0C);
  srv_put(r->data, 13, 1, 0x03);
  srv_put(r->data, 14, 1, revision);
  srv_put(r->data, 15, 1, progIf);
  srv_put(r->data, 16, 4, 0);
  log::message(log::kDebug,
               "QueryControllerType: HcdiOptionFlags {}, PciVendorId {}, PciDeviceId {}, PciClass {}, PciSubClass {}, "
               "PciRevisionId {}, PciProgIf {}, irp {}",
               0x2C3, vendor, product, 0x0C, 0x03, revision, progIf, r->irp);
  return srv_status(r, ntstatus::kSuccess);
}

Answer Server::callCamera(const Answer &r, int index) {
  std::uint64_t size = r->data.size();
  auto bufLen = static_cast<std::uint32_t>(srv_get(r->data, 8, 4));
  bool valid = false;
  switch (index) {
    case 13:
      valid = size == 48 + static_cast<std::uint64_t>(bufLen);
      if (valid)
        log::message(log::kError,
                     "USBCAMD_WaitOnDeviceEvent: PipeIndex {}, BufferLength {}, LoopBack {}, EventComplete {:#x}, "
                     "EventContext {:#x}, not implemented, irp {}",
                     srv_get(r->data, 4, 4), bufLen, srv_get(r->data, 20, 4) != 0 ? 1 : 0, srv_get(r->data, 24, 8),
                     srv_get(r->data, 32, 8), r->irp);
      else
        log::message(log::kError, "USBCAMD_WaitOnDeviceEvent: invalid buf.size {}, BufferLength {}, irp {}", size,
                     bufLen, r->irp);
      break;
    case 14:
      valid = size == 48 + static_cast<std::uint64_t>(bufLen);
      if (valid)
        log::message(log::kError,
                     "USBCAMD_BulkReadWrite: PipeIndex {}, BufferLength {}, CommandComplete {:#x}, CommandContext "
                     "{:#x}, not implemented, irp {}",
                     srv_get(r->data, 4, 4), bufLen, srv_get(r->data, 24, 8), srv_get(r->data, 32, 8), r->irp);
      else
        log::message(log::kError, "USBCAMD_BulkReadWrite: invalid buf.size {}, BufferLength {}, irp {}", size, bufLen,
                     r->irp);
      break;
    case 15: {
      valid = size == 48;
      auto flags = static_cast<std::uint32_t>(srv_get(r->data, 4, 4));
      if (valid)
        log::message(log::kError, "USBCAMD_SetIsoPipeState: PipeStateFlags {}{}, not implemented, irp {}", flags,
                     flags >= 2 ? "(invalid)" : "", r->irp);
      else
        log::message(log::kError, "USBCAMD_SetIsoPipeState: invalid buf.size {}, irp {}", size, r->irp);
      break;
    }
    case 16:
      valid = size == 48;
      if (valid)
        log::message(log::kError, "USBCAMD_CancelBulkReadWrite: PipeIndex {}, not implemented, irp {}",
                     srv_get(r->data, 4, 4), r->irp);
      else
        log::message(log::kError, "USBCAMD_CancelBulkReadWrite: invalid buf.size {}, irp {}", size, r->irp);
      break;
    default:
      valid = size >= 48 && size == 48 + srv_get(r->data, 4, 4);
      if (valid)
        log::message(log::kError, "USBCAMD_SetVideoFormat: not implemented, irp {}", r->irp);
      else
        log::message(log::kError, "USBCAMD_SetVideoFormat: invalid buf.size {}, irp {}", size, r->irp);
      break;
  }
  if (valid) srv_put(r->data, 4, 4, ntstatus::kInvalidParameter);
  return srv_status(r, ntstatus::kInvalidParameter);
}

Answer Server::callIsochOutTimer(const Answer &r) {
  log::message(log::kDebug, "{}: timeout {}, irp {}", "FI_IsochOutTimer", r->information, r->irp);
  log::message(log::kError, "{}: this function should be sent to client only", "FI_IsochOutTimer");
  return srv_status(r, r->data.size() == wunp::kBusInterfaceCallSize ? ntstatus::kSuccess
                                                                      : ntstatus::kInvalidParameter);
}

}  // namespace ivo
