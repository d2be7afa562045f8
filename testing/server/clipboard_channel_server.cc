// The server's half of the clipboard channel.
#include <zul/testing/clipboard_channel_server.hpp>

#include <algorithm>

#include <wuk/wuk-message.h>
#include <zul/testing/channel_reader.hpp>

#include "protocol/clipboard_protocol.h"

namespace zul::testing {

// Shared by the server object and its read callback through a shared_ptr. The stream and the
// cancellable that the code below uses come from the base.
struct ClipboardChannelServer::State : ChannelServerStream {
  Options options;
  std::vector<ClipboardClientRecord> messages;
  // Once set, cb_server_write sends nothing more and close() does nothing.
  bool ended = false;
};

std::string pack_clipboard_server_message(const Zul__Clipboard__ServerMessage &message) {
  return pack_channel_message(message.base);
}

namespace {

using CbStatePtr = std::shared_ptr<ClipboardChannelServer::State>;

// The way out for every message of this server; after the end, writes are dropped without an
// error.
void cb_server_write(const CbStatePtr &state, const std::string &body, const std::optional<std::string> &payload) {
  if (state->ended) return;
  write_channel_message(state->stream, state->cancellable, body, payload);
}

// The texts of `list` as a protobuf-c string array pointing into it.
std::vector<char *> cb_server_strings(const std::vector<std::string> &list) {
  std::vector<char *> out;
  // The field type is char *, but packing only reads the texts. The pointers hold as long as the
  // list and its strings stay unchanged.
  for (const std::string &s : list) out.push_back(const_cast<char *>(s.c_str()));
  return out;
}

void cb_server_supported(const CbStatePtr &state, const std::vector<std::string> &reading,
                         const std::vector<std::string> &writing) {
  // The message only points into r and w, so both must live until it is packed at the end of this
  // function.
  auto r = cb_server_strings(reading);
  auto w = cb_server_strings(writing);
  Zul__Clipboard__SupportedTargets t = ZUL__CLIPBOARD__SUPPORTED_TARGETS__INIT;
  t.n_reading = r.size();
  t.reading = r.data();
  t.n_writing = w.size();
  t.writing = w.data();
  Zul__Clipboard__ServerMessage m = ZUL__CLIPBOARD__SERVER_MESSAGE__INIT;
  m.msg_case = ZUL__CLIPBOARD__SERVER_MESSAGE__MSG_SUPPORTED_TARGETS;
  m.supported_targets = &t;
  cb_server_write(state, pack_clipboard_server_message(m), std::nullopt);
}

void cb_server_answer_targets(const CbStatePtr &state) {
  const ClipboardChannelServer::Options &o = state->options;
  // A copy, so that the extra target of raw_mode is not added to the options again with each
  // answer.
  std::vector<std::string> writing = o.writing;
  if (o.raw_mode) writing.emplace_back("zul/raw-windows");
  cb_server_supported(state, o.reading, writing);
}

// Sends one clipboard answer: target, id and error go into the packed body, the bytes themselves
// travel beside it as the payload. The error number is passed on unchecked.
void cb_server_data(const CbStatePtr &state, const std::string &target, std::uint32_t id, std::int32_t error,
                    const std::optional<std::string> &payload) {
  Zul__Clipboard__ClipboardData d = ZUL__CLIPBOARD__CLIPBOARD_DATA__INIT;
  d.target = const_cast<char *>(target.c_str());
  d.id = id;
  d.error = static_cast<Zul__Clipboard__ClipboardData__Error>(error);
  Zul__Clipboard__ServerMessage m = ZUL__CLIPBOARD__SERVER_MESSAGE__INIT;
  m.msg_case = ZUL__CLIPBOARD__SERVER_MESSAGE__MSG_CLIPBOARD_DATA;
  m.clipboard_data = &d;
  cb_server_write(state, pack_clipboard_server_message(m), payload);
}

std::vector<std::string> cb_server_list(char **items, std::size_t n) {
  std::vector<std::string> out;
  // A null entry becomes an empty string, so the list keeps its length and its positions.
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(items[i] != nullptr ? items[i] : "");
  return out;
}

// Each message the client sends, decoded into its record, answered as the
// options say.
void cb_server_read(const CbStatePtr &state) {
  read_channel_records(state, [](const CbStatePtr &state, const std::string &body,
                                 const std::optional<std::string> &payload) {
    ClipboardClientRecord record;
    auto decoded = zul::features::clipboard::protocol::kSchema.decode_client(
        std::span(reinterpret_cast<const std::uint8_t *>(body.data()), body.size()));
    // A body that does not decode still gives a record: it carries decode_error, keeps its default
    // field, and is not answered.
    if (decoded.is_ok()) {
      const auto *m = reinterpret_cast<const Zul__Clipboard__ClientMessage *>(decoded.value().get());
      // The number of the message case, which messages_of() filters by.
      record.field = static_cast<std::uint32_t>(m->msg_case);
      switch (m->msg_case) {
        case ZUL__CLIPBOARD__CLIENT_MESSAGE__MSG_SUPPORTED_TARGETS:
          record.reading = cb_server_list(m->supported_targets->reading, m->supported_targets->n_reading);
          record.writing = cb_server_list(m->supported_targets->writing, m->supported_targets->n_writing);
          if (state->options.answer_supported_targets) cb_server_answer_targets(state);
          break;
        case ZUL__CLIPBOARD__CLIENT_MESSAGE__MSG_UPDATE_EVENT:
          record.targets = cb_server_list(m->update_event->targets, m->update_event->n_targets);
          break;
        case ZUL__CLIPBOARD__CLIENT_MESSAGE__MSG_REQUEST_DATA: {
          record.target = m->request_data->target != nullptr ? m->request_data->target : "";
          record.id = m->request_data->id;
          // With answers switched off the request is still recorded, so a test can reply itself
          // through send_data().
          if (!state->options.answer_requests) break;
          const auto &contents = state->options.contents;
          // With contents holding only text/plain = hi, a request with id 7 for text/plain gets id
          // 7, error 0 and the payload hi; one for image/png gets its id back with error 2 and no
          // payload.
          if (auto it = contents.find(record.target); it != contents.end())
            cb_server_data(state, record.target, record.id, 0, it->second);
          else
            cb_server_data(state, record.target, record.id, 2, std::nullopt);
          break;
        }
        case ZUL__CLIPBOARD__CLIENT_MESSAGE__MSG_CLIPBOARD_DATA: {
          record.target = m->clipboard_data->target != nullptr ? m->clipboard_data->target : "";
          record.id = m->clipboard_data->id;
          record.error = static_cast<std::int32_t>(m->clipboard_data->error);
          // The message stream sends an empty payload for none, as it reads one.
          if (payload && !payload->empty()) record.payload = *payload;
          break;
        }
        // Other cases are recorded by their field number alone.
        default: break;
      }
    } else {
      record.decode_error = decoded.error();
    }
    return record;
  });
}

}  // namespace

// The order matters: the stream and options are stored first because the writes and the read
// callback use them, and the peer is marked as trusted before any message passes. If asked for,
// the handshake start is written before the first read begins.
ClipboardChannelServer::ClipboardChannelServer(WukStream *stream, Options options)
    : state_(std::make_shared<State>()) {
  state_->stream = WUK_STREAM(g_object_ref(stream));
  state_->options = std::move(options);
  // Clipboard data travels in payloads, which a stream carries only for a
  // trusted peer.
  wuk_stream_mark_peer_as_trusted(state_->stream);
  if (state_->options.start_iteration) start_iteration(state_->options.negotiation_id);
  cb_server_read(state_);
}

// Cancels the outstanding read and writes but does not close the stream; close() does that.
ClipboardChannelServer::~ClipboardChannelServer() { g_cancellable_cancel(state_->cancellable); }

// Refers to the live list, which grows as messages arrive and is emptied by clear_messages(); copy
// it to keep a snapshot.
const std::vector<ClipboardClientRecord> &ClipboardChannelServer::messages() const { return state_->messages; }
// Returns copies in order of arrival, which later messages and clear_messages() do not touch.
std::vector<ClipboardClientRecord> ClipboardChannelServer::messages_of(std::uint32_t field) const {
  std::vector<ClipboardClientRecord> out;
  for (const auto &m : state_->messages)
    if (m.field == field) out.push_back(m);
  return out;
}
void ClipboardChannelServer::clear_messages() { state_->messages.clear(); }
bool ClipboardChannelServer::ended() const { return state_->ended; }
// The read callback looks at the options anew for each message, so a change made here applies from
// the next message on.
ClipboardChannelServer::Options &ClipboardChannelServer::options() { return state_->options; }

// May be called again on the same stream; nothing here remembers an earlier negotiation_id.
void ClipboardChannelServer::start_iteration(std::uint64_t negotiation_id) {
  Zul__Clipboard__HandshakeStart h = ZUL__CLIPBOARD__HANDSHAKE_START__INIT;
  h.negotiation_id = negotiation_id;
  Zul__Clipboard__ServerMessage m = ZUL__CLIPBOARD__SERVER_MESSAGE__INIT;
  m.msg_case = ZUL__CLIPBOARD__SERVER_MESSAGE__MSG_HANDSHAKE_START;
  m.handshake_start = &h;
  cb_server_write(state_, pack_clipboard_server_message(m), std::nullopt);
}

// Sends both lists as given: unlike the automatic answer, this does not add the raw_mode target.
void ClipboardChannelServer::send_supported_targets(const std::vector<std::string> &reading,
                                                    const std::vector<std::string> &writing) {
  cb_server_supported(state_, reading, writing);
}

// Announces the targets only. The contents in the options stay as they are; offer() changes both.
void ClipboardChannelServer::send_update(const std::vector<std::string> &targets) {
  auto t = cb_server_strings(targets);
  Zul__Clipboard__UpdateEvent u = ZUL__CLIPBOARD__UPDATE_EVENT__INIT;
  u.n_targets = t.size();
  u.targets = t.data();
  Zul__Clipboard__ServerMessage m = ZUL__CLIPBOARD__SERVER_MESSAGE__INIT;
  m.msg_case = ZUL__CLIPBOARD__SERVER_MESSAGE__MSG_UPDATE_EVENT;
  m.update_event = &u;
  cb_server_write(state_, pack_clipboard_server_message(m), std::nullopt);
}

// The client's answer is not returned here: it arrives through the reader as a record with its
// target, id, error and payload.
void ClipboardChannelServer::request_data(const std::string &target, std::uint32_t id) {
  Zul__Clipboard__RequestData r = ZUL__CLIPBOARD__REQUEST_DATA__INIT;
  r.target = const_cast<char *>(target.c_str());
  r.id = id;
  Zul__Clipboard__ServerMessage m = ZUL__CLIPBOARD__SERVER_MESSAGE__INIT;
  m.msg_case = ZUL__CLIPBOARD__SERVER_MESSAGE__MSG_REQUEST_DATA;
  m.request_data = &r;
  cb_server_write(state_, pack_clipboard_server_message(m), std::nullopt);
}

// Sends without looking at the options, so target, id and error need not match a request or the
// stored contents.
void ClipboardChannelServer::send_data(const std::string &target, std::uint32_t id, std::int32_t error,
                                       const std::optional<std::string> &payload) {
  cb_server_data(state_, target, id, error, payload);
}

void ClipboardChannelServer::offer(std::map<std::string, std::string> contents) {
  // Stored before the update goes out, so that a request prompted by it finds the new contents.
  // The old contents are replaced, not merged.
  state_->options.contents = std::move(contents);
  std::vector<std::string> targets;
  // The map is sorted by key, so image/png is announced before text/plain whatever order they were
  // given in.
  for (const auto &[target, bytes] : state_->options.contents) targets.push_back(target);
  send_update(targets);
}

// The body goes out as it is, without packing or checking, so it may be one that does not decode.
void ClipboardChannelServer::send(const std::string &body, const std::optional<std::string> &payload) {
  cb_server_write(state_, body, payload);
}

void ClipboardChannelServer::close() {
  // A second close, or one after the stream has ended, does nothing.
  if (state_->ended) return;
  // Set before cancelling, so that no write can start on a stream that is closing.
  state_->ended = true;
  g_cancellable_cancel(state_->cancellable);
  // Closing gets no cancellable, since the one in the state has just been cancelled and would stop
  // the close as well. The callback uses only the stream, so it may run after this object is gone.
  wuk_stream_close_async(state_->stream, G_PRIORITY_DEFAULT, nullptr,
                         +[](GObject *s, GAsyncResult *r, gpointer) {
                           if (GError *e = wuk_stream_close_finish(WUK_STREAM(s), r)) g_error_free(e);
                         },
                         nullptr);
}

}  // namespace zul::testing
