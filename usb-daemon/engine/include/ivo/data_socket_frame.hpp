// The frames of the data socket, both directions: a 32-bit little-endian
// length (of what follows: 4 + the packet), a signed 32-bit device id, one
// whole redirection packet. Lengths 5 to 4194304 are valid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "ivo/buffer.hpp"

namespace ivo {

namespace data_frame {
inline constexpr std::uint32_t kMinLength = 5;
inline constexpr std::uint32_t kMaxLength = 0x400000;
inline constexpr std::size_t kMaxPacket = kMaxLength - 4;
}  // namespace data_frame

// The inbound reader: bytes as they arrive, in chunks of any size; every
// complete frame goes to the handler with its device id and a buffer of
// exactly the packet's bytes. A length outside the bounds stops the reader
// (the connection is to be dropped with EMSGSIZE).
class DataSocketFrameReader {
 public:
  using FrameHandler = std::function<void(std::int32_t deviceId, buffer packet)>;
  explicit DataSocketFrameReader(FrameHandler handler) : handler_(std::move(handler)) {}

  // 0, or EMSGSIZE for a bad length (logged; the rest is not read).
  int feed(std::span<const std::uint8_t> bytes);
  // Where the next read should go, and how much it may take: the reader
  // reads straight into the frame's own buffer.
  std::span<std::uint8_t> space();
  // After `n` bytes were read into space().
  int commit(std::size_t n);
  void reset();
  bool midFrame() const { return phaseBody_ || received_ != 0; }

 private:
  int complete();
  FrameHandler handler_;
  bool phaseBody_ = false;
  std::uint8_t lengthBytes_[4] = {};
  std::uint32_t length_ = 0;
  std::size_t received_ = 0;
  buffer body_;
};

}  // namespace ivo
