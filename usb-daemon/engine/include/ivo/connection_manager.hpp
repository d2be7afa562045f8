// The connection manager: owns the data socket, exports shared devices on it
// under the ids the client chose ("share_id"), routes inbound frames to the
// exported device's transport, gives each export a sender for its id, and
// asks the control plane to release every share when the client leaves.
// It also keeps the virtual host controller running (a 3-second timer);
// this daemon has no remote-device sessions, so connect always refuses.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "ivo/buffer.hpp"
#include "ivo/data_socket.hpp"
#include "ivo/dispatch_source_group.hpp"

namespace ivo {

// What the manager needs of an exported device's transport.
class ExportedTransport {
 public:
  virtual ~ExportedTransport() = default;
  // The device's id in log lines (its locationID).
  virtual std::uint32_t deviceId() const = 0;
  // The port path of the device's record ("3-1.2").
  virtual std::string portPath() const = 0;
  // 0, or an errno value when the packet could not be delivered.
  virtual int deliverLocalPacket(buffer packet) = 0;
};

// The virtual host controller the manager keeps running. This daemon has
// none that starts: the remote-device role needs one.
class VirtualHostController {
 public:
  virtual ~VirtualHostController() = default;
  virtual bool start(int ports) = 0;
  virtual bool running() const = 0;
  virtual void stop() = 0;
};
std::unique_ptr<VirtualHostController> makeIdleHostController();

class ConnectionManager {
 public:
  struct Hooks {
    // Queue an unshare of every share (the control plane).
    std::function<void()> releaseAllShares;
  };
  explicit ConnectionManager(Hooks hooks, std::unique_ptr<VirtualHostController> controller = makeIdleHostController());
  ~ConnectionManager();
  ConnectionManager(const ConnectionManager &) = delete;
  ConnectionManager &operator=(const ConnectionManager &) = delete;
  // The process-wide instance (null when none is alive).
  static ConnectionManager *instance();

  // The data socket at `socketPath` (its directory made secure first).
  bool start(const std::string &socketPath);
  void stop();
  bool isDataSocketMode() const { return ipcMode_; }
  bool isListening() const { return listening_; }

  void setPendingClientId(std::int32_t id);
  bool exportDevice(const std::shared_ptr<ExportedTransport> &transport);
  std::function<int(const buffer &)> dataSocketSender(std::int32_t id);
  std::int32_t exportedId(const ExportedTransport *transport);
  std::int32_t clientIdForDevice(const std::string &portPath);
  void releaseExport(const ExportedTransport *transport);
  std::size_t exportCount();

  bool connect(const std::string &deviceText);
  bool claimDevice(std::uint32_t) { return true; }
  bool releaseDevice(std::uint32_t) { return true; }
  bool haveActiveConnections() const { return false; }

  DataSocket &dataSocket() { return socket_; }
  static constexpr std::size_t kMaxExports = 14;

 private:
  struct Export {
    std::shared_ptr<ExportedTransport> transport;
    // Cleared when the client that the export was made for has gone: its
    // frames stop at once, whatever unshares are still queued.
    bool routable = true;
  };
  void onFrame(std::int32_t id, buffer packet);
  void onDisconnect(int error);
  void onTimer();

  Hooks hooks_;
  std::unique_ptr<VirtualHostController> controller_;
  DataSocket socket_;
  std::unique_ptr<DispatchSourceGroup> timer_;
  bool active_ = false, ipcMode_ = false, listening_ = false;
  std::mutex exportMutex_;
  std::map<std::int32_t, Export> exports_;
  std::set<std::int32_t> released_;
  std::int32_t pending_ = 0;
};

}  // namespace ivo
