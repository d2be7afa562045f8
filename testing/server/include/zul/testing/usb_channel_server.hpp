// The server's half of the "usb" channel, for tests and the demo server:
// the allow-list (sent at start when given, or on demand), answers to the
// client's virtual-device requests (accepted unless `decide` refuses), data
// packets towards a virtual device, handshake starts and raw bodies. Every
// client message is decoded and recorded. Runs on the thread-default main
// context of the thread that creates it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <wuk/wuk-stream.h>
#include <zul/features/usb_device_info.hpp>

namespace zul::testing {

using UsbBytes = std::vector<std::uint8_t>;

// One client message as the server read it.
struct UsbClientRecord {
  std::uint32_t field = 0;  // 2 DataPacket, 3 AddVirtualDeviceRequest, 4 RemoveVirtualDevice; 0 none or undecodable
  std::int32_t id = 0;
  // AddVirtualDeviceRequest
  std::string device_name;
  std::uint32_t vendor_id = 0, product_id = 0, base_class = 0, sub_class = 0, protocol = 0;
  UsbBytes payload;   // a DataPacket's request block
  UsbBytes body;      // the body as received
  std::string error;  // the decode error, if any
};

class UsbChannelServer {
 public:
  struct Options {
    // Sent at start when set.
    std::optional<std::vector<zul::features::usb::UsbDeviceInfo>> allowlist;
    // The (result, error) answer to an AddVirtualDeviceRequest; unset:
    // (0, "") for every request. Nothing: no answer.
    std::function<std::optional<std::pair<std::int32_t, std::string>>(const UsbClientRecord &)> decide;
    // Answer RemoveVirtualDevice with (removal_result, "").
    bool answer_removals = true;
    // 0 reports the removal failed; a server that removed the device
    // answers nonzero, as for an addition.
    std::int32_t removal_result = 0;
    std::function<void(const UsbClientRecord &)> on_message;
  };

  UsbChannelServer(WukStream *stream, Options options);
  ~UsbChannelServer();
  UsbChannelServer(const UsbChannelServer &) = delete;
  UsbChannelServer &operator=(const UsbChannelServer &) = delete;

  const std::vector<UsbClientRecord> &messages() const;
  std::vector<UsbClientRecord> messages_of(std::uint32_t field) const;
  void clear_messages();
  bool ended() const;

  void send_allowlist(const std::vector<zul::features::usb::UsbDeviceInfo> &entries);
  void send_handshake_start(std::uint64_t negotiation_id);
  // A DataPacket; `payload` null sends one without a payload.
  void send_data_packet(std::int32_t id, const UsbBytes *payload);
  void send_add_response(std::int32_t id, std::int32_t result, const std::string &error);
  void send_remove_response(std::int32_t id, std::int32_t result, const std::string &error);
  // Any body (an envelope without a member, unknown fields, garbage).
  void send_body(const UsbBytes &body, const UsbBytes *payload = nullptr);
  void close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zul::testing
