// The main channel's session protocol: what each server message does. The
// channel is reached only through DispatchHost (see the header).
#include "protocol/main_channel_dispatch.hpp"

#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <wuk/wire/protobuf_decode.h>
#include <zul/core/enum_text.hpp>
#include <zul/core/types_text.hpp>
#include <zul/core/utf8.hpp>

namespace zul::session::main_channel {

namespace {

// A message whose only content is this field matches no case in `dispatch`; the tag is what keeps
// it from being reported as a protocol error.
constexpr std::uint32_t kReservedServerField = 40;

// The reasons a server may give, keyed by the number the server sent (the
// enumeration type cannot hold every number): the channel records each as
// its own disconnection reason.
constexpr auto kDispatchClosingReasonTexts = zul::enum_texts<std::int32_t>({
    {ZUL__MAIN__CONNECTION_CLOSE__CLOSING_REASON__NO_ERROR, "NO_ERROR"},
    {ZUL__MAIN__CONNECTION_CLOSE__CLOSING_REASON__GENERIC_ERROR, "GENERIC_ERROR"},
    {ZUL__MAIN__CONNECTION_CLOSE__CLOSING_REASON__INTERNAL_SERVER_ERROR, "INTERNAL_SERVER_ERROR"},
    {ZUL__MAIN__CONNECTION_CLOSE__CLOSING_REASON__PROTOCOL_ERROR, "PROTOCOL_ERROR"},
    {ZUL__MAIN__CONNECTION_CLOSE__CLOSING_REASON__AUTHORIZATION_DENIED, "AUTHORIZATION_DENIED"},
    {ZUL__MAIN__CONNECTION_CLOSE__CLOSING_REASON__AUTHORIZATION_REVOKED, "AUTHORIZATION_REVOKED"},
    {ZUL__MAIN__CONNECTION_CLOSE__CLOSING_REASON__ACCESS_REJECTED, "ACCESS_REJECTED"},
    {ZUL__MAIN__CONNECTION_CLOSE__CLOSING_REASON__IDLE_TIMEOUT_EXPIRED, "IDLE_TIMEOUT_EXPIRED"},
    {ZUL__MAIN__CONNECTION_CLOSE__CLOSING_REASON__EVICTED, "EVICTED"},
    {ZUL__MAIN__CONNECTION_CLOSE__CLOSING_REASON__EXTERNAL_PROTOCOL_CONNECTION_EVICTED,
     "EXTERNAL_PROTOCOL_CONNECTION_EVICTED"},
    {ZUL__MAIN__CONNECTION_CLOSE__CLOSING_REASON__DISCONNECT_BY_OWNER, "DISCONNECT_BY_OWNER"},
    {ZUL__MAIN__CONNECTION_CLOSE__CLOSING_REASON__DISCONNECT_BY_USER, "DISCONNECT_BY_USER"},
});

// The quality indicator statuses, keyed the same way.
constexpr auto kDispatchIndicatorStatusTexts = zul::enum_texts<std::int32_t>({
    {ZUL__MAIN__QUALITY_INDICATOR_NOTIFICATION__INDICATOR__STATUS__Normal, "NORMAL"},
    {ZUL__MAIN__QUALITY_INDICATOR_NOTIFICATION__INDICATOR__STATUS__Warning, "WARNING"},
    {ZUL__MAIN__QUALITY_INDICATOR_NOTIFICATION__INDICATOR__STATUS__Critical, "CRITICAL"},
});

// On unpacking, protobuf-c keeps fields missing from its schema in `unknown_fields`. Searching
// them by tag is how `dispatch` recognises a member that `msg_case` cannot name.
bool has_unknown_field(const ProtobufCMessage *message, std::uint32_t tag) {
  for (unsigned i = 0; i < message->n_unknown_fields; ++i)
    if (message->unknown_fields[i].tag == tag) return true;
  return false;
}

// Texts of the peer as UTF-8: what protobuf's reader would refuse reaches
// listeners and logs with U+FFFD in place of the invalid sequences.
std::string text(const char *value) { return value != nullptr ? zul::utf8_lossy(value) : std::string(); }

// Entries are handled one by one: one that is skipped does not stop those after it from being
// announced.
void handle_channel_notification(DispatchHost &host, const Zul__Main__ChannelNotification *notification) {
  ZUL_LOG_INFO(kMainChannelTarget, "Received channel notification for {} channels", notification->n_channels);
  const bool namespace_required = host.protocol_is_at_least(1, 6);
  for (std::size_t i = 0; i < notification->n_channels; ++i) {
    const Zul__Main__ChannelNotification__ChannelInfo *entry = notification->channels[i];
    const std::string name = text(entry->name);
    std::string space = text(entry->namespace_);
    // `text` turns a null pointer into "", so an absent namespace and an empty one take the same
    // path.
    if (space.empty()) {
      if (namespace_required) {
        ZUL_LOG_WARN(kMainChannelTarget, "Namespace not specified for channel: {}", name);
        continue;
      }
      // Before 1.6 the namespace is derived from the name: "display" becomes zul::display, and
      // only "GlimraMessageChannel" goes under glimra.
      space = name == "GlimraMessageChannel" ? "glimra" : "zul";
    }
    ZulChannelName *channel = zul_channel_name_new(space.c_str(), name.c_str());
    host.channel_notified(channel, text(entry->authentication_token));
    // Drops the reference made above. A host that wants the name after `channel_notified` returns
    // must take its own.
    zul_channel_name_unref(channel);
  }
}

// Absent fields arrive at the host as empty strings. Nothing is judged here; the texts are only
// made valid UTF-8.
void handle_resource_notification(DispatchHost &host, const Zul__Main__ResourceNotification *notification) {
  host.resource_notified(text(notification->domain), text(notification->resource_id),
                         text(notification->authentication_token));
}

void handle_ping(DispatchHost &host, const Zul__Main__Ping *ping) {
  // The clock is read once so that the logged time and the one in the pong agree.
  const std::int64_t now = host.now_us();
  ZUL_LOG_DEBUG(kMainChannelTarget, "Received server ping {}, sending pong {}", ping->ping_timestamp, now);
  // Only a ping restarts the watchdog; a pang leaves it running.
  host.restart_ping_watchdog();
  Zul__Main__Pong pong = ZUL__MAIN__PONG__INIT;
  // The server's timestamp goes back unchanged beside our own. A ping stamped 500 and handled at
  // 1000000 is answered with 500 and 1000000.
  pong.ping_timestamp = ping->ping_timestamp;
  pong.pong_timestamp = now;
  Zul__Main__ClientMessage message = ZUL__MAIN__CLIENT_MESSAGE__INIT;
  message.msg_case = ZUL__MAIN__CLIENT_MESSAGE__MSG_PONG;
  message.pong = &pong;
  // `pong` and `message` are locals, so the host must pack or copy them before `send` returns;
  // keeping the pointer would leave it dangling.
  host.send(message);
}

// Closes the round trip that `handle_ping` began: the pang brings back a pong timestamp, which is
// compared with the present time. A pong stamped 1000000 whose pang arrives at 1040000 gives a
// sample spanning 40000 microseconds.
void handle_pang(DispatchHost &host, const Zul__Main__Pang *pang) {
  ZUL_LOG_DEBUG(kMainChannelTarget, "Received server pang {}", pang->pang_timestamp);
  const std::int64_t now = host.now_us();
  // A stamp equal to or later than now yields no sample, so the host can count on `received` being
  // greater than `sent`.
  if (now > pang->pong_timestamp) host.rtt_sample(pang->pong_timestamp, now);
}

// Works on the raw number until it is known to be in the table. Only then is it cast to the
// enumeration, so `close` gets no value outside the listed reasons.
void handle_connection_close(DispatchHost &host, const Zul__Main__ConnectionClose *close) {
  std::int32_t number = wuk::wire::protobuf::enum_field_value(close->reason);
  if (!kDispatchClosingReasonTexts.contains(number)) {
    ZUL_LOG_WARN(kMainChannelTarget, "Invalid ClosingReason");
    // Replacing the number here, before the log line and the cast, also means the text lookup
    // below finds an entry.
    number = ZUL__MAIN__CONNECTION_CLOSE__CLOSING_REASON__GENERIC_ERROR;
  }
  ZUL_LOG_INFO(kMainChannelTarget, "Server '{}' requested connection close ({}): {}", host.remote_description(), host.channel_id(),
         kDispatchClosingReasonTexts.text(number));
  host.close(static_cast<Zul__Main__ConnectionClose__ClosingReason>(number));
}

// Indicators are only logged, which is why no host is passed in. An unknown status gets a warning
// and is then logged as NORMAL, and the loop goes on with the next indicator.
void handle_quality_indicators(const Zul__Main__QualityIndicatorNotification *notification) {
  for (std::size_t i = 0; i < notification->n_indicators; ++i) {
    const auto *indicator = notification->indicators[i];
    std::int32_t status = wuk::wire::protobuf::enum_field_value(indicator->status);
    if (!kDispatchIndicatorStatusTexts.contains(status)) {
      ZUL_LOG_WARN(kMainChannelTarget, "Invalid QI::Status");
      status = ZUL__MAIN__QUALITY_INDICATOR_NOTIFICATION__INDICATOR__STATUS__Normal;
    }
    ZUL_LOG_INFO(kMainChannelTarget, "QI '{}' status: {}", text(indicator->name),
                 kDispatchIndicatorStatusTexts.text(status));
  }
}

// The host is called in every case. A missing or unparsable time becomes null, so the warning
// itself is not lost with it.
void handle_idle_warning(DispatchHost &host, const Zul__Main__IdleWarningNotification *warning) {
  const std::string when = text(warning->disconnection_time);
  GDateTime *date = nullptr;
  if (!when.empty()) {
    GTimeZone *utc = g_time_zone_new_utc();
    // UTC applies only when the text names no offset: a time of T10:00:00 means 10:00 UTC, while
    // T10:00:00+02:00 keeps its offset and means 08:00 UTC.
    date = g_date_time_new_from_iso8601(when.c_str(), utc);
    g_time_zone_unref(utc);
    if (date == nullptr) ZUL_LOG_WARN(kMainChannelTarget, "Could not create a date time from disconnection time '{}'", when);
  }
  host.idle_warning(date);
  // The date is released as soon as the host returns, so a host that keeps it needs its own
  // reference.
  if (date != nullptr) g_date_time_unref(date);
}

// Filters the list and finds this client in it by connection id. With own id 7, the entries ("a",
// 7, owner), ("", 9) and ("b", 12) leave "a" and "b" in the list, with "a" as local user and
// owner.
void handle_collaborators(DispatchHost &host, const Zul__Main__CollaboratorList *list) {
  const std::uint32_t own = host.connection_id();
  std::vector<CollaboratorInfo> kept;
  std::optional<std::pair<std::string, bool>> local;
  for (std::size_t i = 0; i < list->n_collaborators_info; ++i) {
    const auto *entry = list->collaborators_info[i];
    const std::string username = text(entry->username);
    // An entry needs both a name and a non-zero id. Because id 0 is dropped, an own id of 0 can
    // match nothing and the update ends in the warning below.
    if (username.empty() || entry->connection_id == 0) continue;
    kept.push_back({username, entry->connection_id, entry->owner != 0});
    // The local user stays in `kept` as well. If the own id occurs twice, the later entry replaces
    // the earlier one here, though both remain in the list.
    if (entry->connection_id == own) local.emplace(username, entry->owner != 0);
  }
  // Without an entry for this client the whole update is dropped, including the valid entries
  // gathered so far.
  if (!local) {
    ZUL_LOG_WARN(kMainChannelTarget, "username not specified in collaborator update, ignoring");
    return;
  }
  host.collaborators_updated(local->first, local->second, std::move(kept));
}

void handle_timezone_setting(DispatchHost &host, const Zul__Main__TimezoneRedirectionSetting *setting) {
  const std::int32_t number = wuk::wire::protobuf::enum_field_value(setting->enabled);
  // As unsigned, a negative number becomes a large one, -1 turning into 4294967295, so the single
  // test against 2 catches both ends of the range.
  const auto value = static_cast<std::uint32_t>(number);
  std::uint32_t stored = value;
  if (value > 2) {
    ZUL_LOG_WARN(kMainChannelTarget, "Invalid timezone setting received: {}", number);
    stored = 0;
  }
  const auto next = static_cast<ZulFeatureSetting>(stored);
  // Compared after the fallback to 0, so the setter runs only on a real change. A received 5 is
  // stored as 0: if the setting is already 0, it causes the warning and nothing else.
  if (next == host.timezone_setting()) return;
  ZUL_LOG_INFO(kMainChannelTarget, "Timezone redirection setting changed to '{}'",
               zul::kFeatureSettingTexts.text(next));
  host.set_timezone_setting(next);
}

// 0 gives null, meaning success, and 1 the permission text. Any other number, negative ones
// included, counts as a failed save. The texts are literals, so the pointer stays valid after the
// call.
void handle_timezone_status(DispatchHost &host, const Zul__Main__TimezoneRedirectionStatus *status) {
  const char *message = nullptr;
  switch (wuk::wire::protobuf::enum_field_value(status->status)) {
    case 0: break;
    case 1: message = "This user does not have permission to perform this operation."; break;
    default: message = "The setting could not be saved. Please try again."; break;
  }
  host.timezone_changed(message);
}

void handle_extensions_permission(DispatchHost &host, const Zul__Main__ExtensionsClientPermission *permission) {
  const bool enabled = permission->enabled != 0;
  // The server may repeat the permission; a repeat is neither logged nor passed on.
  if (enabled == host.extensions_enabled()) return;
  ZUL_LOG_INFO(kMainChannelTarget, "Extensions client permission changed to '{}'", enabled ? "enabled" : "disabled");
  host.set_extensions_enabled(enabled);
}

}  // namespace

// The message is only read and stays the caller's to free. `msg_case` tells which member of the
// union is set, so each case may touch only the member it names. Handled cases return at once;
// only messages without a known member get past the switch.
void dispatch(DispatchHost &host, const Zul__Main__ServerMessage *message) {
  switch (message->msg_case) {
    case ZUL__MAIN__SERVER_MESSAGE__MSG_CHANNEL_NOTIFICATION:
      handle_channel_notification(host, message->channel_notification);
      return;
    case ZUL__MAIN__SERVER_MESSAGE__MSG_RESOURCE_NOTIFICATION:
      handle_resource_notification(host, message->resource_notification);
      return;
    case ZUL__MAIN__SERVER_MESSAGE__MSG_PING: handle_ping(host, message->ping); return;
    case ZUL__MAIN__SERVER_MESSAGE__MSG_PANG: handle_pang(host, message->pang); return;
    case ZUL__MAIN__SERVER_MESSAGE__MSG_CONNECTION_CLOSE:
      handle_connection_close(host, message->connection_close);
      return;
    case ZUL__MAIN__SERVER_MESSAGE__MSG_QUALITY_INDICATOR_NOTIFICATION:
      handle_quality_indicators(message->quality_indicator_notification);
      return;
    case ZUL__MAIN__SERVER_MESSAGE__MSG_IDLE_WARNING_NOTIFICATION:
      handle_idle_warning(host, message->idle_warning_notification);
      return;
    case ZUL__MAIN__SERVER_MESSAGE__MSG_COLLABORATOR_LIST:
      handle_collaborators(host, message->collaborator_list);
      return;
    case ZUL__MAIN__SERVER_MESSAGE__MSG_TIMEZONE_REDIRECTION_SETTING:
      handle_timezone_setting(host, message->timezone_redirection_setting);
      return;
    case ZUL__MAIN__SERVER_MESSAGE__MSG_TIMEZONE_REDIRECTION_STATUS:
      handle_timezone_status(host, message->timezone_redirection_status);
      return;
    case ZUL__MAIN__SERVER_MESSAGE__MSG_EXTENSIONS_CLIENT_PERMISSION:
      handle_extensions_permission(host, message->extensions_client_permission);
      return;
    // Also reached when the message has no member set at all, which is how a member missing from
    // the schema looks after unpacking.
    default: break;
  }
  // The reserved member is accepted and has no effect.
  if (has_unknown_field(&message->base, kReservedServerField)) return;
  host.protocol_error(fmt::format("Unexpected data on main channel with server {}", host.remote_description()));
}

}  // namespace zul::session::main_channel
