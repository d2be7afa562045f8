/*
 * Connects to the USB daemon's control and data sockets, checks who owns them, and moves
 * length-prefixed frames over non-blocking descriptors. Both clients share one base that owns the
 * descriptor and a receive buffer: fill() reads bytes into it, and the parsers take whole frames
 * out. The data client adds a second way in, reading large bodies straight into their message, and
 * switches between the two only at frame boundaries so that messages keep their order. Writing
 * goes through write_frame, which waits for room up to a deadline.
 */
#include "daemon/usb_daemon_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <glib.h>

#include <fmt/format.h>
#include <wuk/net/unix.h>
#include <zul/log.hpp>

#ifndef ZUL_USB_DAEMON_SOCKET_DIR
#error "ZUL_USB_DAEMON_SOCKET_DIR is the daemon's socket directory (a build setting)"
#endif

namespace zul::features::usb::daemon {
namespace {

using wuk::net::IoError;
using wuk::net::IoErrorKind;
using VoidResult = wuk::Result<wuk::Ok, IoError>;

// Keeps the flags already set and adds O_NONBLOCK. Without it the read loops below would hang
// where they expect would-block.
VoidResult daemon_client_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return wuk::err(IoError::last_os_error());
  return wuk::ok;
}

// Connects to `name` in the directory and makes the socket non-blocking.
wuk::Result<int, IoError> daemon_client_connect(const std::optional<std::string> &dir, const char *name,
                                                const char *what) {
  const std::string folder = dir ? *dir : socket_dir();
  const std::string path = folder + "/" + name;
  // The folder is checked before connecting, and the peer after, because its identity is known
  // only from a connected socket.
  if (auto r = check_socket_dir(folder); !r) return wuk::err(std::move(r).error());
  auto fd = wuk::net::connect_unix_stream_blocking(wuk::net::UnixSocketName::parse(path), std::chrono::seconds(1));
  if (!fd) return wuk::err(std::move(fd).error());
  if (auto r = check_socket_peer(fd.value().get()); !r) return wuk::err(std::move(r).error());
  if (auto r = daemon_client_nonblocking(fd.value().get()); !r) return wuk::err(std::move(r).error());
  ZUL_LOG_INFO(kUsbDaemonLogTarget, "Connected to daemon {} socket at \"{}\"", what, path);
  // The descriptor is released only after the last check; until then the result still owns it, and
  // the error returns above hand nothing to the caller.
  return fd.value().release();
}

}  // namespace

// The environment is read on each call, so a changed variable affects the next connect. One that
// is set but empty counts as unset.
std::string socket_dir() {
  const char *dir = std::getenv("ZUL_USB_DAEMON_DIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string(ZUL_USB_DAEMON_SOCKET_DIR);
}

VoidResult check_socket_dir(const std::string &dir) {
  struct stat st {};
  // lstat does not follow a link, so a symbolic link to a directory fails the folder test that
  // comes next.
  if (::lstat(dir.c_str(), &st) != 0) return wuk::err(IoError::last_os_error());
  const uid_t me = ::geteuid();
  if (!S_ISDIR(st.st_mode))
    return wuk::err(IoError(IoErrorKind::PermissionDenied, fmt::format("daemon socket folder {} is not a folder", dir)));
  if (st.st_uid != 0 && st.st_uid != me)
    return wuk::err(IoError(IoErrorKind::PermissionDenied,
                            fmt::format("daemon socket folder {} belongs to uid {}", dir, st.st_uid)));
  // Mode 0755 passes, as it shares no bit with 0022; 0775 leaves 0020 and is refused. A sticky
  // 1777 folder is refused as well.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return wuk::err(IoError(IoErrorKind::PermissionDenied,
                            fmt::format("daemon socket folder {} is writable by others (mode {:o})", dir,
                                        st.st_mode & 07777)));
  return wuk::ok;
}

VoidResult check_socket_peer(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return wuk::err(IoError::last_os_error());
  if (cred.uid != 0 && cred.uid != ::geteuid())
    return wuk::err(IoError(IoErrorKind::PermissionDenied,
                            fmt::format("daemon socket peer runs as uid {}", cred.uid)));
  return wuk::ok;
}

