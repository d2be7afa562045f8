#include "ivo/local_device_manager.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "ivo/connection_manager.hpp"
#include "ivo/control.hpp"
#include "ivo/log.hpp"
#include "ivo/mounts.hpp"
#include "ivo/usb_server.hpp"

namespace ivo {

namespace {

std::atomic<LocalDeviceManager *> ldm_instance{nullptr};

const char *ldm_bool(bool b) { return b ? "true" : "false"; }

std::string ldm_read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

std::uint32_t drawShareId(const std::function<bool(std::uint32_t)> &taken) {
  static std::mt19937 generator(static_cast<std::mt19937::result_type>(std::time(nullptr)));
  static std::mutex generatorMutex;
  std::lock_guard lock(generatorMutex);
  for (;;) {
    std::uint32_t v = static_cast<std::uint32_t>(generator()) >> 2;
    if (v == 0x3FFFFFFF) continue;
    v <<= 2;
    if (v == 0 || (taken && taken(v))) continue;
    return v;
  }
}

struct LocalDeviceManager::Impl : std::enable_shared_from_this<LocalDeviceManager::Impl> {
  struct Port {
    bool plugged = false;
    DeviceInfo info;
    PnPInfo pnp;
    std::string sysfsPath;
  };
  struct Share {
    vantorix::Device device;
    ShareCallback callback;
    std::uint32_t locationID = 0;
    std::shared_ptr<USBDeviceProxy> proxy;
    std::shared_ptr<Net> transport;
    ~Share() {
      device.setAcquiredBy({});
      if (transport) {
        if (auto *cm = ConnectionManager::instance()) cm->releaseExport(transport.get());
        transport->clearUnshareHandler();
        transport->destroy();
        transport.reset();
      }
      if (proxy) proxy->CloseDevice();
      if (callback)
        callback(device, false, false);
      else
        log::message(log::kWarning, "ShareCallback was not invoked while destroing Share");
    }
  };

  Options options;
  std::atomic<bool> active{false};
  SerialQueue queue{"dev-manager"};
  std::map<std::uint32_t, Port> ports;
  std::map<std::uint32_t, std::shared_ptr<Share>> shares;
  PortHandler portHandler;
  ConnectionHandler connectionHandler;

  explicit Impl(Options o) : options(std::move(o)) {}

  // Runs the job on the queue and waits (at once when already on it); false
  // when the manager is inactive.
  bool onQueue(const char *signature, const std::function<void()> &job) {
    if (!active.load()) {
      log::message(log::kError, "{}: manager is inactive", signature);
      return false;
    }
    queue.sync(job);
    return true;
  }

  void onBatch(std::vector<PortEvent> batch) {
    auto self = shared_from_this();
    queue.async([self, batch = std::move(batch)]() mutable {
      if (!self->active.load()) return;
      std::set<std::uint32_t> changed;
      for (PortEvent &e : batch)
        if (std::uint32_t id = self->updateWithServiceState(e)) changed.insert(id);
      self->notifyPortChanges(changed);
    });
  }

  void notifyPortChanges(const std::set<std::uint32_t> &changed) {
    std::size_t n = 0;
    for (std::uint32_t id : changed) {
      ++n;
      auto it = ports.find(id);
      if (it != ports.end() && portHandler) portHandler(it->second.info, it->second.pnp, n == changed.size());
    }
  }

