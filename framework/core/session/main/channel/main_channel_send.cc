// The main channel's client messages of the session protocol, each under
// its protocol-version gate.
#include "channel/main_channel_private.hpp"

#include <string>
#include <vector>

#include <zul/core/enum_text.hpp>

namespace zul::session::main_channel {

namespace {

// Both messages live on this stack frame and point at each other and at `code`, so the pointers
// hold only until this returns: `enqueue` has to finish with them during the call. Each message
// carries mode and timezone code together, which is why both callers pass both.
void send_client_information(ZulMainChannel *self, ClientMode mode, const std::string &code) {
  Zul__Main__ClientInformation information = ZUL__MAIN__CLIENT_INFORMATION__INIT;
  information.client_mode = static_cast<Zul__Main__ClientInformation__ClientMode>(mode);
  // protobuf-c declares string fields as plain `char *`. The cast only satisfies that type;
  // nothing here writes through the pointer.
  information.iana_timezone_code = const_cast<char *>(code.c_str());
  Zul__Main__ClientMessage message = ZUL__MAIN__CLIENT_MESSAGE__INIT;
  message.msg_case = ZUL__MAIN__CLIENT_MESSAGE__MSG_CLIENT_INFORMATION;
  message.client_information = &information;
  enqueue(self, message);
}

}  // namespace

// The version gate comes first, then the redirection setting. No code is not the same as no
// message: `nullopt` still sends client information, with an empty code.
void send_timezone(ZulMainChannel *channel, std::optional<std::string_view> iana_code) {
  g_return_if_fail(ZUL_IS_MAIN_CHANNEL(channel));
  if (!protocol_is_at_least(channel, 1, 3)) {
    ZUL_LOG_WARN(kMainChannelTarget, "Sending timezone is not supported");
    return;
  }
  if (priv(channel)->timezone_setting == ZUL_FEATURE_SETTING_ALWAYS_OFF) {
    ZUL_LOG_INFO(kMainChannelTarget, "Skipping send timezone. Timezone redirection setting is off");
    return;
  }
  std::string code;
  // The view need not end in a NUL, while the protobuf-c field is read as a C string. Copying into
  // `code` supplies the terminator.
  if (iana_code) {
    code.assign(*iana_code);
    ZUL_LOG_INFO(kMainChannelTarget, "Sending timezone: {}", code);
  } else {
    ZUL_LOG_INFO(kMainChannelTarget, "Sending empty timezone");
  }
  // The message has a mode field as well, so a timezone update goes out as `Classic`.
  send_client_information(channel, ClientMode::Classic, code);
}

constexpr auto kSendClientModeTexts = zul::enum_texts<ClientMode>({
    {ClientMode::Classic, "Classic"},
    {ClientMode::SeamlessWindows, "SeamlessWindows"},
});
// A mode used with this table needs its own row; the check stops the build if either of these two
// loses its text.
static_assert(kSendClientModeTexts.covers(ClientMode::Classic, ClientMode::SeamlessWindows));

// The `Classic` fallback touches only the log line. The number sent is the one in `mode`, whether
// or not the table has a text for it.
void send_client_mode(ZulMainChannel *channel, ClientMode mode) {
  g_return_if_fail(ZUL_IS_MAIN_CHANNEL(channel));
  ZUL_LOG_INFO(kMainChannelTarget, "Sending client mode: {}", kSendClientModeTexts.text(mode, "Classic"));
  send_client_information(channel, mode, std::string());
}

void reset_idle_timeout(ZulMainChannel *channel) {
  g_return_if_fail(ZUL_IS_MAIN_CHANNEL(channel));
  // Below 1.4 the call does nothing and logs nothing.
  if (!protocol_is_at_least(channel, 1, 4)) return;
  Zul__Main__ResetIdleTimeout reset = ZUL__MAIN__RESET_IDLE_TIMEOUT__INIT;
  Zul__Main__ClientMessage message = ZUL__MAIN__CLIENT_MESSAGE__INIT;
  message.msg_case = ZUL__MAIN__CLIENT_MESSAGE__MSG_RESET_IDLE_TIMEOUT;
  message.reset_idle_timeout = &reset;
  enqueue(channel, message);
}

void send_flow_stats(ZulMainChannel *channel, std::span<const WukDatagramFlowStats> records) {
  g_return_if_fail(ZUL_IS_MAIN_CHANNEL(channel));
  if (records.empty()) return;
  // protobuf-c wants an array of pointers to reports, so one vector owns the structs and the other
  // holds their addresses. Sizing `reports` up front keeps its elements in place; growing it
  // inside the loop could move them and leave `pointers` dangling.
  std::vector<Zul__Main__FlowStats__Report> reports(records.size());
  std::vector<Zul__Main__FlowStats__Report *> pointers(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    Zul__Main__FlowStats__Report &report = reports[i];
    // Zeroed memory is not yet a protobuf-c message: the init call sets the descriptor that
    // packing depends on, so it must precede the field assignments.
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

void disconnect_collaborators(ZulMainChannel *channel, std::span<const CollaboratorInfo> collaborators) {
  g_return_if_fail(ZUL_IS_MAIN_CHANNEL(channel));
  if (!protocol_is_at_least(channel, 1, 5)) {
    ZUL_LOG_WARN(kMainChannelTarget, "Disconnecting collaborators is not supported");
    return;
  }
  const std::uint32_t own = priv(channel)->connection_id;
  for (const CollaboratorInfo &collaborator : collaborators) {
    // Callers may pass the whole list, this client included. With own id 7 and collaborators 7, 9
    // and 12, two messages go out, for 9 and 12.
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
