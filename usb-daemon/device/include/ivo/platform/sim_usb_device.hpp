// A simulated USB device for tests: its descriptors come from a text
// script, its default pipe answers the standard requests, and each
// interface carries a function:
//   loopback      bulk or interrupt OUT data comes back on the IN endpoint
//                 (one IN transfer per OUT transfer, cut to the IN length)
//   mass-storage  bulk-only transport on a RAM disk: INQUIRY, READ
//                 CAPACITY(10), READ(10), WRITE(10), TEST UNIT READY,
//                 REQUEST SENSE (anything else fails with ILLEGAL REQUEST)
//   keyboard      HID boot keyboard on an interrupt IN endpoint (pressKey)
//   audio-source  isochronous IN: every frame is filled (a counting byte
//                 pattern) up to the endpoint's packet size
// Faults can be injected: a stalled endpoint, an interface held by another
// driver for a number of claims, an unplug.
//
// Script: one statement a line, "#" starts a comment, numbers in decimal
// or 0x hex, texts in UTF-8 (the string descriptors give them in UTF-16):
//   device vid=0x1234 pid=0x5678 [class= subclass= protocol= bcdusb=
//          bcddevice= maxpacket0= manufacturer="..." product="..." serial="..."]
//   config [value=1] [attributes=0x80] [maxpower=50]
//   interface N [alt=0] [class= subclass= protocol=] function=NAME
//             [blocks=2048 blocksize=512]
//   endpoint 0xEP bulk|interrupt|isochronous [maxpacket=] [interval=]
//   order N N ...             the order interfaces are reported in
//   busy interface=N count=K  the first K claims of N find it held
//   stall 0xEP                the endpoint starts halted
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ivo/usb_host.hpp"

namespace ivo::platform {

class SimUsbDevice : public UsbHostDevice {
 public:
  // Null with `error` set ("line N: ...") when the script is wrong.
  static std::unique_ptr<SimUsbDevice> fromScript(std::string_view script, std::string *error = nullptr);
  ~SimUsbDevice() override;

  std::vector<std::uint8_t> deviceDescriptor() override;
  std::uint32_t locationID() override;
  void setLocationID(std::uint32_t id);
  IOReturn setConfiguration(std::uint8_t value) override;
  std::uint8_t configuration() override;
  std::vector<std::uint8_t> interfaces() override;
  IOReturn claimInterface(std::uint8_t number) override;
  void releaseInterface(std::uint8_t number) override;
  IOReturn selectAlternateSetting(std::uint8_t number, std::uint8_t alternate) override;
  std::optional<InterfaceInfo> interfaceInfo(std::uint8_t number) override;
  IOReturn abortPipe(std::uint8_t endpoint) override;
  IOReturn clearStall(std::uint8_t endpoint) override;
  std::uint64_t frameNumber(std::uint64_t *time) override;
  IOReturn deviceRequest(const SetupPacket &setup, std::span<std::uint8_t> data, std::uint32_t *transferred,
                         TransferDone done) override;
  IOReturn bulkIntTransfer(std::uint8_t endpoint, std::span<std::uint8_t> data, TransferDone done) override;
  IOReturn isochTransfer(std::uint8_t endpoint, std::span<std::uint8_t> data, std::vector<IsochFrame> frames,
                         std::uint64_t firstFrame, IsochDone done) override;

  // Injection and inspection.
  void stall(std::uint8_t endpoint);
  void injectBusy(std::uint8_t interfaceNumber, int claims);
  // Every queued transfer completes with kIOReturnNoDevice; every later
  // call fails with it.
  void unplug();
  // Plugged again: unconfigured, as a device that was just attached.
  void replug();
  // A key press and its release on the keyboard function (HID usage code).
  void pressKey(std::uint8_t usage, std::uint8_t modifiers = 0);
  // The device requests seen on the default pipe, oldest first.
  std::vector<SetupPacket> requestLog();
  // The RAM disk of the mass-storage function (empty without one).
  std::vector<std::uint8_t> disk();
  int claimAttempts(std::uint8_t interfaceNumber);

  struct State;

 private:
  SimUsbDevice();
  std::shared_ptr<State> state_;
};

// Simulated devices by port path text.
class SimUsbBus : public UsbHostBus {
 public:
  void plug(std::string portPath, std::shared_ptr<SimUsbDevice> device);
  void remove(const std::string &portPath);
  IOReturn open(std::string_view portPath, std::shared_ptr<UsbHostDevice> *out) override;
  // The next `count` opens are refused with `status`.
  void refuseOpens(IOReturn status, int count);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<SimUsbDevice>, std::less<>> devices_;
  IOReturn refusal_ = 0;
  int refusals_ = 0;
};

}  // namespace ivo::platform
