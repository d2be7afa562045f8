#include "control.hpp"

#include <csignal>

#include <unistd.h>

#include "ivo/build_info.hpp"
#include "ivo/config.hpp"
#include "ivo/device.hpp"
#include "ivo/control_protocol.hpp"
#include "ivo/ctrl_server.hpp"
#include "ivo/log.hpp"
#include "ivo/peer_auth.hpp"

namespace ivo {

void Control::send(const std::string &body, int connection) {
  if (CtrlServer *server = CtrlServer::current()) server->send(body, connection);
}

bool Control::fromRoot(int connection) {
  if (connection < 0) return true;
  CtrlServer *server = CtrlServer::current();
  auto uid = server ? server->peerUid(connection) : std::nullopt;
  return uid && isRootUid(*uid);
}

void Control::dispatch(int connection, std::string raw) {
  std::lock_guard<std::mutex> lock(commandMutex_);
  std::string_view body = control::trimTrailingNuls(raw);
  control::Command cmd = control::splitCommand(body);
  auto args = control::splitArguments(cmd.args);
  if (cmd.name.empty() || !args) {
    log::message(log::kError, "Bad ctl #{} => {}", connection, body);
    return;
  }
  if (cmd.name == "version") {
    send(control::messageBody("version", control::escapeArgument(versionText())), connection);
  } else if (cmd.name == "protocol_version") {
    send(control::messageBody("protocol_version", "max=1,0"), connection);
  } else if (cmd.name == "plugged_devices") {
    send("plugged_eol", connection);
  } else if (cmd.name == "loglevel") {
    if (args->empty()) {
      send(control::messageBody("loglevel", control::logLevelName(log::getLogLevel())), connection);
      return;
    }
    int level = control::parseLogLevelName(args->front());
    if (level < 0) {
      log::message(log::kError, "Incorrect loglevel '{}'", args->front());
      return;
    }
    if (!fromRoot(connection)) {
      CtrlServer *server = CtrlServer::current();
      auto uid = server ? server->peerUid(connection) : std::nullopt;
      log::message(log::kWarning, "Refused loglevel change to '{}' from uid {}: root only", args->front(),
                   uid ? static_cast<long>(*uid) : -1L);
      send("error not_authorized loglevel", connection);
      return;
    }
    log::setLogLevel(level);
    send(control::messageBody("loglevel", control::logLevelName(level)), -1);
  } else if (cmd.name == "reload_daemon" || cmd.name == "stop_daemon") {
    // Restarting or stopping the daemon ends every share: root only, like
    // "loglevel".
    if (!fromRoot(connection)) {
      CtrlServer *server = CtrlServer::current();
      auto uid = server ? server->peerUid(connection) : std::nullopt;
      log::message(log::kWarning, "Refused {} from uid {}: root only", cmd.name, uid ? static_cast<long>(*uid) : -1L);
      send("error not_authorized " + cmd.name, connection);
      return;
    }
    ::kill(::getpid(), cmd.name == "reload_daemon" ? SIGHUP : SIGTERM);
  } else if (cmd.name == "compress") {
    compress(connection, std::string(body), *args);
  } else if (cmd.name == "shared_devices") {
    log::message(log::kDebug, "{} shared device list sent to GUI", 0);
    send("shared_eol", connection);
  } else if (cmd.name == "remote_devices") {
    send("remote_eol", connection);
  } else if (cmd.name == "share_id") {
    auto parsed = control::parseShareIdArgs(cmd.args);
    if (parsed.is_err()) {
      log::message(log::kError, "Bad ctl #{} => {}", connection, parsed.error());
      return;
    }
    auto list = control::splitArguments(parsed.value().spec);
    if (!list) {
      log::message(log::kError, "Bad ctl #{} => {}", connection, body);
      return;
    }
    deviceCommand(connection, cmd.name, std::string(body), *list, true);
  } else if (cmd.name == "share" || cmd.name == "break" || cmd.name == "unshare") {
    deviceCommand(connection, cmd.name, std::string(body), *args, true);
  } else if (cmd.name == "online" || cmd.name == "online_persistent" || cmd.name == "offline" ||
             cmd.name == "rdisconnect" || cmd.name == "add" || cmd.name == "delete") {
    deviceCommand(connection, cmd.name, std::string(body), *args, false);
  } else if (cmd.name == "unshare_all") {
    log::message(log::kError, "ctl #{}: '{}' not served: the device controller is not running", connection, cmd.name);
  } else {
    log::message(log::kError, "Bad ctl #{} command: {}", connection, cmd.name);
  }
}

void Control::compress(int connection, const std::string &body, const std::vector<std::string> &args) {
  static constexpr const char *kReplies[] = {"none", "best", "fast"};
  if (args.size() >= 2) {
    log::message(log::kError, "Incorrect message: {}", body);
  } else if (args.size() == 1) {
    int setting = args[0] == "best" ? 1 : args[0] == "fast" ? 2 : 0;
    config::set("compress", config::Value(std::int64_t{setting}));
    if (setting != 0) log::message(log::kNotice, "Compression enabled with '{}'", setting == 2 ? "lz4" : "zlib");
  }
  int current = config::getInt("compress");
  send(control::messageBody("compress", current >= 0 && current <= 2 ? kReplies[current] : ""), connection);
}

void Control::deviceCommand(int connection, const std::string &name, const std::string &body,
                            const std::vector<std::string> &args, bool local) {
  auto device = vantorix::Device::parse(args, local);
  if (device.is_err() || device.value().empty()) {
    log::message(log::kError, "Device parse error: {}", body);
    return;
  }
  log::message(log::kError, "ctl #{}: '{}' of {} not served: the device controller is not running", connection, name,
               device.value().toString());
}

}  // namespace ivo
