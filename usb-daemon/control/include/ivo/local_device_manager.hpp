// The local device manager: the table of this computer's USB ports (what
// the port source reports: plugged state, description, identity), the
// shares, and "share", "unshare" and "break" for the command centre. A share
// unmounts the device's volumes, captures the device through a device
// proxy (that is the claim), makes its transport with the share's
// translator, exports it on the data socket under the client's id and
// starts local delivery. Every table access runs on the serial queue
// "dev-manager"; public operations wait for it (and run at once on it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ivo/device.hpp"
#include "ivo/net.hpp"
#include "ivo/pnp_info.hpp"
#include "ivo/serial_queue.hpp"
#include "ivo/usb_device_proxy.hpp"
#include "ivo/usb_ports.hpp"

namespace ivo {

// A port's description as the control messages carry it.
struct DeviceInfo {
  std::uint32_t locationID = 0;
  std::string portPath;
  std::string name;  // the product while plugged, "Port<path>" once unplugged
  std::int32_t hubPorts = 0;
  bool unplugged = false;
};

class LocalDeviceManager {
 public:
  using PortHandler = std::function<void(const DeviceInfo &, const PnPInfo &, bool last)>;
  using ConnectionHandler = std::function<void(const vantorix::Device &, bool connected)>;
  using ShareCallback = std::function<void(const vantorix::Device &, bool shared, bool acquired)>;
  // The translator of a share, made from the proxy that holds its device.
  using ShareTranslators = std::function<TranslatorFactory(std::shared_ptr<USBDeviceProxy>)>;

  struct Options {
    std::unique_ptr<UsbPortSource> ports;
    std::shared_ptr<UsbHostBus> bus;
    ShareTranslators translators;
    // How long the volumes of a storage device may take to unmount.
    std::chrono::milliseconds unmountLimit{6000};
    // The mount table (tests point it elsewhere).
    std::string mountInfo = "/proc/self/mountinfo";
  };

  explicit LocalDeviceManager(Options options);
  ~LocalDeviceManager();
  LocalDeviceManager(const LocalDeviceManager &) = delete;
  LocalDeviceManager &operator=(const LocalDeviceManager &) = delete;
  static LocalDeviceManager *instance();

  bool start(PortHandler ports, ConnectionHandler connections);
  void stop();
  bool isStopped() const;

  // False only when the manager is inactive; the outcome reaches the
  // clients through the callback.
  bool share(vantorix::Device &device, ShareCallback callback);
  bool unshare(std::uint32_t locationID);
  bool unshareDevice(const vantorix::Device &device);
  bool drop(const vantorix::Device &device);
  void enumeratePorts(const std::function<void(bool plugged, const DeviceInfo &, const PnPInfo &)> &block);
  void enumerateShares(const std::function<void(const vantorix::Device &)> &block);
  bool isPortShared(std::uint32_t locationID);
  // Runs `apply` on the record of the share at `locationID` when it is
  // `device`'s (on the manager's queue); false when there is none.
  bool updateShareDevice(std::uint32_t locationID, const vantorix::Device &device,
                         const std::function<void(vantorix::Device &)> &apply);
  bool isTCPPortBusy(std::uint16_t port);
  std::size_t countOfShares();

  // The handlers every share's transport is given (a TCP transport would
  // call them): a transport error of the share at `locationID` is logged
  // with the host it served (ECANCELED "was canceled", ENOMSG "was
  // terminated", any other "failed with error ..."); an unshare only checks
  // that the manager is active.
  void onTransportError(std::uint32_t locationID, unsigned location, int error);
  void onUnShare(std::uint32_t locationID);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A new share id: a multiple of 4, never 0 or 0xFFFFFFFC, not in `taken`.
std::uint32_t drawShareId(const std::function<bool(std::uint32_t)> &taken);

}  // namespace ivo
