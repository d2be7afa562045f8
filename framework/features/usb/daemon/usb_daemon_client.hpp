// The client's ends of the USB sharing daemon's two local sockets: the
// control client (text commands out, notifications in) and the data client
// (device-tagged request blocks both ways). Both live on the thread that
// owns the USB manager; reads never block (they stop at would-block), and a
// frame goes out whole: non-blocking writes waiting for room, 5 s at most
// per frame, a time-out failing like any socket error.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <wuk/net/io_error.h>
#include <wuk/runtime/result.h>

#include "protocol/usb_daemon_wire.hpp"

namespace zul::features::usb::daemon {

// The daemon's socket directory: $ZUL_USB_DAEMON_DIR when set and not
// empty, else the build's (the daemon's own setting).
std::string socket_dir();

// Whether a daemon found there may be trusted: the directory is a real
// directory, owned by root or by us, and writable by its owner alone
// (PermissionDenied naming what is wrong otherwise). `connect` checks it.
wuk::Result<wuk::Ok, wuk::net::IoError> check_socket_dir(const std::string &dir);
// Whether the process at the other end of `fd` runs as root or as us
// (SO_PEERCRED; PermissionDenied otherwise). `connect` checks it.
wuk::Result<wuk::Ok, wuk::net::IoError> check_socket_peer(int fd);

// Writes every part of one frame, in order, waiting for room at most
// `deadline` in all (TimedOut "daemon socket write timed out" then).
wuk::Result<wuk::Ok, wuk::net::IoError> write_frame(int fd, std::span<const std::span<const std::uint8_t>> parts,
                                                    std::chrono::milliseconds deadline = std::chrono::seconds(5));

class SocketClient {
 public:
  SocketClient(const SocketClient &) = delete;
  SocketClient &operator=(const SocketClient &) = delete;
  SocketClient(SocketClient &&o) noexcept;
  SocketClient &operator=(SocketClient &&o) noexcept;
  ~SocketClient();
  // A duplicate of the socket's descriptor for a main-loop watch (the
  // caller closes it); -1 when it cannot be duplicated.
  int watch_fd() const noexcept;
  int fd() const noexcept { return fd_; }
  bool closed() const noexcept { return closed_; }

 protected:
  SocketClient(int fd, std::size_t capacity) : fd_(fd), buffer_(capacity), chunk_(capacity) {}
  // Reads what the socket has (up to would-block or end of file).
  wuk::Result<wuk::Ok, wuk::net::IoError> fill();

  int fd_ = -1;
  bool closed_ = false;
  FrameBuffer buffer_;
  // The most one read takes (4096 control, 65536 data).
  std::size_t chunk_;
};

class ControlClient : public SocketClient {
 public:
  // Connects to "control" in `dir` (the socket directory by default).
  static wuk::Result<ControlClient, wuk::net::IoError> connect(std::optional<std::string> dir = std::nullopt);

  wuk::Result<wuk::Ok, wuk::net::IoError> send_command(std::string_view text);
  wuk::Result<wuk::Ok, wuk::net::IoError> share_device(std::int32_t id, std::string_view spec);
  wuk::Result<wuk::Ok, wuk::net::IoError> unshare_device(std::string_view spec);
  wuk::Result<wuk::Ok, wuk::net::IoError> unshare_all();
  wuk::Result<wuk::Ok, wuk::net::IoError> enumerate_devices();
  wuk::Result<std::vector<DaemonNotification>, wuk::net::IoError> poll_notifications();

 private:
  explicit ControlClient(int fd) : SocketClient(fd, 4096) {}
};

class DataClient : public SocketClient {
 public:
  // Connects to "data" in `dir` (the socket directory by default).
  static wuk::Result<DataClient, wuk::net::IoError> connect(std::optional<std::string> dir = std::nullopt);

  wuk::Result<std::vector<DataMessage>, wuk::net::IoError> poll_messages();
  // An empty payload, or one above what one frame may carry, is refused
  // (InvalidInput) with a warning: the daemon would drop the socket, and
  // every share with it.
  wuk::Result<wuk::Ok, wuk::net::IoError> send_raw_response(std::int32_t device_id,
                                                            std::span<const std::uint8_t> payload);

 private:
  explicit DataClient(int fd) : SocketClient(fd, 65536) {}
  // A large frame's body read straight into its message (not through the
  // frame buffer and a copy out of it), while only part of it has come.
  struct Direct {
    DataMessage message;
    std::size_t filled = 0;
  };
  // Reads into `direct_` what the socket has; true once its body is whole.
  wuk::Result<bool, wuk::net::IoError> read_direct();
  // With the frame buffer empty and a large frame's header first on the
  // socket: takes the header and starts `direct_`. Empty: the socket has
  // nothing now; Buffered: the buffered path reads what is there.
  enum class Next { Direct, Buffered, Empty };
  Next start_direct();
  std::optional<Direct> direct_;
};

}  // namespace zul::features::usb::daemon