  // The port record after one attach or detach: the locationID to report,
  // or 0.
  std::uint32_t updateWithServiceState(PortEvent &e) {
    std::uint32_t id = e.locationID;
    bool attach = e.attach;
    if (id == 0) {
      log::message(log::kError, "LocalDeviceManager::updateWithServiceState(): locationID is zero");
      return 0;
    }
    auto it = ports.find(id);
    if (e.onVirtualController) {
      log::message(log::kNotice, "port[0x{:x}]: virtual device {} notification skipped (cached plugged={})", id,
                   attach ? "attach" : "detach", it == ports.end() ? "no-entry" : ldm_bool(it->second.plugged));
      return 0;
    }
    if (it == ports.end()) {
      if (!attach) {
        // Nothing is kept for a port first seen leaving: it would be listed
        // with no path and no name.
        log::message(log::kWarning, "Unknown device {}(0x{:x}) was unplugged", e.portPath, id);
        return 0;
      }
      it = ports.emplace(id, Port{}).first;
      Port &p = it->second;
      log::message(log::kNotice, "port[0x{:x}]: created by IOKit {}, plugged={}", id, "attach", "true");
      p.plugged = true;
      p.pnp = e.info;
      p.sysfsPath = e.sysfsPath;
      if (p.pnp.numPorts > 0)
        log::message(log::kInfo, "Detected hub '{}' with {} ports at 0x{:x}", p.pnp.product, p.pnp.numPorts, id);
      else
        log::message(log::kInfo, "Detected device '{}' at 0x{:x}", p.pnp.product, id);
    } else {
      Port &p = it->second;
      bool same = p.plugged == attach;
      log::message(same ? log::kWarning : log::kNotice, "port[0x{:x}] '{}': IOKit {}, plugged {} -> {}{}", id,
                   p.pnp.product.empty() ? "?" : p.pnp.product, attach ? "attach" : "detach", ldm_bool(p.plugged),
                   ldm_bool(attach), same ? "  (NO CHANGE -- redundant notification)" : "");
      bool wasHub = p.pnp.numPorts > 0;
      p.plugged = attach;
      if (attach) {
        p.pnp = e.info;
        p.sysfsPath = e.sysfsPath;
        bool isHub = p.pnp.numPorts > 0;
        if (isHub != wasHub)
          log::message(log::kWarning, "{} at 0x{:x} was {}", isHub ? "Hub" : "Device", id, wasHub ? "hub" : "device");
      }
      log::message(log::kInfo, "{} '{}' at 0x{:x} {}", p.pnp.numPorts > 0 ? "Hub" : "Device", p.pnp.product, id,
                   attach ? "plugged in" : "was unplugged");
    }
    Port &p = it->second;
    p.info.locationID = id;
    p.info.portPath = e.portPath;
    p.info.hubPorts = p.pnp.numPorts;
    p.info.name = attach ? p.pnp.product : "Port" + e.portPath;
    p.info.unplugged = !attach;
    if (p.pnp.numPorts > 0) return 0;
    if (auto s = shares.find(id); s != shares.end()) {
      // The share's proxy holds the device while it is there; a device
      // that left is not claimed.
      bool claimed = attach && s->second->proxy;
      log::message(log::kNotice, "port[0x{:x}]: shared port {}, claimed={}", id, attach ? "attached" : "detached",
                   ldm_bool(claimed));
      if (auto *control = Control::instance()) {
        const vantorix::Device &d = s->second->device;
        control->updateRemoteDevice(d, claimed,
                                    {d.nickname(), p.info.name, d.acquiredBy(), d.auth(), d.encryption(), d.compression()});
      }
      if (claimed && s->second->callback) s->second->callback(s->second->device, true, false);
    }
    return id;
  }

