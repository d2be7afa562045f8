#include "ivo/data_socket_frame.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ivo/log.hpp"

namespace ivo {

std::span<std::uint8_t> DataSocketFrameReader::space() {
  if (!phaseBody_) return {lengthBytes_ + received_, 4 - received_};
  return {body_.data() + received_, length_ - received_};
}

int DataSocketFrameReader::commit(std::size_t n) {
  received_ += n;
  if (!phaseBody_) {
    if (received_ < 4) return 0;
    std::memcpy(&length_, lengthBytes_, 4);
    if (length_ < data_frame::kMinLength || length_ > data_frame::kMaxLength) {
      log::message(log::kError,
                   "DataSocket: invalid frame length {} (need > {} for the device id; is the peer using the old "
                   "framing without one?)",
                   length_, std::size_t{4});
      return EMSGSIZE;
    }
    phaseBody_ = true;
    received_ = 0;
    body_ = buffer();
    body_.resize(length_);
    return 0;
  }
  if (received_ < length_) return 0;
  return complete();
}

int DataSocketFrameReader::complete() {
  std::int32_t id;
  std::memcpy(&id, body_.data(), 4);
  buffer packet;
  packet.bytes().assign(body_.data() + 4, body_.data() + length_);
  phaseBody_ = false;
  received_ = 0;
  body_ = buffer();
  if (handler_) handler_(id, std::move(packet));
  return 0;
}

int DataSocketFrameReader::feed(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto room = space();
    std::size_t n = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), n);
    bytes = bytes.subspan(n);
    if (int r = commit(n); r != 0) return r;
  }
  return 0;
}

void DataSocketFrameReader::reset() {
  phaseBody_ = false;
  received_ = 0;
  body_ = buffer();
}

}  // namespace ivo
