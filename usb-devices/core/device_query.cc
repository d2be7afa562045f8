#include "core/device_query.hpp"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/control_protocol.hpp"

namespace zul::usb_devices {

namespace {

constexpr std::size_t kDeviceQueryReadSize = 65536;
// The path field keeps its last byte 0 on every system the daemon runs on
// (the smallest has 104 bytes).
constexpr std::size_t kDeviceQueryMaxPath = 103;

std::string device_query_errno_text(int error) { return g_strerror(error); }

class DeviceQuerySocket {
 public:
  explicit DeviceQuerySocket(int fd) : fd_(fd) {}
  ~DeviceQuerySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  DeviceQuerySocket(const DeviceQuerySocket &) = delete;
  DeviceQuerySocket &operator=(const DeviceQuerySocket &) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The receive time-out of each read. The fraction of a second is kept: a
// time-out under one second would otherwise become 0, which means no
// time-out at all.
bool device_query_timeval(double timeout, timeval &tv) {
  if (!std::isfinite(timeout) || timeout <= 0 || timeout >= 9.2e18) return false;
  const double whole = std::floor(timeout);
  tv.tv_sec = static_cast<time_t>(whole);
  tv.tv_usec = static_cast<suseconds_t>(std::ceil((timeout - whole) * 1e6));
  if (tv.tv_usec >= 1000000) {
    tv.tv_sec += 1;
    tv.tv_usec = 0;
  }
  return true;
}

std::string device_query_sort_key(const std::string &spec) {
  std::unique_ptr<gchar, decltype(&g_free)> composed(
      g_utf8_normalize(spec.data(), static_cast<gssize>(spec.size()), G_NORMALIZE_NFC), &g_free);
  return composed ? std::string(composed.get()) : spec;
}

// The group a socket the caller could not open lets in, when that is what
// kept the caller out: the file is open to its group and not to others,
// and the caller is in neither the owner nor that group. Nothing for a
// socket only its owner may open (then the daemon's own rule is the one
// to tell) or a group without a name.
std::optional<std::string> device_query_socket_group(const std::string &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if ((st.st_mode & 0006) == 0006 || (st.st_mode & 0060) != 0060) return std::nullopt;
  if (st.st_uid == ::geteuid() || st.st_gid == ::getegid()) return std::nullopt;
  const int count = ::getgroups(0, nullptr);
  if (count > 0) {
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    for (int i = 0; i < got; ++i)
      if (groups[static_cast<std::size_t>(i)] == st.st_gid) return std::nullopt;
  }
  std::vector<char> area(16384);
  struct group entry {};
  struct group *found = nullptr;
  if (::getgrgid_r(st.st_gid, &entry, area.data(), area.size(), &found) != 0 || found == nullptr ||
      found->gr_name == nullptr || found->gr_name[0] == '\0')
    return std::nullopt;
  return std::string(found->gr_name);
}

}  // namespace

std::string DeviceQueryError::message() const {
  switch (kind) {
    case Kind::failed:
      return "Couldn't read the USB device list: " + detail;
    case Kind::serviceNotRunning:
      // What starts it here: installing the programs does not start the
      // service, so "reinstall the client" would not have helped.
      return "The ZUL USB service isn't running. Start it with 'sudo ivousbd-IOUSBHost install', then try again.";
    case Kind::notAuthorized:
      return "Only the user signed in at this computer can list its USB devices.";
    case Kind::groupOnly:
      // Being signed in at the computer is not enough here, so the text
      // above would be untrue; a new group membership counts from the next
      // sign-in on.
      return "Only members of the group '" + detail +
             "' can list this computer's USB devices. Ask an administrator to add your account to it, then sign "
             "in again.";
  }
  return {};
}

void sortBySpec(std::vector<UsbDevice> &devices) {
  std::vector<std::pair<std::string, UsbDevice>> keyed;
  keyed.reserve(devices.size());
  for (UsbDevice &d : devices) keyed.emplace_back(device_query_sort_key(d.devname), std::move(d));
  // UTF-8 byte order is scalar-value order; specs equal after composition
  // keep the order they came in.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
  devices.clear();
  for (auto &k : keyed) devices.push_back(std::move(k.second));
}

DeviceQueryResult queryPluggedDevices(double timeout) {
  return queryPluggedDevices(ControlProtocol::socketPath(), timeout);
}

DeviceQueryResult queryPluggedDevices(const std::string &path, double timeout) {
  using Error = DeviceQueryError;
  timeval tv{};
  if (!device_query_timeval(timeout, tv)) return wuk::err(Error::failed(device_query_errno_text(EINVAL)));
  // A longer path would be cut and name another file.
  if (path.size() > kDeviceQueryMaxPath) return wuk::err(Error::failed(device_query_errno_text(ENAMETOOLONG)));

  DeviceQuerySocket sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.fd() < 0) return wuk::err(Error::failed(device_query_errno_text(errno)));
  if (::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    return wuk::err(Error::failed(device_query_errno_text(errno)));

  sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(sock.fd(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
    const int error = errno;
    if (error == EPERM || error == EACCES) {
      if (auto group = device_query_socket_group(path)) return wuk::err(Error::groupOnly(std::move(*group)));
      return wuk::err(Error::notAuthorized());
    }
    if (error == ENOENT || error == ECONNREFUSED) return wuk::err(Error::serviceNotRunning());
    return wuk::err(Error::failed(device_query_errno_text(error)));
  }

  // Only a daemon of root or of our own user is believed.
  ucred peer{};
  socklen_t peer_len = sizeof peer;
  if (::getsockopt(sock.fd(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) != 0)
    return wuk::err(Error::failed(device_query_errno_text(errno)));
  if (peer.uid != 0 && peer.uid != ::geteuid()) return wuk::err(Error::failed(std::string(kQueryForeignSocket)));

  // MSG_NOSIGNAL: a daemon that has closed the connection gives EPIPE, not SIGPIPE.
  const wuk::Bytes request = ControlProtocol::frame("plugged_devices");
  int send_error = 0;
  const ssize_t sent = ::send(sock.fd(), request.data(), request.size(), MSG_NOSIGNAL);
  if (sent < 0)
    send_error = errno;  // reported only if the daemon then closes the connection
  else if (static_cast<std::size_t>(sent) < request.size())
    return wuk::err(Error::failed(std::string(kQueryTruncated)));

  std::map<std::string, UsbDevice> records;
  wuk::BytesMut buffer;
  std::vector<std::uint8_t> area(kDeviceQueryReadSize);
  for (;;) {
    const ssize_t got = ::recv(sock.fd(), area.data(), area.size(), 0);
    if (got < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      if (error == ECONNRESET) break;
      if (error == EAGAIN || error == EWOULDBLOCK) return wuk::err(Error::failed(std::string(kQueryNoAnswer)));
      return wuk::err(Error::failed(device_query_errno_text(error)));
    }
    if (got == 0) break;
    buffer.extend(area.data(), static_cast<std::size_t>(got));
    auto messages = ControlProtocol::takeMessages(buffer);
    if (!messages) return wuk::err(Error::failed(std::string(kQueryUnexpectedReply)));
    for (const std::string &message : *messages) {
      ControlProtocol::Reply reply = ControlProtocol::classify(message);
      if (auto *d = std::get_if<ControlProtocol::DeviceReply>(&reply)) {
        std::string key = d->record.devname;
        records.insert_or_assign(std::move(key), std::move(d->record));
      } else if (std::holds_alternative<ControlProtocol::EndReply>(reply)) {
        std::vector<UsbDevice> devices;
        devices.reserve(records.size());
        for (auto &entry : records) devices.push_back(std::move(entry.second));
        sortBySpec(devices);
        return devices;
      } else if (std::holds_alternative<ControlProtocol::RefusedReply>(reply)) {
        return wuk::err(Error::notAuthorized());
      }
    }
  }
  if (send_error != 0) return wuk::err(Error::failed(device_query_errno_text(send_error)));
  return wuk::err(Error::failed(std::string(kQueryClosed)));
}

}  // namespace zul::usb_devices
