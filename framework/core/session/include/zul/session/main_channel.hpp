// The main channel's C++ interface: creating it, what the connection and the
// feature components send through it, its typed signal connections, and the
// clock, timer and time-zone source that tests replace.
//
// Everything here runs on the thread that owns the channel's main context
// (the SDK thread); the channel's state is never touched from elsewhere.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <wuk/wuk-network-stream.h>
#include <zul/session/collaborator_info.hpp>
#include <zul/zul-main-channel.h>

namespace zul::session::main_channel {

// The protocol version the client offers; it adopts whatever the server
// confirms.
inline constexpr std::uint32_t kSupportedMajor = 1;
inline constexpr std::uint32_t kSupportedMinor = 8;
// A ping that is not followed by another within this time ends the channel
// with transport-error.
inline constexpr std::uint32_t kPingWatchdogMs = 35000;

// The "zul::main" channel name (shared, never freed).
ZulChannelName *channel_name();

// A pending one-shot timer: destroying it cancels it.
class PendingTimer {
 public:
  virtual ~PendingTimer() = default;
};

// Where the channel's timers come from. The default attaches GLib timeout
// sources to the thread-default main context; tests fire them by hand.
class TimerSource {
 public:
  virtual ~TimerSource() = default;
  virtual std::unique_ptr<PendingTimer> start(std::uint32_t delay_ms, std::function<void()> fire) = 0;
};

struct Environment {
  // Monotonic microseconds (g_get_monotonic_time when empty).
  std::function<std::int64_t()> now_us;
  // Null: GLib timeout sources.
  std::shared_ptr<TimerSource> timers;
  // The local time zone's IANA name (the system's when empty).
  std::function<std::optional<std::string>()> local_timezone;
};

struct CreateParams {
  WukStream *stream = nullptr;  // a reference is taken
  std::uint32_t id = 0;         // the channel id (take_channel_id())
  std::string session_id;
  std::string authentication_token;
  std::optional<std::string> extension_data;
  ZulStats *stats = nullptr;             // optional
  std::optional<std::string> metadata;   // connection metadata (JSON)
  ZulSoftwareInfo *client_info = nullptr;  // optional; a reference is taken
  Environment environment;
};

// A new, not yet initialised channel (full reference). Initialise it with
// g_async_initable_init_async: that runs the setup handshake.
ZulMainChannel *create(const CreateParams &params);

// Replaces the clock, timers and time-zone source; call before the
// initialisation.
void set_environment(ZulMainChannel *channel, Environment environment);

// The list carried by "collaborators-updated" (borrowed from the boxed value).
const std::vector<CollaboratorInfo> &collaborators(const ZulCollaboratorInfoList *list);
ZulCollaboratorInfoList *new_collaborator_info_list(std::vector<CollaboratorInfo> list);

// "domain:id".
std::string resource_text(const ZulResource *resource);

enum class ClientMode : int { Classic = 0, SeamlessWindows = 1 };

// ---- Sending (after the setup; each obeys its protocol-version gate) ----

// ClientInformation with the time zone: from 1.3 on and while the time-zone
// redirection setting is not always-off; none sends an empty code.
void send_timezone(ZulMainChannel *channel, std::optional<std::string_view> iana_code);
// ClientInformation with the display mode.
void send_client_mode(ZulMainChannel *channel, ClientMode mode);
// ResetIdleTimeout, from 1.4 on.
void reset_idle_timeout(ZulMainChannel *channel);
// One FlowStatisticsReport; nothing for an empty list.
void send_flow_stats(ZulMainChannel *channel, std::span<const WukDatagramFlowStats> records);
// One DisconnectCollaborator per collaborator other than this connection,
// from 1.5 on.
void disconnect_collaborators(ZulMainChannel *channel, std::span<const CollaboratorInfo> collaborators);

// What the setup stores; notifies "server-extension-data" only. An empty
// extension-data text is stored as none.
void set_properties(ZulMainChannel *channel, std::uint32_t connection_id, ZulSoftwareInfo *server_info,
                    const ZulProtocolVersion &version, std::string_view server_extension_data);

// The protocol error (domain zul_protocol_error_quark) a ConnectionAbort
// reason gives; unknown reasons give code 13 "Error connecting to server".
GError *connection_abort_error(std::int32_t reason);

// Whether the negotiated version is at least major.minor (false before the
// setup).
bool protocol_is_at_least(ZulMainChannel *channel, std::uint32_t major, std::uint32_t minor);

// ---- Typed signal connections (handler ids for g_signal_handler_disconnect) ----

gulong connect_rtt_sample(ZulMainChannel *channel, std::function<void(std::int64_t sent, std::int64_t received)> f);
gulong connect_channel_notified(ZulMainChannel *channel,
                                std::function<void(ZulChannelName *name, ZulAuthToken *token)> f);
gulong connect_resource_notified(ZulMainChannel *channel,
                                 std::function<void(ZulResource *resource, ZulAuthToken *token)> f);
gulong connect_idle_warning_notification(ZulMainChannel *channel, std::function<void(GDateTime *when)> f);
gulong connect_timezone_changed(ZulMainChannel *channel, std::function<void(const char *message)> f);
gulong connect_collaborators_updated(
    ZulMainChannel *channel,
    std::function<void(const char *local_user, bool local_owner, ZulCollaboratorInfoList *list)> f);

}  // namespace zul::session::main_channel
