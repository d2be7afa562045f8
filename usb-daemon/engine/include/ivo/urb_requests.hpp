// The URB functions that need the real device: each handler checks that
// the URB and the data buffer have the sizes the peer's layout requires,
// finds what a handle names in the current configuration, fixes up the
// fields the device layer relies on, and calls the server's slot that
// carries the request out. A handler that finds a fault answers at once
// with a USBD status.
//
// Everything here is peer input. Sizes are computed in 64 bits, and no
// request may make the data after its URB larger than a frame can carry
// (4194300 - 96 - the URB's Length): such a request is answered
// USBD_STATUS_INVALID_PARAMETER before anything is allocated.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ivo/urb_helpers.hpp"
#include "ivo/usb_descriptors.hpp"
#include "ivo/wunp.hpp"

namespace ivo::urbreq {

// The request as an immediate answer, or null when the device layer
// answers later.
using Answer = std::shared_ptr<WUNP_in>;

inline constexpr std::uint32_t kUsbdSuccess = 0, kUsbdInvalidParameter = 0x80000300,
                               kUsbdInvalidPipeHandle = 0x80000600, kUsbdInvalidConfigurationDescriptor = 0xC0000F00;
inline constexpr std::uint64_t kFrameDataLimit = 4194300 - 96;

// What the server provides the handlers: its current configuration and
// the slots that carry requests out on the device.
class Slots {
 public:
  virtual ~Slots() = default;
  virtual std::shared_ptr<ConfigurationDescr> currentConfiguration() = 0;
  virtual void setCurrentConfiguration(std::shared_ptr<ConfigurationDescr> config) = 0;
  virtual int deviceSpeed() = 0;
  virtual std::uint32_t unconfigureDevice(const Answer &request) = 0;
  virtual std::uint32_t selectConfiguration(const Answer &request, const std::shared_ptr<ConfigurationDescr> &c) = 0;
  virtual std::uint32_t selectInterface(const Answer &request, const std::shared_ptr<InterfaceDescr> &i) = 0;
  virtual Answer getConfiguration(const Answer &request, const urb::UrbViews &urb, std::uint32_t length) = 0;
  virtual Answer getInterface(const Answer &request, const urb::UrbViews &urb, std::uint32_t length,
                              std::uint16_t interface) = 0;
  virtual Answer getMsFeatureDescriptor(const Answer &request, const urb::UrbViews &urb, int unused) = 0;
  virtual Answer controlTransfer(const Answer &request, const urb::UrbViews &urb, bool out,
                                 const std::uint32_t *timeout) = 0;
  virtual Answer bulkOrInterruptTransfer(const Answer &request, const urb::UrbViews &urb,
                                         const std::shared_ptr<EndpointDescr> &ep, std::uint32_t length, bool out) = 0;
  virtual Answer isochTransfer(const Answer &request, const urb::UrbViews &urb,
                               const std::shared_ptr<EndpointDescr> &ep, bool out) = 0;
  virtual Answer featureRequest(const Answer &request, const urb::UrbViews &urb, std::uint8_t bmRequestType,
                                std::uint8_t bRequest) = 0;
  virtual Answer vendorOrClassRequest(const Answer &request, const urb::UrbViews &urb, std::uint8_t bmRequestType,
                                      bool out) = 0;
  virtual Answer descriptorRequest(const Answer &request, const urb::UrbViews &urb, std::uint8_t bmRequestType,
                                   std::uint8_t bRequest, std::uint16_t wValue, bool get, bool hasData) = 0;
  virtual Answer getStatusRequest(const Answer &request, const urb::UrbViews &urb, std::uint8_t bmRequestType,
                                  std::uint8_t bRequest) = 0;
  virtual Answer pipeRequest(const Answer &request, const std::shared_ptr<EndpointDescr> &ep, int action) = 0;
  // The pacing of isochronous OUT requests the device answers later.
  virtual void handleIsochRate(const Answer &request) = 0;
};

// The answer for a URB whose sizes are wrong: the line "<name> incorrect
// length of input buffer <size>, irp <n>" and USBD_STATUS_INVALID_PARAMETER.
Answer failIncorrectLength(const char *name, const Answer &request);
// A handle that names nothing: USBD_STATUS_INVALID_PIPE_HANDLE.
Answer failBadHandle(const char *name, std::uint64_t handle, const Answer &request);

Answer urb_select_configuration(Slots &s, const Answer &request);
Answer urb_select_interface(Slots &s, const Answer &request);
// `ex`: URB_FUNCTION_CONTROL_TRANSFER_EX (with its Timeout).
Answer urb_control_transfer(Slots &s, const Answer &request, bool ex);
Answer urb_bulk_or_interrupt_transfer(Slots &s, const Answer &request);
Answer urb_isoch_transfer(Slots &s, const Answer &request);
// `name`: the URB function's name; `set`: SET_FEATURE; `recipient` 0-3.
Answer urb_control_feature_request(Slots &s, const Answer &request, const char *name, bool set,
                                   std::uint8_t recipient);
// `type`: 0x40 vendor or 0x20 class.
Answer urb_control_vendor_or_class_request(Slots &s, const Answer &request, const char *name, std::uint8_t type,
                                           std::uint8_t recipient);
Answer urb_control_descriptor_request(Slots &s, const Answer &request, const char *name, bool get,
                                      std::uint8_t recipient);
Answer urb_control_get_status_request(Slots &s, const Answer &request, const char *name, std::uint8_t recipient);
// `action`: 0 abort, 1 reset, 2 clear stall, 3 reset and clear stall.
Answer urb_pipe_request(Slots &s, const Answer &request, const char *name, int action);
Answer urb_get_configuration(Slots &s, const Answer &request);
Answer urb_get_interface(Slots &s, const Answer &request);
Answer urb_get_ms_feature_descriptor(Slots &s, const Answer &request);

}  // namespace ivo::urbreq
