#include "ivo/data_socket.hpp"

#include "ivo/socket_dir.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "ivo/log.hpp"
#include "ivo/platform/platform.hpp"

namespace ivo {

namespace {
constexpr int kSocketBuffer = 0x100000;
std::string data_errtext(int e) { return std::strerror(e); }
}  // namespace

DataSocket::DataSocket() = default;

DataSocket::~DataSocket() { stop(); }

std::uint64_t DataSocket::clientGeneration() {
  std::lock_guard lock(mutex_);
  return generation_;
}

int DataSocket::start(const std::string &path, const std::string &dataGroup, const std::string &authGroup,
                      FrameHandler onFrame, DisconnectHandler onDisconnect) {
  path_ = path;
  onFrame_ = std::move(onFrame);
  onDisconnect_ = std::move(onDisconnect);
  stopping_ = false;
  authGroupName_.clear();
  authGroupId_ = static_cast<gid_t>(-1);
  if (!authGroup.empty()) {
    if (struct group *g = ::getgrnam(authGroup.c_str())) {
      authGroupName_ = g->gr_name;
      authGroupId_ = g->gr_gid;
    } else {
      log::message(log::kNotice,
                   "DataSocket: auth group '{}' does not exist; only root and the console user will be authorized",
                   authGroup);
    }
  }
  std::string dataGroupName;
  gid_t dataGroupId = static_cast<gid_t>(-1);
  if (!dataGroup.empty()) {
    errno = 0;
    if (struct group *g = ::getgrnam(dataGroup.c_str())) {
      dataGroupName = g->gr_name;
      dataGroupId = g->gr_gid;
    } else if (errno != 0) {
      log::message(log::kError, "DataSocket: getgrnam({}): {}", dataGroup, data_errtext(errno));
    } else {
      log::message(log::kError, "DataSocket: no such group '{}'", dataGroup);
    }
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    int e = errno;
    log::message(log::kError, "DataSocket: socket() failed: {}", data_errtext(e));
    return e;
  }
  // Bound through the checked socket directory's descriptor, as the
  // control socket is: no link in its place or the socket's is followed.
  if (auto bound = bindSecureUnixSocket(fd, path); bound.is_err()) {
    log::message(log::kError, "DataSocket: bind({}) failed: {}", path, bound.error());
    ::close(fd);
    return EACCES;
  }
  mode_t mode = 0600;
  if (dataGroupId != static_cast<gid_t>(-1)) {
    if (::chown(path.c_str(), static_cast<uid_t>(-1), dataGroupId) == 0) {
      mode = 0660;
    } else {
      log::message(log::kError, "DataSocket: chown({}, :{}): {} -- socket stays root-only", path, dataGroupName,
                   data_errtext(errno));
      dataGroupName.clear();
    }
  }
  if (::chmod(path.c_str(), mode) != 0) {
    int e = errno;
    log::message(log::kError, "DataSocket: chmod({}, {:04o}): {}", path, mode, data_errtext(e));
    ::close(fd);
    ::unlink(path.c_str());
    return e;
  }
  if (mode == 0600)
    log::message(log::kWarning, "DataSocket: {} is 0600 root-only; unprivileged clients cannot connect", path);
  else
    log::message(log::kNotice, "DataSocket: {} is 0660 root:{}", path, dataGroupName);
  if (::listen(fd, 1) != 0) {
    int e = errno;
    log::message(log::kError, "DataSocket: listen() failed: {}", data_errtext(e));
    ::close(fd);
    ::unlink(path.c_str());
    return e;
  }
  listenFd_ = fd;
  acceptGroup_ = std::make_unique<DispatchSourceGroup>("data-socket");
  if (acceptGroup_->addSource(DispatchSourceGroup::SourceType::Read, static_cast<std::uint64_t>(fd),
                              [this] { onAccept(); }) != 0 ||
      acceptGroup_->resumeAll() != 0) {
    log::message(log::kError, "DataSocket: dispatch_source_create(accept) failed");
    acceptGroup_.reset();
    ::close(fd);
    listenFd_ = -1;
    ::unlink(path.c_str());
    return ENOMEM;
  }
  watch_.start([this] { revalidateClient(); });
  log::message(log::kInfo, "DataSocket: listening on {}", path);
  return 0;
}

void DataSocket::onAccept() {
  int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno != EAGAIN && errno != EINTR) log::message(log::kError, "DataSocket: accept() failed: {}", data_errtext(errno));
    return;
  }
  auto cred = platform::peerCredentials(fd);
  if (cred.is_err()) {
    log::message(log::kError, "DataSocket: getpeereid() failed: {}", data_errtext(cred.error()));
    ::close(fd);
    return;
  }
  uid_t uid = cred.value().uid;
  int pid = cred.value().pid;
  PeerAuthResult verdict = authorizePeer(uid, authGroupName_, authGroupId_);
  if (verdict == PeerAuthResult::Denied || verdict == PeerAuthResult::NoPolicy) {
    log::message(log::kError, "DataSocket: uid {} is {} (allowed: root, console user, or a member of '{}')", uid,
                 peerAuthResultName(verdict), authGroupName_.empty() ? "<unset>" : authGroupName_);
    log::message(log::kError, "DataSocket: REFUSED connection from uid {} pid {} (see the preceding line for which rule failed)",
                 uid, pid);
    ::close(fd);
    return;
  }
  int holder = clientFd_.load();
  if (holder >= 0) {
    auto held = platform::peerCredentials(holder);
    log::message(log::kError, "DataSocket: rejecting connection from pid {}: pid {} still holds the socket", pid,
                 held.is_ok() ? held.value().pid : -1);
    ::close(fd);
    return;
  }
  int size = kSocketBuffer;
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  {
    // The groups of earlier clients, destroyed outside the mutex: their
    // handlers take it.
    std::vector<std::unique_ptr<DispatchSourceGroup>> old;
    {
      std::lock_guard lock(mutex_);
      old.swap(retired_);
    }
  }
  std::unique_lock lock(mutex_);
  if (stopping_) {
    log::message(log::kNotice, "DataSocket: dropping connection accepted during shutdown (uid {}, pid {})", uid, pid);
    ::close(fd);
    return;
  }
  std::uint64_t generation = generation_ + 1;
  auto group = std::make_unique<DispatchSourceGroup>("data-socket");
  // Each client has its own reader, owned by its source's handler.
  auto reader = std::make_shared<DataSocketFrameReader>([this](std::int32_t id, buffer packet) {
    if (firstIn_.insert(id).second)
      log::message(log::kNotice, "DataSocket: first inbound frame for device_id={}: length={}, {}-byte WUNP", id,
                   packet.size() + 4, packet.size());
    if (onFrame_) onFrame_(id, std::move(packet));
  });
  // The descriptor is closed on the client's queue once its source is
  // cancelled, so no read runs on a closed or reused descriptor.
  if (group->addSource(DispatchSourceGroup::SourceType::Read, static_cast<std::uint64_t>(fd),
                       [this, fd, generation, reader] { onReadable(fd, generation, *reader); }, [fd] { ::close(fd); }) != 0) {
    log::message(log::kError, "DataSocket: dispatch_source_create(read) failed");
    ::close(fd);
    return;
  }
  clientUid_.store(static_cast<long>(uid));
  clientFd_.exchange(fd);
  generation_ = generation;
  clientGroup_ = std::move(group);
  clientGroup_->resumeAll();
  lock.unlock();
  log::message(log::kNotice, "DataSocket: client connected (uid {}, pid {})", uid, pid);
}

