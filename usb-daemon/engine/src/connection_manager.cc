#include "ivo/connection_manager.hpp"

#include <atomic>
#include <cstring>
#include <thread>

#include "ivo/config.hpp"
#include "ivo/log.hpp"
#include "ivo/socket_dir.hpp"

namespace ivo {

namespace {

std::atomic<ConnectionManager *> cm_instance{nullptr};

class IdleHostController : public VirtualHostController {
 public:
  bool start(int) override { return false; }
  bool running() const override { return false; }
  void stop() override {}
};

std::string cm_errtext(int e) { return std::strerror(e); }

}  // namespace

std::unique_ptr<VirtualHostController> makeIdleHostController() { return std::make_unique<IdleHostController>(); }

ConnectionManager::ConnectionManager(Hooks hooks, std::unique_ptr<VirtualHostController> controller)
    : hooks_(std::move(hooks)), controller_(std::move(controller)) {
  cm_instance.store(this);
}

ConnectionManager::~ConnectionManager() {
  ConnectionManager *self = this;
  cm_instance.compare_exchange_strong(self, nullptr);
  stop();
}

ConnectionManager *ConnectionManager::instance() { return cm_instance.load(); }

bool ConnectionManager::start(const std::string &socketPath) {
  active_ = true;
  ipcMode_ = true;
  std::string dir = socketPath.substr(0, socketPath.rfind('/'));
  auto secure = makeSecureSocketDirectory(dir);
  if (secure.is_err()) {
    log::message(log::kCritical,
                 "DataSocket: refusing to create the socket directory {}: {}. USB redirection is disabled -- the socket "
                 "would be bound somewhere another user can tamper with it.",
                 dir, secure.error());
  } else {
    int r = socket_.start(
        socketPath, config::getString("data_group"), config::getString("auth_group"),
        [this](std::int32_t id, buffer packet) { onFrame(id, std::move(packet)); },
        [this](int error) { onDisconnect(error); });
    if (r != 0) {
      log::message(log::kError, "DataSocket: failed to listen on {}: {}", socketPath, cm_errtext(r));
    } else {
      listening_ = true;
      log::message(log::kInfo, "DataSocket: IPC mode enabled at {}", socketPath);
    }
  }
  if (controller_->start(15)) std::this_thread::sleep_for(std::chrono::seconds(1));
  timer_ = std::make_unique<DispatchSourceGroup>("iokit-clt");
  if (timer_->addSource(DispatchSourceGroup::SourceType::Timer, 3000, [this] { onTimer(); }) != 0 ||
      timer_->resumeAll() != 0)
    log::message(log::kError, "Dispatch timer source was not created");
  return true;
}

void ConnectionManager::onTimer() {
  if (!active_ || controller_->running()) return;
  log::message(log::kDebug, "onTimer(): restart controller");
  if (controller_->start(15)) std::this_thread::sleep_for(std::chrono::seconds(1));
}

void ConnectionManager::stop() {
  socket_.stop();
  ipcMode_ = false;
  listening_ = false;
  active_ = false;
  timer_.reset();
  controller_->stop();
}

void ConnectionManager::setPendingClientId(std::int32_t id) {
  std::lock_guard lock(exportMutex_);
  pending_ = id;
}

bool ConnectionManager::exportDevice(const std::shared_ptr<ExportedTransport> &transport) {
  if (!transport || !listening_) return false;
  std::lock_guard lock(exportMutex_);
  std::int32_t id = pending_;
  pending_ = 0;
  if (id == 0) {
    log::message(log::kError, "DataSocket: refusing to export device 0x{:x}: no client device id (use share_id, not share)",
                 transport->deviceId());
    return false;
  }
  if (auto it = exports_.find(id); it != exports_.end()) {
    if (it->second.transport == transport) return true;
    log::message(log::kError, "DataSocket: refusing to export device 0x{:x} as id {}: device 0x{:x} already holds that id",
                 transport->deviceId(), id, it->second.transport->deviceId());
    return false;
  }
  if (exports_.size() >= kMaxExports) {
    log::message(log::kError,
                 "DataSocket: refusing to export device 0x{:x}: already exporting {} devices, which is the server's "
                 "effective limit",
                 transport->deviceId(), kMaxExports);
    return false;
  }
  exports_[id] = {transport, true};
  log::message(log::kNotice, "DataSocket: exporting device 0x{:x} as id {} ({} total)", transport->deviceId(), id,
               exports_.size());
  return true;
}

std::function<int(const buffer &)> ConnectionManager::dataSocketSender(std::int32_t id) {
  return [this, id](const buffer &packet) { return socket_.send(id, packet); };
}

std::int32_t ConnectionManager::exportedId(const ExportedTransport *transport) {
  std::lock_guard lock(exportMutex_);
  for (const auto &[id, e] : exports_)
    if (e.transport.get() == transport) return id;
  return 0;
}

std::int32_t ConnectionManager::clientIdForDevice(const std::string &portPath) {
  if (portPath.empty()) return 0;
  std::lock_guard lock(exportMutex_);
  for (const auto &[id, e] : exports_)
    if (e.transport->portPath() == portPath) return id;
  return 0;
}

void ConnectionManager::releaseExport(const ExportedTransport *transport) {
  std::lock_guard lock(exportMutex_);
  for (auto it = exports_.begin(); it != exports_.end(); ++it)
    if (it->second.transport.get() == transport) {
      log::message(log::kNotice, "DataSocket: releasing device 0x{:x} (id {})", transport->deviceId(), it->first);
      released_.insert(it->first);
      exports_.erase(it);
      return;
    }
}

std::size_t ConnectionManager::exportCount() {
  std::lock_guard lock(exportMutex_);
  return exports_.size();
}

void ConnectionManager::onFrame(std::int32_t id, buffer packet) {
  std::shared_ptr<ExportedTransport> target;
  bool wasReleased = false;
  std::size_t count = 0;
  {
    std::lock_guard lock(exportMutex_);
    auto it = exports_.find(id);
    if (it != exports_.end() && it->second.routable) target = it->second.transport;
    else wasReleased = it != exports_.end() || released_.count(id) != 0;
    count = exports_.size();
  }
  if (target) {
    if (int r = target->deliverLocalPacket(std::move(packet)); r != 0)
      log::message(log::kError, "DataSocket: deliver failed for id {} (device 0x{:x}): {}", id, target->deviceId(),
                   cm_errtext(r));
  } else if (wasReleased) {
    log::message(log::kInfo, "DataSocket: dropping {}-byte frame for device id {} -- already released (teardown race, expected)",
                 packet.size(), id);
  } else {
    log::message(log::kError,
                 "DataSocket: dropping {}-byte frame for device id {}: no device exported under that id, and none ever "
                 "was ({} exported) -- possible misroute",
                 packet.size(), id, count);
  }
}

void ConnectionManager::onDisconnect(int error) {
  log::message(log::kWarning, "DataSocket: client disconnected (error={}: {})", error,
               error ? cm_errtext(error) : std::string("clean"));
  std::size_t count;
  {
    std::lock_guard lock(exportMutex_);
    // The exports of the client that left stop routing now: a new client
    // cannot reach them while their unshares are queued.
    for (auto &[id, e] : exports_) e.routable = false;
    count = exports_.size();
    released_.clear();
  }
  if (count > 0) {
    log::message(log::kNotice, "DataSocket: releasing {} remaining exported device(s) after client disconnect", count);
    if (hooks_.releaseAllShares) hooks_.releaseAllShares();
  }
}

bool ConnectionManager::connect(const std::string &deviceText) {
  if (!active_) {
    log::message(log::kError, "manager is inactive");
    return false;
  }
  log::message(log::kError, "connect: refusing -- the TCP client role is not supported in no-kext mode (device {})",
               deviceText);
  return false;
}

}  // namespace ivo
