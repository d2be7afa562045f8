#include "ivo/control.hpp"

#include <atomic>
#include <chrono>
#include <csignal>

#include <unistd.h>

#include "ivo/build_info.hpp"
#include "ivo/config.hpp"
#include "ivo/connection_manager.hpp"
#include "ivo/control_protocol.hpp"
#include "ivo/ctrl_server.hpp"
#include "ivo/log.hpp"
#include "ivo/paths.hpp"
#include "ivo/peer_auth.hpp"
#include "ivo/plist_file.hpp"
#include "ivo/service_controller.hpp"
#include "zul/core/enum_text.hpp"

namespace ivo {

namespace {

std::atomic<Control *> control_instance{nullptr};

// A command's text as the log shows it: a device's password (the twelfth
// field of its record) is replaced, also in a command that does not parse,
// so that a malformed share or connect does not put it in the log.
std::string control_loggable(const std::string &body) {
  control::Command cmd = control::splitCommand(body);
  std::size_t start = body.size() - cmd.args.size();
  if (cmd.name == "share_id") {
    std::size_t space = cmd.args.find(' ');
    if (space == std::string::npos) return body;
    start += space + 1;
  }
  const auto masked = [&](std::size_t from, std::size_t to) {
    return to <= from ? body : body.substr(0, from) + "<password>" + body.substr(to);
  };
  int field = 0;
  std::size_t from = start;
  for (std::size_t i = start; i < body.size(); ++i) {
    if (body[i] == '\\') {
      ++i;  // the escaped character (a dangling backslash ends the text)
      continue;
    }
    if (body[i] != ',') continue;
    if (field == 11) return masked(from, i);
    ++field;
    from = i + 1;
  }
  return field == 11 ? masked(from, body.size()) : body;
}

bool control_is_device_command(const std::string &name) {
  static const std::set<std::string> names = {"online", "online_persistent", "offline", "rdisconnect", "add",
                                              "delete", "share",  "share_id",          "break",   "unshare"};
  return names.count(name) != 0;
}

}  // namespace

Control::Control() { control_instance.store(this); }

Control::~Control() {
  Control *self = this;
  control_instance.compare_exchange_strong(self, nullptr);
  {
    std::lock_guard lock(replayMutex_);
    stopping_ = true;
  }
  replayCv_.notify_all();
}

Control *Control::instance() { return control_instance.load(); }

std::string Control::initFilePath() { return paths().stateDir + "/init.plist"; }

const char *Control::stateName(const RemoteState &s) {
  if (s.up) return s.transition ? "connecting" : "online";
  if (s.transition) return "disconnecting";
  return s.persistent ? "reconnect" : "offline";
}

void Control::send(const std::string &body, int connection) {
  if (CtrlServer *server = CtrlServer::current()) server->send(body, connection);
}

long Control::requesterUid(int connection) {
  if (connection < 0) return 0;
  CtrlServer *server = CtrlServer::current();
  auto uid = server ? server->peerUid(connection) : std::nullopt;
  return uid ? static_cast<long>(*uid) : -1L;
}

bool Control::fromRoot(int connection) {
  long uid = requesterUid(connection);
  return uid >= 0 && isRootUid(static_cast<uid_t>(uid));
}

std::string Control::deviceTextWithId(const vantorix::Device &device) {
  std::string text = device.toString();
  if (auto *cm = ConnectionManager::instance())
    if (std::int32_t id = cm->clientIdForDevice(device.portPath()); id != 0) text += ",id=" + std::to_string(id);
  return text;
}

void Control::dispatch(int connection, std::string raw) {
  processCommand(std::string(control::trimTrailingNuls(raw)), connection);
}

void Control::processCommand(const std::string &body, int connection) {
  control::Command cmd = control::splitCommand(body);
  std::int32_t clientId = 0;
  std::string argText = cmd.args;
  if (cmd.name == "share_id") {
    auto parsed = control::parseShareIdArgs(cmd.args);
    if (parsed.is_err()) {
      log::message(log::kError, "Bad ctl #{} => {}", connection, parsed.error());
      return;
    }
    clientId = parsed.value().id;
    argText = parsed.value().spec;
  }
  auto args = control::splitArguments(argText);
  if (cmd.name.empty() || !args) {
    log::message(log::kError, "Bad ctl #{} => {}", connection, control_loggable(body));
    return;
  }
  std::lock_guard<std::mutex> lock(commandMutex_);
  if (cmd.name == "version") {
    send(control::messageBody("version", control::escapeArgument(versionText())), connection);
  } else if (cmd.name == "protocol_version") {
    send(control::messageBody("protocol_version", "max=1,0"), connection);
  } else if (cmd.name == "plugged_devices") {
    if (auto *ldm = LocalDeviceManager::instance())
      ldm->enumeratePorts([&](bool plugged, const DeviceInfo &port, const PnPInfo &info) {
        sendPortState(port, connection);
        if (plugged) sendDeviceInfo(port.portPath, info, connection);
      });
    send("plugged_eol", connection);
  } else if (cmd.name == "shared_devices") {
    std::vector<vantorix::Device> list;
    if (auto *ldm = LocalDeviceManager::instance())
      ldm->enumerateShares([&](const vantorix::Device &d) { list.push_back(d.clone()); });
    for (const auto &d : list) {
      if (d.acquiredBy().empty())
        deviceShared(d, -1);
      else
        deviceAcquired(d, -1);
    }
    send("shared_eol", connection);
    log::message(log::kDebug, "{} shared device list sent to GUI", list.size());
  } else if (cmd.name == "remote_devices") {
    std::lock_guard tables(devicesMutex_);
    for (const auto &[d, s] : remote_) send(control::messageBody(stateName(s), d.toString()), connection);
    send("remote_eol", connection);
  } else if (cmd.name == "loglevel") {
    loglevel(connection, cmd.args);
  } else if (cmd.name == "reload_daemon" || cmd.name == "stop_daemon") {
    // Restarting or stopping the daemon ends every share: root only, like
    // "loglevel".
    if (!fromRoot(connection)) {
      log::message(log::kWarning, "Refused {} from uid {}: root only", cmd.name, requesterUid(connection));
      send("error not_authorized " + cmd.name, connection);
      return;
    }
    if (cmd.name == "reload_daemon")
      log::message(log::kNotice, "sending HUP signal our self due to MSG_RELOAD_DAEMON command");
    ::kill(::getpid(), cmd.name == "reload_daemon" ? SIGHUP : SIGTERM);
  } else if (cmd.name == "compress") {
    compress(connection, body, *args);
  } else if (cmd.name == "unshare_all") {
    unshareAll(connection);
  } else if (control_is_device_command(cmd.name)) {
    deviceCommand(connection, cmd.name, body, *args, clientId);
  } else {
    log::message(log::kError, "Bad ctl #{} command: {}", connection, cmd.name);
  }
}

void Control::loglevel(int connection, const std::string &text) {
  if (text.empty()) {
    send(control::messageBody("loglevel", control::logLevelName(log::getLogLevel())), connection);
    return;
  }
  // The right comes first: a peer that may not change the level is told
  // so whatever word it sent.
  if (!fromRoot(connection)) {
    log::message(log::kWarning, "Refused loglevel change to '{}' from uid {}: root only", text,
                 requesterUid(connection));
    send("error not_authorized loglevel", connection);
    return;
  }
  int level = control::parseLogLevelName(text);
  if (level < 0) {
    log::message(log::kError, "Incorrect loglevel '{}'", text);
    return;
  }
  log::setLogLevel(level);
  send(control::messageBody("loglevel", control::logLevelName(level)), -1);
}

namespace {
// The "compress" message's settings; anything else asks for none.
constexpr auto kCompressSettings = zul::enum_texts<int>({{0, "none"}, {1, "best"}, {2, "fast"}});
}  // namespace

void Control::compress(int connection, const std::string &body, const std::vector<std::string> &args) {
  if (args.size() >= 2) {
    log::message(log::kError, "Incorrect message: {}", body);
  } else if (args.size() == 1) {
    int setting = kCompressSettings.parse(args[0]).value_or(0);
    if (setting != config::getInt("compress")) {
      config::set("compress", config::Value(std::int64_t{setting}));
      if (setting != 0)
        log::message(log::kNotice, "Compression enabled with '{}'", setting == 2 ? "lz4" : "zlib");
      else
        log::message(log::kNotice, "Compression disabled");
    }
  }
  int current = config::getInt("compress");
  send(control::messageBody("compress", kCompressSettings.text(current, "")), connection);
}

std::map<vantorix::Device, Control::RemoteState>::iterator Control::findRemote(const vantorix::Device &device) {
  return remote_.find(device);
}

bool Control::insertRemote(const vantorix::Device &device, RemoteState state) {
  if (remote_.size() >= kMaxRemoteDevices) return false;
  return remote_.emplace(device.clone(), state).second;
}

bool Control::checkShareOwner(std::uint32_t locationID, int connection, const char *operation) {
  long requester = requesterUid(connection);
  long owner = -1;
  {
    auto it = owners_.find(locationID);
    if (it != owners_.end()) owner = it->second;
  }
  bool allowed = requester >= 0 && mayModifyShare(static_cast<uid_t>(requester), static_cast<uid_t>(owner));
  if (!allowed) {
    log::message(log::kWarning, "Refused {} of 0x{:x} from uid {}: shared by uid {}", operation, locationID, requester,
                 owner);
    send(std::string("error not_authorized ") + operation, connection);
  }
  return allowed;
}

void Control::queueUnshare(const vantorix::Device &device) {
  std::uint32_t id = vantorix::locationIDFromPortPath(device.portPath());
  mainQueue_.async([id] {
    if (auto *ldm = LocalDeviceManager::instance()) ldm->unshare(id);
  });
}

void Control::deviceCommand(int connection, const std::string &name, const std::string &body,
                            const std::vector<std::string> &args, std::int32_t clientId) {
  bool local = name == "share" || name == "share_id" || name == "break" || name == "unshare";
  auto parsed = vantorix::Device::parse(args, local);
  if (parsed.is_err() || parsed.value().empty()) {
    log::message(log::kError, "Device parse error: {}", control_loggable(body));
    return;
  }
  vantorix::Device device = parsed.value();
  if (name == "share_id") {
    // The share goes to the data-socket client: only that client's user
    // (or root) may make it.
    auto *cm = ConnectionManager::instance();
    long requester = requesterUid(connection);
    long client = cm ? cm->dataSocket().clientUid() : -1;
    if (requester != 0 && (requester < 0 || requester != client)) {
      log::message(log::kWarning, "Refused share_id {} of {} from uid {}: the data-socket client is uid {}", clientId,
                   device.portPath(), requester, client);
      send("error not_authorized share", connection);
      device.setName("!denied");
      send(control::messageBody("unshared", device.toString()), connection);
      return;
    }
    if (cm) cm->setPendingClientId(clientId);
    share(connection, device);
    if (cm) cm->setPendingClientId(0);
    return;
  }
  if (name == "share") {
    share(connection, device);
    return;
  }
  std::uint32_t id = vantorix::locationIDFromPortPath(device.portPath());
  if (name == "break" || name == "unshare") {
    std::unique_lock tables(devicesMutex_);
    auto it = localDevices_.find(device);
    if (it == localDevices_.end()) {
      log::message(log::kWarning, "Port '{}' was not shared", device.portPath());
      tables.unlock();
      if (name == "break") {
        if (auto *ldm = LocalDeviceManager::instance()) ldm->drop(device);
      } else {
        send(control::messageBody("unshared", device.toString()), connection);
        queueUnshare(device);
      }
      return;
    }
    if (!checkShareOwner(id, connection, name.c_str())) return;
    vantorix::Device stored = *it;
    if (name == "unshare") {
      localDevices_.erase(it);
      tables.unlock();
      queueUnshare(stored);
    } else {
      tables.unlock();
      if (auto *ldm = LocalDeviceManager::instance()) ldm->drop(stored);
    }
    return;
  }

  // Remote devices.
  Verdict verdict = Verdict::Nothing;
  vantorix::Device subject = device;
  bool up = false;
  {
    std::lock_guard tables(devicesMutex_);
    auto it = findRemote(device);
    if (name == "online" || name == "online_persistent") {
      bool persistent = name == "online_persistent";
      if (it == remote_.end()) {
        if (!insertRemote(device, {true, persistent, false}))
          log::message(log::kError, "could not add remote device (MSG_ONLINE)");
        verdict = Verdict::Connect;
      } else {
        // The key shares its record: only the details change, never the
        // short text it is ordered by.
        subject = it->first;
        subject.update(device);
        if (!it->second.up) {
          it->second.up = true;
          it->second.persistent = persistent;
          verdict = Verdict::Connect;
        }
      }
    } else if (name == "offline") {
      if (it == remote_.end()) {
        if (!insertRemote(device, {false, false, false}))
          log::message(log::kError, "could not add remote device (MSG_OFFLINE)");
      } else {
        subject = it->first;
        if (it->second.up || it->second.persistent) verdict = Verdict::Disconnect;
        it->second.up = false;
      }
    } else if (name == "rdisconnect") {
      if (it == remote_.end())
        log::message(log::kWarning, "Device '[{}]:{}' is not in list", device.host(), device.port());
    } else if (name == "add") {
      if (it == remote_.end()) {
        if (!insertRemote(device, {false, false, false}))
          log::message(log::kError, "could not add remote device (MSG_ADD)");
      } else {
        subject = it->first;
        up = it->second.up;
      }
    } else if (name == "delete") {
      if (it != remote_.end()) {
        subject = it->first;
        if (it->second.up || it->second.persistent) verdict = Verdict::Disconnect;
        remote_.erase(it);
      }
    }
  }
  auto *cm = ConnectionManager::instance();
  if (verdict == Verdict::Connect) {
    // A connection the manager refuses (this daemon makes none) leaves the
    // device down, and every client is told so.
    if (!cm || !cm->connect(subject.toString())) deviceOffline(subject, false);
  } else if (verdict == Verdict::Disconnect) {
    // No remote connection is ever made by this daemon: the disconnect
    // finds nothing and the device is reported down.
    deviceOffline(subject, false);
  } else if (name == "online" || name == "online_persistent") {
    send(control::messageBody("online", subject.toString()), -1);
  } else if (name == "offline") {
    send(control::messageBody("offline", subject.toString()), -1);
  } else if (name == "delete") {
    send(control::messageBody("delete", subject.toString()), -1);
  } else if (name == "add") {
    send(control::messageBody(up ? "online" : "offline", subject.toString()), -1);
  }
}

void Control::share(int connection, vantorix::Device &device) {
  std::uint32_t id = vantorix::locationIDFromPortPath(device.portPath());
  std::lock_guard tables(devicesMutex_);
  // Any share of this port (whatever its TCP port) belongs to its maker.
  auto existing = localDevices_.end();
  for (auto it = localDevices_.begin(); it != localDevices_.end(); ++it)
    if (vantorix::locationIDFromPortPath(it->portPath()) == id) existing = it;
  if (existing == localDevices_.end() && owners_.count(id) && LocalDeviceManager::instance() &&
      LocalDeviceManager::instance()->isPortShared(id)) {
    if (!checkShareOwner(id, connection, "share")) return;
  }
  auto *controller = vantorix::IvousbController::instance();
  if (existing == localDevices_.end()) {
    if (controller && controller->share(device)) {
      localDevices_.insert(device);
      owners_[id] = requesterUid(connection);
    }
    return;
  }
  if (!checkShareOwner(id, connection, "share")) return;
  vantorix::Device stored = *existing;
  device.setAcquiredBy(stored.acquiredBy());
  localDevices_.erase(existing);
  if (controller && controller->share(device)) {
    localDevices_.insert(device);
  } else if (auto *ldm = LocalDeviceManager::instance()) {
    ldm->unshareDevice(stored);
  }
}

void Control::unshareAll(int connection) {
  long requester = requesterUid(connection);
  std::size_t kept = 0;
  {
    std::lock_guard tables(devicesMutex_);
    for (auto it = localDevices_.begin(); it != localDevices_.end();) {
      std::uint32_t id = vantorix::locationIDFromPortPath(it->portPath());
      auto o = owners_.find(id);
      long owner = o == owners_.end() ? -1 : o->second;
      if (requester >= 0 && mayModifyShare(static_cast<uid_t>(requester), static_cast<uid_t>(owner))) {
        queueUnshare(*it);
        it = localDevices_.erase(it);
      } else {
        ++kept;
        ++it;
      }
    }
  }
  if (kept > 0)
    log::message(log::kWarning, "unshare_all from uid {}: kept {} share(s) created by another user", requester, kept);
}

void Control::deviceShared(const vantorix::Device &device, int connection) {
  send(control::messageBody("shared", deviceTextWithId(device)), connection);
}

void Control::deviceAcquired(const vantorix::Device &device, int connection) {
  send(control::messageBody("acquired", deviceTextWithId(device)), connection);
}

void Control::deviceReleased(const vantorix::Device &device, int connection) {
  send(control::messageBody("released", deviceTextWithId(device)), connection);
}

void Control::deviceUnshared(const vantorix::Device &device, int connection) {
  if (devicesMutex_.try_lock()) {
    localDevices_.erase(device);
    devicesMutex_.unlock();
  } else if (device.name() != "!port") {
    log::message(log::kDebug,
                 "Control::m_devices_mtx is already locked. Postpone removing device `{}` from "
                 "Control::m_local_devices.",
                 device.name());
    vantorix::Device copy = device.clone();
    mainQueue_.async([this, copy] {
      std::lock_guard tables(devicesMutex_);
      localDevices_.erase(copy);
    });
  }
  send(control::messageBody("unshared", device.toString()), connection);
}

void Control::sendPortState(const DeviceInfo &port, int connection) {
  send(control::messageBody(port.unplugged ? "device_removed" : "device_added",
                            control::escapeArgument(port.portPath) + "," + std::to_string(port.hubPorts) + "," +
                                control::escapeArgument(port.name)),
       connection);
}

void Control::sendDeviceInfo(const std::string &portPath, const PnPInfo &i, int connection) {
  std::uint16_t link = bcdUSBFromSpeed(i.speed);
  if (i.idVendor == 0 || i.idProduct == 0 || link == 0) return;
  bool iface = i.hasInterfaceClass;
  std::string args = control::escapeArgument(portPath);
  for (long v : {static_cast<long>(link), static_cast<long>(iface ? i.bInterfaceClass : i.bDeviceClass),
                 static_cast<long>(iface ? i.bInterfaceSubClass : i.bDeviceSubClass),
                 static_cast<long>(iface ? i.bInterfaceProtocol : i.bDeviceProtocol),
                 static_cast<long>(i.bMaxPacketSize0), static_cast<long>(i.idVendor), static_cast<long>(i.idProduct),
                 static_cast<long>(i.bcdDevice)})
    args += "," + std::to_string(v);
  args += "," + control::escapeArgument(i.product) + "," + control::escapeArgument(i.manufacturer) + "," +
          control::escapeArgument(i.serialNumber) + "," + std::to_string(i.bNumConfigurations);
  send(control::messageBody("device_info", args), connection);
}

void Control::sendPluggedEol(int connection) { send("plugged_eol", connection); }

void Control::deviceConnecting(const vantorix::Device &device) {
  {
    std::lock_guard tables(devicesMutex_);
    auto it = findRemote(device);
    if (it == remote_.end()) {
      log::message(log::kWarning, "Device '[{}]:{}' unexpectedly appeared in 'connecting' state", device.host(),
                   device.port());
      insertRemote(device, {true, false, true});
    } else {
      it->second.up = true;
      it->second.transition = true;
    }
  }
  send(control::messageBody("connecting", device.toString()), -1);
}

void Control::deviceOnline(const vantorix::Device &device, bool persistent) {
  {
    std::lock_guard tables(devicesMutex_);
    auto it = findRemote(device);
    if (it == remote_.end()) {
      log::message(log::kWarning, "Device '[{}]:{}' unexpectedly appeared in '{}' state", device.host(), device.port(),
                   persistent ? "connected persistently" : "connected once");
      insertRemote(device, {true, persistent, false});
    } else {
      it->second = {true, persistent, false};
    }
  }
  send(control::messageBody("online", device.toString()), -1);
}

void Control::deviceDisconnecting(const vantorix::Device &device) {
  {
    std::lock_guard tables(devicesMutex_);
    if (auto it = findRemote(device); it != remote_.end()) {
      it->second.up = false;
      it->second.transition = true;
    }
  }
  send(control::messageBody("disconnecting", device.toString()), -1);
}

void Control::deviceOffline(const vantorix::Device &device, bool reconnect) {
  const char *word = "delete";
  {
    std::lock_guard tables(devicesMutex_);
    if (auto it = findRemote(device); it != remote_.end()) {
      it->second.up = false;
      it->second.transition = false;
      it->second.persistent = reconnect;
      word = reconnect ? "reconnect" : "offline";
    }
  }
  send(control::messageBody(word, device.toString()), -1);
}

bool Control::applyRemoteDeviceFields(vantorix::Device &device, const RemoteFields &fields) {
  bool changed = false;
  if (device.nickname() != fields.nickname) {
    device.setNickname(fields.nickname);
    changed = true;
  }
  if (device.name() != fields.name) {
    device.setName(fields.name);
    changed = true;
  }
  if (device.acquiredBy() != fields.acquiredBy) {
    device.setAcquiredBy(fields.acquiredBy);
    changed = true;
  }
  if (device.auth() != fields.auth) {
    if (!fields.auth) device.setPassword({});
    device.setAuth(fields.auth);
    changed = true;
  }
  if (device.encryption() != fields.encryption) {
    device.setEncryption(fields.encryption);
    changed = true;
  }
  if (device.compression() != fields.compression) {
    device.setCompression(fields.compression);
    changed = true;
  }
  return changed;
}

void Control::updateRemoteDevice(const vantorix::Device &device, bool attach, RemoteFields fields) {
  vantorix::Device key = device.clone();
  remoteQueue_.async([this, key, attach, fields = std::move(fields)] {
    std::unique_lock tables(devicesMutex_);
    auto it = findRemote(key);
    if (it == remote_.end()) {
      tables.unlock();
      // No remote entry: the share's own record takes the values, quietly.
      std::uint32_t id = vantorix::locationIDFromPortPath(key.portPath());
      if (auto *ldm = LocalDeviceManager::instance())
        ldm->updateShareDevice(id, key, [&fields](vantorix::Device &d) { applyRemoteDeviceFields(d, fields); });
      return;
    }
    if (it->second.up != attach) return;
    vantorix::Device entry = it->first;  // the key's record: its short text never changes here
    std::string message;
    if (applyRemoteDeviceFields(entry, fields)) {
      log::message(log::kDebug, "Remote device updated: {}", entry.toString());
      message = control::messageBody(stateName(it->second), entry.toString());
    }
    bool reconnect = !it->second.up && it->second.persistent && !it->second.transition && entry.acquiredBy().empty();
    std::string text = entry.toString();
    tables.unlock();
    if (!message.empty()) send(message, -1);
    if (reconnect) {
      auto *cm = ConnectionManager::instance();
      if (!cm || !cm->connect(text)) deviceOffline(entry, false);
    }
  });
}

void Control::releaseAllShares() {
  std::lock_guard tables(devicesMutex_);
  for (const auto &d : localDevices_) queueUnshare(d);
  localDevices_.clear();
}

void Control::saveInitFile() {
  {
    // A replay not begun by now never begins: it would take the file just
    // written.
    std::lock_guard lock(replayMutex_);
    stopping_ = true;
  }
  replayCv_.notify_all();
  std::lock_guard tables(devicesMutex_);
  std::vector<std::string> entries;
  if (!localDevices_.empty())
    log::tagged(log::kNotice, "state",
                "not persisting {} local share(s): in data socket mode a replayed share would detach the device "
                "with no viewer attached",
                localDevices_.size());
  // A remote device's password stays out of the file: its stored form is
  // only XOR-scrambled, and this daemon never connects a remote device, so
  // nothing would ever use it (the entry keeps its authentication flag).
  for (const auto &[d, s] : remote_) {
    vantorix::Device copy = d.clone();
    copy.setAcquiredBy({});
    const char *word = !s.up ? "offline " : s.persistent ? "online_persistent " : "online ";
    entries.push_back(word + copy.toString(false));
  }
  if (entries.empty()) return;
  config::Plist list(plist_new_array());
  for (const auto &e : entries) plist_array_append_item(list.get(), plist_new_string(e.c_str()));
  std::string joined;
  for (const auto &e : entries) joined += (joined.empty() ? "" : "; ") + e;
  std::string path = initFilePath();
  if (config::plistSave(path, list.get(), 0600)) {
    ::sync();
    log::tagged(log::kNotice, "state", "Saved init file ('{}'): {}", path, joined);
  } else {
    log::tagged(log::kWarning, "state", "Unable to save init file ('{}') with: {}", path, joined);
  }
}

void Control::replayInitFile() {
  auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  stateQueue_.async([this, at] {
    {
      std::unique_lock lock(replayMutex_);
      if (replayCv_.wait_until(lock, at, [this] { return stopping_; })) return;
    }
    runReplay();
  });
}

void Control::runReplay() {
  std::string path = initFilePath();
  config::Plist list = config::plistCreate(path);
  if (!list) return;
  std::vector<std::string> entries;
  if (plist_get_node_type(list.get()) == PLIST_ARRAY)
    for (uint32_t i = 0; i < plist_array_get_size(list.get()); ++i) {
      plist_t item = plist_array_get_item(list.get(), i);
      if (plist_get_node_type(item) != PLIST_STRING) {
        log::tagged(log::kWarning, "state", "CFStringRef decoding failed");
        continue;
      }
      uint64_t length = 0;
      const char *text = plist_get_string_ptr(item, &length);
      entries.emplace_back(text ? std::string(text, length) : std::string());
    }
  if (entries.empty()) {
    log::tagged(log::kWarning, "state", "Init file is empty or not array ('{}')", path);
    return;
  }
  {
    std::lock_guard lock(replayMutex_);
    if (stopping_) return;
  }
  ::unlink(path.c_str());
  ::sync();
  log::tagged(log::kNotice, "state", "Loaded init file ('{}'): {} entries", path, entries.size());
  for (const auto &e : entries) {
    processCommand(e, -1);
    std::unique_lock lock(replayMutex_);
    if (replayCv_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) return;
  }
  log::tagged(log::kNotice, "state", "Completed processing init file ('{}')", path);
}

}  // namespace ivo
