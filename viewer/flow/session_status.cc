#include "flow/session_status.hpp"

#include <nlohmann/json.hpp>

#include "platform/helpers.hpp"

namespace zul::viewer {

void SessionStatus::set_connection_info(std::optional<ConnectionInfo> value) {
  connection_info_.modify([&](std::optional<ConnectionInfo> &stored) { stored = std::move(value); });
}

void SessionStatus::set_collaborators(std::vector<Collaborator> value) {
  std::uint64_t total = 0;
  for (const auto &c : value) total += c.num_clients;
  collaborators_.set(std::move(value));
  is_exclusive_.set(total < 2);
}

nlohmann::json SessionStatus::info() const {
  nlohmann::json connection = nlohmann::json::object();
  if (const auto &server = server_info.get()) {
    nlohmann::json dict = nlohmann::json::object();
    if (server->os) dict["os"] = *server->os;
    if (server->version) dict["version"] = *server->version;
    if (server->hostname) dict["hostname"] = *server->hostname;
    if (server->arch) dict["arch"] = *server->arch;
    connection["server"] = dict;
  }
  if (const auto &info = connection_info_.get()) {
    connection["host"] = info->host;
    connection["port"] = info->port;
    connection["transport"] = transport_label(info->transport);
  }
  if (session_id.get()) connection["sessionId"] = *session_id.get();

  const bool mac_server = server_info.get() && server_info.get()->os_family == 3;
  nlohmann::json features = {
      {"camera", cam.get() != 0},
      {"display", display.get() != 0},
      {"fileDownload", file_download.get() != 0},
      {"fileList", file_list.get() != 0},
      {"fileUpload", file_upload.get() != 0},
      {"keyboardMapping", !mac_server},
      {"lockOsSession", lock_session.get() != 0},
      {"sendCtrlAltDel", sas.get() != 0},
      {"microphone", mic.get() != 0},
      // Whether the server lets the mouse move relatively (the key once read
      // "mouse", which said nothing of what it held; nothing reads it back).
      {"relativeMouseMode", relative_mode.get()},
      {"screenshot", screenshot.get() != 0},
      {"smartcard", smartcard.get() != 0},
      {"speakers", audio.get() != 0},
  };
  nlohmann::json list = nlohmann::json::array();
  for (const auto &e : extensions.get()) {
    nlohmann::json entry = {{"name", e.name},
                            {"description", e.desc},
                            {"path", e.path},
                            {"startOnClient", e.start_on_client},
                            {"startOnServer", e.start_on_server}};
    if (e.virtual_channel_namespace) entry["virtualChannelNamespace"] = *e.virtual_channel_namespace;
    if (e.pid) entry["pid"] = *e.pid;
    list.push_back(std::move(entry));
  }
  return {{"connection", connection}, {"features", features}, {"extensions", list}};
}

void SessionStatus::clear() {
  status.set(5);
  username.set(std::nullopt);
  session_id.set(std::nullopt);
  set_connection_info(std::nullopt);
  server_info.set(std::nullopt);
  for (auto *s : {&audio, &mic, &cam, &display, &smartcard, &screenshot, &sas, &lock_session, &file_download,
                  &file_list, &file_upload, &timezone_setting})
    s->set(0);
  webcams.set({});
  current_resolution.set(std::nullopt);
  fixed_resolutions.set({});
  for (auto *b : {&relative_mode, &supports_resize, &supports_reconfigure, &seamless_active}) b->set(false);
  set_collaborators({});
  is_owner.set(false);
  extensions.set({});
}

}  // namespace zul::viewer
