#include "ivo/platform/libusb_device.hpp"

#include <libusb.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "ivo/log.hpp"
#include "ivo/platform/libusb_status.hpp"

namespace ivo::platform {

namespace {

std::string libusbdev_port_path(libusb_device *dev) {
  std::uint8_t ports[8];
  int n = libusb_get_port_numbers(dev, ports, sizeof ports);
  std::string path = std::to_string(libusb_get_bus_number(dev)) + "-";
  if (n <= 0) return path + "0";
  for (int i = 0; i < n; ++i) path += (i ? "." : "") + std::to_string(ports[i]);
  return path;
}

std::uint32_t libusbdev_location(libusb_device *dev) {
  std::uint8_t ports[8];
  int n = libusb_get_port_numbers(dev, ports, sizeof ports);
  std::uint32_t id = static_cast<std::uint32_t>(libusb_get_bus_number(dev)) << 24;
  for (int i = 0; i < n && i < 6; ++i) id |= static_cast<std::uint32_t>(ports[i] & 0xF) << (20 - 4 * i);
  return id;
}

struct ConfigFree {
  void operator()(libusb_config_descriptor *c) const { libusb_free_config_descriptor(c); }
};
using Config = std::unique_ptr<libusb_config_descriptor, ConfigFree>;

class LibusbDevice;

// What a queued transfer needs when it completes.
struct LibusbPending {
  LibusbDevice *device = nullptr;
  std::uint8_t endpoint = 0;
  bool in = false;
  std::span<std::uint8_t> data;  // the caller's buffer (control: the data phase)
  std::vector<std::uint8_t> control;  // setup packet and data phase of a control transfer
  TransferDone done;
  IsochDone isochDone;
  std::vector<IsochFrame> frames;
};

class LibusbDevice final : public UsbHostDevice {
 public:
  LibusbDevice(std::shared_ptr<LibusbBus> bus, libusb_device_handle *handle)
      : bus_(std::move(bus)), handle_(handle), device_(libusb_get_device(handle)) {}

  ~LibusbDevice() override {
    std::set<libusb_transfer *> left;
    {
      std::lock_guard lock(mutex_);
      left = pending_;
    }
    for (libusb_transfer *t : left) libusb_cancel_transfer(t);
    // The cancelled transfers complete on the event thread.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (pending_.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (std::uint8_t n : claimed_) libusb_release_interface(handle_, n);
    libusb_close(handle_);
  }

  std::vector<std::uint8_t> deviceDescriptor() override {
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(device_, &d) != 0) return {};
    return {d.bLength,
            d.bDescriptorType,
            static_cast<std::uint8_t>(d.bcdUSB),
            static_cast<std::uint8_t>(d.bcdUSB >> 8),
            d.bDeviceClass,
            d.bDeviceSubClass,
            d.bDeviceProtocol,
            d.bMaxPacketSize0,
            static_cast<std::uint8_t>(d.idVendor),
            static_cast<std::uint8_t>(d.idVendor >> 8),
            static_cast<std::uint8_t>(d.idProduct),
            static_cast<std::uint8_t>(d.idProduct >> 8),
            static_cast<std::uint8_t>(d.bcdDevice),
            static_cast<std::uint8_t>(d.bcdDevice >> 8),
            d.iManufacturer,
            d.iProduct,
            d.iSerialNumber,
            d.bNumConfigurations};
  }

  std::uint32_t locationID() override { return libusbdev_location(device_); }

  IOReturn setConfiguration(std::uint8_t value) override {
    IOReturn r = ioReturnOfLibusbError(libusb_set_configuration(handle_, value));
    if (r == 0) {
      std::lock_guard lock(mutex_);
      alternates_.clear();
    }
    return r;
  }

  std::uint8_t configuration() override {
    int value = 0;
    if (libusb_get_configuration(handle_, &value) != 0) return 0;
    return static_cast<std::uint8_t>(value);
  }

