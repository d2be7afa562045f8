// The command centre: executes every control-socket body, keeps the local
// shares with the uid that made each, and the remote devices with their
// states; sends the notifications the device managers ask for; writes the
// init file when a pass ends and replays it after the next start. One per
// run-loop pass, reachable process-wide.
//
// Locks: the command lock, then the device-table mutex, always in this
// order. Notifications that come back on other threads either only try the
// table mutex (deviceUnshared, postponing the change) or send without it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ivo/device.hpp"
#include "ivo/local_device_manager.hpp"
#include "ivo/serial_queue.hpp"

namespace ivo {

class Control {
 public:
  struct RemoteState {
    bool up = false, persistent = false, transition = false;
  };
  // What a shared port's change carries over to its remote entry.
  struct RemoteFields {
    std::string nickname, name, acquiredBy;
    bool auth = false, encryption = false, compression = false;
  };
  static constexpr std::size_t kMaxRemoteDevices = 64;

  Control();
  ~Control();
  Control(const Control &) = delete;
  Control &operator=(const Control &) = delete;
  static Control *instance();

  // One complete body from a connection (-1: from inside the daemon, as
  // root, its replies to every connection).
  void dispatch(int connection, std::string body);
  void processCommand(const std::string &body, int connection);

  void deviceShared(const vantorix::Device &device, int connection);
  void deviceAcquired(const vantorix::Device &device, int connection);
  void deviceReleased(const vantorix::Device &device, int connection);
  void deviceUnshared(const vantorix::Device &device, int connection);
  void sendPortState(const DeviceInfo &port, int connection);
  void sendDeviceInfo(const std::string &portPath, const PnPInfo &info, int connection);
  void sendPluggedEol(int connection);
  // The connection manager's reports on remote devices.
  void deviceConnecting(const vantorix::Device &device);
  void deviceOnline(const vantorix::Device &device, bool persistent);
  void deviceDisconnecting(const vantorix::Device &device);
  void deviceOffline(const vantorix::Device &device, bool reconnect);
  // A shared port attached or detached: queues the update of the remote
  // entry equal to the share's device (or of the share's own record when
  // there is none), so the local device manager never waits for the tables.
  void updateRemoteDevice(const vantorix::Device &device, bool attach, RemoteFields fields);
  // Copies the fields that differ; true when any did. Turning
  // authentication off clears the password.
  static bool applyRemoteDeviceFields(vantorix::Device &device, const RemoteFields &fields);
  // Queues the unshare of every local share (the data-socket client left).
  void releaseAllShares();

  // The init file (/var/lib/<label>/init.plist).
  void saveInitFile();
  // Runs the stored commands one second apart on the "state" queue.
  void replayInitFile();
  static std::string initFilePath();
  // "connecting", "online", "disconnecting", "reconnect" or "offline".
  static const char *stateName(const RemoteState &s);

 private:
  enum class Verdict { Nothing, Connect, Disconnect };
  void send(const std::string &body, int connection);
  long requesterUid(int connection);
  bool fromRoot(int connection);
  std::string deviceTextWithId(const vantorix::Device &device);
  void compress(int connection, const std::string &body, const std::vector<std::string> &args);
  void loglevel(int connection, const std::string &args);
  void deviceCommand(int connection, const std::string &name, const std::string &body,
                     const std::vector<std::string> &args, std::int32_t clientId);
  bool checkShareOwner(std::uint32_t locationID, int connection, const char *operation);
  void share(int connection, vantorix::Device &device);
  void unshareAll(int connection);
  void queueUnshare(const vantorix::Device &device);
  std::map<vantorix::Device, RemoteState>::iterator findRemote(const vantorix::Device &device);
  bool insertRemote(const vantorix::Device &device, RemoteState state);
  void runReplay();

  std::mutex commandMutex_;
  std::mutex devicesMutex_;
  std::set<vantorix::Device> localDevices_;
  std::map<std::uint32_t, long> owners_;
  std::map<vantorix::Device, RemoteState> remote_;
  std::mutex replayMutex_;
  std::condition_variable replayCv_;
  bool stopping_ = false;
  // Unshares run here, outside the command's locks; postponed table
  // changes too.
  SerialQueue mainQueue_{"main"};
  SerialQueue stateQueue_{"state"};
  SerialQueue remoteQueue_{"remote"};
};

}  // namespace ivo
