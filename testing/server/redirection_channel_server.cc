// The server's half of the redirection channel.
#include <zul/testing/redirection_channel_server.hpp>

#include <wuk/wuk-message.h>
#include <zul/testing/channel_reader.hpp>

#include "protocol/redirection_protocol.h"

namespace zul::testing {

struct RedirectionChannelServer::State : ChannelServerStream {
  Options options;
  std::vector<RedirectionClientRecord> messages;
  bool ended = false;
};

std::string pack_redirection_server_message(const Zul__Redirection__ServerMessage &message) {
  return pack_channel_message(message.base);
}

namespace {

using RdStatePtr = std::shared_ptr<RedirectionChannelServer::State>;

char *rd_server_c(const std::string &text) { return const_cast<char *>(text.c_str()); }
std::string rd_server_s(const char *text) { return text != nullptr ? text : ""; }

void rd_server_write(const RdStatePtr &state, const std::string &body) {
  if (state->ended) return;
  write_channel_message(state->stream, state->cancellable, body);
}

void rd_server_record(const RdStatePtr &state, const Zul__Redirection__ClientMessage &m, RedirectionClientRecord &r) {
  r.field = static_cast<std::uint32_t>(m.msg_case);
  switch (m.msg_case) {
    case ZUL__REDIRECTION__CLIENT_MESSAGE__MSG_PR_CONFIGURATION_UPDATE: {
      const auto &c = *m.pr_configuration_update;
      r.default_printer = rd_server_s(c.default_printer);
      r.machine_name = rd_server_s(c.machine_name);
      for (std::size_t i = 0; i < c.n_printer_name; ++i) r.printer_names.push_back(rd_server_s(c.printer_name[i]));
      g_message("redirection: ConfigurationUpdate default \"%s\" machine \"%s\" printers %zu", r.default_printer.c_str(),
                r.machine_name.c_str(), r.printer_names.size());
      break;
    }
    case ZUL__REDIRECTION__CLIENT_MESSAGE__MSG_PR_RETRIEVE_JOB_RESOURCE:
      r.resource_id = rd_server_s(m.pr_retrieve_job_resource->resource_id);
      if (state->options.on_retrieve) state->options.on_retrieve(r.resource_id);
      break;
    case ZUL__REDIRECTION__CLIENT_MESSAGE__MSG_BATTERY_STATUS_UPDATE: {
      const auto &b = *m.battery_status_update;
      r.device_id = rd_server_s(b.device_id);
      r.device_name = rd_server_s(b.device_name);
      r.battery_percent = b.battery_percent;
      r.time_remaining_seconds = b.time_remaining_seconds;
      r.time_until_full_seconds = b.time_until_full_seconds;
      r.battery_state = static_cast<std::int32_t>(b.state);
      r.energy_saver_on = b.energy_saver_on != 0;
      g_message("redirection: BatteryStatusUpdate %u%% state %d remaining %us until full %us saver %d",
                r.battery_percent, r.battery_state, r.time_remaining_seconds, r.time_until_full_seconds,
                r.energy_saver_on ? 1 : 0);
      break;
    }
    default: break;
  }
}

// Each message the client sends, decoded into its record.
void rd_server_read(const RdStatePtr &state) {
  read_channel_records(state, [](const RdStatePtr &state, const std::string &body, const std::optional<std::string> &) {
    RedirectionClientRecord record;
    auto decoded = zul::features::redirection::protocol::kSchema.decode_client(
        std::span(reinterpret_cast<const std::uint8_t *>(body.data()), body.size()));
    if (decoded.is_ok()) {
      rd_server_record(state, *reinterpret_cast<const Zul__Redirection__ClientMessage *>(decoded.value().get()),
                       record);
    } else {
      record.error = decoded.error();
    }
    return record;
  });
}

}  // namespace

RedirectionChannelServer::RedirectionChannelServer(WukStream *stream, Options options)
    : state_(std::make_shared<State>()) {
  state_->stream = WUK_STREAM(g_object_ref(stream));
  state_->options = std::move(options);
  for (const auto &[service, status] : state_->options.statuses) send_status(service, status);
  rd_server_read(state_);
}

RedirectionChannelServer::~RedirectionChannelServer() { g_cancellable_cancel(state_->cancellable); }

const std::vector<RedirectionClientRecord> &RedirectionChannelServer::messages() const { return state_->messages; }
std::vector<RedirectionClientRecord> RedirectionChannelServer::messages_of(std::uint32_t field) const {
  std::vector<RedirectionClientRecord> out;
  for (const auto &m : state_->messages)
    if (m.field == field) out.push_back(m);
  return out;
}
void RedirectionChannelServer::clear_messages() { state_->messages.clear(); }
bool RedirectionChannelServer::ended() const { return state_->ended; }

void RedirectionChannelServer::send(const std::string &body) { rd_server_write(state_, body); }

void RedirectionChannelServer::send_envelope(const Zul__Redirection__ServerMessage &message) {
  rd_server_write(state_, pack_redirection_server_message(message));
}

void RedirectionChannelServer::send_status(std::int32_t service, std::int32_t status) {
  Zul__Redirection__StatusUpdate u = ZUL__REDIRECTION__STATUS_UPDATE__INIT;
  u.redirection_service = static_cast<Zul__Redirection__RedirectionService>(service);
  u.redirection_service_status = static_cast<Zul__Redirection__RedirectionServiceStatus>(status);
  Zul__Redirection__ServerMessage m = ZUL__REDIRECTION__SERVER_MESSAGE__INIT;
  m.msg_case = ZUL__REDIRECTION__SERVER_MESSAGE__MSG_STATUS_UPDATE;
  m.status_update = &u;
  send_envelope(m);
}

void RedirectionChannelServer::send_handshake_start(std::uint64_t negotiation_id) {
  Zul__Redirection__HandshakeStart h = ZUL__REDIRECTION__HANDSHAKE_START__INIT;
  h.negotiation_id = negotiation_id;
  Zul__Redirection__ServerMessage m = ZUL__REDIRECTION__SERVER_MESSAGE__INIT;
  m.msg_case = ZUL__REDIRECTION__SERVER_MESSAGE__MSG_HANDSHAKE_START;
  m.handshake_start = &h;
  send_envelope(m);
}

void RedirectionChannelServer::send_job_ready(std::uint64_t job_id, const std::string &title,
                                              const std::string &printer, const std::string &resource_id) {
  Zul__Redirection__Pr__JobReady j = ZUL__REDIRECTION__PR__JOB_READY__INIT;
  j.job_id = job_id;
  j.document_title = rd_server_c(title);
  j.printer_name = rd_server_c(printer);
  j.resource_id = rd_server_c(resource_id);
  Zul__Redirection__ServerMessage m = ZUL__REDIRECTION__SERVER_MESSAGE__INIT;
  m.msg_case = ZUL__REDIRECTION__SERVER_MESSAGE__MSG_PR_JOB_READY;
  m.pr_job_ready = &j;
  send_envelope(m);
}

void RedirectionChannelServer::send_unsupported(std::uint32_t field) {
  Zul__Redirection__ServerMessage m = ZUL__REDIRECTION__SERVER_MESSAGE__INIT;
  Zul__Redirection__DeviceIdResponse id = ZUL__REDIRECTION__DEVICE_ID_RESPONSE__INIT;
  Zul__Redirection__AddDeviceResponse add = ZUL__REDIRECTION__ADD_DEVICE_RESPONSE__INIT;
  Zul__Redirection__RemoveDeviceResponse rm = ZUL__REDIRECTION__REMOVE_DEVICE_RESPONSE__INIT;
  Zul__Redirection__DeviceRemoved removed = ZUL__REDIRECTION__DEVICE_REMOVED__INIT;
  Zul__Redirection__Fs__CommandRequest fs = ZUL__REDIRECTION__FS__COMMAND_REQUEST__INIT;
  Zul__Redirection__Pr__OpenPreferences prefs = ZUL__REDIRECTION__PR__OPEN_PREFERENCES__INIT;
  Zul__Redirection__Pr__ServerCapabilities caps = ZUL__REDIRECTION__PR__SERVER_CAPABILITIES__INIT;
  Zul__Redirection__Pr__PaperMarginsRequest margins = ZUL__REDIRECTION__PR__PAPER_MARGINS_REQUEST__INIT;
  m.msg_case = static_cast<Zul__Redirection__ServerMessage__MsgCase>(field);
  switch (field) {
    case 10: id.request_id = 1; id.device_id = 2; m.device_id_response = &id; break;
    case 11: add.device_id = 2; m.add_device_response = &add; break;
    case 12: rm.device_id = 2; m.remove_device_response = &rm; break;
    case 13: removed.device_id = 3; m.device_removed = &removed; break;
    case 20: m.fs_command_request = &fs; break;
    case 31: prefs.job_id = 9; m.pr_open_preferences = &prefs; break;
    case 32: m.pr_server_capabilities = &caps; break;
    case 33: m.pr_paper_margins_request = &margins; break;
    default: return;
  }
  send_envelope(m);
}

}  // namespace zul::testing