  // The device's volumes unmounted (without force) within the limit; the
  // mount points still mounted after it.
  std::vector<std::string> unmountVolumes(std::uint32_t id, const std::string &sysfsPath) {
    auto devices = blockDevicesOf(sysfsPath);
    if (devices.empty()) return {};
    log::message(log::kDebug, "Device with locationID 0x{:x} is storage device", id);
    auto deadline = std::chrono::steady_clock::now() + options.unmountLimit;
    for (;;) {
      auto points = mountPointsOf(parseMountInfo(ldm_read_file(options.mountInfo)), devices);
      if (points.empty()) {
        log::message(log::kDebug, "Device with locationID 0x{:x} was ejected", id);
        return {};
      }
      auto left = unmountAll(points);
      if (left.empty()) continue;  // read the table again: nested mounts may show up
      if (std::chrono::steady_clock::now() >= deadline) {
        log::message(log::kWarning, "Device with locationID 0x{:x} was not ejected propertly within {} ms", id,
                     options.unmountLimit.count());
        return left;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }

  void onTransportError(std::uint32_t id, unsigned location, int error) {
    std::shared_ptr<Share> share;
    queue.sync([&] {
      auto it = shares.find(id);
      if (it != shares.end()) share = it->second;
    });
    if (!share) {
      log::message(log::kError, "There is no share with location 0x{:x}", id);
      return;
    }
    const std::string host = share->device.acquiredBy();
    const std::uint16_t port = share->device.port();
    const std::string where(errorLocationText(location));
    if (error == ECANCELED)
      log::message(log::kNotice, "Connection to host [{}]:{} {}{}", host, port, "was canceled", where);
    else if (error == ENOMSG)
      log::message(log::kNotice, "Connection to host [{}]:{} {}{}", host, port, "was terminated", where);
    else
      log::message(log::kError, "Connection to host [{}]:{} {} with error '{}'{}", host, port, "failed",
                   std::strerror(error), where);
  }

  void onUnShare(std::uint32_t) {
    if (!active.load())
      log::message(log::kError, "{}: manager is not active", "void LocalDeviceManager::Impl::onUnShare(unsigned int)");
  }

  void shareJob(vantorix::Device &device, const ShareCallback &callback, std::uint32_t id, bool plugged) {
    std::uint32_t sid = drawShareId([this](std::uint32_t v) { return shares.count(v) != 0; });
    log::message(log::kDebug, "share[0x{:x}]: claim begin (sid 0x{:x})", id, sid);
    auto *cm = ConnectionManager::instance();
    std::shared_ptr<USBDeviceProxy> proxy;
    if (options.bus) {
      proxy = std::make_shared<USBDeviceProxy>(device.name(), options.bus);
      if (proxy->OpenDevice(device.portPath()) != 0) proxy.reset();
    }
    if (!proxy || !cm || !cm->claimDevice(id)) {
      log::message(log::kError, "Failed to claim device at locationID 0x{:x} (probably there's no connection to kext)",
                   id);
      callback(device, false, false);
      return;
    }
    log::message(log::kDebug, "share[0x{:x}]: claim ok", id);
    TranslatorFactory factory = options.translators ? options.translators(proxy) : serverTranslatorFactory(proxy);
    auto transport = std::make_shared<Net>(static_cast<std::int32_t>(sid), Net::Role::Server, id, factory);
    std::weak_ptr<Impl> weak = weak_from_this();
    transport->setTransportErrorHandler([weak, id](unsigned location, int error) {
      if (auto self = weak.lock()) self->onTransportError(id, location, error);
    });
    transport->setUnshareHandler([weak, id](std::uint32_t) {
      if (auto self = weak.lock()) self->onUnShare(id);
    });
    vantorix::Device shared = device.clone();
    if (!cm->exportDevice(transport)) {
      log::message(log::kError,
                   "share[0x{:x}]: refusing to share -- the data socket rejected it and TCP is not a valid fallback in "
                   "no-kext mode. The most likely cause is a plain `share`; use `share_id`.",
                   id);
      transport.reset();
      proxy->CloseDevice();
      callback(device, false, false);
      return;
    }
    std::int32_t clientId = cm->exportedId(transport.get());
    log::message(log::kDebug, "share[0x{:x}]: ShareLocally begin (client id {})", id, clientId);
    ConnectionHandler connections = connectionHandler;
    auto onStart = [connections, shared](Net &) {
      if (connections) connections(shared, true);
    };
    auto onStop = [connections, shared](Net &) {
      if (connections) connections(shared, false);
    };
    int err = transport->startLocalDelivery({shared.name(), shared.portPath()}, onStart, onStop,
                                            cm->dataSocketSender(clientId),
                                            [callback, shared] { callback(shared, true, false); });
    log::message(log::kNotice, "share[0x{:x}]: ShareLocally end (err {})", id, err);
    if (err != 0) {
      log::message(log::kError, "share[0x{:x}]: ShareLocally failed (err {}) -- refusing the share", id, err);
      transport->clearStopHandler();
      cm->releaseExport(transport.get());
      transport->destroy();
      transport.reset();
      proxy->CloseDevice();
      // Reported for a plugged port too: nothing else tells the client.
      callback(device, false, false);
      return;
    }
    auto share = std::make_shared<Share>();
    share->device = shared;
    share->callback = callback;
    share->locationID = id;
    share->proxy = proxy;
    share->transport = transport;
    share->device.setAcquiredBy({});
    shares[id] = share;
    if (plugged) {
      log::message(log::kNotice, "share[0x{:x}]: device was plugged, no 'shared' reply from this path", id);
    } else {
      log::message(log::kNotice, "share[0x{:x}]: replying 'shared' to client", id);
      callback(shared, true, false);
    }
  }
};

LocalDeviceManager::LocalDeviceManager(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
  ldm_instance.store(this);
}

LocalDeviceManager::~LocalDeviceManager() {
  LocalDeviceManager *self = this;
  ldm_instance.compare_exchange_strong(self, nullptr);
  stop();
}

LocalDeviceManager *LocalDeviceManager::instance() { return ldm_instance.load(); }

void LocalDeviceManager::onTransportError(std::uint32_t locationID, unsigned location, int error) {
  impl_->onTransportError(locationID, location, error);
}

void LocalDeviceManager::onUnShare(std::uint32_t locationID) { impl_->onUnShare(locationID); }

bool LocalDeviceManager::start(PortHandler ports, ConnectionHandler connections) {
  impl_->queue.sync([&] {
    impl_->portHandler = std::move(ports);
    impl_->connectionHandler = std::move(connections);
  });
  impl_->active.store(true);
  if (!impl_->options.ports) {
    log::message(log::kNotice, "LocalDeviceManager: no USB port source; no ports are listed");
    return true;
  }
  std::weak_ptr<Impl> weak = impl_;
  if (!impl_->options.ports->start([weak](std::vector<PortEvent> batch) {
        if (auto self = weak.lock()) self->onBatch(std::move(batch));
      })) {
    stop();
    errno = ENOMEM;
    return false;
  }
  return true;
}

void LocalDeviceManager::stop() {
  if (!impl_->active.exchange(false)) return;
  if (impl_->options.ports) impl_->options.ports->stop();
  // The batches still queued hold the manager's state: they end here, so
  // the state is never released on its own queue.
  impl_->queue.sync([] {});
  std::map<std::uint32_t, std::shared_ptr<Impl::Share>> gone;
  impl_->queue.sync([&] { gone.swap(impl_->shares); });
  gone.clear();  // each share reports "not shared"
  impl_->queue.sync([&] {
    impl_->portHandler = nullptr;
    impl_->connectionHandler = nullptr;
  });
}

bool LocalDeviceManager::isStopped() const { return !impl_->active.load(); }

bool LocalDeviceManager::share(vantorix::Device &device, ShareCallback callback) {
  Impl &m = *impl_;
  std::uint32_t id = vantorix::locationIDFromPortPath(device.portPath());
  bool shared = false, plugged = false;
  std::string sysfsPath;
  if (!m.onQueue("bool LocalDeviceManager::Impl::share(vantorix::Device &, ShareCallback)", [&] {
        shared = m.shares.count(id) != 0;
        auto it = m.ports.find(id);
        plugged = it != m.ports.end() && it->second.plugged;
        if (plugged) sysfsPath = it->second.sysfsPath;
      }))
    return false;
  log::message(log::kNotice, "share[0x{:x}]: begin '{}' port {} (shared={} plugged={})", id, device.name(),
               device.port(), shared ? 1 : 0, plugged ? 1 : 0);
  if (shared) {
    log::message(log::kNotice, "share[0x{:x}]: already shared, returning early", id);
    return true;
  }
  if (plugged) {
    log::message(log::kDebug, "share[0x{:x}]: prepareDetach begin", id);
    std::vector<std::string> left = sysfsPath.empty() ? std::vector<std::string>{} : m.unmountVolumes(id, sysfsPath);
    log::message(log::kDebug, "share[0x{:x}]: prepareDetach end", id);
    if (!left.empty()) {
      // A mounted disk is never taken from the system.
      log::message(log::kError, "share[0x{:x}]: refusing the share: {} volume(s) still mounted (first: {})", id,
                   left.size(), left.front());
      callback(device, false, false);
      return true;
    }
  }
  log::message(log::kDebug, "share[0x{:x}]: entering dev-manager queue", id);
  return m.onQueue("bool LocalDeviceManager::Impl::share(vantorix::Device &, ShareCallback)",
                   [&] { m.shareJob(device, callback, id, plugged); });
}

bool LocalDeviceManager::unshare(std::uint32_t locationID) {
  Impl &m = *impl_;
  bool removed = false;
  std::string cached = "no-entry";
  std::shared_ptr<Impl::Share> gone;
  if (!m.onQueue("bool LocalDeviceManager::Impl::unshare(UInt32)", [&] {
        if (auto *cm = ConnectionManager::instance(); !cm || !cm->releaseDevice(locationID))
          log::message(log::kError,
                       "Failed to release device at locationID 0x{:x} (probably there's no connection to kext)",
                       locationID);
        if (auto it = m.shares.find(locationID); it != m.shares.end()) {
          gone = std::move(it->second);
          m.shares.erase(it);
          removed = true;
        }
        gone.reset();
        if (auto p = m.ports.find(locationID); p != m.ports.end()) cached = ldm_bool(p->second.plugged);
      }))
    return false;
  if (!removed) log::message(log::kWarning, "Device at 0x{:x} was not shared", locationID);
  log::message(log::kNotice, "unshare[0x{:x}]: released, cached plugged={} (expect one IOKit attach next)", locationID,
               cached);
  return removed;
}

bool LocalDeviceManager::unshareDevice(const vantorix::Device &device) {
  return unshare(vantorix::locationIDFromPortPath(device.portPath()));
}

bool LocalDeviceManager::drop(const vantorix::Device &device) {
  Impl &m = *impl_;
  std::uint32_t id = vantorix::locationIDFromPortPath(device.portPath());
  bool found = false;
  if (!m.onQueue("bool LocalDeviceManager::Impl::drop(vantorix::Device &)", [&] {
        if (auto it = m.shares.find(id); it != m.shares.end()) {
          found = true;
          if (it->second->transport) it->second->transport->breakConnection();
        }
      }))
    return false;
  if (!found) log::message(log::kWarning, "Device at 0x{:x} can not be dropped", id);
  return found;
}

void LocalDeviceManager::enumeratePorts(
    const std::function<void(bool plugged, const DeviceInfo &, const PnPInfo &)> &block) {
  Impl &m = *impl_;
  m.onQueue("void LocalDeviceManager::Impl::enumeratePorts(void (^)(bool, const DeviceInfo &, const ivo::PnPInfo &))",
            [&] {
              std::size_t total = 0, plugged = 0;
              for (const auto &[id, p] : m.ports) {
                ++total;
                if (p.plugged)
                  ++plugged;
                else
                  log::message(log::kNotice, "enumeratePorts: port[0x{:x}] '{}' reported as UNPLUGGED", id,
                               p.pnp.product.empty() ? "?" : p.pnp.product);
                block(p.plugged, p.info, p.pnp);
              }
              log::message(log::kNotice, "enumeratePorts: reported {} of {} port(s) as plugged", plugged, total);
            });
}

void LocalDeviceManager::enumerateShares(const std::function<void(const vantorix::Device &)> &block) {
  Impl &m = *impl_;
  m.onQueue("void LocalDeviceManager::Impl::enumerateShares(void (^)(const vantorix::Device &))", [&] {
    for (const auto &[id, s] : m.shares) block(s->device);
  });
}

bool LocalDeviceManager::isPortShared(std::uint32_t locationID) {
  bool shared = false;
  impl_->onQueue("bool LocalDeviceManager::Impl::isPortShared(UInt32)",
                 [&] { shared = impl_->shares.count(locationID) != 0; });
  return shared;
}

bool LocalDeviceManager::updateShareDevice(std::uint32_t locationID, const vantorix::Device &device,
                                           const std::function<void(vantorix::Device &)> &apply) {
  bool found = false;
  impl_->onQueue("void LocalDeviceManager::Impl::updateShareDevice(UInt32)", [&] {
    if (auto it = impl_->shares.find(locationID); it != impl_->shares.end() && it->second->device == device) {
      apply(it->second->device);
      found = true;
    }
  });
  return found;
}

bool LocalDeviceManager::isTCPPortBusy(std::uint16_t port) {
  bool busy = false;
  impl_->onQueue("bool LocalDeviceManager::Impl::isTCPPortBusy(unsigned short)", [&] {
    for (const auto &[id, s] : impl_->shares)
      if (s->device.port() == port) busy = true;
  });
  return busy;
}

std::size_t LocalDeviceManager::countOfShares() {
  std::size_t n = 0;
  impl_->onQueue("size_t LocalDeviceManager::Impl::countOfShares()", [&] { n = impl_->shares.size(); });
  return n;
}

}  // namespace ivo