  std::vector<std::uint8_t> interfaces() override {
    std::vector<std::uint8_t> out;
    Config c = activeConfig();
    if (!c) return out;
    for (int i = 0; i < c->bNumInterfaces; ++i)
      if (c->interface[i].num_altsetting > 0) out.push_back(c->interface[i].altsetting[0].bInterfaceNumber);
    return out;
  }

  IOReturn claimInterface(std::uint8_t number) override {
    IOReturn r = ioReturnOfLibusbError(libusb_claim_interface(handle_, number));
    if (r == 0) {
      std::lock_guard lock(mutex_);
      claimed_.insert(number);
    }
    return r;
  }

  void releaseInterface(std::uint8_t number) override {
    libusb_release_interface(handle_, number);
    std::lock_guard lock(mutex_);
    claimed_.erase(number);
  }

  IOReturn selectAlternateSetting(std::uint8_t number, std::uint8_t alternate) override {
    IOReturn r = ioReturnOfLibusbError(libusb_set_interface_alt_setting(handle_, number, alternate));
    if (r == 0) {
      std::lock_guard lock(mutex_);
      alternates_[number] = alternate;
    }
    return r;
  }

  std::optional<InterfaceInfo> interfaceInfo(std::uint8_t number) override {
    Config c = activeConfig();
    if (!c) return std::nullopt;
    std::uint8_t alt = 0;
    {
      std::lock_guard lock(mutex_);
      if (auto it = alternates_.find(number); it != alternates_.end()) alt = it->second;
    }
    for (int i = 0; i < c->bNumInterfaces; ++i)
      for (int a = 0; a < c->interface[i].num_altsetting; ++a) {
        const libusb_interface_descriptor &d = c->interface[i].altsetting[a];
        if (d.bInterfaceNumber != number || d.bAlternateSetting != alt) continue;
        InterfaceInfo info;
        info.number = number;
        info.alternate = alt;
        info.interfaceClass = d.bInterfaceClass;
        info.subClass = d.bInterfaceSubClass;
        info.protocol = d.bInterfaceProtocol;
        for (int e = 0; e < d.bNumEndpoints; ++e)
          info.endpoints.push_back({d.endpoint[e].bEndpointAddress, d.endpoint[e].bmAttributes,
                                    d.endpoint[e].wMaxPacketSize, d.endpoint[e].bInterval});
        return info;
      }
    return std::nullopt;
  }

  IOReturn abortPipe(std::uint8_t endpoint) override {
    std::vector<libusb_transfer *> hits;
    {
      std::lock_guard lock(mutex_);
      for (libusb_transfer *t : pending_)
        if (t->endpoint == endpoint) hits.push_back(t);
    }
    for (libusb_transfer *t : hits) libusb_cancel_transfer(t);
    return 0;
  }

  IOReturn clearStall(std::uint8_t endpoint) override {
    return ioReturnOfLibusbError(libusb_clear_halt(handle_, endpoint));
  }

  // libusb does not read the bus's frame counter: a millisecond count
  // stands in for it (transfers "as soon as possible" never need it).
  std::uint64_t frameNumber(std::uint64_t *time) override {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    if (time) *time = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  }

  IOReturn deviceRequest(const SetupPacket &setup, std::span<std::uint8_t> data, std::uint32_t *transferred,
                         TransferDone done) override {
    if (data.size() < setup.wLength) return io::kBadArgument;
    if (!done) {
      int n = libusb_control_transfer(handle_, setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex,
                                      data.data(), setup.wLength, 5000);
      if (n < 0) return ioReturnOfLibusbError(n);
      if (transferred) *transferred = static_cast<std::uint32_t>(n);
      return 0;
    }
    auto pending = std::make_unique<LibusbPending>();
    pending->device = this;
    pending->in = setup.in();
    pending->data = data.subspan(0, setup.wLength);
    pending->done = std::move(done);
    pending->control.resize(LIBUSB_CONTROL_SETUP_SIZE + setup.wLength);
    libusb_fill_control_setup(pending->control.data(), setup.bmRequestType, setup.bRequest, setup.wValue,
                              setup.wIndex, setup.wLength);
    if (!setup.in() && setup.wLength)
      std::memcpy(pending->control.data() + LIBUSB_CONTROL_SETUP_SIZE, data.data(), setup.wLength);
    libusb_transfer *t = libusb_alloc_transfer(0);
    if (!t) return io::kNoResources;
    libusb_fill_control_transfer(t, handle_, pending->control.data(), &LibusbDevice::onDone, pending.get(), 0);
    return submit(t, std::move(pending));
  }