VoidResult write_frame(int fd, std::span<const std::span<const std::uint8_t>> parts,
                       std::chrono::milliseconds deadline) {
  // One deadline covers all the parts together, measured on the monotonic clock so that setting
  // the system time does not stretch or cut it.
  const gint64 until = g_get_monotonic_time() + std::chrono::duration_cast<std::chrono::microseconds>(deadline).count();
  for (std::span<const std::uint8_t> part : parts) {
    while (!part.empty()) {
      // MSG_NOSIGNAL makes a closed peer show up as EPIPE instead of raising SIGPIPE, which would
      // by default end the process.
      const ssize_t n = ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
      if (n > 0) {
        // send may take only part of the data; the rest is tried at once, and waiting starts only
        // when the socket is full.
        part = part.subspan(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return wuk::err(IoError::last_os_error());
      const gint64 left = until - g_get_monotonic_time();
      if (left <= 0) return wuk::err(IoError(IoErrorKind::TimedOut, "daemon socket write timed out"));
      pollfd p{fd, POLLOUT, 0};
      // Rounds microseconds up to milliseconds: 1500 left gives 2, and 1 left gives 1. Rounding
      // down would turn the last fraction into a zero timeout and a busy loop.
      const int ms = static_cast<int>((left + 999) / 1000);
      // The poll result is not needed beyond errors: after a wake-up, a time-out or EINTR the loop
      // tries send again and then looks at the deadline.
      if (::poll(&p, 1, ms) < 0 && errno != EINTR) return wuk::err(IoError::last_os_error());
    }
  }
  return wuk::ok;
}

// Setting the source's descriptor to -1 leaves one owner, so its destructor does not close the
// socket that moved here.
SocketClient::SocketClient(SocketClient &&o) noexcept
    : fd_(std::exchange(o.fd_, -1)), closed_(o.closed_), buffer_(std::move(o.buffer_)), chunk_(o.chunk_) {}

// Closes the socket held so far before taking the other one. The self-assignment test keeps that
// close from hitting the very descriptor to be kept.
SocketClient &SocketClient::operator=(SocketClient &&o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    closed_ = o.closed_;
    buffer_ = std::move(o.buffer_);
    chunk_ = o.chunk_;
  }
  return *this;
}

SocketClient::~SocketClient() {
  if (fd_ >= 0) ::close(fd_);
}

// The duplicate refers to the same open socket, so it becomes readable with the original, and
// closing it leaves the client's own descriptor open.
int SocketClient::watch_fd() const noexcept { return fd_ >= 0 ? fcntl(fd_, F_DUPFD_CLOEXEC, 0) : -1; }

// Once end of file has been seen the loop does not run, so further calls succeed without reading
// and the parsers can still drain the buffer.
VoidResult SocketClient::fill() {
  while (!closed_) {
    const auto room = buffer_.prepare(chunk_);
    const ssize_t n = ::read(fd_, room.data(), room.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return wuk::err(IoError::last_os_error());
    }
    if (n == 0) {
      // End of file is a state, not an error here: it is passed to the parsers, which get closed_
      // along with the bytes still buffered.
      closed_ = true;
      break;
    }
    buffer_.commit(static_cast<std::size_t>(n));
    // A short read drained the socket: asking again would only hear
    // would-block (the main-loop watch fires again for anything newer).
    if (static_cast<std::size_t>(n) < room.size()) break;
  }
  return wuk::ok;
}

wuk::Result<ControlClient, IoError> ControlClient::connect(std::optional<std::string> dir) {
  auto fd = daemon_client_connect(dir, "control", "control");
  if (!fd) return wuk::err(std::move(fd).error());
  return ControlClient(fd.value());
}

// Frames the text, then writes it as two parts that point into the frame string, which therefore
// has to live until write_frame returns. Success means the bytes were handed to the socket, not
// that the daemon carried out the command.
VoidResult ControlClient::send_command(std::string_view text) {
  auto frame = control_frame(text);
  if (!frame) return wuk::err(std::move(frame).error());
  const std::string &f = frame.value();
  const std::span<const std::uint8_t> parts[] = {
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(f.data()), 4),
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(f.data()) + 4, f.size() - 4)};
  if (auto r = write_frame(fd_, parts); !r) return r;
  ZUL_LOG_DEBUG(kUsbDaemonLogTarget, "Sent control command: {}", text);
  return wuk::ok;
}

// For id 7 and spec S the command text is "share_id 7 S".
VoidResult ControlClient::share_device(std::int32_t id, std::string_view spec) {
  return send_command("share_id " + std::to_string(id) + " " + std::string(spec));
}

VoidResult ControlClient::unshare_device(std::string_view spec) { return send_command("unshare " + std::string(spec)); }
VoidResult ControlClient::unshare_all() { return send_command("unshare_all"); }
VoidResult ControlClient::enumerate_devices() { return send_command("plugged_devices"); }

// Reads first and parses after, so one call returns the frames completed by the newest bytes as
// well as those already buffered.
wuk::Result<std::vector<DaemonNotification>, IoError> ControlClient::poll_notifications() {
  if (auto r = fill(); !r) return wuk::err(std::move(r).error());
  return take_notifications(buffer_, closed_);
}

wuk::Result<DataClient, IoError> DataClient::connect(std::optional<std::string> dir) {
  auto fd = daemon_client_connect(dir, "data", "data");
  if (!fd) return wuk::err(std::move(fd).error());
  return DataClient(fd.value());
}

// Frames with bodies from this size on skip the frame buffer: a request
// block of 64 KiB is read once, into the message that carries it on.
constexpr std::uint32_t kDirectReadLength = 16 * 1024;

