// The server side of a shared device: the translator that executes the
// remote Windows USB stack's requests on the real device. Every request
// packet is routed by its IRP (PnP, device control, internal device
// control with its URB, bus-interface calls) to a handler that answers at
// once from what the server knows (identity, topology, speed), parses the
// URB and carries it out on the device through the device proxy, or
// refuses it with a fixed status. Answers that the device gives later
// leave from the proxy's completion thread.
//
// Everything a request carries is peer input: bad input gets its status
// and the next request is served; nothing ends the connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ivo/net.hpp"
#include "ivo/pnp_info.hpp"
#include "ivo/urb_requests.hpp"
#include "ivo/usb_device_proxy.hpp"
#include "ivo/wunp.hpp"

namespace ivo {

// NTSTATUS values the server answers with.
namespace ntstatus {
inline constexpr std::uint32_t kSuccess = 0x00000000, kUnsuccessful = 0xC0000001, kNotImplemented = 0xC0000002,
                               kInvalidParameter = 0xC000000D, kNoSuchDevice = 0xC000000E,
                               kBufferTooSmall = 0xC0000023, kNotSupported = 0xC00000BB,
                               kDeviceDoesNotExist = 0xC00000C0, kCancelled = 0xC0000120,
                               kInvalidBufferSize = 0xC0000206;
}  // namespace ntstatus

// What the server reads from the device proxy and the transport; the
// default fills the identity from sysfs, and for a device sysfs does not
// know (the simulated ones) from its device descriptor.
using PnPFiller = std::function<int(USBDeviceProxy &proxy, const std::string &portPath, PnPInfo &info)>;

class Server : public NetTranslator, public urbreq::Slots {
 public:
  explicit Server(Net &net);
  ~Server() override;
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  void receive(const std::shared_ptr<WUNP_in> &packet) override;
  // Routes one request and sends the answer when its handler gives one.
  void dispatchIrp(const std::shared_ptr<WUNP_in> &request);
  // The answer frame of a request through the transport: Net::send's
  // result, EBADF once the transport is detached.
  int sendReply(const WUNP_common &request);
  // Whether answers can still go out: the transport is attached and has a
  // delivery function.
  bool transportConnected();
  // From here on nothing touches the transport: completions that arrive
  // later (they may hold the server past its transport's life) send nothing.
  void detachTransport();

  std::shared_ptr<ConfigurationDescr> currentConfiguration() override { return config_; }
  void setCurrentConfiguration(std::shared_ptr<ConfigurationDescr> config) override { config_ = std::move(config); }
  int deviceSpeed() override { return pnp_ ? pnp_->speed : 0; }
  std::shared_ptr<EndpointDescr> findEndpoint(std::uint64_t pipeHandle) const;
  void setPnPInfo(std::unique_ptr<PnPInfo> info) { pnp_ = std::move(info); }
  const PnPInfo *pnpInfo() const { return pnp_.get(); }
  std::int32_t isochOutstanding() const { return isochOutstanding_.load(); }

  void handleIsochRate(const urbreq::Answer &request) override;
  void onIsochTransferDone();
  void sendNewIsochTimer(long ms);

  // The handlers carried out on the device.
  virtual urbreq::Answer do_query_pnp_device_state(const urbreq::Answer &r) = 0;
  virtual urbreq::Answer do_reset_port(const urbreq::Answer &r) = 0;
  virtual urbreq::Answer ioctl_usb_get_port_status(const urbreq::Answer &r) = 0;
  virtual urbreq::Answer do_query_bus_time(const urbreq::Answer &r, bool micro) = 0;
  virtual urbreq::Answer do_start_device(const urbreq::Answer &r) = 0;
  virtual urbreq::Answer do_remove_device(const urbreq::Answer &r) = 0;
  virtual urbreq::Answer do_cancel_remove_device(const urbreq::Answer &r) = 0;
  virtual urbreq::Answer urb_get_current_frame_number(const urbreq::Answer &r) = 0;
  virtual void do_cancel_irp(const urbreq::Answer &r, bool isUrb) = 0;
  // An errno-style code; `data` is the area after the setup packet.
  virtual int do_get_descriptor_from_node_connection(const urbreq::Answer &r, std::uint32_t *actual) = 0;
  // True while a device call of this irp number is outstanding.
  virtual bool hasOutstanding(std::uint32_t irp) = 0;

 protected:
  Net &net_;
  std::int32_t deviceId_;
  std::string portPath_;
  std::atomic<std::int32_t> isochOutstanding_{0};
  std::unique_ptr<PnPInfo> pnp_;
  std::shared_ptr<ConfigurationDescr> config_;

 private:
  urbreq::Answer routeInternal(const urbreq::Answer &r);
  urbreq::Answer routeDeviceControl(const urbreq::Answer &r);
  urbreq::Answer routePnp(const urbreq::Answer &r);
  urbreq::Answer routeCallback(const urbreq::Answer &r);
  urbreq::Answer routeUrb(const urbreq::Answer &r);
  // Answers of the bus driver.
  urbreq::Answer pnp_query_id(const urbreq::Answer &r);
  urbreq::Answer pnp_query_device_text(const urbreq::Answer &r);
  urbreq::Answer pnp_query_capabilities(const urbreq::Answer &r);
  urbreq::Answer pnp_query_interface(const urbreq::Answer &r);
  urbreq::Answer pnp_query_bus_information(const urbreq::Answer &r);
  urbreq::Answer ioctl_usb_get_bus_info(const urbreq::Answer &r);
  urbreq::Answer ioctl_usb_get_controller_name(const urbreq::Answer &r);
  urbreq::Answer ioctl_usb_get_topology_address(const urbreq::Answer &r);
  urbreq::Answer get_node_connection_information(const urbreq::Answer &r, bool ex);
  urbreq::Answer get_descriptor_from_node_connection(const urbreq::Answer &r);
  urbreq::Answer callGetUsbdiVersion(const urbreq::Answer &r);
  urbreq::Answer callQueryBusInformation(const urbreq::Answer &r);
  urbreq::Answer callIsDeviceHighSpeed(const urbreq::Answer &r);
  urbreq::Answer callEnumLogEntry(const urbreq::Answer &r);
  urbreq::Answer callQueryControllerType(const urbreq::Answer &r);
  urbreq::Answer callCamera(const urbreq::Answer &r, int index);
  urbreq::Answer callIsochOutTimer(const urbreq::Answer &r);
  std::uint32_t busBandwidth() const;
  std::mutex netMutex_;
  bool netGone_ = false;
  std::string controllerName() const;
};

// The server translator of a share, on the share's (open) device proxy.
TranslatorFactory serverTranslatorFactory(std::shared_ptr<USBDeviceProxy> proxy, PnPFiller filler = {});
// Fills a PnPInfo from sysfs, else from the device descriptor the proxy reads.
int defaultPnPFiller(USBDeviceProxy &proxy, const std::string &portPath, PnPInfo &info);
// The UTF-16LE code units of a UTF-8 text; empty (with an error line) for a
// text that is not UTF-8.
std::vector<std::uint8_t> toUtf16(std::string_view text);

}  // namespace ivo