  IOReturn bulkIntTransfer(std::uint8_t endpoint, std::span<std::uint8_t> data, TransferDone done) override {
    auto type = endpointType(endpoint);
    if (!type) return io::kUsbEndpointNotFound;
    auto pending = std::make_unique<LibusbPending>();
    pending->device = this;
    pending->endpoint = endpoint;
    pending->in = endpoint & 0x80;
    pending->data = data;
    pending->done = std::move(done);
    libusb_transfer *t = libusb_alloc_transfer(0);
    if (!t) return io::kNoResources;
    if (*type == LIBUSB_TRANSFER_TYPE_INTERRUPT)
      libusb_fill_interrupt_transfer(t, handle_, endpoint, data.data(), static_cast<int>(data.size()),
                                     &LibusbDevice::onDone, pending.get(), 0);
    else
      libusb_fill_bulk_transfer(t, handle_, endpoint, data.data(), static_cast<int>(data.size()), &LibusbDevice::onDone,
                                pending.get(), 0);
    return submit(t, std::move(pending));
  }

  IOReturn isochTransfer(std::uint8_t endpoint, std::span<std::uint8_t> data, std::vector<IsochFrame> frames,
                         std::uint64_t, IsochDone done) override {
    std::size_t total = 0;
    for (const IsochFrame &f : frames) total += f.requestCount;
    if (total > data.size()) return io::kBadArgument;
    auto pending = std::make_unique<LibusbPending>();
    pending->device = this;
    pending->endpoint = endpoint;
    pending->in = endpoint & 0x80;
    pending->data = data;
    pending->isochDone = std::move(done);
    pending->frames = std::move(frames);
    int n = static_cast<int>(pending->frames.size());
    libusb_transfer *t = libusb_alloc_transfer(n);
    if (!t) return io::kNoResources;
    libusb_fill_iso_transfer(t, handle_, endpoint, data.data(), static_cast<int>(total), n, &LibusbDevice::onDone,
                             pending.get(), 0);
    for (int i = 0; i < n; ++i) t->iso_packet_desc[i].length = pending->frames[i].requestCount;
    return submit(t, std::move(pending));
  }

 private:
  Config activeConfig() {
    libusb_config_descriptor *c = nullptr;
    if (libusb_get_active_config_descriptor(device_, &c) != 0) return nullptr;
    return Config(c);
  }

  std::optional<int> endpointType(std::uint8_t endpoint) {
    Config c = activeConfig();
    if (!c) return std::nullopt;
    std::map<std::uint8_t, std::uint8_t> alts;
    {
      std::lock_guard lock(mutex_);
      alts = alternates_;
    }
    for (int i = 0; i < c->bNumInterfaces; ++i)
      for (int a = 0; a < c->interface[i].num_altsetting; ++a) {
        const libusb_interface_descriptor &d = c->interface[i].altsetting[a];
        auto it = alts.find(d.bInterfaceNumber);
        if (d.bAlternateSetting != (it == alts.end() ? 0 : it->second)) continue;
        for (int e = 0; e < d.bNumEndpoints; ++e)
          if (d.endpoint[e].bEndpointAddress == endpoint) return d.endpoint[e].bmAttributes & 3;
      }
    return std::nullopt;
  }

  IOReturn submit(libusb_transfer *t, std::unique_ptr<LibusbPending> pending) {
    {
      std::lock_guard lock(mutex_);
      pending_.insert(t);
    }
    int r = libusb_submit_transfer(t);
    if (r != 0) {
      {
        std::lock_guard lock(mutex_);
        pending_.erase(t);
      }
      libusb_free_transfer(t);
      return ioReturnOfLibusbError(r);
    }
    pending.release();  // owned by the transfer until it completes
    return 0;
  }

