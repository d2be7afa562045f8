// The main channel's session protocol: what each server message does, and
// the client messages the send operations build under their version gates.
#include "main_channel_private.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include <zul/core/utf8.hpp>
#include <zul/session/resource.hpp>

namespace zul::session::main_channel {

namespace {

// A field number that on_message tolerates although the switch there has no case for it.
constexpr std::uint32_t kReservedServerField = 40;

struct ClosingReason {
  int value;
  const char *name;
  ZulDisconnectionReason reason;
};

// Maps a wire value to its name for the log and to the reason the channel is closed with.
// handle_connection_close takes index 1 for unknown values, so GENERIC_ERROR must stay the second
// row.
constexpr ClosingReason kClosingReasons[] = {
    {0, "NO_ERROR", ZUL_DISCONNECTION_REASON_NORMAL},
    {1, "GENERIC_ERROR", ZUL_DISCONNECTION_REASON_GENERIC_ERROR},
    {2, "INTERNAL_SERVER_ERROR", ZUL_DISCONNECTION_REASON_INTERNAL_SERVER_ERROR},
    {3, "PROTOCOL_ERROR", ZUL_DISCONNECTION_REASON_PROTOCOL_ERROR},
    {20, "AUTHORIZATION_DENIED", ZUL_DISCONNECTION_REASON_AUTHORIZATION_DENIED},
    {21, "AUTHORIZATION_REVOKED", ZUL_DISCONNECTION_REASON_AUTHORIZATION_REVOKED},
    {30, "ACCESS_REJECTED", ZUL_DISCONNECTION_REASON_ACCESS_REJECTED},
    {40, "IDLE_TIMEOUT_EXPIRED", ZUL_DISCONNECTION_REASON_IDLE_TIMEOUT_EXPIRED},
    {41, "EVICTED", ZUL_DISCONNECTION_REASON_EVICTED},
    {42, "EXTERNAL_PROTOCOL_CONNECTION_EVICTED", ZUL_DISCONNECTION_REASON_EVICTED},
    {50, "DISCONNECT_BY_OWNER", ZUL_DISCONNECTION_REASON_DISCONNECT_BY_OWNER},
    {51, "DISCONNECT_BY_USER", ZUL_DISCONNECTION_REASON_DISCONNECT_BY_USER},
};

// protobuf-c keeps fields the schema doesn't know in unknown_fields, with the field number as tag.
// Presence is enough here; the contents aren't read.
bool has_unknown_field(const ProtobufCMessage *message, std::uint32_t tag) {
  for (unsigned i = 0; i < message->n_unknown_fields; ++i)
    if (message->unknown_fields[i].tag == tag) return true;
  return false;
}

// Texts of the peer as UTF-8: what protobuf's reader would refuse reaches
// listeners and logs with U+FFFD in place of the invalid sequences.
std::string text(const char *value) { return value != nullptr ? zul::utf8_lossy(value) : std::string(); }

// Emits one signal per usable entry. An entry that lacks a required namespace or has an invalid
// token is skipped, and the rest still go through.
void handle_channel_notification(ZulMainChannel *self, const Zul__Main__ChannelNotification *notification) {
  MC_LOG(Info, "Received channel notification for {} channels", notification->n_channels);
  const bool namespace_required = protocol_is_at_least(self, 1, 6);
  for (std::size_t i = 0; i < notification->n_channels; ++i) {
    const Zul__Main__ChannelNotification__ChannelInfo *entry = notification->channels[i];
    const std::string name = text(entry->name);
    std::string space = text(entry->namespace_);
    if (space.empty()) {
      if (namespace_required) {
        MC_LOG(Warn, "Namespace not specified for channel: {}", name);
        continue;
      }
      // Below version 1.6 a missing namespace is filled in from the name: "GlimraMessageChannel"
      // gives "glimra", any other name "zul". From 1.6 on such an entry has been dropped above.
      space = name == "GlimraMessageChannel" ? "glimra" : "zul";
    }
    ZulChannelName *channel = zul_channel_name_new(space.c_str(), name.c_str());
    ZulAuthToken *token = zul_auth_token_new(text(entry->authentication_token).c_str(), nullptr);
    if (token == nullptr) {
      MC_LOG(Warn, "Invalid token. Ignoring channel notification for {}",
             zul_channel_name_get_representation(channel));
    } else {
      // Listeners only borrow channel and token: both still belong to this function, which
      // releases them after the emission.
      emit(self, SIGNAL_CHANNEL_NOTIFIED, channel, token);
      zul_auth_token_free(token);
    }
    zul_channel_name_unref(channel);
  }
}

// Carries a single resource, so a bad domain or token ends the handling. The domain is tested
// first, while there is no token yet that would need freeing.
void handle_resource_notification(ZulMainChannel *self, const Zul__Main__ResourceNotification *notification) {
  const std::string domain_text = text(notification->domain);
  auto domain = resource_domain_from_str(domain_text);
  if (domain.is_err()) {
    MC_LOG(Warn, "Invalid domain. Ignoring resource notification for {}", domain_text);
    return;
  }
  const std::string id = text(notification->resource_id);
  ZulAuthToken *token = zul_auth_token_new(text(notification->authentication_token).c_str(), nullptr);
  if (token == nullptr) {
    MC_LOG(Warn, "Invalid token. Ignoring resource notification for {}:{}", domain_text, id);
    return;
  }
  ZulResource *resource = zul_resource_new(to_c(domain.value()), id.c_str());
  emit(self, SIGNAL_RESOURCE_NOTIFIED, resource, token);
  zul_resource_free(resource);
  zul_auth_token_free(token);
}

// Answers with a pong and restarts the watchdog. A ping moves the deadline to kPingWatchdogMs from
// now; if no other follows in that time, the channel is closed with a transport error.
void handle_ping(ZulMainChannel *self, const Zul__Main__Ping *ping) {
  MainChannelPrivate *p = priv(self);
  const std::int64_t now = now_us(self);
  MC_LOG(Debug, "Received server ping {}, sending pong {}", ping->ping_timestamp, now);
  // The previous watchdog's wait is dropped: it never fires.
  p->ping_watchdog.reset();
  // A GWeakRef must stay at one address while it is set, so it lives on the heap, and the shared
  // pointer lets the callback be copied and clears it at the end. A strong reference would make
  // the timer keep the channel alive.
  auto weak = std::shared_ptr<GWeakRef>(new GWeakRef, [](GWeakRef *ref) {
    g_weak_ref_clear(ref);
    delete ref;
  });
  g_weak_ref_init(weak.get(), self);
  p->ping_watchdog = timers(self).start(kPingWatchdogMs, [weak] {
    // Gives a strong reference, or null once the channel is gone. The reference holds the channel
    // through the close and is dropped afterwards.
    gpointer channel = g_weak_ref_get(weak.get());
    if (channel == nullptr) return;
    zul_channel_close(ZUL_CHANNEL(channel), ZUL_DISCONNECTION_REASON_TRANSPORT_ERROR);
    g_object_unref(channel);
  });
  // pong and message live on the stack and are linked by pointer, so enqueue must be done with
  // them when it returns. The same goes for the other messages built here.
  Zul__Main__Pong pong = ZUL__MAIN__PONG__INIT;
  pong.ping_timestamp = ping->ping_timestamp;
  pong.pong_timestamp = now;
  Zul__Main__ClientMessage message = ZUL__MAIN__CLIENT_MESSAGE__INIT;
  message.msg_case = ZUL__MAIN__CLIENT_MESSAGE__MSG_PONG;
  message.pong = &pong;
  enqueue(self, message);
}

void handle_pang(ZulMainChannel *self, const Zul__Main__Pang *pang) {
  MC_LOG(Debug, "Received server pang {}", pang->pang_timestamp);
  const std::int64_t now = now_us(self);
  // pong_timestamp is compared with the clock handle_ping stamps its pongs with, so the server's
  // clock plays no part. A pong stamped 1000 whose pang is read at 26000 gives the pair 1000 and
  // 26000, a round trip of 25000. If the clock hasn't advanced, no sample is emitted.
  if (now > pang->pong_timestamp) emit(self, SIGNAL_RTT_SAMPLE, static_cast<gint64>(pang->pong_timestamp),
                                       static_cast<gint64>(now));
}

void handle_connection_close(ZulMainChannel *self, const Zul__Main__ConnectionClose *close) {
  const ClosingReason *found = nullptr;
  for (const ClosingReason &candidate : kClosingReasons)
    if (candidate.value == static_cast<int>(close->reason)) found = &candidate;
  // A value outside the table, such as 99, still closes the channel, with GENERIC_ERROR as the
  // reason.
  if (found == nullptr) {
    MC_LOG(Warn, "Invalid ClosingReason");
    found = &kClosingReasons[1];
  }
  MC_LOG(Info, "Server '{}' requested connection close ({}): {}", remote_description(self),
         zul_channel_get_id(ZUL_CHANNEL(self)), found->name);
  zul_channel_close(ZUL_CHANNEL(self), found->reason);
}

// Indicators are only logged; no signal tells listeners about them.
void handle_quality_indicators(const Zul__Main__QualityIndicatorNotification *notification) {
  static constexpr const char *kStatus[] = {"NORMAL", "WARNING", "CRITICAL"};
  for (std::size_t i = 0; i < notification->n_indicators; ++i) {
    const auto *indicator = notification->indicators[i];
    int status = static_cast<int>(indicator->status);
    // Keeps the index inside kStatus: a status of 3 is logged as invalid and then shown as NORMAL.
    if (status < 0 || status > 2) {
      MC_LOG(Warn, "Invalid QI::Status");
      status = 0;
    }
    MC_LOG(Info, "QI '{}' status: {}", text(indicator->name), kStatus[status]);
  }
}

void handle_idle_warning(ZulMainChannel *self, const Zul__Main__IdleWarningNotification *warning) {
  const std::string when = text(warning->disconnection_time);
  GDateTime *date = nullptr;
  if (!when.empty()) {
    GTimeZone *utc = g_time_zone_new_utc();
    date = g_date_time_new_from_iso8601(when.c_str(), utc);
    g_time_zone_unref(utc);
    if (date == nullptr) MC_LOG(Warn, "Could not create a date time from disconnection time '{}'", when);
  }
  // Emitted even when the time is empty or can't be read; the date is then null, and listeners
  // must accept that. The date is freed right after the emission.
  emit(self, SIGNAL_IDLE_WARNING_NOTIFICATION, date);
  if (date != nullptr) g_date_time_unref(date);
}

// Passes the list on only if it includes this connection, because the signal also carries the
// local username and owner flag. With own id 7, entries 7 and 9 give a list of two, while a list
// with 9 alone is dropped as a whole.
void handle_collaborators(ZulMainChannel *self, const Zul__Main__CollaboratorList *list) {
  const std::uint32_t own = priv(self)->connection_id;
  std::vector<CollaboratorInfo> kept;
  std::optional<std::pair<std::string, bool>> local;
  for (std::size_t i = 0; i < list->n_collaborators_info; ++i) {
    const auto *entry = list->collaborators_info[i];
    const std::string username = text(entry->username);
    // Entries without a name or with id 0 are left out before the comparison with own, so an id of
    // 0 can't pass for the local one.
    if (username.empty() || entry->connection_id == 0) continue;
    kept.push_back({username, entry->connection_id, entry->owner != 0});
    if (entry->connection_id == own) local.emplace(username, entry->owner != 0);
  }
  if (!local) {
    MC_LOG(Warn, "username not specified in collaborator update, ignoring");
    return;
  }
  ZulCollaboratorInfoList *boxed = new_collaborator_info_list(std::move(kept));
  emit(self, SIGNAL_COLLABORATORS_UPDATED, local->first.c_str(), static_cast<gboolean>(local->second), boxed);
  zul_collaborator_info_list_free(boxed);
}

// The values 0, 1 and 2 are cast straight to ZulFeatureSetting and also index kNames, so the order
// of the three must agree.
void handle_timezone_setting(ZulMainChannel *self, const Zul__Main__TimezoneRedirectionSetting *setting) {
  static constexpr const char *kNames[] = {"AlwaysOff", "AlwaysOn", "ClientDecides"};
  const auto value = static_cast<std::uint32_t>(setting->enabled);
  std::uint32_t stored = value;
  // The cast to unsigned turns a negative value into a large one, so this one test catches both
  // ends. Such a value is stored as 0, "AlwaysOff".
  if (value > 2) {
    MC_LOG(Warn, "Invalid timezone setting received: {}", static_cast<int>(setting->enabled));
    stored = 0;
  }
  MainChannelPrivate *p = priv(self);
  const auto next = static_cast<ZulFeatureSetting>(stored);
  // Listeners hear of changes only. The field is set before notify, so a handler that reads the
  // property gets the new value.
  if (next == p->timezone_setting) return;
  p->timezone_setting = next;
  MC_LOG(Info, "Timezone redirection setting changed to '{}'", kNames[stored]);
  notify(self, Property::TimezoneRedirectionSetting);
}

// A null message tells listeners that the change worked. Status 1 is a missing permission, and any
// further value, known or not, counts as a failed save.
void handle_timezone_status(ZulMainChannel *self, const Zul__Main__TimezoneRedirectionStatus *status) {
  const char *message = nullptr;
  switch (static_cast<int>(status->status)) {
    case 0: break;
    case 1: message = "This user does not have permission to perform this operation."; break;
    default: message = "The setting could not be saved. Please try again."; break;
  }
  emit(self, SIGNAL_TIMEZONE_CHANGED, message);
}

void handle_extensions_permission(ZulMainChannel *self, const Zul__Main__ExtensionsClientPermission *permission) {
  MainChannelPrivate *p = priv(self);
  const bool enabled = permission->enabled != 0;
  // Repeating the current state causes neither a log line nor a notify.
  if (enabled == p->extensions_enabled) return;
  MC_LOG(Info, "Extensions client permission changed to '{}'", enabled ? "enabled" : "disabled");
  p->extensions_enabled = enabled;
  notify(self, Property::ExtensionsEnabled);
}

// Mode and timezone code travel in one message, so each caller supplies both: send_timezone passes
// Classic, send_client_mode an empty code. protobuf-c declares text fields as char *, hence the
// cast; code must live until enqueue returns.
void send_client_information(ZulMainChannel *self, ClientMode mode, const std::string &code) {
  Zul__Main__ClientInformation information = ZUL__MAIN__CLIENT_INFORMATION__INIT;
  information.client_mode = static_cast<Zul__Main__ClientInformation__ClientMode>(mode);
  information.iana_timezone_code = const_cast<char *>(code.c_str());
  Zul__Main__ClientMessage message = ZUL__MAIN__CLIENT_MESSAGE__INIT;
  message.msg_case = ZUL__MAIN__CLIENT_MESSAGE__MSG_CLIENT_INFORMATION;
  message.client_information = &information;
  enqueue(self, message);
}

}  // namespace

// Entry point for the server's messages. msg_case says which member of the message is set, so a
// handler is given only the pointer that belongs to its case.
void on_message(ZulMainChannel *self, const Zul__Main__ServerMessage *message, GBytes *) {
  // The payload of a main-channel message carries nothing: released unread.
  switch (message->msg_case) {
    case ZUL__MAIN__SERVER_MESSAGE__MSG_CHANNEL_NOTIFICATION:
      handle_channel_notification(self, message->channel_notification);
      return;
    case ZUL__MAIN__SERVER_MESSAGE__MSG_RESOURCE_NOTIFICATION:
      handle_resource_notification(self, message->resource_notification);
      return;
    case ZUL__MAIN__SERVER_MESSAGE__MSG_PING: handle_ping(self, message->ping); return;
    case ZUL__MAIN__SERVER_MESSAGE__MSG_PANG: handle_pang(self, message->pang); return;
    case ZUL__MAIN__SERVER_MESSAGE__MSG_CONNECTION_CLOSE:
      handle_connection_close(self, message->connection_close);
      return;
    case ZUL__MAIN__SERVER_MESSAGE__MSG_QUALITY_INDICATOR_NOTIFICATION:
      handle_quality_indicators(message->quality_indicator_notification);
      return;
    case ZUL__MAIN__SERVER_MESSAGE__MSG_IDLE_WARNING_NOTIFICATION:
      handle_idle_warning(self, message->idle_warning_notification);
      return;
    case ZUL__MAIN__SERVER_MESSAGE__MSG_COLLABORATOR_LIST:
      handle_collaborators(self, message->collaborator_list);
      return;
    case ZUL__MAIN__SERVER_MESSAGE__MSG_TIMEZONE_REDIRECTION_SETTING:
      handle_timezone_setting(self, message->timezone_redirection_setting);
      return;
    case ZUL__MAIN__SERVER_MESSAGE__MSG_TIMEZONE_REDIRECTION_STATUS:
      handle_timezone_status(self, message->timezone_redirection_status);
      return;
    case ZUL__MAIN__SERVER_MESSAGE__MSG_EXTENSIONS_CLIENT_PERMISSION:
      handle_extensions_permission(self, message->extensions_client_permission);
      return;
    default: break;
  }
  // The reserved member is accepted and has no effect.
  if (has_unknown_field(&message->base, kReservedServerField)) return;
  zul_channel_handle_protocol_error(ZUL_CHANNEL(self), "Unexpected data on main channel with server %s",
                                    remote_description(self).c_str());
}

// Needs protocol 1.3 and a setting other than AlwaysOff. Passing no code doesn't mean sending
// nothing: the message goes out with an empty one.
void send_timezone(ZulMainChannel *channel, std::optional<std::string_view> iana_code) {
  g_return_if_fail(ZUL_IS_MAIN_CHANNEL(channel));
  if (!protocol_is_at_least(channel, 1, 3)) {
    MC_LOG(Warn, "Sending timezone is not supported");
    return;
  }
  // Uses the setting last stored by handle_timezone_setting, so a change by the server affects the
  // next call and not what was sent before.
  if (priv(channel)->timezone_setting == ZUL_FEATURE_SETTING_ALWAYS_OFF) {
    MC_LOG(Info, "Skipping send timezone. Timezone redirection setting is off");
    return;
  }
  std::string code;
  if (iana_code) {
    code.assign(*iana_code);
    MC_LOG(Info, "Sending timezone: {}", code);
  } else {
    MC_LOG(Info, "Sending empty timezone");
  }
  send_client_information(channel, ClientMode::Classic, code);
}

// Has no version gate, unlike the other operations that depend on the protocol version.
void send_client_mode(ZulMainChannel *channel, ClientMode mode) {
  g_return_if_fail(ZUL_IS_MAIN_CHANNEL(channel));
  MC_LOG(Info, "Sending client mode: {}", mode == ClientMode::SeamlessWindows ? "SeamlessWindows" : "Classic");
  send_client_information(channel, mode, std::string());
}

void reset_idle_timeout(ZulMainChannel *channel) {
  g_return_if_fail(ZUL_IS_MAIN_CHANNEL(channel));
  // Below version 1.4 the call does nothing, and does so without a log line.
  if (!protocol_is_at_least(channel, 1, 4)) return;
  Zul__Main__ResetIdleTimeout reset = ZUL__MAIN__RESET_IDLE_TIMEOUT__INIT;
  Zul__Main__ClientMessage message = ZUL__MAIN__CLIENT_MESSAGE__INIT;
  message.msg_case = ZUL__MAIN__CLIENT_MESSAGE__MSG_RESET_IDLE_TIMEOUT;
  message.reset_idle_timeout = &reset;
  enqueue(channel, message);
}

// Puts all records into one message; an empty span sends none.
void send_flow_stats(ZulMainChannel *channel, std::span<const WukDatagramFlowStats> records) {
  g_return_if_fail(ZUL_IS_MAIN_CHANNEL(channel));
  if (records.empty()) return;
  // Both vectors get their full size at once. pointers keeps addresses of elements in reports, and
  // growing reports later would leave them dangling.
  std::vector<Zul__Main__FlowStats__Report> reports(records.size());
  std::vector<Zul__Main__FlowStats__Report *> pointers(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    Zul__Main__FlowStats__Report &report = reports[i];
    // Must come before the fields are set: it writes the whole struct, including the descriptor
    // protobuf-c needs to pack it.
    zul__main__flow_stats__report__init(&report);
    report.received_timestamp_usec = records[i].received_timestamp_usec;
    report.sent_timestamp_usec = records[i].sent_timestamp_usec;
    report.packet_size = records[i].packet_size;
    report.packets_received = records[i].packets_received;
    report.packets_lost = records[i].packets_lost;
    pointers[i] = &report;
  }
  Zul__Main__FlowStats stats = ZUL__MAIN__FLOW_STATS__INIT;
  stats.n_reports = pointers.size();
  stats.reports = pointers.data();
  Zul__Main__ClientMessage message = ZUL__MAIN__CLIENT_MESSAGE__INIT;
  message.msg_case = ZUL__MAIN__CLIENT_MESSAGE__MSG_FLOW_STATISTICS_REPORT;
  message.flow_statistics_report = &stats;
  enqueue(channel, message);
}

// Sends one message per collaborator, so the server gets separate requests and an empty span sends
// nothing.
void disconnect_collaborators(ZulMainChannel *channel, std::span<const CollaboratorInfo> collaborators) {
  g_return_if_fail(ZUL_IS_MAIN_CHANNEL(channel));
  if (!protocol_is_at_least(channel, 1, 5)) {
    MC_LOG(Warn, "Disconnecting collaborators is not supported");
    return;
  }
  const std::uint32_t own = priv(channel)->connection_id;
  for (const CollaboratorInfo &collaborator : collaborators) {
    // Skips this client's own connection, so a full list as handle_collaborators emits it can be
    // passed in and asks only for the others to be disconnected.
    if (collaborator.connection_id == own) continue;
    Zul__Main__DisconnectCollaborator disconnect = ZUL__MAIN__DISCONNECT_COLLABORATOR__INIT;
    disconnect.connection_id = collaborator.connection_id;
    Zul__Main__ClientMessage message = ZUL__MAIN__CLIENT_MESSAGE__INIT;
    message.msg_case = ZUL__MAIN__CLIENT_MESSAGE__MSG_DISCONNECT_COLLABORATOR;
    message.disconnect_collaborator = &disconnect;
    enqueue(channel, message);
  }
}

}  // namespace zul::session::main_channel