void DataSocket::onReadable(int fd, std::uint64_t generation, DataSocketFrameReader &reader) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (clientFd_.load() != fd || generation_ != generation) return;
    }
    auto room = reader.space();
    ssize_t n = ::read(fd, room.data(), room.size());
    int error = 0;
    if (n > 0) {
      error = reader.commit(static_cast<std::size_t>(n));
      if (error == 0) continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (errno == EINTR) continue;
      return;
    } else if (n < 0) {
      error = errno;
    }
    std::lock_guard lock(mutex_);
    if (clientFd_.load() == fd && generation_ == generation) dropClient(error);
    return;
  }
}

void DataSocket::dropClient(int error) {
  int fd = clientFd_.exchange(-1);
  if (fd < 0) return;
  clientUid_.store(-1);
  if (clientGroup_) {
    clientGroup_->cancelAll();  // its cancel handler closes the descriptor
    retired_.push_back(std::move(clientGroup_));
  }
  log::message(log::kNotice, "DataSocket: client disconnected{}{}", error ? ": " : "",
               error ? data_errtext(error) : std::string());
  if (onDisconnect_) onDisconnect_(error);
}

int DataSocket::writeAll(const void *bytes, std::size_t count, const char *piece) {
  auto *p = static_cast<const std::uint8_t *>(bytes);
  int fd = clientFd_.load();
  while (count != 0) {
    ssize_t n = ::send(fd, p, count, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      count -= static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      dropClient(EPIPE);
      return EPIPE;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      pollfd pfd{fd, POLLOUT, 0};
      int r = ::poll(&pfd, 1, static_cast<int>(stallTimeout_.count()));
      if (r > 0) continue;
      if (r == 0) {
        log::message(log::kError, "DataSocket: write({}) poll timeout (5s)", piece);
        dropClient(ETIMEDOUT);
        return ETIMEDOUT;
      }
      if (errno == EINTR) continue;
      int e = errno ? errno : EIO;
      log::message(log::kError, "DataSocket: write({}) poll failed: {}", piece, data_errtext(e));
      dropClient(e);
      return e;
    }
    int e = errno;
    log::message(log::kError, "DataSocket: write({}) failed: {}", piece, data_errtext(e));
    dropClient(e);
    return e;
  }
  return 0;
}

