// The virtual host controller on Linux's USB/IP virtual host controller
// (vhci-hcd): AttachDevice makes a stream socket pair, hands one end to the
// kernel by writing "port sockfd devid speed" to the driver's sysfs attach
// file and keeps the other; the kernel then drives the device with USB/IP
// commands on it: each CMD_SUBMIT becomes a transfer for the delegate,
// CompleteTransfer answers it with RET_SUBMIT, and CMD_UNLINK cancels a
// transfer (CancelTransfer) and is answered with RET_UNLINK. Both ends of
// the socket belong to the daemon: there is no listener, and no other
// process reaches the attached device.
//
// Always built; it runs only where the vhci_hcd module is loaded (its sysfs
// folder, /sys/devices/platform/vhci_hcd.0, exists).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ivo/usb_host_controller.hpp"

namespace ivo::usbip {

inline constexpr std::uint32_t kCmdSubmit = 1, kCmdUnlink = 2, kRetSubmit = 3, kRetUnlink = 4;
inline constexpr std::size_t kHeaderSize = 48;
inline constexpr const char *kVhciSysfs = "/sys/devices/platform/vhci_hcd.0";

// One USB/IP message: the 20-byte basic header and the command's fields
// (big-endian on the wire), then the data.
struct Packet {
  std::uint32_t command = 0, seqnum = 0, devid = 0, direction = 0, ep = 0;
  // CMD_SUBMIT
  std::uint32_t transferFlags = 0;
  std::int32_t transferBufferLength = 0, startFrame = 0, numberOfPackets = 0, interval = 0;
  std::array<std::uint8_t, 8> setup{};
  // RET_SUBMIT and RET_UNLINK
  std::int32_t status = 0, actualLength = 0, errorCount = 0;
  // CMD_UNLINK
  std::uint32_t unlinkSeqnum = 0;
  std::vector<std::uint8_t> data;
};

std::vector<std::uint8_t> encode(const Packet &p);
// The data length a header announces: a CMD_SUBMIT OUT its buffer
// length; a RET_SUBMIT its actual length when it answers an IN transfer
// (`in`: its header does not say); none for an unknown command.
std::optional<std::size_t> dataLength(std::span<const std::uint8_t, kHeaderSize> header, bool in = false);
// A whole message (header and its data); none when it is short or unknown.
std::optional<Packet> decode(std::span<const std::uint8_t> bytes, bool in = false);

// The first free port of the hub for `speed` (5: the SuperSpeed hub) in
// the driver's status files, or none.
std::optional<int> freePort(const std::string &sysfs, int speed);

class UsbipHostController {
 public:
  // `onAttached` runs with the kernel's end right after the attach line is
  // written, before this side closes its copy (tests act as the kernel).
  UsbipHostController(IOUSBHostController::Delegate &delegate, std::string sysfs = kVhciSysfs,
                      std::function<void(int kernelFd)> onAttached = {});
  ~UsbipHostController();
  UsbipHostController(const UsbipHostController &) = delete;
  UsbipHostController &operator=(const UsbipHostController &) = delete;

  static bool available(const std::string &sysfs = kVhciSysfs);
  bool AttachDevice(std::uint64_t deviceId, int speed);
  int DetachDevice(std::uint64_t deviceId);
  bool CompleteTransfer(std::uint64_t key, const std::uint8_t *data, std::uint32_t length, std::uint32_t error);

  struct Device;

 private:
  void run(std::shared_ptr<Device> device);
  IOUSBHostController::Delegate &delegate_;
  std::string sysfs_;
  std::function<void(int)> onAttached_;
  std::mutex lock_;
  std::map<std::uint64_t, std::shared_ptr<Device>> devices_;
};

}  // namespace ivo::usbip
