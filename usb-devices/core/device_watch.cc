#include "core/device_watch.hpp"

#include <wuk/runtime/runtime.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <variant>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/control_protocol.hpp"

namespace zul::usb_devices {

struct DeviceWatch::State {
  std::function<void()> changed;
  std::string path;
  std::chrono::duration<double> retry;
  std::mutex mutex;
  std::condition_variable wake;
  bool stopped = false;
  int fd = -1;  // the connection being read, shut down by the destructor

  bool isStopped() {
    std::lock_guard lock(mutex);
    return stopped;
  }
  void notify() {
    if (!isStopped()) changed();
  }
  // A connected socket, or -1 (no daemon, or stopped).
  int connect();
  void close(int sock) {
    std::lock_guard lock(mutex);
    fd = -1;
    ::close(sock);
  }
  // Reads until the daemon closes the connection (or the watch stops);
  // whether the daemon answered the watch's own request first.
  bool follow(int sock);
  void run();
};

namespace {

constexpr std::size_t kDeviceWatchReadSize = 16384;
// Pauses after refusals double up to 2^5 times the retry (32 s).
constexpr int kDeviceWatchMostRefusals = 5;

bool device_watch_is_change(std::string_view message) {
  for (std::string_view word : {"device_added", "device_removed"})
    if (message.starts_with(word) && (message.size() == word.size() || message[word.size()] == ' ')) return true;
  return false;
}

}  // namespace

int DeviceWatch::State::connect() {
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return -1;
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(sock, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
    ::close(sock);
    return -1;
  }
  std::lock_guard lock(mutex);
  if (stopped) {
    ::close(sock);
    return -1;
  }
  fd = sock;
  return sock;
}

bool DeviceWatch::State::follow(int sock) {
  // The daemon's answer to our own request comes first: what it lists is
  // what the window's query already showed, and only what follows its end
  // is news. (Asking also keeps a daemon that answers each connection once
  // from being taken for one that broadcasts.)
  const wuk::Bytes request = ControlProtocol::frame("plugged_devices");
  if (::send(sock, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  bool answered = false;
  wuk::BytesMut buffer;
  std::vector<std::uint8_t> area(kDeviceWatchReadSize);
  for (;;) {
    const ssize_t got = ::recv(sock, area.data(), area.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return answered;
    buffer.extend(area.data(), static_cast<std::size_t>(got));
    auto messages = ControlProtocol::takeMessages(buffer);
    if (!messages) return answered;
    bool change = false;
    for (const std::string &message : *messages) {
      if (!answered) {
        answered = std::holds_alternative<ControlProtocol::EndReply>(ControlProtocol::classify(message));
        continue;
      }
      change = change || device_watch_is_change(message);
    }
    if (change) notify();
  }
}

void DeviceWatch::State::run() {
  bool reached = true;  // the window's first query covers the daemon as it is at start
  int refusals = 0;
  while (!isStopped()) {
    auto pause = retry;
    if (const int sock = connect(); sock >= 0) {
      // The daemon came back (started again, or restarted its servers).
      if (!reached) notify();
      reached = true;
      const bool answered = follow(sock);
      close(sock);
      if (answered) {
        // The daemon went away, or restarts: the list says so once a
        // query has asked.
        refusals = 0;
        notify();
        reached = false;
      } else {
        // Closed before it answered: a daemon that refuses this user (the
        // window's query says so) is asked again less and less often,
        // rather than every second with a query each time.
        refusals = std::min(refusals + 1, kDeviceWatchMostRefusals);
        pause = retry * (1 << refusals);
      }
    }
    std::unique_lock lock(mutex);
    wake.wait_for(lock, pause, [this] { return stopped; });
  }
}

DeviceWatch::DeviceWatch(std::function<void()> changed, std::string path, double retry)
    : state_(std::make_shared<State>()) {
  state_->changed = std::move(changed);
  state_->path = std::move(path);
  state_->retry = std::chrono::duration<double>(retry);
  wuk::rt::spawn_blocking_on_runtime([state = state_] { state->run(); }).detach();
}

DeviceWatch::DeviceWatch(std::function<void()> changed)
    : DeviceWatch(std::move(changed), ControlProtocol::socketPath()) {}

DeviceWatch::~DeviceWatch() {
  std::lock_guard lock(state_->mutex);
  state_->stopped = true;
  if (state_->fd >= 0) ::shutdown(state_->fd, SHUT_RDWR);
  state_->wake.notify_all();
}

}  // namespace zul::usb_devices
