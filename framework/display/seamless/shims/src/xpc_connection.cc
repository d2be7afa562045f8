// Message connections over Unix-domain stream sockets: one reader thread per
// connection fills the inbound queue; cancelling shuts the socket down and
// joins the thread, so no reader code runs once it returns.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include <zul/core/fatal.hpp>
#include <zul/log.hpp>

#include "zul/seamless/xpc.hpp"

namespace zul::seamless {

namespace {

constexpr const char *kConnectionTarget = "ZUL:seamless_xpc_client";

bool connection_fill_address(const std::string &path, sockaddr_un &addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

// ---- client ----

std::shared_ptr<XpcClient> XpcClient::connect(const std::string &socket_path) {
  std::shared_ptr<XpcClient> c(new XpcClient());
  sockaddr_un addr{};
  int fd = -1;
  if (connection_fill_address(socket_path, addr)) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    c->ended_ = true;
    return c;
  }
  c->start(fd);
  return c;
}

std::shared_ptr<XpcClient> XpcClient::from_fd(int fd) {
  std::shared_ptr<XpcClient> c(new XpcClient());
  c->start(fd);
  return c;
}

void XpcClient::start(int fd) {
  fd_ = fd;
  running_ = true;
  reader_ = std::thread([this] { reader_loop(); });
}

XpcClient::~XpcClient() {
  cancel_and_wait();
  if (fd_ >= 0) ::close(fd_);
}

void XpcClient::set_wakeup(std::function<void()> wakeup) {
  bool pending = false;
  {
    std::lock_guard l(mutex_);
    wakeup_ = std::move(wakeup);
    pending = wakeup_ && (!inbound_.empty() || ended_);
  }
  if (pending) {
    std::function<void()> w;
    {
      std::lock_guard l(mutex_);
      w = wakeup_;
    }
    if (w) w();
  }
}

void XpcClient::push(Message m) {
  std::function<void()> w;
  {
    std::lock_guard l(mutex_);
    inbound_.push_back(std::move(m));
    w = wakeup_;
  }
  cv_.notify_all();
  if (w) w();
}

void XpcClient::reader_loop() {
  FrameReader frames;
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const bool ok = frames.feed(buffer.data(), static_cast<std::size_t>(n), [this](std::vector<std::uint8_t> &&p) {
      push(decode_frame_payload(std::move(p)));
    });
    if (!ok) {
      ZUL_LOG_WARN(kConnectionTarget, "XPC: frame of {} bytes exceeds the cap of {}; dropping the connection",
                   frames.announced(), kXpcMaxFrame);
      ::shutdown(fd_, SHUT_RDWR);
      break;
    }
  }
  std::function<void()> w;
  {
    std::lock_guard l(mutex_);
    ended_ = true;
    running_ = false;
    w = wakeup_;
  }
  cv_.notify_all();
  if (w) w();
}

std::optional<Message> XpcClient::try_next() {
  std::lock_guard l(mutex_);
  if (inbound_.empty()) return std::nullopt;
  Message m = std::move(inbound_.front());
  inbound_.pop_front();
  return m;
}

std::optional<Message> XpcClient::next_message(std::chrono::milliseconds limit) {
  std::unique_lock l(mutex_);
  cv_.wait_for(l, limit, [this] { return !inbound_.empty() || ended_; });
  if (inbound_.empty()) return std::nullopt;
  Message m = std::move(inbound_.front());
  inbound_.pop_front();
  return m;
}

bool XpcClient::ended() {
  std::lock_guard l(mutex_);
  return ended_ && inbound_.empty();
}

bool XpcClient::handler_running() const {
  std::lock_guard l(mutex_);
  return running_;
}

bool XpcClient::send_message(const Message &m) {
  if (fd_ < 0) return false;
  auto frame = encode_frame(m);
  if (frame.is_err()) {
    ZUL_LOG_WARN(kConnectionTarget, "XPC: cannot send message: {}", frame.error());
    return false;
  }
  std::lock_guard l(write_mutex_);
  const auto &bytes = frame.value();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<PeerCredentials> XpcClient::peer() const {
  if (fd_ < 0) return std::nullopt;
  struct ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

pid_t XpcClient::get_pid() const {
  auto p = peer();
  return p ? p->pid : 0;
}

uid_t XpcClient::get_euid() const {
  auto p = peer();
  return p ? p->uid : static_cast<uid_t>(-1);
}

std::array<std::uint8_t, 32> XpcClient::audit_token() const {
  std::array<std::uint8_t, 32> out{};
  if (auto p = peer()) {
    const std::uint32_t words[3] = {static_cast<std::uint32_t>(p->uid), static_cast<std::uint32_t>(p->gid),
                                    static_cast<std::uint32_t>(p->pid)};
    std::memcpy(out.data(), words, sizeof words);
  }
  return out;
}

void XpcClient::cancel_and_wait() {
  if (!reader_.joinable()) return;
  if (reader_.get_id() == std::this_thread::get_id()) zul::fatal("an XPC connection was cancelled from its own reader");
  ::shutdown(fd_, SHUT_RDWR);
  reader_.join();
}

// ---- listener ----

wuk::Result<std::shared_ptr<XpcListener>, std::string> XpcListener::listen(const std::string &socket_path) {
  sockaddr_un addr{};
  if (!connection_fill_address(socket_path, addr))
    return wuk::err(fmt::format("socket path '{}' is empty or too long", socket_path));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return wuk::err(fmt::format("socket: {}", std::strerror(errno)));
  ::unlink(socket_path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    const std::string e = std::strerror(errno);
    ::close(fd);
    return wuk::err(fmt::format("cannot listen on '{}': {}", socket_path, e));
  }
  std::shared_ptr<XpcListener> l(new XpcListener());
  l->fd_ = fd;
  l->path_ = socket_path;
  l->running_ = true;
  l->acceptor_ = std::thread([raw = l.get()] { raw->accept_loop(); });
  return l;
}

XpcListener::~XpcListener() {
  cancel_and_wait();
  if (fd_ >= 0) ::close(fd_);
}

void XpcListener::accept_loop() {
  for (;;) {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    auto client = XpcClient::from_fd(c);
    std::function<void()> w;
    {
      std::lock_guard l(mutex_);
      accepted_.push_back(std::move(client));
      w = wakeup_;
    }
    cv_.notify_all();
    if (w) w();
  }
  std::lock_guard l(mutex_);
  running_ = false;
}

void XpcListener::set_wakeup(std::function<void()> wakeup) {
  std::lock_guard l(mutex_);
  wakeup_ = std::move(wakeup);
}

std::shared_ptr<XpcClient> XpcListener::try_accept() {
  std::lock_guard l(mutex_);
  if (accepted_.empty()) return nullptr;
  auto c = std::move(accepted_.front());
  accepted_.pop_front();
  return c;
}

std::shared_ptr<XpcClient> XpcListener::accept(std::chrono::milliseconds limit) {
  std::unique_lock l(mutex_);
  cv_.wait_for(l, limit, [this] { return !accepted_.empty(); });
  if (accepted_.empty()) return nullptr;
  auto c = std::move(accepted_.front());
  accepted_.pop_front();
  return c;
}

void XpcListener::cancel_and_wait() {
  if (!acceptor_.joinable()) return;
  // accept() on a listening socket that is shut down returns at once.
  ::shutdown(fd_, SHUT_RDWR);
  acceptor_.join();
  std::lock_guard l(mutex_);
  accepted_.clear();
}

}  // namespace zul::seamless