int DataSocket::send(std::int32_t deviceId, const buffer &packet) {
  std::lock_guard lock(mutex_);
  if (clientFd_.load() < 0) {
    if (dropped_++ == 0)
      log::message(log::kError, "DataSocket: dropping {}-byte outbound packet: no client connected", packet.size());
    return ENOTCONN;
  }
  if (dropped_ > 0) {
    log::message(log::kNotice, "DataSocket: resumed sending after dropping {} outbound packet(s) with no client",
                 dropped_);
    dropped_ = 0;
  }
  if (packet.size() > data_frame::kMaxPacket) {
    log::message(log::kError,
                 "DataSocket: refusing {}-byte outbound WUNP for device_id={}: exceeds the {}-byte frame limit",
                 packet.size(), deviceId, data_frame::kMaxPacket);
    return EMSGSIZE;
  }
  auto length = static_cast<std::uint32_t>(packet.size() + 4);
  if (firstOut_.insert(deviceId).second) {
    std::uint32_t size = 0, need = 0;
    if (packet.size() >= 8) {
      std::memcpy(&size, packet.bytes().data(), 4);
      std::memcpy(&need, packet.bytes().data() + 4, 4);
    }
    log::message(log::kNotice,
                 "DataSocket: first outbound frame for device_id={}: length={}, {}-byte WUNP (Size={} NeedSize={})",
                 deviceId, length, packet.size(), size, need);
  }
  // The whole frame in one call when the socket takes it (the usual case:
  // one wake-up of the reader instead of three); what is left goes piece
  // by piece, with the waits and errors of each.
  std::uint8_t head[8];
  std::memcpy(head, &length, 4);
  std::memcpy(head + 4, &deviceId, 4);
  iovec parts[2] = {{head, sizeof head}, {const_cast<std::uint8_t *>(packet.bytes().data()), packet.size()}};
  msghdr m{};
  m.msg_iov = parts;
  m.msg_iovlen = 2;
  ssize_t sent = ::sendmsg(clientFd_.load(), &m, MSG_NOSIGNAL);
  std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
  if (done < 4)
    if (int r = writeAll(head + done, 4 - done, "length"); r != 0) return r;
  if (done < 8)
    if (int r = writeAll(head + std::max<std::size_t>(done, 4), 8 - std::max<std::size_t>(done, 4), "device_id");
        r != 0)
      return r;
  const std::size_t into = done > 8 ? done - 8 : 0;
  if (into >= packet.size()) return 0;
  return writeAll(packet.bytes().data() + into, packet.size() - into, "WUNP");
}

void DataSocket::revalidateClient() {
  int fd;
  std::uint64_t generation;
  std::optional<platform::PeerCredentials> cred;
  int credError = 0;
  {
    std::lock_guard lock(mutex_);
    fd = clientFd_.load();
    generation = generation_;
    if (fd < 0) return;
    auto read = platform::peerCredentials(fd);
    if (read.is_ok()) cred = read.value();
    else credError = read.error();
  }
  if (cred) {
    PeerAuthResult verdict = authorizePeer(cred->uid, authGroupName_, authGroupId_);
    if (verdict != PeerAuthResult::Denied && verdict != PeerAuthResult::NoPolicy) return;
    log::message(log::kError, "DataSocket: uid {} is {} (allowed: root, console user, or a member of '{}')",
                 cred->uid, peerAuthResultName(verdict), authGroupName_.empty() ? "<unset>" : authGroupName_);
  }
  std::lock_guard lock(mutex_);
  if (clientFd_.load() != fd || generation_ != generation) return;
  if (cred)
    log::message(log::kWarning,
                 "DataSocket: client uid {} revoked: the console user changed; releasing its exported devices",
                 cred->uid);
  else
    log::message(log::kWarning, "DataSocket: client closed on revalidation: getpeereid() failed: {}",
                 data_errtext(credError));
  ::shutdown(fd, SHUT_RDWR);
}

void DataSocket::stop() {
  watch_.stop();
  std::unique_ptr<DispatchSourceGroup> client;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    client = std::move(clientGroup_);
    clientFd_.exchange(-1);
    clientUid_.store(-1);
  }
  acceptGroup_.reset();  // waits for a running accept
  client.reset();        // its cancel handler closes the client descriptor
  std::vector<std::unique_ptr<DispatchSourceGroup>> old;
  {
    std::lock_guard lock(mutex_);
    old.swap(retired_);
  }
  old.clear();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    path_.clear();
  }
}

}  // namespace ivo
