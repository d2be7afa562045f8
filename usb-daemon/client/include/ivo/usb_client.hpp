// The client translator: the end of a redirected device that owns the
// virtual device. Each transfer request record of the virtual host
// controller (control, bulk, interrupt, isochronous) becomes a URB inside a
// request packet for the far side (the server translator, which owns the
// real device); each answer is matched by its irp number and handed back
// as a transfer completion record. It also cancels transfers, resets
// endpoints, completes overdue isochronous OUT transfers itself and learns
// the device's configuration from the answers.
//
// Records (little-endian). Transfer request: size u32, kind u32 (0),
// context u64, device id u32, pipe word u32 (bits 30-31 type: 0 isoch,
// 1 interrupt, 2 control, 3 bulk; bits 15-18 endpoint; bit 7 IN), flags
// u32, length u32, then the setup packet (control), the isochronous frame
// and packet table, and the OUT data. Completion: size u32 (data + 32),
// 0 u32, context u64, device id u32, IOReturn u32, data length u32, data,
// 4 zero bytes (isochronous: the frame, packet count and per-packet
// status, length and actual length before the data). Cancel: 24 u32,
// 3 u32, context u64, device id u32, pipe word u32.
//
// Traffic optimisation ("optimize-usb-traffic" 1, read once at the
// process's first transfer): bulk and interrupt OUT transfers complete at
// once and go out without an answer; IN transfers of an endpoint are
// served from a stream that one standing auto-in request keeps filling
// (the far side answers it again each time the endpoint brings data);
// transfers that find no data wait on the stream in order.
//
// `enqueue`, `dequeue` and `resetEndpoint` may run on one thread while
// `receive` runs on another; the tables are under one lock and nothing is
// called back with it held (except the aborted completion of `dequeue`).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "ivo/buffer.hpp"
#include "ivo/wunp.hpp"
#include "protocol/usb_client_urb.hpp"

namespace ivo {

class MacStreamContext;

class Client {
 public:
  // Sends one request packet (header and data) to the far side: 0, or an
  // errno value (ENXIO when there is no connection).
  using Send = std::function<int(const buffer &packet)>;
  using Completion = std::function<void(buffer record)>;

  Client(std::int32_t deviceId, Send send);
  ~Client();
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  int start();
  int announce() { return 78; }
  void shutdown();
  int enqueue(buffer request, Completion done);
  int enqueue_ioctl(std::uint64_t context, std::uint32_t function, buffer data, Completion done);
  int dequeue(const buffer &cancel);
  int resetEndpoint(std::uint32_t pipeWord);
  double timerInterval() const { return 0.5; }
  void onTimer();
  void receive(const std::shared_ptr<WUNP_in> &packet);

  // Seconds of a monotonic clock (the isochronous OUT deadlines); tests set
  // their own.
  void setClock(std::function<double()> now);
  zul::features::usb::urb::ClientUrbState &urbState() { return urb_; }
  std::vector<std::uint32_t> outstandingIrps();
  std::uint32_t isochOutTimer() const { return isochOutTimer_; }
  // This client's traffic optimisation instead of the setting (tests).
  void setTrafficOptimisation(bool on) { optimise_ = on ? 1 : 0; }

 private:
  std::uint32_t nextIrp() { return ++irpCounter_; }
  int sendRequest(const std::shared_ptr<WUNP_out> &request, bool keep);
  int sendCancel(std::uint32_t irp);
  void complete(const std::shared_ptr<WUNP_out> &q, const std::shared_ptr<WUNP_in> &r);
  void cancelIsochStreams();
  void expireIsochOut();
  std::shared_ptr<WUNP_out> makeRequest(buffer urb, std::uint32_t ioctl);
  bool trafficOptimisation();
  std::uint8_t endpointOfHandle(std::uint64_t handle);
  // An answer to the standing auto-in request: its data into the stream,
  // then the waiting transfers completed from it.
  void receiveStreamData(const std::shared_ptr<WUNP_in> &packet);
  // Completes the transfers waiting on the stream from its data, oldest
  // first.
  void serveStream(MacStreamContext &stream);

  std::int32_t deviceId_;
  Send send_;
  std::function<double()> now_;
  std::int64_t startTime_ = 0;
  std::uint32_t lastIsochStartFrame_ = 0, isochFrameDelta_ = 0;
  std::uint64_t isochInWouldBe_ = 0, isochInDid_ = 0;
  std::atomic<std::uint32_t> irpCounter_{0};
  std::uint32_t isochOutTimer_ = 0;
  int optimise_ = -1;
  zul::features::usb::urb::ClientUrbState urb_;
  std::mutex lock_;
  std::mutex streamServe_;
  std::map<std::uint64_t, std::uint32_t> contexts_;
  std::map<std::uint32_t, std::shared_ptr<WUNP_out>> outstanding_;
  std::set<std::uint32_t> cancelled_;
  std::map<std::uint32_t, std::set<std::uint32_t>> isochPipes_;
};

}  // namespace ivo