  static void LIBUSB_CALL onDone(libusb_transfer *t) {
    std::unique_ptr<LibusbPending> p(static_cast<LibusbPending *>(t->user_data));
    IOReturn status = ioReturnOfTransferStatus(t->status);
    if (t->type == LIBUSB_TRANSFER_TYPE_ISOCHRONOUS) {
      for (int i = 0; i < t->num_iso_packets && i < static_cast<int>(p->frames.size()); ++i) {
        p->frames[i].completeCount = t->iso_packet_desc[i].actual_length;
        p->frames[i].status = ioReturnOfTransferStatus(t->iso_packet_desc[i].status);
      }
    } else if (t->type == LIBUSB_TRANSFER_TYPE_CONTROL && p->in && t->actual_length > 0) {
      std::memcpy(p->data.data(), libusb_control_transfer_get_data(t),
                  std::min<std::size_t>(static_cast<std::size_t>(t->actual_length), p->data.size()));
    }
    std::uint32_t actual = static_cast<std::uint32_t>(t->actual_length);
    {
      std::lock_guard lock(p->device->mutex_);
      p->device->pending_.erase(t);
    }
    libusb_free_transfer(t);
    if (p->isochDone)
      p->isochDone(status, std::move(p->frames));
    else if (p->done)
      p->done(status, actual);
  }

  std::shared_ptr<LibusbBus> bus_;  // its event thread outlives the device
  libusb_device_handle *handle_;
  libusb_device *device_;
  std::mutex mutex_;
  std::set<libusb_transfer *> pending_;
  std::set<std::uint8_t> claimed_;
  std::map<std::uint8_t, std::uint8_t> alternates_;
};

}  // namespace

std::shared_ptr<LibusbBus> LibusbBus::create() {
  std::shared_ptr<LibusbBus> bus(new LibusbBus);
  if (int r = libusb_init(&bus->context_); r != 0) {
    log::message(log::kError, "libusb_init: {}", libusb_error_name(r));
    bus->context_ = nullptr;
    return nullptr;
  }
  bus->events_ = std::thread([raw = bus.get()] { raw->runEvents(); });
  return bus;
}

LibusbBus::~LibusbBus() {
  stopping_.store(true);
  if (context_) libusb_interrupt_event_handler(context_);
  if (events_.joinable()) events_.join();
  if (context_) libusb_exit(context_);
}

void LibusbBus::runEvents() {
  log::setCurrentQueueLabel("libusb-events");
  while (!stopping_.load()) {
    timeval tv{0, 200000};
    libusb_handle_events_timeout_completed(context_, &tv, nullptr);
  }
}

std::vector<std::string> LibusbBus::portPaths() {
  std::vector<std::string> out;
  libusb_device **list = nullptr;
  ssize_t n = libusb_get_device_list(context_, &list);
  for (ssize_t i = 0; i < n; ++i) out.push_back(libusbdev_port_path(list[i]));
  if (n >= 0) libusb_free_device_list(list, 1);
  return out;
}

IOReturn LibusbBus::open(std::string_view portPath, std::shared_ptr<UsbHostDevice> *out) {
  libusb_device **list = nullptr;
  ssize_t n = libusb_get_device_list(context_, &list);
  if (n < 0) return ioReturnOfLibusbError(static_cast<int>(n));
  IOReturn result = io::kNoDevice;
  for (ssize_t i = 0; i < n; ++i) {
    if (libusbdev_port_path(list[i]) != portPath) continue;
    libusb_device_handle *handle = nullptr;
    int r = libusb_open(list[i], &handle);
    if (r != 0) {
      log::message(log::kError, "libusb_open({}): {}", portPath, libusb_error_name(r));
      result = ioReturnOfLibusbError(r);
      break;
    }
    // The kernel's drivers let go of each interface while it is claimed
    // and get it back on release.
    libusb_set_auto_detach_kernel_driver(handle, 1);
    *out = std::make_shared<LibusbDevice>(shared_from_this(), handle);
    result = 0;
    break;
  }
  libusb_free_device_list(list, 1);
  return result;
}

}  // namespace ivo::platform
