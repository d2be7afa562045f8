#include "control.hpp"

#include <csignal>

#include <unistd.h>

#include "ivo/build_info.hpp"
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
  } else {
    log::message(log::kError, "Bad ctl #{} command: {}", connection, cmd.name);
  }
}

}  // namespace ivo
