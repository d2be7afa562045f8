// The server's half of the agentic channel.
#include <zul/testing/agentic_channel_server.hpp>

#include <wuk/wuk-message.h>
#include <zul/testing/channel_reader.hpp>

#include "protocol/agentic_protocol.h"

namespace zul::testing {

// Plays the server end of the agentic channel over a WukStream: it turns what the client sends
// into flat records a test can inspect, and writes protobuf envelopes back. Incoming bodies go
// through the protocol schema and ag_server_record into an AgenticClientRecord, while a body that
// fails to decode still yields a record carrying the error. Outgoing messages are built on the
// stack, packed by send_envelope and passed to send, which drops them once the stream has ended.
// The reader and the server object share this state through a shared_ptr, and the server's
// destructor cancels its cancellable.
struct AgenticChannelServer::State : ChannelServerStream {
  Options options;
  std::vector<AgenticClientRecord> messages;
  bool ended = false;
};

// Packs through the embedded protobuf-c base, so whichever oneof member is set must still be alive
// here.
std::string pack_agentic_server_message(const Zul__Agentic__ServerMessage &message) {
  return pack_channel_message(message.base);
}

namespace {

using AgStatePtr = std::shared_ptr<AgenticChannelServer::State>;

// Protobuf-c strings are raw pointers; null becomes an empty string because building a std::string
// from null is undefined.
std::string ag_server_s(const char *text) { return text != nullptr ? text : ""; }
// Drops const only because protobuf-c declares its string fields as char *. Packing reads them,
// and the message borrows the buffer, so the std::string must outlive the pack.
char *ag_server_c(const std::string &text) { return const_cast<char *>(text.c_str()); }

// One template serves the four key events, whose generated types are unrelated but share the
// location, lock and physical key fields. The text comes in separately because plain keys hold it
// in character and special keys in key_name.
template <typename K>
void ag_server_key(AgenticClientRecord &r, const K &k, const char *text) {
  r.text = ag_server_s(text);
  r.location = static_cast<std::int32_t>(k.location);
  for (std::size_t i = 0; i < k.n_locks; ++i)
    r.locks.emplace_back(static_cast<std::int32_t>(k.locks[i]->key), k.locks[i]->active != 0);
  // The physical key is an optional submessage; when it is absent the record keeps its defaults
  // for name and code.
  if (k.physical_key != nullptr) {
    r.physical_key = ag_server_s(k.physical_key->name);
    r.code_macos = k.physical_key->code_macos;
  }
}

// Copies everything into the record, since the decoded message is freed soon after. The oneof
// members share storage, so msg_case and event_case must be checked before their pointers are
// followed. A message of another kind leaves just field set, and an unlisted input event just
// field, request_id and event.
void ag_server_record(const Zul__Agentic__ClientMessage &m, AgenticClientRecord &r) {
  r.field = static_cast<std::uint32_t>(m.msg_case);
  if (m.msg_case == ZUL__AGENTIC__CLIENT_MESSAGE__MSG_INPUT_REQUEST) {
    const auto &q = *m.input_request;
    r.request_id = q.request_id;
    r.event = static_cast<std::uint32_t>(q.event_case);
    switch (q.event_case) {
      case ZUL__AGENTIC__INPUT_REQUEST__EVENT_POINTER_MOTION:
        r.x = q.pointer_motion->x;
        r.y = q.pointer_motion->y;
        break;
      case ZUL__AGENTIC__INPUT_REQUEST__EVENT_POINTER_BUTTON_PRESS:
        r.button = q.pointer_button_press->button;
        r.x = q.pointer_button_press->x;
        r.y = q.pointer_button_press->y;
        break;
      case ZUL__AGENTIC__INPUT_REQUEST__EVENT_POINTER_BUTTON_RELEASE:
        r.button = q.pointer_button_release->button;
        r.x = q.pointer_button_release->x;
        r.y = q.pointer_button_release->y;
        break;
      case ZUL__AGENTIC__INPUT_REQUEST__EVENT_POINTER_AXIS:
        r.axis = static_cast<std::int32_t>(q.pointer_axis->axis);
        r.value = q.pointer_axis->value;
        break;
      case ZUL__AGENTIC__INPUT_REQUEST__EVENT_KEY_DOWN: ag_server_key(r, *q.key_down, q.key_down->character); break;
      case ZUL__AGENTIC__INPUT_REQUEST__EVENT_KEY_UP: ag_server_key(r, *q.key_up, q.key_up->character); break;
      case ZUL__AGENTIC__INPUT_REQUEST__EVENT_SPECIAL_KEY_DOWN:
        ag_server_key(r, *q.special_key_down, q.special_key_down->key_name);
        break;
      case ZUL__AGENTIC__INPUT_REQUEST__EVENT_SPECIAL_KEY_UP:
        ag_server_key(r, *q.special_key_up, q.special_key_up->key_name);
        break;
      default: break;
    }
  } else if (m.msg_case == ZUL__AGENTIC__CLIENT_MESSAGE__MSG_TELEMETRY_METRIC_REQUEST) {
    const auto &t = *m.telemetry_metric_request;
    r.request_id = t.request_id;
    r.metric_name = ag_server_s(t.metric_name);
    r.metric_value = t.value;
    r.unit = ag_server_s(t.unit);
    for (std::size_t i = 0; i < t.n_dimensions; ++i)
      r.dimensions.emplace_back(ag_server_s(t.dimensions[i]->name), ag_server_s(t.dimensions[i]->value));
    r.metric_type = static_cast<std::int32_t>(t.metric_type);
  }
}

void ag_server_read(const AgStatePtr &state) {
  read_channel_records(state, [](const AgStatePtr &, const std::string &body, const std::optional<std::string> &) {
    // The raw body is kept before decoding, so a record can be examined even when its error is
    // set.
    AgenticClientRecord record;
    record.body = body;
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(body.data());
    auto decoded = zul::features::agentic::protocol::kSchema.decode_client(std::span(bytes, body.size()));
    if (decoded.is_ok()) {
      // The schema returns a generic message pointer; the cast relies on decode_client producing a
      // ClientMessage. The decoded value owns that memory, so the copy is made while it is in
      // scope.
      ag_server_record(*reinterpret_cast<const Zul__Agentic__ClientMessage *>(decoded.value().get()), record);
    } else {
      record.error = decoded.error();
    }
    return record;
  });
}

}  // namespace

AgenticChannelServer::AgenticChannelServer(WukStream *stream, Options options) : state_(std::make_shared<State>()) {
  // Takes a reference of its own, leaving the caller's untouched.
  state_->stream = WUK_STREAM(g_object_ref(stream));
  // Payloads travel only to and from a trusted peer.
  wuk_stream_mark_peer_as_trusted(state_->stream);
  state_->options = std::move(options);
  // Permissions go out before reading starts, so they precede any reply to the client. The six
  // flags are positional: {1, 1, 0, 0, 0, 0} grants display and input alone. A list of another
  // length sends nothing.
  if (const auto &p = state_->options.permissions; p && p->size() == 6)
    send_permissions((*p)[0], (*p)[1], (*p)[2], (*p)[3], (*p)[4], (*p)[5]);
  ag_server_read(state_);
}

AgenticChannelServer::~AgenticChannelServer() { g_cancellable_cancel(state_->cancellable); }

const std::vector<AgenticClientRecord> &AgenticChannelServer::messages() const { return state_->messages; }
// Returns copies, in the order of the list, so the result stays valid while the live list behind
// messages() changes.
std::vector<AgenticClientRecord> AgenticChannelServer::messages_of(std::uint32_t field) const {
  std::vector<AgenticClientRecord> out;
  for (const auto &m : state_->messages)
    if (m.field == field) out.push_back(m);
  return out;
}
bool AgenticChannelServer::ended() const { return state_->ended; }

// Every send helper of this class ends up here, so this one check silences them all after the
// stream ends.
void AgenticChannelServer::send(const std::string &body, const std::optional<std::string> &payload, bool unreliable) {
  if (state_->ended) return;
  write_channel_message(state_->stream, state_->cancellable, body, payload, unreliable);
}

void AgenticChannelServer::send_envelope(const Zul__Agentic__ServerMessage &message,
                                         const std::optional<std::string> &payload) {
  send(pack_agentic_server_message(message), payload);
}

// The envelope points at p on this stack frame; that works because send_envelope packs it to bytes
// before returning.
void AgenticChannelServer::send_permissions(bool display, bool input, bool mcp, bool clipboard, bool copy, bool paste) {
  Zul__Agentic__AgenticPermissions p = ZUL__AGENTIC__AGENTIC_PERMISSIONS__INIT;
  p.display = display;
  p.input = input;
  p.mcp_redirection = mcp;
  p.clipboard = clipboard;
  p.clipboard_copy = copy;
  p.clipboard_paste = paste;
  Zul__Agentic__ServerMessage m = ZUL__AGENTIC__SERVER_MESSAGE__INIT;
  m.msg_case = ZUL__AGENTIC__SERVER_MESSAGE__MSG_AGENTIC_PERMISSIONS;
  m.agentic_permissions = &p;
  send_envelope(m);
}

void AgenticChannelServer::send_manifest(const std::string &payload, std::int32_t status,
                                         const std::string &error_message) {
  Zul__Agentic__McpRedirectionManifest f = ZUL__AGENTIC__MCP_REDIRECTION_MANIFEST__INIT;
  f.payload = ag_server_c(payload);
  f.status = static_cast<Zul__Agentic__ResponseResultCode>(status);
  f.error_message = ag_server_c(error_message);
  Zul__Agentic__ServerMessage m = ZUL__AGENTIC__SERVER_MESSAGE__INIT;
  m.msg_case = ZUL__AGENTIC__SERVER_MESSAGE__MSG_MCP_REDIRECTION_MANIFEST;
  m.mcp_redirection_manifest = &f;
  send_envelope(m);
}

// Answers one client request. The field value is both the oneof case and the choice of response
// type: field 30 with request_id 7 sends an input_response carrying id 7. The optional payload
// travels beside the packed envelope, not inside it.
void AgenticChannelServer::send_response(std::uint32_t field, std::uint32_t request_id, std::int32_t status,
                                         const std::string &error_message, const std::optional<std::string> &payload) {
  const auto code = static_cast<Zul__Agentic__ResponseResultCode>(status);
  Zul__Agentic__ServerMessage m = ZUL__AGENTIC__SERVER_MESSAGE__INIT;
  // All candidates are declared outside the switch because m keeps a pointer to the chosen one
  // until send_envelope has packed it.
  Zul__Agentic__ScreenshotResponse shot = ZUL__AGENTIC__SCREENSHOT_RESPONSE__INIT;
  Zul__Agentic__McpResponse mcp = ZUL__AGENTIC__MCP_RESPONSE__INIT;
  Zul__Agentic__InputResponse input = ZUL__AGENTIC__INPUT_RESPONSE__INIT;
  Zul__Agentic__TelemetryMetricResponse tele = ZUL__AGENTIC__TELEMETRY_METRIC_RESPONSE__INIT;
  Zul__Agentic__ClipboardResponse clip = ZUL__AGENTIC__CLIPBOARD_RESPONSE__INIT;
  // A generic lambda, as the five response types are distinct structs that merely have the same
  // three field names.
  auto fill = [&](auto &r) {
    r.request_id = request_id;
    r.status = code;
    r.error_message = ag_server_c(error_message);
  };
  m.msg_case = static_cast<Zul__Agentic__ServerMessage__MsgCase>(field);
  switch (field) {
    case 10: fill(shot); m.screenshot_response = &shot; break;
    case 20: fill(mcp); m.mcp_response = &mcp; break;
    case 30: fill(input); m.input_response = &input; break;
    case 40: fill(tele); m.telemetry_metric_response = &tele; break;
    case 70: fill(clip); m.clipboard_response = &clip; break;
    // A field with no response type here sends nothing at all, rather than an envelope whose case
    // has no member behind it.
    default: return;
  }
  send_envelope(m, payload);
}

}  // namespace zul::testing
