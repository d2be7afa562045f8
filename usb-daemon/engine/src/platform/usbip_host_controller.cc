#include "ivo/platform/usbip_host_controller.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "ivo/log.hpp"

namespace ivo::usbip {
namespace {

void usbip_put(std::vector<std::uint8_t> &b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
std::uint32_t usbip_get(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

bool usbip_read_all(int fd, std::uint8_t *p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool usbip_write_all(int fd, const std::vector<std::uint8_t> &b) {
  std::size_t at = 0;
  while (at < b.size()) {
    const ssize_t w = ::send(fd, b.data() + at, b.size() - at, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    at += static_cast<std::size_t>(w);
  }
  return true;
}

bool usbip_write_file(const std::string &path, const std::string &text) {
  std::ofstream f(path);
  f << text;
  f.flush();
  return static_cast<bool>(f);
}

}  // namespace

std::vector<std::uint8_t> encode(const Packet &p) {
  std::vector<std::uint8_t> b(kHeaderSize, 0);
  usbip_put(b, 0, p.command);
  usbip_put(b, 4, p.seqnum);
  usbip_put(b, 8, p.devid);
  usbip_put(b, 12, p.direction);
  usbip_put(b, 16, p.ep);
  switch (p.command) {
    case kCmdSubmit:
      usbip_put(b, 20, p.transferFlags);
      usbip_put(b, 24, static_cast<std::uint32_t>(p.transferBufferLength));
      usbip_put(b, 28, static_cast<std::uint32_t>(p.startFrame));
      usbip_put(b, 32, static_cast<std::uint32_t>(p.numberOfPackets));
      usbip_put(b, 36, static_cast<std::uint32_t>(p.interval));
      std::copy(p.setup.begin(), p.setup.end(), b.begin() + 40);
      break;
    case kRetSubmit:
      usbip_put(b, 20, static_cast<std::uint32_t>(p.status));
      usbip_put(b, 24, static_cast<std::uint32_t>(p.actualLength));
      usbip_put(b, 28, static_cast<std::uint32_t>(p.startFrame));
      usbip_put(b, 32, static_cast<std::uint32_t>(p.numberOfPackets));
      usbip_put(b, 36, static_cast<std::uint32_t>(p.errorCount));
      break;
    case kCmdUnlink: usbip_put(b, 20, p.unlinkSeqnum); break;
    case kRetUnlink: usbip_put(b, 20, static_cast<std::uint32_t>(p.status)); break;
    default: break;
  }
  b.resize(kHeaderSize + p.data.size());
  if (!p.data.empty()) std::memcpy(b.data() + kHeaderSize, p.data.data(), p.data.size());
  return b;
}

std::optional<std::size_t> dataLength(std::span<const std::uint8_t, kHeaderSize> h, bool in) {
  const std::uint32_t command = usbip_get(h, 0), direction = usbip_get(h, 12);
  const auto length = static_cast<std::int32_t>(usbip_get(h, 24));
  switch (command) {
    case kCmdSubmit: return direction == 0 && length > 0 ? static_cast<std::size_t>(length) : 0;
    case kRetSubmit: return in && length > 0 ? static_cast<std::size_t>(length) : 0;
    case kCmdUnlink:
    case kRetUnlink: return 0;
    default: return std::nullopt;
  }
}

std::optional<Packet> decode(std::span<const std::uint8_t> b, bool in) {
  if (b.size() < kHeaderSize) return std::nullopt;
  const auto n = dataLength(b.first<kHeaderSize>(), in);
  if (!n || b.size() < kHeaderSize + *n) return std::nullopt;
  Packet p;
  p.command = usbip_get(b, 0);
  p.seqnum = usbip_get(b, 4);
  p.devid = usbip_get(b, 8);
  p.direction = usbip_get(b, 12);
  p.ep = usbip_get(b, 16);
  if (p.command == kCmdSubmit) {
    p.transferFlags = usbip_get(b, 20);
    p.transferBufferLength = static_cast<std::int32_t>(usbip_get(b, 24));
    p.startFrame = static_cast<std::int32_t>(usbip_get(b, 28));
    p.numberOfPackets = static_cast<std::int32_t>(usbip_get(b, 32));
    p.interval = static_cast<std::int32_t>(usbip_get(b, 36));
    std::copy(b.begin() + 40, b.begin() + 48, p.setup.begin());
  } else if (p.command == kRetSubmit) {
    p.status = static_cast<std::int32_t>(usbip_get(b, 20));
    p.actualLength = static_cast<std::int32_t>(usbip_get(b, 24));
    p.startFrame = static_cast<std::int32_t>(usbip_get(b, 28));
    p.numberOfPackets = static_cast<std::int32_t>(usbip_get(b, 32));
    p.errorCount = static_cast<std::int32_t>(usbip_get(b, 36));
  } else if (p.command == kCmdUnlink) {
    p.unlinkSeqnum = usbip_get(b, 20);
  } else {
    p.status = static_cast<std::int32_t>(usbip_get(b, 20));
  }
  p.data.assign(b.begin() + kHeaderSize, b.begin() + static_cast<std::ptrdiff_t>(kHeaderSize + *n));
  return p;
}

std::optional<int> freePort(const std::string &sysfs, int speed) {
  // "hub port sta spd dev sockfd local_busid" per line; a free port has
  // status 4 (no device). Each controller of the driver has a status file.
  const std::string want = speed == 5 ? "ss" : "hs";
  for (int i = 0; i < 16; ++i) {
    std::ifstream f(sysfs + (i == 0 ? "/status" : "/status." + std::to_string(i)));
    if (!f) break;
    std::string line;
    std::getline(f, line);  // the heading
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string hub;
      int port = -1, status = -1;
      in >> hub >> port >> status;
      if (in && hub == want && status == 4) return port;
    }
  }
  return std::nullopt;
}

struct UsbipHostController::Device {
  std::uint64_t id = 0;
  int port = -1;
  int fd = -1;
  std::uint32_t devid = 0;
  std::mutex write;
  struct Pending {
    std::uint32_t direction = 0, ep = 0, length = 0;
    std::int32_t packets = 0;
    std::vector<std::uint8_t> out;
  };
  std::mutex lock;
  std::map<std::uint32_t, Pending> pending;
  std::thread reader;
};

UsbipHostController::UsbipHostController(IOUSBHostController::Delegate &delegate, std::string sysfs,
                                         std::function<void(int)> onAttached)
    : delegate_(delegate), sysfs_(std::move(sysfs)), onAttached_(std::move(onAttached)) {}

UsbipHostController::~UsbipHostController() {
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard g(lock_);
    for (const auto &[id, d] : devices_) ids.push_back(id);
  }
  for (auto id : ids) DetachDevice(id);
}

bool UsbipHostController::available(const std::string &sysfs) {
  struct stat st {};
  return ::stat((sysfs + "/attach").c_str(), &st) == 0;
}

bool UsbipHostController::AttachDevice(std::uint64_t deviceId, int speed) {
  const auto port = freePort(sysfs_, speed);
  if (!port) {
    log::message(log::kError, "AttachDevice: no free {} port on the USB/IP host controller", speed == 5 ? "ss" : "hs");
    return false;
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  auto d = std::make_shared<Device>();
  d->id = deviceId;
  d->port = *port;
  d->fd = sv[0];
  d->devid = 0x10000u | static_cast<std::uint32_t>(deviceId & 0xFFFF);
  const std::string line = std::to_string(*port) + " " + std::to_string(sv[1]) + " " + std::to_string(d->devid) + " " +
                           std::to_string(speed);
  if (!usbip_write_file(sysfs_ + "/attach", line)) {
    log::message(log::kError, "AttachDevice: cannot write '{}' to {}/attach", line, sysfs_);
    ::close(sv[0]);
    ::close(sv[1]);
    return false;
  }
  if (onAttached_) onAttached_(sv[1]);
  // The kernel holds its end now.
  ::close(sv[1]);
  log::message(log::kInfo, "AttachDevice: device 0x{:08x} on USB/IP port {}", deviceId, *port);
  {
    std::lock_guard g(lock_);
    devices_[deviceId] = d;
  }
  d->reader = std::thread([this, d] { run(d); });
  return true;
}

void UsbipHostController::run(std::shared_ptr<Device> d) {
  for (;;) {
    std::array<std::uint8_t, kHeaderSize> header;
    if (!usbip_read_all(d->fd, header.data(), header.size())) break;
    const auto n = dataLength(header);
    if (!n) {
      log::message(log::kError, "USB/IP: unknown command 0x{:08x} from the kernel", usbip_get(header, 0));
      break;
    }
    std::vector<std::uint8_t> whole(header.begin(), header.end());
    whole.resize(kHeaderSize + *n);
    if (*n > 0 && !usbip_read_all(d->fd, whole.data() + kHeaderSize, *n)) break;
    auto p = decode(whole);
    if (!p) break;
    const std::uint64_t key = d->id << 32 | p->seqnum;
    if (p->command == kCmdSubmit) {
      const std::uint8_t type = p->ep == 0 ? 2 : (p->numberOfPackets > 0 ? 0 : 3);
      const std::uint8_t direction = p->direction == 1 ? 0x80 : 0;
      std::uint8_t *buffer = nullptr;
      {
        std::lock_guard g(d->lock);
        auto &pending = d->pending[p->seqnum];
        pending.direction = p->direction;
        pending.ep = p->ep;
        pending.length = static_cast<std::uint32_t>(std::max(p->transferBufferLength, 0));
        pending.packets = p->numberOfPackets;
        pending.out = std::move(p->data);
        buffer = pending.out.empty() ? nullptr : pending.out.data();
      }
      delegate_.EnqueueTransfer(key, d->id, static_cast<std::uint8_t>(p->ep), type, direction,
                                p->ep == 0 ? p->setup.data() : nullptr, buffer,
                                static_cast<std::uint32_t>(std::max(p->transferBufferLength, 0)));
    } else if (p->command == kCmdUnlink) {
      std::optional<Device::Pending> gone;
      {
        std::lock_guard g(d->lock);
        if (auto it = d->pending.find(p->unlinkSeqnum); it != d->pending.end()) {
          gone = std::move(it->second);
          d->pending.erase(it);
        }
      }
      if (gone)
        delegate_.CancelTransfer(d->id << 32 | p->unlinkSeqnum, d->id, static_cast<std::uint8_t>(gone->ep),
                                 gone->ep == 0 ? 2 : (gone->packets > 0 ? 0 : 3), gone->direction == 1 ? 0x80 : 0);
      Packet r;
      r.command = kRetUnlink;
      r.seqnum = p->seqnum;
      r.status = gone ? -ECONNRESET : 0;
      std::lock_guard w(d->write);
      usbip_write_all(d->fd, encode(r));
    }
  }
  log::message(log::kInfo, "USB/IP: the kernel's end of device 0x{:08x} closed", d->id);
}

bool UsbipHostController::CompleteTransfer(std::uint64_t key, const std::uint8_t *data, std::uint32_t length,
                                           std::uint32_t error) {
  std::shared_ptr<Device> d;
  {
    std::lock_guard g(lock_);
    if (auto it = devices_.find(key >> 32); it != devices_.end()) d = it->second;
  }
  if (!d) return false;
  const auto seqnum = static_cast<std::uint32_t>(key);
  Device::Pending pending;
  {
    std::lock_guard g(d->lock);
    auto it = d->pending.find(seqnum);
    if (it == d->pending.end()) return false;
    pending = std::move(it->second);
    d->pending.erase(it);
  }
  Packet r;
  r.command = kRetSubmit;
  r.seqnum = seqnum;
  r.status = error == 0 ? 0 : -EPIPE;
  if (pending.direction == 1) {
    const std::uint32_t n = error == 0 && data != nullptr ? std::min(length, pending.length) : 0;
    r.actualLength = static_cast<std::int32_t>(n);
    if (n > 0) r.data.assign(data, data + n);
  } else {
    r.actualLength = error == 0 ? static_cast<std::int32_t>(pending.length) : 0;
  }
  if (pending.packets > 0) r.numberOfPackets = pending.packets;
  // The header's device id, direction and endpoint stay 0: the kernel
  // knows its transfer by the sequence number.
  std::lock_guard w(d->write);
  return usbip_write_all(d->fd, encode(r));
}

int UsbipHostController::DetachDevice(std::uint64_t deviceId) {
  std::shared_ptr<Device> d;
  {
    std::lock_guard g(lock_);
    auto it = devices_.find(deviceId);
    if (it == devices_.end()) return 0;
    d = it->second;
    devices_.erase(it);
  }
  usbip_write_file(sysfs_ + "/detach", std::to_string(d->port));
  ::shutdown(d->fd, SHUT_RDWR);
  if (d->reader.joinable()) d->reader.join();
  ::close(d->fd);
  std::vector<std::pair<std::uint32_t, Device::Pending>> left;
  {
    std::lock_guard g(d->lock);
    for (auto &[s, p] : d->pending) left.emplace_back(s, std::move(p));
    d->pending.clear();
  }
  for (auto &[s, p] : left)
    delegate_.CancelTransfer(d->id << 32 | s, d->id, static_cast<std::uint8_t>(p.ep), p.ep == 0 ? 2 : (p.packets > 0 ? 0 : 3),
                             p.direction == 1 ? 0x80 : 0);
  delegate_.DeviceDetached(deviceId);
  return 0;
}

}  // namespace ivo::usbip