// Assembles the value byte by byte, so neither alignment nor host byte order matters: 00 40 00 00
// gives 0x4000, or 16384.
std::uint32_t direct_le32(const std::uint8_t *p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

DataClient::Next DataClient::start_direct() {
  // Bytes in the buffer are older than those on the socket, so reading directly now would break
  // frame order.
  if (closed_ || buffer_.pending_size() != 0) return Next::Buffered;
  std::uint8_t head[8];
  // Peeking leaves the header in place, so a frame that turns out to be small can still be read
  // whole by the buffered path.
  const ssize_t peeked = ::recv(fd_, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
  if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Next::Empty;
  // A header that has only partly come, end of file and other errors all go to the buffered path,
  // whose fill() handles them.
  if (peeked != static_cast<ssize_t>(sizeof head)) return Next::Buffered;
  const std::uint32_t length = direct_le32(head);
  // Anything out of bounds takes the buffered path, which reports it.
  if (length < kDirectReadLength || length > kDataMaxLength) return Next::Buffered;
  if (::recv(fd_, head, sizeof head, MSG_DONTWAIT) != static_cast<ssize_t>(sizeof head)) return Next::Buffered;
  direct_.emplace(Direct{});  // clang: no emplace() of a nested class with member initialisers
  direct_->message.device_id = static_cast<std::int32_t>(direct_le32(head + 4));
  // The length counts the four bytes of the device id, so 16384 means a payload of 16380. The
  // bounds test above has to come first: it limits this allocation and keeps the subtraction from
  // wrapping.
  direct_->message.payload.resize(length - 4);
  return Next::Direct;
}

wuk::Result<bool, IoError> DataClient::read_direct() {
  auto &payload = direct_->message.payload;
  while (direct_->filled < payload.size()) {
    // Asks for no more than the body still lacks, so the next frame's header stays on the socket.
    // The filled count survives between calls, and a body can arrive over many of them.
    const ssize_t n = ::read(fd_, payload.data() + direct_->filled, payload.size() - direct_->filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      return wuk::err(IoError::last_os_error());
    }
    if (n == 0) {
      // False covers both would-block and end of file; closed_ tells the caller which one it was.
      closed_ = true;
      return false;
    }
    direct_->filled += static_cast<std::size_t>(n);
  }
  return true;
}

// Takes large frames directly for as long as they come first, then lets the buffered path read the
// rest. A large frame followed by a small one thus comes out in that order within one call.
wuk::Result<std::vector<DataMessage>, IoError> DataClient::poll_messages() {
  std::vector<DataMessage> out;
  for (;;) {
    if (!direct_) {
      const Next next = start_direct();
      if (next == Next::Empty) return out;
      if (next == Next::Buffered) break;
    }
    auto whole = read_direct();
    if (!whole) return wuk::err(std::move(whole).error());
    if (!whole.value()) break;
    out.push_back(std::move(direct_->message));
    // Clearing this makes the next round look for a new header instead of resuming a finished
    // body.
    direct_.reset();
  }
  if (direct_) {
    // Part of a body is still to come: nothing behind it can be read yet.
    if (closed_ && out.empty()) return wuk::err(IoError(IoErrorKind::ConnectionReset, "daemon data socket closed"));
    return out;
  }
  if (auto r = fill(); !r) return wuk::err(std::move(r).error());
  auto buffered = take_data_messages(buffer_, closed_);
  if (!buffered) {
    // What came whole before the failure goes on first; the failure is
    // reported again by the next call, which finds it where it was.
    if (!out.empty()) return out;
    return buffered;
  }
  for (auto &m : buffered.value()) out.push_back(std::move(m));
  return out;
}

// Both size checks come before the first byte is written, so a refused payload leaves the stream
// untouched. The payload is sent from the caller's memory, after the header parts, without being
// copied into a frame.
VoidResult DataClient::send_raw_response(std::int32_t device_id, std::span<const std::uint8_t> payload) {
  if (payload.empty()) {
    ZUL_LOG_WARN(kUsbDaemonLogTarget, "Refusing to send an empty URB response: the daemon would drop the socket");
    return wuk::err(IoError(IoErrorKind::InvalidInput, "empty URB response body"));
  }
  if (payload.size() > kDataMaxPayload) {
    ZUL_LOG_WARN(kUsbDaemonLogTarget,
                 "Refusing to send a {}-byte URB response: above the daemon's frame limit, it would drop the socket",
                 payload.size());
    return wuk::err(IoError(IoErrorKind::InvalidInput, "URB response body exceeds the frame limit"));
  }
  const auto header = data_frame_header(device_id, payload.size());
  const std::span<const std::uint8_t> parts[] = {std::span<const std::uint8_t>(header).first(4),
                                                 std::span<const std::uint8_t>(header).subspan(4), payload};
  return write_frame(fd_, parts);
}

}  // namespace zul::features::usb::daemon
