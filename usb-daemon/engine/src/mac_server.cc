// The server translator on a device proxy: the handlers that run requests
// on the device, the transfer contexts of asynchronous device calls and
// their completion, bulk IN streams and isochronous placement.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "ivo/config.hpp"
#include "ivo/log.hpp"
#include "ivo/stream_context.hpp"
#include "ivo/usb_names.hpp"
#include "ivo/usb_server.hpp"

namespace ivo {

namespace {

using urbreq::Answer;

class MacServer;

// The server whose stream completion runs on this thread, if any.
thread_local const MacServer *macCompletingServer = nullptr;

// Offsets of both layouts (64-bit first).
struct MacOff {
  std::size_t o64, o32;
};
constexpr MacOff kMacFunction{2, 2}, kMacPipeHandle{24, 16}, kMacFlags{32, 20}, kMacLength{36, 24},
    kMacSetup{128, 72}, kMacTimeout{56, 36}, kMacStartFrame{128, 72}, kMacPackets{132, 76}, kMacFrameNumber{24, 16},
    kMacMsRecipient{128, 72}, kMacMsInterface{130, 74}, kMacMsPage{131, 75}, kMacMsIndex{132, 76};

struct MacUrb {
  std::span<std::uint8_t> u;
  bool is64 = true;
  explicit MacUrb(const urb::UrbViews &v) : u(v.urb64.empty() ? v.urb32 : v.urb64), is64(!v.urb64.empty()) {}
  std::uint64_t get(MacOff o, std::size_t n) const {
    std::size_t at = is64 ? o.o64 : o.o32;
    std::uint64_t v = 0;
    if (at > u.size() || n > u.size() - at) return 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(u[at + i]) << (8 * i);
    return v;
  }
  void put(MacOff o, std::size_t n, std::uint64_t v) {
    std::size_t at = is64 ? o.o64 : o.o32;
    if (at > u.size() || n > u.size() - at) return;
    for (std::size_t i = 0; i < n; ++i) u[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  std::uint8_t *at(MacOff o) { return u.data() + (is64 ? o.o64 : o.o32); }
  std::uint32_t length() const { return static_cast<std::uint32_t>(get({0, 0}, 2)); }
};

struct TransferContext {
  std::weak_ptr<MacServer> server;
  std::shared_ptr<WUNP_in> request;
  // The device-request record of a control transfer, alive while it runs.
  std::unique_ptr<DevRequestTO> deviceRequest;
  // Set while the device holds the context as its refcon: the context lives
  // until the device's completion, even when a shutdown answered for it.
  std::shared_ptr<TransferContext> inflight;
};

struct MacKeyHash {
  std::size_t operator()(const std::pair<std::uint32_t, const void *> &k) const {
    std::size_t h = std::hash<std::uint32_t>()(k.first);
    h ^= std::hash<const void *>()(k.second) + 0x9e3779b9 + (h << 6) + (h >> 2);
    return h;
  }
};

std::mutex &macRegistryMutex() {
  static std::mutex m;
  return m;
}
std::unordered_map<std::pair<std::uint32_t, const void *>, std::shared_ptr<TransferContext>, MacKeyHash> &
macRegistry() {
  static auto *r =
      new std::unordered_map<std::pair<std::uint32_t, const void *>, std::shared_ptr<TransferContext>, MacKeyHash>();
  return *r;
}

// A bulk or interrupt IN endpoint read ahead of the peer's requests: the
// shared stream with what the server needs to read it again.
struct MacServerStream : MacStreamContext {
  using MacStreamContext::MacStreamContext;
  std::weak_ptr<MacServer> server;
  // The interface's position among the device's claimed interfaces.
  std::uint8_t position = 0;
  // Set while a read into the stream's write area is on the device: the
  // area lives until the device's completion, even after a shutdown.
  std::shared_ptr<MacServerStream> inflight;
};

// Next ASAP frame of each bus, shared by the servers of one bus.
std::mutex &macAsapMutex() {
  static std::mutex m;
  return m;
}
std::uint64_t macAsapBus[256] = {};

std::string macError(IOReturn r) { return fmt::format("{} ({:#x})", ioReturnName(r), static_cast<std::uint32_t>(r)); }

std::uint32_t macErrnoToNt(int code) {
  if (code == 0) return ntstatus::kSuccess;
  if (code == ENODEV || code == -ENODEV) return ntstatus::kDeviceDoesNotExist;
  return ntstatus::kUnsuccessful;
}

bool macTrace() { return config::isTraceEnabled(); }

class MacServer final : public Server, public std::enable_shared_from_this<MacServer> {
 public:
  MacServer(Net &net, std::shared_ptr<USBDeviceProxy> proxy, PnPFiller filler)
      : Server(net), proxy_(std::move(proxy)), filler_(std::move(filler)) {
    log::message(log::kDebug, "Server instance {} created", static_cast<const void *>(this));
  }
  ~MacServer() override = default;

  int start() override {
    log::message(log::kDebug, "Initializing server of device id {}", deviceId_);
    auto info = std::make_unique<PnPInfo>();
    int rc = filler_ ? filler_(*proxy_, portPath_, *info) : defaultPnPFiller(*proxy_, portPath_, *info);
    if (rc != 0) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      return rc;
    }
    if (info->isComposite) log::message(log::kDebug, "'{}' is a composite device", portPath_);
    setPnPInfo(std::move(info));
    return 0;
  }

  void shutdown() override {
    log::message(log::kDebug, "Shutting down server {} of device id {}", static_cast<const void *>(this), deviceId_);
    stopped_ = true;
    detachTransport();
    // A stream completion that passed its stopped check may still resubmit
    // its read: the device is closed only once none is between the two
    // (those nested in this thread's own completion aside).
    const int own = macCompletingServer == this ? 1 : 0;
    while (streamCompletions_.load() > own) std::this_thread::yield();
    openDevice(false);
    std::vector<std::shared_ptr<TransferContext>> aborted;
    {
      std::lock_guard<std::mutex> lock(macRegistryMutex());
      auto &reg = macRegistry();
      for (auto it = reg.begin(); it != reg.end();) {
        auto s = it->second->server.lock();
        if (!s || s.get() == this) {
          aborted.push_back(it->second);
          it = reg.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (!aborted.empty()) {
      log::message(log::kInfo, "Aborting {} uncompleted transfer(s) of server {}", aborted.size(),
                   static_cast<const void *>(this));
      for (auto &c : aborted) completeContext(c.get(), io::kAborted, nullptr);
    }
    for (auto &st : streams::takeStreams(this)) st->clearPostponed();
    buffer::trimPool();
    log::message(log::kDebug, "Server {} of device id {} uninitialized", static_cast<const void *>(this), deviceId_);
  }

  bool hasOutstanding(std::uint32_t irp) override { return static_cast<bool>(take(irp, this, false)); }

  int openDevice(bool open) {
    if (!open) {
      try {
        proxy_->CloseDevice();
      } catch (...) {
        log::message(log::kError, "exception within m_proxy.closeDevice()");
      }
      return 0;
    }
    int rc = proxy_->OpenDevice(portPath_);
    if (rc == 0 || rc == EALREADY) {
      std::uint32_t id = 0;
      if (proxy_->GetLocationID(&id) == 0) busIndex_ = static_cast<std::uint8_t>(id >> 24);
      return 0;
    }
    return rc;
  }

  // ---- contexts ----
  std::shared_ptr<TransferContext> makeContext(const Answer &r, bool reg) {
    auto c = std::make_shared<TransferContext>();
    c->server = weak_from_this();
    c->request = r;
    c->inflight = c;
    if (reg) registerContext(c);
    return c;
  }
  void registerContext(const std::shared_ptr<TransferContext> &c) {
    std::lock_guard<std::mutex> lock(macRegistryMutex());
    if (!macRegistry().emplace(std::make_pair(c->request->irp, static_cast<const void *>(this)), c).second)
      log::message(log::kError, "could not save context");
  }
  static std::shared_ptr<TransferContext> take(std::uint32_t irp, const void *server, bool remove) {
    std::lock_guard<std::mutex> lock(macRegistryMutex());
    auto &reg = macRegistry();
    auto it = reg.find({irp, server});
    if (it == reg.end()) return nullptr;
    auto c = it->second;
    if (remove) reg.erase(it);
    return c;
  }
  void unregisterContext(const std::shared_ptr<TransferContext> &c) { take(c->request->irp, this, true); }
  // The device will not complete this context.
  static void dropContext(const std::shared_ptr<TransferContext> &c) { c->inflight.reset(); }

  Answer finishSubmit(const std::shared_ptr<TransferContext> &c, IOReturn rc, const char *op) {
    if (rc == 0) return nullptr;
    unregisterContext(c);
    c->inflight.reset();
    log::message(log::kError, "{}, irp {}. {} {}", op, c->request->irp, ioReturnName(rc), macError(rc));
    urb::setUrbStatus(*c->request, ioReturnToUsbdStatus(rc));
    return c->request;
  }

  static void completeTransfer(void *refcon, IOReturn result, void *arg) {
    auto *raw = static_cast<TransferContext *>(refcon);
    std::shared_ptr<TransferContext> keep = std::move(raw->inflight);
    completeContext(raw, result, arg);
  }

  static void completeContext(TransferContext *raw, IOReturn result, void *arg) {
    void *refcon = raw;
    auto server = raw->server.lock();
    auto entry = take(raw->request->irp, server.get(), true);
    if (!entry || entry.get() != raw) {
      if (entry) {
        // Another context sits under the key: put it back untouched.
        std::lock_guard<std::mutex> lock(macRegistryMutex());
        macRegistry().emplace(std::make_pair(entry->request->irp, static_cast<const void *>(server.get())), entry);
      }
      if (result == io::kAborted)
        log::message(log::kDebug,
                     "URB completion for context {} arrived after its session was released (aborted); ignoring",
                     refcon);
      else
        log::message(log::kError, "URB completition failed, cannot find context {} (result {:#x})", refcon,
                     static_cast<std::uint32_t>(result));
      return;
    }
    if (!server) {
      log::message(log::kError, "Cannot complete irp {}, server gone", raw->request->irp);
      return;
    }
    server->finishCompletion(entry, result, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(arg)));
  }

  void finishCompletion(const std::shared_ptr<TransferContext> &c, IOReturn result, std::uint32_t done) {
    WUNP_in &r = *c->request;
    std::uint32_t usbd = ioReturnToUsbdStatus(result);
    urb::UrbViews views = urb::getURB(r, "complete_cbi_transfer");
    bool send = true;
    if (!views.empty()) {
      MacUrb u(views);
      auto fn = u.get(kMacFunction, 2);
      bool in = (u.get(kMacFlags, 4) & 1) != 0;
      if (fn == 0x08 || fn == 0x32 || fn == 0x09 || fn == 0x0A || fn == 0x0B || fn == 0x17 || fn == 0x2A ||
          (fn >= 0x13 && fn <= 0x28))
        u.put(kMacLength, 4, done);
      urb::setUrbStatus(r, usbd);
      std::uint32_t length = u.length();
      if (fn == 0x09 && !in) r.data.resize(length);
      if (fn == 0x0A) {
        if (!in) onIsochTransferDone();
        if (result == io::kUsbNotSent1Err || result == io::kUsbNotSent2Err) {
          extraFrames_ += 8;
          log::message(log::kWarning, "irp {}, sf {:#x}, not sent to bus, extfr - {}", r.irp,
                       u.get(kMacStartFrame, 4), extraFrames_.load());
        }
        if (in) {
          r.data.resize(std::uint64_t{length} + done);
        } else {
          r.data.resize(length);
          bool asap = (u.get(kMacFlags, 4) & 4) != 0;
          if ((result == io::kUsbNotSent1Err || result == io::kUsbNotSent2Err) && asap && completions_.load() != 0) {
            log::message(log::kDebug,
                         "irp {}, sf {:#x}, not sending response - server autocomplete will finish transfer", r.irp,
                         u.get(kMacStartFrame, 4));
            send = false;
          }
        }
      }
    }
    if (macTrace()) {
      if (result != 0)
        log::message(log::kDebug, "irp {}, response {} bytes, {:#x}:{}", r.irp, done,
                     static_cast<std::uint32_t>(result), ioReturnName(result));
      else
        log::message(log::kDebug, "irp {}, response {} bytes", r.irp, done);
    }
    if (send && !stopped_) {
      if (!transportConnected())
        log::message(log::kWarning, "irp {}, client is offline", r.irp);
      else if (!r.noResponse)
        sendReply(r);
    }
    completions_.fetch_add(1);
  }

  // Room for `n` bytes after the URB; null when they would not fit a frame.
  std::uint8_t *prepareTransferBuffer(const Answer &r, urb::UrbViews &views, std::uint64_t n) {
    MacUrb u(views);
    std::uint64_t length = u.length();
    if (length > urbreq::kFrameDataLimit || n > urbreq::kFrameDataLimit - length) return nullptr;
    r->data.resize(length + n);
    views = urb::getURB(*r, "prepareTransferBuffer");
    return urb::urbTransferData(views).data();
  }

  std::uint8_t interfacePosition(const std::shared_ptr<EndpointDescr> &ep) {
    auto iface = ep->interface.lock();
    if (!iface) return 255;
    if (auto *host = dynamic_cast<USBHostDeviceProxyImpl *>(&proxy_->impl())) {
      auto list = host->claimedInterfaces();
      auto it = std::find(list.begin(), list.end(), iface->InterfaceNumber);
      if (it != list.end()) return static_cast<std::uint8_t>(it - list.begin());
    }
    return iface->InterfaceNumber;
  }

  // ---- PnP and IOCTL ----
  Answer do_query_pnp_device_state(const Answer &r) override {
    std::uint32_t info = 0;
    IOReturn rc = proxy_->GetUSBDeviceInformation(&info);
    std::uint64_t state = r->information & ~std::uint64_t{0xC};
    if (rc != 0) state |= rc == io::kNoDevice ? 0x8 : 0x4;
    state &= ~std::uint64_t{0x20};
    if ((info & 0x10) == 0)
      state |= 0x1;
    else
      state &= ~std::uint64_t{0x1};
    r->information = state;
    if (macTrace()) log::message(log::kDebug, "IRP_MN_QUERY_PNP_DEVICE_STATE -> {:#x}, irp {}", state, r->irp);
    r->status = ntstatus::kSuccess;
    return r;
  }

  Answer do_reset_port(const Answer &r) override {
    if (macTrace()) log::message(log::kDebug, "IOCTL_INTERNAL_USB_RESET_PORT, irp {}", r->irp);
    IOReturn rc = proxy_->ResetDevice();
    if (rc != 0) {
      log::message(log::kError, "irp {}: Can't reset device {}. {}", r->irp, deviceId_, macError(rc));
      r->status = ntstatus::kUnsuccessful;
      return r;
    }
    if (config_) {
      IOReturn s = proxy_->SetConfiguration(config_->configurationValue);
      if (s != 0)
        log::message(log::kError, "irp {}, cannot restore configuration #{}. {}", r->irp, config_->configurationValue,
                     macError(s));
      r->status = ntstatus::kSuccess;
    }
    return r;
  }

  Answer ioctl_usb_get_port_status(const Answer &r) override {
    if (r->data.size() != 4) {
      log::message(log::kError, "{}: unexpected buffer size {}, irp {}", "ioctl_usb_get_port_status", r->data.size(),
                   r->irp);
      r->status = ntstatus::kInvalidParameter;
      return r;
    }
    std::memset(r->data.data(), 0, 4);
    std::uint32_t info = 0;
    IOReturn rc = proxy_->GetUSBDeviceInformation(&info);
    if (rc != 0) {
      log::message(log::kError, "{}, irp {}. GetUSBDeviceInformation. {}", "ioctl_usb_get_port_status", r->irp,
                   macError(rc));
      r->status = ntstatus::kUnsuccessful;
      return r;
    }
    std::uint32_t status = ((info & 0x8) ? 0x2 : 0) | ((info & 0x10) ? 0x1 : 0);
    r->data.data()[0] = static_cast<std::uint8_t>(status);
    if (macTrace())
      log::message(log::kDebug, "IOCTL_INTERNAL_USB_GET_PORT_STATUS -> {:#x}, buf {}, irp {}", status, r->data.size(),
                   r->irp);
    r->status = ntstatus::kSuccess;
    return r;
  }

  Answer do_query_bus_time(const Answer &r, bool micro) override {
    if (r->data.size() != wunp::kBusInterfaceCallSize) {
      log::message(log::kError, "{}: getFuncInterface failed", "QueryBusTimeImpl");
      return r;
    }
    std::uint64_t frame = 0, time = 0;
    IOReturn rc = proxy_->GetBusFrameNumber(&frame, &time, micro);
    std::uint32_t value = 0, status = 0;
    if (rc != 0) {
      log::message(log::kError, "GetBus{}FrameNumber. {}", micro ? "Micro" : "", macError(rc));
      status = ntstatus::kUnsuccessful;
    } else {
      value = static_cast<std::uint32_t>(frame);
      if (macTrace()) log::message(log::kDebug, "QueryBusTime{} -> {}, irp {}", micro ? "Ex" : "", value, r->irp);
    }
    std::memcpy(r->data.data() + 4, &value, 4);
    std::memcpy(r->data.data() + 8, &status, 4);
    r->status = status;
    return r;
  }

  Answer do_start_device(const Answer &r) override {
    if (macTrace()) log::message(log::kDebug, "IRP_MN_START_DEVICE, irp {}", r->irp);
    int rc = openDevice(true);
    if (rc != 0) log::message(log::kError, "Cannot start device id {}", deviceId_);
    r->status = macErrnoToNt(rc);
    return r;
  }
  Answer do_remove_device(const Answer &r) override {
    if (macTrace()) log::message(log::kDebug, "IRP_MN_REMOVE_DEVICE, irp {}", r->irp);
    openDevice(false);
    r->status = ntstatus::kSuccess;
    return r;
  }
  Answer do_cancel_remove_device(const Answer &r) override {
    if (macTrace()) log::message(log::kDebug, "IRP_MN_CANCEL_REMOVE_DEVICE, irp {}", r->irp);
    openDevice(true);
    r->status = ntstatus::kSuccess;
    return r;
  }

  Answer urb_get_current_frame_number(const Answer &r) override {
    urb::UrbViews views = urb::getURB(*r, "urb_get_current_frame_number");
    if (views.empty()) return r;
    MacUrb u(views);
    // The frame number answered is always 0.
    u.put(kMacFrameNumber, 4, 0);
    if (macTrace()) log::message(log::kDebug, "URB_FUNCTION_GET_CURRENT_FRAME_NUMBER -> {}, irp {}", 0, r->irp);
    urb::setUrbStatus(*r, usbd::kSuccess);
    return r;
  }

  void do_cancel_irp(const Answer &r, bool isUrb) override {
    if (!isUrb) {
      if (macTrace()) log::message(log::kDebug, "irp {} cancel ignored, not urb transfer", r->irp);
      return;
    }
    auto c = take(r->irp, this, false);
    if (!c) return;
    urb::UrbViews views = urb::getURB(*c->request, "do_cancel_irp");
    if (views.empty()) {
      if (macTrace()) log::message(log::kDebug, "{}: Cancel irp {}, not supported", "do_cancel_irp", r->irp);
      return;
    }
    MacUrb u(views);
    auto fn = u.get(kMacFunction, 2);
    if (fn == 0x08 || fn == 0x32) {
      proxy_->AbortPipeZero();
    } else if (fn == 0x09 || fn == 0x0A) {
      auto ep = findEndpoint(u.get(kMacPipeHandle, u.is64 ? 8 : 4));
      if (ep && ep->interface.lock()) proxy_->PipeAction(interfacePosition(ep), ep->pipeIndex, 0);
    } else if (macTrace()) {
      log::message(log::kDebug, "{}: Cancel irp {}, not supported URB function", "do_cancel_irp", r->irp);
    }
  }

  // ---- configuration ----
  std::uint32_t unconfigureDevice(const Answer &r) override {
    IOReturn rc = proxy_->ResetDevice();
    if (rc != 0) {
      log::message(log::kError, "{}, irp {}. ResetDevice {}", "do_unconfigure_device", r->irp, macError(rc));
      return 0xC0002000;
    }
    return 0;
  }

  bool applyInterface(const std::shared_ptr<InterfaceDescr> &iface) {
    std::uint8_t current = 255;
    IOReturn rc = proxy_->GetAlternateSetting(iface->InterfaceNumber, &current);
    if (rc != 0) {
      log::message(log::kError, "{}: GetAlternateSetting(#{}). {}", "set_interface_options", iface->InterfaceNumber,
                   macError(rc));
      current = 255;
    }
    if (iface->AlternateSetting == current) {
      log::message(log::kDebug, "ifnum #{}, altnum #{} already active", iface->InterfaceNumber, current);
    } else if (iface->AlternateSetting != 0) {
      IOReturn s = proxy_->SetAlternateInterface(iface->InterfaceNumber, iface->AlternateSetting);
      if (s == 0)
        log::message(log::kDebug, "ifnum #{}, altnum #{} selected", iface->InterfaceNumber, iface->AlternateSetting);
      else if (s == io::kUsbPipeStalled || s == io::kUsbHostPipeStalled)
        log::message(log::kNotice, "SetAlternateInterface({}) returned kIOUSBPipeStalled; ignoring...",
                     iface->AlternateSetting);
      else
        log::message(log::kError, "Cannot set altnum #{} of ifnum #{}. {}", iface->AlternateSetting,
                     iface->InterfaceNumber, macError(s));
    }
    for (std::size_t i = 0; i < iface->getNumEndpoints(); ++i) {
      auto ep = iface->endpointAt(i);
      if (!ep) return false;
      if (!ep->changeMaxPacket) continue;
      std::uint8_t dir = 0, num = 0, type = 0, interval = 0;
      std::uint16_t mps = 0;
      std::uint8_t pos = interfacePosition(ep);
      IOReturn p = proxy_->GetPipeProperties(pos, ep->pipeIndex, &dir, &num, &type, &mps, &interval);
      if (p != 0) {
        log::message(log::kError, "GetPipeProperties(#{}). {}", ep->EndpointAddress & 0x0F, macError(p));
        return false;
      }
      IOReturn s = proxy_->SetPipePolicy(pos, ep->pipeIndex, ep->MaximumPacketSize, interval);
      if (s != 0) {
        log::message(log::kError, "Cannot set maxPacketSize {} of endpoint #{}. {}", ep->MaximumPacketSize,
                     ep->EndpointAddress & 0x0F, macError(s));
        return false;
      }
      log::message(log::kDebug, "Endpoint #{} maxPacketSize set to {}", ep->EndpointAddress & 0x0F,
                   ep->MaximumPacketSize);
    }
    return true;
  }

  std::uint32_t selectConfiguration(const Answer &r, const std::shared_ptr<ConfigurationDescr> &c) override {
    IOReturn rc = proxy_->SetConfiguration(c->configurationValue);
    if (rc != 0) {
      log::message(log::kError, "irp {}, cannot set configuration #{}. {}", r->irp, c->configurationValue,
                   macError(rc));
      return 0xC0002000;
    }
    for (std::size_t i = 0; i < c->getNumInterfaces(); ++i) {
      auto iface = c->interfaceAt(i);
      if (!iface || !applyInterface(iface)) return 0xC0002000;
    }
    return 0;
  }

  std::uint32_t selectInterface(const Answer &r, const std::shared_ptr<InterfaceDescr> &i) override {
    {
      std::lock_guard<std::mutex> lock(macAsapMutex());
      asapAdvance_ = 0;
      startFrameOffset_ = 0;
      lastSentFrameNonAsap_ = 0;
      extraFrames_ = 8;
    }
    sendNewIsochTimer(4);
    if (!applyInterface(i)) return usbd::kInvalidParameter;
    log::message(log::kDebug, "interface #{} altsettings #{} selected, irp {}", i->InterfaceNumber,
                 i->AlternateSetting, r->irp);
    return 0;
  }

  Answer getConfiguration(const Answer &r, const urb::UrbViews &v, std::uint32_t length) override {
    std::uint8_t value = 0;
    IOReturn rc = proxy_->GetConfiguration(&value);
    if (rc != 0) value = 0;
    urb::setUrbStatus(*r, ioReturnToUsbdStatus(rc));
    urb::UrbViews views = v;
    std::uint8_t *p = prepareTransferBuffer(r, views, 1);
    if (p) *p = value;
    if (rc != 0)
      log::message(log::kError, "URB_FUNCTION_GET_CONFIGURATION. {}", macError(rc));
    else if (macTrace())
      log::message(log::kDebug, "URB_FUNCTION_GET_CONFIGURATION(TransferBufferLength {}) -> #{}, buf {}, irp {}",
                   length, value, r->data.size(), r->irp);
    return r;
  }

  Answer getInterface(const Answer &r, const urb::UrbViews &v, std::uint32_t length, std::uint16_t iface) override {
    std::uint8_t value = 0;
    IOReturn rc = proxy_->GetAlternateSetting(static_cast<std::uint8_t>(iface), &value);
    if (rc != 0) value = 0;
    urb::setUrbStatus(*r, ioReturnToUsbdStatus(rc));
    urb::UrbViews views = v;
    std::uint8_t *p = prepareTransferBuffer(r, views, 1);
    if (p) *p = value;
    if (rc != 0)
      log::message(log::kError, "URB_FUNCTION_GET_INTERFACE. {}", macError(rc));
    else if (macTrace())
      log::message(log::kDebug,
                   "URB_FUNCTION_GET_INTERFACE(Interface {}, TransferBufferLength {}) -> #{}, buf {}, irp {}", iface,
                   length, value, r->data.size(), r->irp);
    return r;
  }

  Answer getMsFeatureDescriptor(const Answer &r, const urb::UrbViews &v, int) override {
    urb::UrbViews views = v;
    MacUrb u0(views);
    std::uint32_t length = static_cast<std::uint32_t>(u0.get(kMacLength, 4));
    std::uint8_t *data = prepareTransferBuffer(r, views, length);
    if (!data && length != 0) return urbq_invalid(r);
    std::vector<std::uint8_t> os(1024, 0);
    DevRequestTO req;
    req.bmRequestType = 0x80;
    req.bRequest = 6;
    req.wValue = 0x03EE;
    req.wIndex = 0x0409;
    req.wLength = 1024;
    req.pData = os.data();
    req.noDataTimeout = 5000;
    IOReturn rc = proxy_->DeviceRequest(&req);
    if (rc != 0 || req.wLenDone < 17 || os[2] != 'M' || os[4] != 'S' || os[6] != 'F' || os[8] != 'T') {
      urb::setUrbStatus(*r, usbd::kNotSupported);
      return r;
    }
    MacUrb u(views);
    std::uint8_t recipient = static_cast<std::uint8_t>(u.get(kMacMsRecipient, 1) & 0x1F);
    auto c = makeContext(r, true);
    auto *dev = new DevRequestTO();
    static const std::uint8_t types[3] = {0xC0, 0xC1, 0xC2};
    dev->bmRequestType = recipient < 3 ? types[recipient] : 0;
    dev->bRequest = os[16];
    dev->wValue = static_cast<std::uint16_t>(u.get(kMacMsInterface, 1) * 256 + u.get(kMacMsPage, 1));
    dev->wIndex = static_cast<std::uint16_t>(u.get(kMacMsIndex, 2));
    dev->wLength = static_cast<std::uint16_t>(length);
    dev->pData = data;
    dev->noDataTimeout = 5000;
    keepRequest(c, dev);
    return finishSubmit(c, proxy_->DeviceRequestAsync(dev, &MacServer::completeTransfer, c.get()),
                        "do_urb_get_ms_feature_descriptor");
  }

  // The device-request records live as long as their request is out.
  void keepRequest(const std::shared_ptr<TransferContext> &c, DevRequestTO *req) { c->deviceRequest.reset(req); }

  Answer urbq_invalid(const Answer &r) {
    urb::setUrbStatus(*r, usbd::kInvalidParameter);
    return r;
  }

  Answer controlTransfer(const Answer &r, const urb::UrbViews &v, bool out, const std::uint32_t *timeout) override {
    urb::UrbViews views = v;
    MacUrb u0(views);
    std::uint32_t length = static_cast<std::uint32_t>(u0.get(kMacLength, 4));
    std::uint8_t *data = nullptr;
    if (length != 0) {
      if (out) {
        data = urb::urbTransferData(views).data();
      } else {
        data = prepareTransferBuffer(r, views, length);
        if (!data) return urbq_invalid(r);
      }
    }
    MacUrb u(views);
    auto *req = new DevRequestTO();
    const std::uint8_t *setup = u.at(kMacSetup);
    req->bmRequestType = setup[0];
    req->bRequest = setup[1];
    req->wValue = static_cast<std::uint16_t>(setup[2] | setup[3] << 8);
    req->wIndex = static_cast<std::uint16_t>(setup[4] | setup[5] << 8);
    req->wLength = static_cast<std::uint16_t>(std::min<std::uint32_t>(length, 0xFFFF));
    req->pData = data;
    req->noDataTimeout = 5000;
    req->completionTimeout = timeout ? *timeout : 0;
    auto c = makeContext(r, false);
    keepRequest(c, req);
    if (u.get(kMacFlags, 4) & 0x8) {
      registerContext(c);
      IOReturn rc = proxy_->DeviceRequestAsync(req, &MacServer::completeTransfer, c.get());
      if (rc == io::kNotPermitted && req->bmRequestType == 0x02 && req->bRequest == 1 && req->wValue == 0) {
        unregisterContext(c);
        dropContext(c);
        urb::setUrbStatus(*r, usbd::kSuccess);
        return r;
      }
      return finishSubmit(c, rc, "do_urb_control_transfer_ex");
    }
    auto ep = findEndpoint(u.get(kMacPipeHandle, u.is64 ? 8 : 4));
    if (!ep) {
      dropContext(c);
      return urbreq::failBadHandle("", u.get(kMacPipeHandle, u.is64 ? 8 : 4), r);
    }
    registerContext(c);
    return finishSubmit(
        c, proxy_->ControlRequestAsyncTO(interfacePosition(ep), ep->pipeIndex, req, &MacServer::completeTransfer, c.get()),
        "do_urb_control_transfer_ex");
  }

  Answer deviceRequest(const Answer &r, urb::UrbViews views, std::uint8_t type, std::uint8_t request,
                       std::uint16_t value, std::uint16_t index, std::uint32_t length, int dataMode, const char *op,
                       bool reopen) {
    // dataMode: 0 none, 1 IN (prepared), 2 OUT (as received).
    std::uint8_t *data = nullptr;
    if (dataMode == 1) {
      data = prepareTransferBuffer(r, views, length);
      if (!data) return urbq_invalid(r);
    } else if (dataMode == 2) {
      data = urb::urbTransferData(views).data();
    }
    auto *req = new DevRequestTO();
    req->bmRequestType = type;
    req->bRequest = request;
    req->wValue = value;
    req->wIndex = index;
    req->wLength = static_cast<std::uint16_t>(dataMode == 0 ? 0 : std::min<std::uint32_t>(length, 0xFFFF));
    req->pData = data;
    req->noDataTimeout = 5000;
    auto c = makeContext(r, true);
    keepRequest(c, req);
    IOReturn rc = proxy_->DeviceRequestAsync(req, &MacServer::completeTransfer, c.get());
    if (rc == io::kNotOpen && reopen && openDevice(true) == 0)
      rc = proxy_->DeviceRequestAsync(req, &MacServer::completeTransfer, c.get());
    return finishSubmit(c, rc, op);
  }

  Answer featureRequest(const Answer &r, const urb::UrbViews &v, std::uint8_t type, std::uint8_t request) override {
    MacUrb u(v);
    return deviceRequest(r, v, type, request, static_cast<std::uint16_t>(u.get({130, 74}, 2)),
                         static_cast<std::uint16_t>(u.get({132, 76}, 2)), 0, 0, "do_urb_control_feature_request",
                         false);
  }

  Answer vendorOrClassRequest(const Answer &r, const urb::UrbViews &v, std::uint8_t type, bool out) override {
    MacUrb u(v);
    auto length = static_cast<std::uint32_t>(u.get(kMacLength, 4));
    return deviceRequest(r, v, type, static_cast<std::uint8_t>(u.get({129, 73}, 1)),
                         static_cast<std::uint16_t>(u.get({130, 74}, 2)),
                         static_cast<std::uint16_t>(u.get({132, 76}, 2)), length,
                         length == 0 ? 0 : (out ? 2 : 1), "do_urb_control_vendor_or_class_request", false);
  }

  Answer descriptorRequest(const Answer &r, const urb::UrbViews &v, std::uint8_t type, std::uint8_t request,
                           std::uint16_t value, bool get, bool hasData) override {
    MacUrb u(v);
    auto length = static_cast<std::uint32_t>(u.get(kMacLength, 4));
    int mode = get ? 1 : (hasData ? 2 : 0);
    return deviceRequest(r, v, type, request, value, static_cast<std::uint16_t>(u.get({132, 76}, 2)), length, mode,
                         "do_urb_control_descriptor_request", true);
  }

  Answer getStatusRequest(const Answer &r, const urb::UrbViews &v, std::uint8_t type, std::uint8_t request) override {
    MacUrb u(v);
    auto length = static_cast<std::uint32_t>(u.get(kMacLength, 4));
    return deviceRequest(r, v, type, request, 0, static_cast<std::uint16_t>(u.get({132, 76}, 2)), length, 1,
                         "do_urb_control_get_status_request", false);
  }

  Answer pipeRequest(const Answer &r, const std::shared_ptr<EndpointDescr> &ep, int action) override {
    if ((action == 2 || action == 3) && ep->PipeType == 1) {
      log::message(log::kWarning, "ignoring pipe action on isoch endpoint {}", action);
      urb::setUrbStatus(*r, usbd::kSuccess);
      return r;
    }
    IOReturn rc = proxy_->PipeAction(interfacePosition(ep), ep->pipeIndex, action);
    if (rc != 0) log::message(log::kError, "{}({}). {}", "do_urb_pipe_request", action, macError(rc));
    urb::setUrbStatus(*r, ioReturnToUsbdStatus(rc));
    return r;
  }

  int do_get_descriptor_from_node_connection(const Answer &r, std::uint32_t *actual) override {
    DevRequestTO req;
    req.bmRequestType = 0x80;
    req.bRequest = 6;
    std::memcpy(&req.wValue, r->data.data() + 6, 2);
    std::memcpy(&req.wIndex, r->data.data() + 8, 2);
    std::memcpy(&req.wLength, r->data.data() + 10, 2);
    req.pData = r->data.data() + 12;
    req.noDataTimeout = 5000;
    IOReturn rc = proxy_->DeviceRequest(&req);
    if (rc == io::kNotOpen && openDevice(true) == 0) rc = proxy_->DeviceRequest(&req);
    if (rc != 0) {
      log::message(log::kError, "{}(0x{:x}:0x{:x}:0x{:x}:0x{:x}:0x{:x}). {}", "do_get_descriptor_from_node_connection",
                   0x80, 6, req.wValue, req.wIndex, req.wLength, macError(rc));
      return -32;
    }
    *actual = req.wLenDone;
    return 0;
  }

  // ---- bulk and interrupt ----
  Answer plainSubmit(const Answer &r, const std::shared_ptr<EndpointDescr> &ep, std::uint8_t *data,
                     std::uint32_t length, bool out) {
    auto c = makeContext(r, true);
    return finishSubmit(c,
                        proxy_->PipeAsync(!out, interfacePosition(ep), ep->pipeIndex, data, length,
                                          &MacServer::completeTransfer, c.get()),
                        "do_urb_bulk_or_interrupt_transfer");
  }

  Answer bulkOrInterruptTransfer(const Answer &r, const urb::UrbViews &v, const std::shared_ptr<EndpointDescr> &ep,
                                 std::uint32_t length, bool out) override {
    urb::UrbViews views = v;
    if (length == 0) return plainSubmit(r, ep, nullptr, 0, out);
    if (out) return plainSubmit(r, ep, urb::urbTransferData(views).data(), length, out);
    auto iface = ep->interface.lock();
    std::uint8_t number = iface ? iface->InterfaceNumber : 255;
    std::shared_ptr<StreamContext> stream = streams::findStream(this, deviceId_, number, ep->pipeIndex);
    if (stream) {
      if (stream->postpone(r)) return nullptr;
      return completeFromStream(r, *stream);
    }
    std::uint64_t readSize = length;
    if (!r->autoIn) {
      // "fix_usb30": SuperSpeed bulk reads are sized by packets and read
      // ahead as a stream.
      static const bool fixUsb30 = config::getInt("fix_usb30") != 0;
      if (fixUsb30 && deviceSpeed() == 5 && iface) {
        readSize = ep->MaximumPacketSize;
        if (ep->PipeType == 2)
          readSize = std::min<std::uint64_t>(std::uint64_t{ep->MaximumPacketSize} * 128, ep->MaximumTransferSize);
      } else {
        std::uint8_t *data = prepareTransferBuffer(r, views, length);
        if (!data) return urbq_invalid(r);
        return plainSubmit(r, ep, data, length, out);
      }
    }
    if (!iface) return plainSubmit(r, ep, nullptr, 0, out);
    if (readSize == 0 || readSize > urbreq::kFrameDataLimit - MacUrb(views).length()) return urbq_invalid(r);
    auto created = std::make_shared<MacServerStream>(this, static_cast<std::uint32_t>(deviceId_), number, ep->pipeIndex,
                                                     ep->EndpointAddress, ep->PipeType, readSize, r->irp);
    created->server = weak_from_this();
    created->position = interfacePosition(ep);
    streams::addStream(created);
    created->postpone(r);
    submitStreamRead(created);
    return nullptr;
  }

  void submitStreamRead(const std::shared_ptr<MacServerStream> &s) {
    std::uint8_t *area = s->acquireWriteArea(static_cast<std::size_t>(s->readSize()));
    s->inflight = s;
    if (macTrace())
      log::message(log::kDebug, "stream: submit request to 0x{:02x}/0x{:02x}", s->interfaceNumber(), s->pipeAddress());
    IOReturn rc = proxy_->PipeAsync(true, s->position, s->pipeAddress(), area, static_cast<std::uint32_t>(s->readSize()),
                                    &MacServer::completeStreamRead, s.get());
    if (rc != 0) {
      s->inflight.reset();
      streams::removeStream(s.get());
      log::message(log::kError, "stream: failed to submit async request to 0x{:02x}/0x{:02x} (0x{:08x})",
                   s->interfaceNumber(), s->pipeAddress(), static_cast<std::uint32_t>(rc));
    }
  }

  static void completeStreamRead(void *refcon, IOReturn result, void *arg) {
    std::shared_ptr<MacServerStream> keep = std::move(static_cast<MacServerStream *>(refcon)->inflight);
    auto s = std::dynamic_pointer_cast<MacServerStream>(streams::findStreamByRef(refcon));
    if (!s) {
      log::message(log::kDebug, "URB completition failed, cannot find context {}", refcon);
      return;
    }
    auto server = s->server.lock();
    if (!server) {
      log::message(log::kError, "Cannot complete URB, server gone");
      return;
    }
    // Counted before the stopped check, so that shutdown, which sets the
    // flag first and then waits for the count, never closes the device
    // under a resubmission.
    server->streamCompletions_.fetch_add(1);
    const MacServer *outer = macCompletingServer;
    macCompletingServer = server.get();
    if (server->stopped_) {
      log::message(log::kError, "Cannot complete URB, server gone");
    } else {
      server->streamDone(s, result, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(arg)));
    }
    macCompletingServer = outer;
    server->streamCompletions_.fetch_sub(1);
  }

  void streamDone(const std::shared_ptr<MacServerStream> &s, IOReturn result, std::uint32_t bytes) {
    if (result == 0) {
      s->commit(std::min<std::uint64_t>(bytes, s->readSize()));
      std::vector<Answer> answers;
      while (s->unreadBytes() > 0) {
        auto oldest = s->oldestPostponed();
        if (!oldest) break;
        const Answer &r = oldest.request();
        const std::uint64_t before = s->unreadBytes();
        Answer a = completeFromStream(r, *s);
        if (!a) {
          log::message(log::kError, "stream: failed to complete irp #{} ({} bytes)", r->irp, before);
          urb::setUrbStatus(*r, usbd::kStallPid);
          a = r;
        } else if (macTrace()) {
          log::message(log::kDebug, "stream: sending response #{} ({} bytes)", r->irp, before);
        }
        // A standing auto-in request is answered again on the next data:
        // it goes out as a copy so the next answer cannot change it.
        auto copy = std::make_shared<WUNP_in>(*a);
        copy->data = buffer();
        copy->data.bytes() = a->data.bytes();
        answers.push_back(copy);
        oldest.dropOldestPostponed();
      }
      for (auto &a : answers)
        if (!a->noResponse && !stopped_) sendReply(*a);
      submitStreamRead(s);
    } else if (result == io::kAborted) {
      log::message(log::kError, "stream: pipe was aborted (0x{:02x}/0x{:02x})", s->interfaceNumber(), s->pipeAddress());
      if (!stopped_) submitStreamRead(s);
    } else if (result == io::kNotResponding || result == io::kUsbPipeStalled || result == io::kUsbHostPipeStalled) {
      log::message(log::kError, "stream: pipe was stalled (0x{:02x}/0x{:02x})", s->interfaceNumber(), s->pipeAddress());
      proxy_->PipeAction(s->position, s->pipeAddress(), 1);
      proxy_->PipeAction(s->position, s->pipeAddress(), 3);
      submitStreamRead(s);
    } else {
      streams::removeStream(s.get());
      log::message(log::kError, "stream: URB failed with 0x{:08x} (0x{:02x}/0x{:02x})",
                   static_cast<std::uint32_t>(result), s->interfaceNumber(), s->pipeAddress());
    }
  }

  // Answers the request from the stream's chunks: a short chunk ends it.
  Answer completeFromStream(const Answer &r, StreamContext &s) {
    urb::UrbViews views = urb::getURB(*r, "do_complete_bulk_int_stream");
    if (views.empty()) return nullptr;
    MacUrb u0(views);
    std::uint64_t wanted = r->autoIn ? s.readSize() : u0.get(kMacLength, 4);
    std::uint64_t copied = 0;
    if (wanted != 0) {
      std::uint8_t *out = prepareTransferBuffer(r, views, wanted);
      if (!out) return nullptr;
      while (copied < wanted) {
        auto chunk = s.peek();
        if (!chunk) break;
        const std::size_t rest = chunk.data().size();
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(rest, wanted - copied));
        std::memcpy(out + copied, chunk.data().data(), n);
        copied += n;
        const std::uint64_t handed = chunk.consume(n);
        // The chunk's size is what it had handed out when it ran out.
        if (n == rest && handed < s.readSize()) break;
      }
      r->data.resize(MacUrb(views).length() + copied);
      views = urb::getURB(*r, "do_complete_bulk_int_stream");
    }
    MacUrb u(views);
    u.put(kMacLength, 4, copied);
    urb::setUrbStatus(*r, usbd::kSuccess);
    return r;
  }

  // ---- isochronous ----
  Answer isochTransfer(const Answer &r, const urb::UrbViews &v, const std::shared_ptr<EndpointDescr> &ep,
                       bool out) override {
    urb::UrbViews views = v;
    MacUrb u0(views);
    auto packets = static_cast<std::uint32_t>(u0.get(kMacPackets, 4));
    if (out && packets == 0) log::message(log::kError, "ISOC OUT w/o frames!?");
    if (ep->Interval < 1 || ep->Interval > 16) {
      urb::setUrbStatus(*r, ioReturnToUsbdStatus(io::kBadArgument));
      return r;
    }
    std::uint32_t flags = static_cast<std::uint32_t>(u0.get(kMacFlags, 4));
    std::uint8_t *data = nullptr;
    if (flags & 1) {
      data = prepareTransferBuffer(r, views, u0.get(kMacLength, 4));
      if (!data) return urbq_invalid(r);
    } else {
      data = urb::urbTransferData(views).data();
    }
    MacUrb u(views);
    auto c = makeContext(r, true);
    int speed = config_ ? config_->speed : deviceSpeed();
    auto span = [&](std::uint32_t n) -> std::uint64_t {
      if (speed == 2) return n;
      if (speed == 3) {
        if (ep->Interval >= 1 && ep->Interval <= 4) return n >> (4 - ep->Interval);
        return 0;
      }
      return 0;
    };
    std::uint8_t position = interfacePosition(ep);
    if (flags & 4) {
      u.put(kMacStartFrame, 4, static_cast<std::uint32_t>(asapAdvance_ + lastSentFrameNonAsap_));
      std::uint64_t frames = span(packets);
      IOReturn rc = 0;
      {
        std::lock_guard<std::mutex> lock(macAsapMutex());
        bool first = true;
        for (;;) {
          std::uint64_t frame = 0, time = 0;
          proxy_->GetBusFrameNumber(&frame, &time, false);
          std::uint64_t candidate = frame + extraFrames_.load();
          std::uint64_t &entry = macAsapBus[busIndex_];
          if (entry == 0 || entry <= candidate) entry = candidate;
          std::uint64_t next = entry;
          if (lastSentFrameNonAsap_ + startFrameOffset_ >= next) {
            std::uint64_t sum = lastSentFrameNonAsap_ + startFrameOffset_;
            log::message(log::kWarning,
                         "isoc asap request with start frame {}({:#x}) wont sent due to request with start frame "
                         "{}({:#x}) allready gone",
                         next, next, sum, sum);
          }
          rc = proxy_->IsochPipeAsync(!out, position, ep->pipeIndex, data, 0, views.urb32, views.urb64,
                                      &MacServer::completeTransfer, c.get());
          if (rc == 0) {
            std::uint64_t old = entry;
            entry += frames;
            log::message(log::kDebug, "isoc asap request accepted by bus with sf {:#x} and changed to {:#x}", old,
                         entry);
            break;
          }
          log::message(log::kWarning,
                       "isoc asap request failed with start frame {:#x}, error - {:#x}, m_startFrameOffset - {:#x}, "
                       "m_lastSentFrameNonASAP - {:#x}",
                       next, static_cast<std::uint32_t>(rc), startFrameOffset_, lastSentFrameNonAsap_);
          if (rc == io::kIsoTooOld && first) {
            extraFrames_ += 8;
            first = false;
            continue;
          }
          log::message(log::kWarning, "breaking out of the loop");
          break;
        }
      }
      if (rc == 0 || rc == io::kIsoTooOld || rc == io::kIsoTooNew) {
        asapAdvance_ += frames;
        if (rc != 0) {
          // Not reported to the peer: the request counts as submitted.
          dropContext(c);
          return nullptr;
        }
      } else {
        log::message(log::kWarning, "irp {}, isoc request submission failed with {:#x}", r->irp,
                     static_cast<std::uint32_t>(rc));
      }
      return finishSubmit(c, rc, "do_urb_isoch_transfer");
    }
    std::uint64_t startFrame = u.get(kMacStartFrame, 4);
    if (startFrameOffset_ == 0) {
      std::uint64_t frame = 0, time = 0;
      proxy_->GetBusFrameNumber(&frame, &time, false);
      startFrameOffset_ = frame - startFrame;
    }
    lastSentFrameNonAsap_ = startFrame + 16;
    IOReturn rc = proxy_->IsochPipeAsyncLegacy(!out, position, ep->pipeIndex, data, startFrameOffset_ + startFrame + 16,
                                               packets, nullptr, &MacServer::completeTransfer, c.get());
    if (rc == io::kIsoTooOld || rc == io::kIsoTooNew) {
      if (!out) {
        r->data.resize(u.length());
        MacUrb(urb::getURB(*r, "do_urb_isoch_transfer")).put(kMacLength, 4, 0);
      }
      unregisterContext(c);
      dropContext(c);
      return r;
    }
    if (rc != 0)
      log::message(log::kWarning, "irp {}, isoc request submission failed with {:#x}", r->irp,
                   static_cast<std::uint32_t>(rc));
    return finishSubmit(c, rc, "do_urb_isoch_transfer");
  }

 private:
  std::shared_ptr<USBDeviceProxy> proxy_;
  PnPFiller filler_;
  std::atomic<bool> stopped_{false};
  std::uint8_t busIndex_ = 0;
  std::uint64_t asapAdvance_ = 0, startFrameOffset_ = 0, lastSentFrameNonAsap_ = 0;
  std::atomic<std::uint32_t> extraFrames_{8};
  std::atomic<std::int64_t> completions_{0};
  // Stream completions running now (see completeStreamRead and shutdown).
  std::atomic<int> streamCompletions_{0};
};

}  // namespace

int defaultPnPFiller(USBDeviceProxy &proxy, const std::string &portPath, PnPInfo &info) {
  if (fillPnPInfoFromSysfs(info, "/sys/bus/usb/devices/" + portPath) == 0) return 0;
  // Not a device sysfs knows: its own device descriptor says who it is.
  std::uint8_t d[18] = {};
  DevRequestTO req;
  req.bmRequestType = 0x80;
  req.bRequest = 6;
  req.wValue = 0x0100;
  req.wLength = 18;
  req.pData = d;
  req.noDataTimeout = 5000;
  if (proxy.DeviceRequest(&req) != 0 || req.wLenDone < 18) return ENODEV;
  info = PnPInfo();
  info.bcdUSB = d[2] | d[3] << 8;
  info.bDeviceClass = d[4];
  info.bDeviceSubClass = d[5];
  info.bDeviceProtocol = d[6];
  info.bMaxPacketSize0 = d[7];
  info.idVendor = d[8] | d[9] << 8;
  info.idProduct = d[10] | d[11] << 8;
  info.bcdDevice = d[12] | d[13] << 8;
  info.iManufacturer = d[14];
  info.iProduct = d[15];
  info.iSerialNumber = d[16];
  info.bNumConfigurations = d[17];
  info.speed = speedFromBcdUSB(static_cast<std::uint16_t>(info.bcdUSB));
  info.rootHubBcdUSB = 0x200;
  auto text = [&proxy](std::uint8_t index) {
    std::string out;
    if (index == 0) return out;
    std::uint8_t s[255] = {};
    DevRequestTO q;
    q.bmRequestType = 0x80;
    q.bRequest = 6;
    q.wValue = static_cast<std::uint16_t>(0x0300 | index);
    q.wIndex = 0x0409;
    q.wLength = sizeof s;
    q.pData = s;
    q.noDataTimeout = 5000;
    if (proxy.DeviceRequest(&q) != 0 || q.wLenDone < 2) return out;
    std::size_t n = std::min<std::size_t>({s[0], q.wLenDone, sizeof s});
    // Printable ASCII as it is, anything else as "?".
    for (std::size_t i = 2; i + 1 < n; i += 2) {
      unsigned u = s[i] | s[i + 1] << 8;
      out.push_back(u >= 0x20 && u < 0x7F ? static_cast<char>(u) : '?');
    }
    return out;
  };
  info.manufacturer = text(d[14]);
  info.product = text(d[15]);
  info.serialNumber = text(d[16]);
  std::uint32_t id = 0;
  if (proxy.GetLocationID(&id) == 0) {
    info.locationID = static_cast<std::int32_t>(id);
    for (int i = 0; i < 6; ++i) info.portNumbers[i] = (id >> (20 - 4 * i)) & 0xF;
  }
  return 0;
}

TranslatorFactory serverTranslatorFactory(std::shared_ptr<USBDeviceProxy> proxy, PnPFiller filler) {
  return [proxy, filler](Net &net) -> std::shared_ptr<NetTranslator> {
    return std::make_shared<MacServer>(net, proxy, filler);
  };
}

}  // namespace ivo
