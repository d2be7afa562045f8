// The client side of the redirection engine's URB work: the Windows URBs
// (64-bit layout, 24-byte header) built from the virtual host controller's
// transfer request records, the model of the remote device that the
// server's answers teach (configurations, interfaces, endpoint counts, pipe
// handles), and the analysis of successful control answers, with the
// rewriting of descriptors for a high-speed virtual host controller.
//
// Everything runs on the caller's thread without a lock of its own.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace zul::features::usb::urb {

using Buffer = std::vector<std::uint8_t>;

struct ConfigurationEntry {
  // The TransferBuffer word of the request that read the descriptor.
  std::uint64_t descriptor_request = 0;
  // From the select-configuration answer.
  std::uint64_t handle = 0;
  Buffer buffer;
  // interface number -> alternate setting -> endpoint count
  std::map<std::uint8_t, std::map<std::uint8_t, std::int32_t>> interfaces;
};

class ClientDeviceModel {
 public:
  std::uint8_t configuration = 0, interface = 0, alternate = 0;
  // idVendor in the low 16 bits, idProduct in the high 16 bits.
  std::uint32_t vendor_product = 0;
  std::map<std::uint8_t, ConfigurationEntry> configurations;
  std::array<std::uint64_t, 32> pipe_handles{};
  std::map<std::uint64_t, std::int32_t> handle_map;

  void setPipeHandle(std::uint8_t endpoint_address, std::uint64_t handle);
  void setEndpointCount(std::uint8_t configuration, std::uint8_t interface, std::uint8_t alternate, std::int32_t count,
                        bool add);
  // 0 for an unknown entry, which it creates.
  std::int32_t endpointCount(std::uint8_t configuration, std::uint8_t interface, std::uint8_t alternate);
  ConfigurationEntry &configurationEntry(std::uint8_t value);
  void setConfigurationDescriptor(std::uint8_t value, std::uint64_t descriptor_request, std::span<const std::uint8_t> bytes);
  // "actconfig #1, ifnum #0, altnum #0".
  std::string modelText() const;
};

// What the builders and the analysis share.
struct ClientUrbState {
  ClientDeviceModel model;
  // 0: no descriptor rewriting; 3: rewrite for a high-speed host controller.
  std::uint32_t speed_patch = 0;
  // This daemon drives devices without a kernel extension: device
  // descriptors pass unchanged.
  bool no_kext_mode = true;
};

// URB function codes named in the traces.
inline constexpr std::uint16_t kUrbAbortPipe = 0x0002;
inline constexpr std::uint16_t kUrbSyncResetPipeAndClearStall = 0x001E;
inline constexpr std::uint16_t kUrbSyncResetPipe = 0x0030;
inline constexpr std::uint16_t kUrbSyncClearStall = 0x0031;
const char *pipe_request_function_str(std::uint16_t function);

// The pipe index of a pipe word: 0 for endpoint 0, else (direction << 4) |
// endpoint number.
std::uint32_t pipe_index(std::uint32_t pipe_word) noexcept;

// Each takes a transfer request record (size, kind, context, device id,
// pipe word, flags, transfer length, then the transfer's own bytes) and
// returns the URB followed by the data that goes with it. A record shorter
// than its kind needs gives an empty buffer.
Buffer buildIsochUrb(ClientUrbState &client, std::span<const std::uint8_t> request);
Buffer buildBulkUrb(ClientUrbState &client, std::span<const std::uint8_t> request);
Buffer buildControlUrb(ClientUrbState &client, std::span<const std::uint8_t> request);
Buffer buildPipeRequest(std::uint16_t function, std::uint64_t pipe_handle, std::uint32_t irp);

// A successful control answer (the URB and the data after it; descriptors
// in it may be rewritten in place), `answer_data_size` bytes of it valid.
void analyseControlAnswer(ClientUrbState &client, std::span<std::uint8_t> answer, std::size_t answer_data_size,
                          std::uint64_t descriptor_request);

}  // namespace zul::features::usb::urb
