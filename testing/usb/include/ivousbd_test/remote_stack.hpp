// A scripted remote Windows USB stack for the daemon's tests: it builds the
// requests that stack sends (PnP, device and internal IOCTLs with URBs in
// the 64-bit and the 32-bit layout, bus-interface calls), speaks the data
// socket's frames to a running daemon (`ivousbd-sim`), and waits for the
// answer of each irp. It also drives the control socket, so a test shares a
// device and then talks to it like the far side of a redirection.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace ivousbd_test::remote {

using Bytes = std::vector<std::uint8_t>;

inline void put(Bytes &v, std::size_t at, std::size_t n, std::uint64_t value) {
  if (v.size() < at + n) v.resize(at + n);
  for (std::size_t i = 0; i < n; ++i) v[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::uint64_t get(const Bytes &v, std::size_t at, std::size_t n) {
  std::uint64_t x = 0;
  for (std::size_t i = 0; i < n && at + i < v.size(); ++i) x |= static_cast<std::uint64_t>(v[at + i]) << (8 * i);
  return x;
}

inline Bytes utf16(const std::string &s) {
  Bytes out;
  for (char c : s) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

// IRP major functions and codes of the remote stack.
inline constexpr std::uint8_t kMajorDeviceControl = 0x0E, kMajorInternalDeviceControl = 0x0F, kMajorPnp = 0x1B,
                              kMajorBusInterface = 0xFF;
inline constexpr std::uint32_t kIoctlSubmitUrb = 0x00220003;
inline constexpr std::uint8_t kFlagUrb64 = 0x01, kFlagNoResponse = 0x04, kFlagAutoIn = 0x10;

// One request packet: the 96-byte header and its data.
struct Request {
  std::uint32_t irp = 1;
  std::uint8_t major = kMajorInternalDeviceControl, minor = 0, flags = kFlagUrb64;
  std::uint32_t ioctl = kIoctlSubmitUrb;
  std::uint32_t param0 = 0;
  std::uint16_t param8 = 0, param10 = 0;
  std::uint32_t cancel = 0;
  std::uint64_t information = 0;
  Bytes data;
  Bytes packet() const {
    Bytes p(96, 0);
    put(p, 0, 4, 96 + data.size());
    put(p, 4, 4, 96 + data.size());
    put(p, 16, 1, flags);
    put(p, 20, 4, irp);
    put(p, 32, 8, information);
    put(p, 40, 4, cancel);
    p[48] = major;
    p[49] = minor;
    put(p, 56, 4, param0);
    put(p, 64, 2, param8);
    put(p, 66, 2, param10);
    put(p, 72, 4, ioctl);
    put(p, 88, 4, data.size());
    p.insert(p.end(), data.begin(), data.end());
    return p;
  }
};

// An answer packet as the daemon sent it.
struct Answer {
  std::uint32_t irp = 0, status = 0, cancel = 0;
  std::uint8_t flags = 0, major = 0;
  std::uint64_t information = 0;
  Bytes data;
  static std::optional<Answer> parse(const Bytes &p) {
    if (p.size() < 96) return std::nullopt;
    Answer a;
    a.flags = p[16];
    a.irp = static_cast<std::uint32_t>(get(p, 20, 4));
    a.status = static_cast<std::uint32_t>(get(p, 24, 4));
    a.information = get(p, 32, 8);
    a.cancel = static_cast<std::uint32_t>(get(p, 40, 4));
    a.major = p[48];
    const std::uint64_t length = get(p, 88, 4);
    if (96 + length > p.size()) return std::nullopt;
    a.data.assign(p.begin() + 96, p.begin() + 96 + static_cast<std::ptrdiff_t>(length));
    return a;
  }
  // The URB's USBD status (the word after Length and Function).
  std::uint32_t usbd() const { return static_cast<std::uint32_t>(get(data, 4, 4)); }
};

// The offsets of the URB structures in one layout (Windows' usb.h, 64-bit
// or 32-bit pointers).
struct Layout {
  bool is64;
  std::size_t header, pointer;
  // _URB_BULK_OR_INTERRUPT_TRANSFER, _URB_ISOCH_TRANSFER (shared head).
  std::size_t pipeHandle, transferFlags, transferLength, transferEnd;
  // _URB_CONTROL_DESCRIPTOR_REQUEST, after the transfer head.
  std::size_t descIndex, descType, descEnd;
  // _URB_ISOCH_TRANSFER.
  std::size_t startFrame, packets, isoPackets;
  // _URB_SELECT_CONFIGURATION and its interface and pipe records.
  std::size_t configHandle, configInterfaces, ifaceHandle, ifacePipes, ifaceHead, pipeHandleInPipe,
      pipeMaxTransfer, pipeSize;
  // _URB_PIPE_REQUEST.
  std::size_t pipeRequestEnd;
  std::uint8_t packetFlags() const { return is64 ? kFlagUrb64 : 0; }
};

inline constexpr Layout kUrb64{true, 24, 8, 24, 32, 36, 128, 130, 131, 136, 128, 132, 140, 32, 40, 8, 16, 24, 8, 16,
                               24, 40};
inline constexpr Layout kUrb32{false, 16, 4, 16, 20, 24, 72, 74, 75, 80, 72, 76, 84, 20, 24, 8, 12, 16, 8, 12,
                               20, 24};

inline Bytes urbHead(const Layout &, std::uint16_t function, std::size_t length) {
  Bytes u(length, 0);
  put(u, 0, 2, length);
  put(u, 2, 2, function);
  return u;
}

inline Request urbRequest(const Layout &l, std::uint32_t irp, Bytes urb) {
  Request r;
  r.irp = irp;
  r.flags = l.packetFlags();
  r.data = std::move(urb);
  return r;
}

// GET_DESCRIPTOR from the device (URB function 0x0B).
inline Request getDescriptor(const Layout &l, std::uint32_t irp, std::uint8_t type, std::uint32_t length,
                             std::uint8_t index = 0) {
  Bytes u = urbHead(l, 0x0B, l.descEnd);
  put(u, l.transferLength, 4, length);
  u[l.descIndex] = index;
  u[l.descType] = type;
  return urbRequest(l, irp, u);
}

// SELECT_CONFIGURATION with the given interfaces (number, pipes,
// alternate setting) and the configuration descriptor behind the URB.
struct InterfaceChoice {
  int number, pipes, alternate;
};
inline Request selectConfiguration(const Layout &l, std::uint32_t irp, const std::vector<InterfaceChoice> &ifaces,
                                   const Bytes &configDescriptor) {
  Bytes u(l.configInterfaces, 0);
  for (auto [n, pipes, alt] : ifaces) {
    std::size_t at = u.size();
    std::size_t size = l.ifaceHead + l.pipeSize * static_cast<std::size_t>(pipes);
    u.resize(at + size, 0);
    put(u, at, 2, size);
    u[at + 2] = static_cast<std::uint8_t>(n);
    u[at + 3] = static_cast<std::uint8_t>(alt);
    put(u, at + l.ifacePipes, 4, pipes);
    for (int k = 0; k < pipes; ++k)
      put(u, at + l.ifaceHead + l.pipeSize * static_cast<std::size_t>(k) + l.pipeMaxTransfer, 4, 65536);
  }
  put(u, 0, 2, u.size());
  put(u, 2, 2, 0x0000);
  put(u, l.header, l.pointer, 0x1000);  // ConfigurationDescriptor: not null
  u.insert(u.end(), configDescriptor.begin(), configDescriptor.end());
  return urbRequest(l, irp, u);
}

// The pipe handles of a select-configuration answer, in record order.
inline std::vector<std::uint64_t> pipeHandles(const Layout &l, const Answer &a) {
  std::vector<std::uint64_t> handles;
  const std::size_t urbLength = static_cast<std::size_t>(get(a.data, 0, 2));
  std::size_t at = l.configInterfaces;
  while (at + l.ifaceHead <= urbLength) {
    const std::uint64_t pipes = get(a.data, at + l.ifacePipes, 4);
    for (std::uint64_t k = 0; k < pipes; ++k)
      handles.push_back(get(a.data, at + l.ifaceHead + l.pipeSize * k + l.pipeHandleInPipe, l.pointer));
    const std::uint64_t length = get(a.data, at, 2);
    if (length == 0) break;
    at += static_cast<std::size_t>(length);
  }
  return handles;
}

// BULK_OR_INTERRUPT_TRANSFER (0x09): OUT data behind the URB, or room for
// `inLength` bytes asked.
inline Request bulk(const Layout &l, std::uint32_t irp, std::uint64_t handle, const Bytes &out, std::uint32_t inLength,
                    std::uint8_t extraFlags = 0) {
  Bytes u = urbHead(l, 0x09, l.transferEnd);
  put(u, l.pipeHandle, l.pointer, handle);
  put(u, l.transferFlags, 4, out.empty() ? 3 : 2);  // IN | short OK, or OUT | short OK
  put(u, l.transferLength, 4, out.empty() ? inLength : out.size());
  u.insert(u.end(), out.begin(), out.end());
  Request r = urbRequest(l, irp, u);
  r.flags |= extraFlags;
  return r;
}

// ISOCH_TRANSFER (0x0A) IN, as soon as possible: `packets` packets of
// `packetSize` bytes.
inline Request isochIn(const Layout &l, std::uint32_t irp, std::uint64_t handle, std::uint32_t packets,
                       std::uint32_t packetSize) {
  Bytes u = urbHead(l, 0x0A, l.isoPackets + 12 * std::size_t{packets});
  put(u, l.pipeHandle, l.pointer, handle);
  put(u, l.transferFlags, 4, 0x05);  // IN, ASAP
  put(u, l.transferLength, 4, std::uint64_t{packetSize} * packets);
  put(u, l.packets, 4, packets);
  for (std::uint32_t i = 0; i < packets; ++i) put(u, l.isoPackets + 12 * std::size_t{i}, 4, packetSize * i);
  return urbRequest(l, irp, u);
}

// A pipe request: 0x02 ABORT_PIPE, 0x1E SYNC_RESET_PIPE_AND_CLEAR_STALL,
// 0x30 SYNC_RESET_PIPE, 0x31 SYNC_CLEAR_STALL.
inline Request pipeRequest(const Layout &l, std::uint32_t irp, std::uint16_t function, std::uint64_t handle) {
  Bytes u = urbHead(l, function, l.pipeRequestEnd);
  put(u, l.pipeHandle, l.pointer, handle);
  return urbRequest(l, irp, u);
}

inline Request pnp(std::uint32_t irp, std::uint8_t minor, std::uint32_t param0 = 0) {
  Request r;
  r.irp = irp;
  r.major = kMajorPnp;
  r.minor = minor;
  r.param0 = param0;
  return r;
}

// A device IOCTL (major 0x0E) or an internal one without URB (0x0F) of
// function `function` with its input bytes.
inline Request ioctl(std::uint32_t irp, bool internal, std::uint32_t function, Bytes data) {
  Request r;
  r.irp = irp;
  r.major = internal ? kMajorInternalDeviceControl : kMajorDeviceControl;
  r.ioctl = (0x22u << 16) | (function << 2) | (internal ? 3u : 0u);
  r.data = std::move(data);
  return r;
}

// A bus-interface call: its 48-byte argument record (call index first)
// and what follows it.
inline Request busCall(std::uint32_t irp, std::uint32_t index, Bytes args = Bytes(48, 0)) {
  Request r;
  r.irp = irp;
  r.major = kMajorBusInterface;
  if (args.size() < 4) args.resize(4);
  put(args, 0, 4, index);
  r.data = std::move(args);
  return r;
}

inline Request cancelOf(std::uint32_t irp) {
  Request r;
  r.irp = irp;
  r.cancel = 1;
  r.major = 0;
  r.ioctl = 0;
  return r;
}

// A SCSI command block wrapper for a bulk-only mass-storage device.
inline Bytes commandBlock(std::uint32_t tag, std::uint8_t op, std::uint32_t length, bool dataIn, std::uint32_t lba = 0,
                          std::uint16_t blocks = 0) {
  Bytes c(31, 0);
  put(c, 0, 4, 0x43425355);
  put(c, 4, 4, tag);
  put(c, 8, 4, length);
  c[12] = dataIn ? 0x80 : 0;
  c[14] = 10;
  c[15] = op;
  c[17] = static_cast<std::uint8_t>(lba >> 24);
  c[18] = static_cast<std::uint8_t>(lba >> 16);
  c[19] = static_cast<std::uint8_t>(lba >> 8);
  c[20] = static_cast<std::uint8_t>(lba);
  c[22] = static_cast<std::uint8_t>(blocks >> 8);
  c[23] = static_cast<std::uint8_t>(blocks);
  return c;
}

// A stream socket connected to a path, -1 when it cannot be.
inline int connectUnix(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) {
    close(fd);
    return -1;
  }
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class Socket {
 public:
  explicit Socket(const std::string &path) : fd_(connectUnix(path)) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket &) = delete;
  Socket &operator=(const Socket &) = delete;
  bool ok() const { return fd_ >= 0; }
  bool write(const Bytes &b) {
    std::size_t done = 0;
    while (done < b.size()) {
      ssize_t n = ::send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Exactly n bytes within the time, or nullopt (also at end of file).
  std::optional<Bytes> read(std::size_t n, std::chrono::milliseconds limit) {
    Bytes out(n);
    std::size_t got = 0;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (got < n) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      ssize_t r = ::read(fd_, out.data() + got, n - got);
      if (r <= 0) return std::nullopt;
      got += static_cast<std::size_t>(r);
    }
    return out;
  }

 private:
  int fd_;
};

// The control socket: frames of four hexadecimal digits and a body.
class Control {
 public:
  explicit Control(const std::string &path) : socket_(path) {}
  bool ok() const { return socket_.ok(); }
  bool send(const std::string &body) {
    char head[5];
    std::snprintf(head, sizeof head, "%04zX", body.size());
    std::string text = head + body;
    return socket_.write(Bytes(text.begin(), text.end()));
  }
  std::optional<std::string> next(std::chrono::milliseconds limit) {
    auto head = socket_.read(4, limit);
    if (!head) return std::nullopt;
    auto body = socket_.read(std::stoul(std::string(head->begin(), head->end()), nullptr, 16), limit);
    if (!body) return std::nullopt;
    return std::string(body->begin(), body->end());
  }
  // Skips messages until one starts with `prefix`.
  std::optional<std::string> waitFor(const std::string &prefix, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto m = next(left);
      if (!m) return std::nullopt;
      if (m->rfind(prefix, 0) == 0) return m;
    }
  }

 private:
  Socket socket_;
};

// The data socket as the far side of the shares: frames of a 32-bit
// length, the device id and one packet. Answers that arrive while another
// irp is awaited are kept for later.
class DataPeer {
 public:
  explicit DataPeer(const std::string &path) : socket_(path) {}
  bool ok() const { return socket_.ok(); }
  bool send(std::int32_t device, const Request &r) {
    Bytes p = r.packet();
    Bytes frame(8, 0);
    put(frame, 0, 4, p.size() + 4);
    put(frame, 4, 4, static_cast<std::uint32_t>(device));
    frame.insert(frame.end(), p.begin(), p.end());
    return socket_.write(frame);
  }
  // The next answer of this irp (skipping and keeping others).
  std::optional<Answer> wait(std::uint32_t irp, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it)
      if (it->irp == irp) {
        Answer a = std::move(*it);
        kept_.erase(it);
        return a;
      }
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto a = nextAnswer(left);
      if (!a) return std::nullopt;
      if (a->irp == irp) return a;
      kept_.push_back(std::move(*a));
    }
  }
  std::optional<Answer> call(std::int32_t device, const Request &r) {
    if (!send(device, r)) return std::nullopt;
    return wait(r.irp);
  }
  // Any answer (kept ones first) within the time.
  std::optional<Answer> nextAnswer(std::chrono::milliseconds limit) {
    if (!kept_.empty()) {
      Answer a = std::move(kept_.front());
      kept_.pop_front();
      return a;
    }
    auto head = socket_.read(8, limit);
    if (!head) return std::nullopt;
    lastDevice_ = static_cast<std::int32_t>(get(*head, 4, 4));
    const std::uint64_t length = get(*head, 0, 4);
    if (length < 4) return std::nullopt;
    auto packet = socket_.read(static_cast<std::size_t>(length - 4), limit);
    if (!packet) return std::nullopt;
    return Answer::parse(*packet);
  }
  std::int32_t lastDevice() const { return lastDevice_; }

 private:
  Socket socket_;
  std::deque<Answer> kept_;
  std::int32_t lastDevice_ = 0;
};

}  // namespace ivousbd_test::remote
