// The server's half of a custom channel.
#include <zul/testing/custom_channel_server.hpp>

#include <wuk/wuk-message.h>
#include <zul/testing/channel_reader.hpp>

namespace zul::testing {

// Shared between the server object and the read callbacks, which each hold a reference, so it
// outlives the server until the reading stops.
struct CustomChannelServer::State : ChannelServerStream {
  Options options;
  std::vector<std::string> payloads;
  // Total payload bytes, counted whether or not record keeps the payloads themselves.
  std::uint64_t received = 0;
  bool ended = false;
};

namespace {

using CcStatePtr = std::shared_ptr<CustomChannelServer::State>;

// An empty payload is sent as none at all, and after the end nothing is sent.
void cc_server_write(const CcStatePtr &state, const std::string &body, const std::string &payload) {
  if (state->ended) return;
  write_channel_message(state->stream, state->cancellable, body,
                        payload.empty() ? std::nullopt : std::optional<std::string>(payload));
}

void cc_server_read(const CcStatePtr &state) {
  read_channel_messages(
      state->stream, state->cancellable,
      [state](std::string, std::optional<std::string> payload) {
        // A message without a payload is handled like one with an empty payload; its body is
        // ignored.
        std::string text = payload.value_or(std::string());
        state->received += text.size();
        // The echo goes out before on_payload runs, so it is sent even when that callback closes
        // the server.
        if (state->options.echo) cc_server_write(state, std::string(), text);
        if (state->options.record) state->payloads.push_back(text);
        if (state->options.on_payload) state->options.on_payload(text);
        // Read after the callbacks, so a close() made from on_payload stops the loop here.
        return !state->ended;
      },
      [state] {
        // Tells an end from the peer or a failure from one started here: close() and the
        // destructor set ended first, and then on_end stays silent.
        const bool closed_here = state->ended;
        state->ended = true;
        if (!closed_here && state->options.on_end) state->options.on_end();
      });
}

}  // namespace

CustomChannelServer::CustomChannelServer(WukStream *stream, Options options) : state_(std::make_shared<State>()) {
  state_->stream = WUK_STREAM(g_object_ref(stream));
  // Stored before the reading starts, because the callbacks look at the options for each message.
  state_->options = std::move(options);
  // Payloads travel only on a stream whose peer is trusted.
  wuk_stream_mark_peer_as_trusted(state_->stream);
  cc_server_read(state_);
}

CustomChannelServer::~CustomChannelServer() {
  // Its owner is going: the cancelled read tells nobody.
  state_->ended = true;
  g_cancellable_cancel(state_->cancellable);
}

void CustomChannelServer::send(const std::string &payload) { cc_server_write(state_, std::string(), payload); }
// Sends a body beside the payload, where send() leaves the body empty.
void CustomChannelServer::send_raw(const std::string &body, const std::string &payload) {
  cc_server_write(state_, body, payload);
}

void CustomChannelServer::close() {
  if (state_->ended) return;
  state_->ended = true;
  g_cancellable_cancel(state_->cancellable);
  // Runs without a cancellable, as the state's own has just been cancelled.
  wuk_stream_close_async(
      state_->stream, G_PRIORITY_DEFAULT, nullptr,
      +[](GObject *s, GAsyncResult *r, gpointer) {
        if (GError *e = wuk_stream_close_finish(WUK_STREAM(s), r)) g_error_free(e);
      },
      nullptr);
}

const std::vector<std::string> &CustomChannelServer::payloads() const { return state_->payloads; }
std::uint64_t CustomChannelServer::bytes_received() const { return state_->received; }
bool CustomChannelServer::ended() const { return state_->ended; }

}  // namespace zul::testing
