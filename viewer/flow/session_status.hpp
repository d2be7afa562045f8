// The observable mirror of one live session: what the framework client
// reports, copied here by the coordinator, read by the screens and the
// dashboard. Writes of an equal value announce nothing, but the connection
// information always announces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "flow/flow_client.hpp"
#include "model/settings.hpp"
#include "platform/observable.hpp"

namespace zul::viewer {

struct ConnectionInfo {
  std::string host;
  std::uint16_t port = 0;
  std::uint32_t transport = 0;  // 1 QUIC, else TCP
  ProxyConfigRef proxy;
};

class SessionStatus {
 public:
  Observable<std::uint32_t> status{5};
  Observable<std::optional<std::string>> username;
  Observable<std::optional<std::string>> session_id;
  Observable<std::optional<ServerInfo>> server_info;
  Observable<std::uint32_t> audio{0};
  Observable<std::uint32_t> mic{0};
  Observable<std::uint32_t> cam{0};
  Observable<std::uint32_t> display{0};
  Observable<std::uint32_t> smartcard{0};
  Observable<bool> usb_sharing_allowed{false};
  Observable<bool> usb_service_installed{false};
  Observable<std::uint32_t> screenshot{0};
  Observable<std::uint32_t> sas{0};
  Observable<std::uint32_t> lock_session{0};
  Observable<std::uint32_t> file_download{0};
  Observable<std::uint32_t> file_list{0};
  Observable<std::uint32_t> file_upload{0};
  Observable<std::vector<std::string>> webcams;
  Observable<std::optional<Resolution>> current_resolution;
  Observable<std::vector<Resolution>> fixed_resolutions;
  Observable<bool> relative_mode{false};
  // The server's say over the time zone's redirection: 0 always off, 1
  // always on, 2 the person's choice (the setting's switch).
  Observable<std::uint32_t> timezone_setting{0};
  Observable<bool> supports_resize{false};
  Observable<bool> supports_reconfigure{false};
  Observable<bool> seamless_active{false};
  Observable<bool> is_owner{false};
  Observable<std::vector<ExtensionInfo>> extensions;

  const Observable<std::optional<ConnectionInfo>> &connection_info() const { return connection_info_; }
  void set_connection_info(std::optional<ConnectionInfo> value);
  const Observable<std::vector<Collaborator>> &collaborators() const { return collaborators_; }
  // Also sets is_exclusive: fewer than two clients in all.
  void set_collaborators(std::vector<Collaborator> value);
  const Observable<bool> &is_exclusive() const { return is_exclusive_; }

  // {"connection": {...}, "features": {13 flags}, "extensions": [...]}
  nlohmann::json info() const;
  // Back to the initial values, but for the two USB flags.
  void clear();

 private:
  Observable<std::optional<ConnectionInfo>> connection_info_;
  Observable<std::vector<Collaborator>> collaborators_;
  Observable<bool> is_exclusive_{true};
};

}  // namespace zul::viewer
