#include "ivo/usb_client_sessions.hpp"

#include <cstring>
#include <utility>
#include <vector>

#include "ivo/log.hpp"

namespace ivo {
namespace {

void sessions_put32(std::vector<std::uint8_t> &b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void sessions_put64(std::vector<std::uint8_t> &b, std::size_t at, std::uint64_t v) {
  sessions_put32(b, at, static_cast<std::uint32_t>(v));
  sessions_put32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}
std::uint32_t sessions_le32(const std::vector<std::uint8_t> &b, std::size_t at) {
  if (b.size() < at + 4) return 0;
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

// The controller's transfer types are the pipe word's (0 isochronous,
// 2 control, 3 bulk; an interrupt endpoint comes as bulk).
std::uint32_t sessions_pipe_word(std::uint8_t endpoint, std::uint8_t type, std::uint8_t direction) {
  return std::uint32_t{type & 3u} << 30 | std::uint32_t{endpoint & 0x0Fu} << 15 | (direction & 0x80u);
}

}  // namespace

void ClientSessions::setController(IOUSBHostController *controller) {
  std::lock_guard l(lock_);
  controller_ = controller;
}

void ClientSessions::add(std::uint64_t deviceId, std::shared_ptr<Client> client) {
  if (client) client->start();
  std::lock_guard l(lock_);
  sessions_[deviceId] = std::move(client);
}

void ClientSessions::remove(std::uint64_t deviceId) {
  std::shared_ptr<Client> gone;
  {
    std::lock_guard l(lock_);
    auto it = sessions_.find(deviceId);
    if (it == sessions_.end()) return;
    gone = std::move(it->second);
    sessions_.erase(it);
  }
  if (gone) gone->shutdown();
}

std::shared_ptr<Client> ClientSessions::client(std::uint64_t deviceId) {
  std::lock_guard l(lock_);
  auto it = sessions_.find(deviceId);
  return it == sessions_.end() ? nullptr : it->second;
}

std::size_t ClientSessions::count() {
  std::lock_guard l(lock_);
  return sessions_.size();
}

buffer ClientSessions::transferRecord(std::uint64_t key, std::uint64_t deviceId, std::uint8_t endpoint,
                                      std::uint8_t type, std::uint8_t direction, const std::uint8_t *setup,
                                      const std::uint8_t *data, std::uint32_t length) {
  const bool out = (direction & 0x80) == 0;
  const std::size_t head = type == 2 ? 40 : type == 0 ? 56 : 32;
  const std::size_t outLength = out && data != nullptr ? length : 0;
  buffer record;
  auto &b = record.bytes();
  b.assign(head + outLength, 0);
  sessions_put32(b, 0, static_cast<std::uint32_t>(b.size()));
  sessions_put64(b, 8, key);
  sessions_put32(b, 16, static_cast<std::uint32_t>(deviceId));
  sessions_put32(b, 20, sessions_pipe_word(endpoint, type, direction));
  sessions_put32(b, 28, length);
  if (type == 2 && setup != nullptr) std::memcpy(b.data() + 32, setup, 8);
  if (type == 0) {
    // Frame 0, one packet of the whole length.
    sessions_put32(b, 40, 1);
    b[48 + 4] = static_cast<std::uint8_t>(length);
    b[48 + 5] = static_cast<std::uint8_t>(length >> 8);
  }
  if (outLength != 0) std::memcpy(b.data() + head, data, outLength);
  return record;
}

void ClientSessions::EnqueueTransfer(std::uint64_t key, std::uint64_t deviceId, std::uint8_t endpoint,
                                     std::uint8_t type, std::uint8_t direction, const std::uint8_t *setup,
                                     std::uint8_t *data, std::uint32_t length) {
  auto c = client(deviceId);
  if (!c) {
    log::message(log::kError, "No session found: context - 0x{:x}, dev_id - 0x{:x}", key,
                 static_cast<std::uint32_t>(deviceId));
    return;
  }
  const bool in = (direction & 0x80) != 0;
  buffer record = transferRecord(key, deviceId, endpoint, type, direction, setup, data, length);
  const bool isoch = type == 0;
  const int rc =
      c->enqueue(std::move(record), [this, key, in, isoch](buffer done) { complete(key, in, isoch, done); });
  if (rc != 0) {
    // Nothing will answer it: the transfer fails now.
    log::message(log::kError, "EnqueueTransfer: context 0x{:x} of dev 0x{:x} not sent ({})", key,
                 static_cast<std::uint32_t>(deviceId), rc);
    IOUSBHostController *controller = nullptr;
    {
      std::lock_guard l(lock_);
      controller = controller_;
    }
    if (controller) controller->CompleteTransfer(key, nullptr, 0, static_cast<std::uint32_t>(rc));
  }
}

void ClientSessions::complete(std::uint64_t key, bool in, bool isoch, const buffer &record) {
  IOUSBHostController *controller = nullptr;
  {
    std::lock_guard l(lock_);
    controller = controller_;
  }
  if (!controller) return;
  const auto &b = record.bytes();
  const std::uint32_t status = sessions_le32(b, 20);
  const std::uint32_t length = sessions_le32(b, 24);
  // An isochronous record has its packet table before the data.
  const std::size_t at = isoch ? 48 + 8 * std::size_t{sessions_le32(b, 40)} : 28;
  const bool has = in && length != 0 && b.size() >= at + length;
  controller->CompleteTransfer(key, has ? b.data() + at : nullptr, length, status);
}

void ClientSessions::CancelTransfer(std::uint64_t key, std::uint64_t deviceId, std::uint8_t endpoint,
                                    std::uint8_t type, std::uint8_t direction) {
  auto c = client(deviceId);
  if (!c) {
    log::message(log::kError, "No session found: IVHCI_PACKET_TYPE_CANCEL: context - 0x{:x}", key);
    return;
  }
  buffer cancel;
  auto &b = cancel.bytes();
  b.assign(24, 0);
  sessions_put32(b, 0, 24);
  sessions_put32(b, 4, 3);
  sessions_put64(b, 8, key);
  sessions_put32(b, 16, static_cast<std::uint32_t>(deviceId));
  sessions_put32(b, 20, sessions_pipe_word(endpoint, type, direction));
  c->dequeue(cancel);
}

void ClientSessions::ResetPort(int port, std::uint64_t deviceId) {
  auto c = client(deviceId);
  if (!c) {
    log::message(log::kError, "No session found: USB_RESET_PORT: context - 0x{:x}, dev_id - 0x{:x}", port,
                 static_cast<std::uint32_t>(deviceId));
    return;
  }
  // IOCTL_INTERNAL_USB_RESET_PORT, no answer awaited.
  c->enqueue_ioctl(0xDEADF00DDEADBEEFull, 1, buffer(), nullptr);
}

void ClientSessions::ResetEndpoint(std::uint64_t deviceId, std::uint8_t endpointAddress, std::uint8_t type,
                                   std::uint8_t direction, bool) {
  auto c = client(deviceId);
  if (!c) {
    log::message(log::kError, "No session found: ResetEndpoint: dev_id - 0x{:x}, epnum - 0x{:x}",
                 static_cast<std::uint32_t>(deviceId), endpointAddress);
    return;
  }
  c->resetEndpoint(sessions_pipe_word(endpointAddress, type, direction | (endpointAddress & 0x80)));
}

void ClientSessions::DeviceDetached(std::uint64_t deviceId) { remove(deviceId); }

}  // namespace ivo
