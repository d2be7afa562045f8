// The server's half of the URL-redirection channel.
#include <zul/testing/url_redir_channel_server.hpp>

#include <nlohmann/json.hpp>

#include <wuk/wuk-message.h>
#include <zul/testing/channel_reader.hpp>
#include <zul/core/base64.hpp>

namespace zul::testing {

// Plays the server end of the URL-redirection channel: it sends framed JSON requests and collects
// the client's framed replies. A frame is a four-byte little-endian length followed by that many
// bytes of JSON. Incoming payloads are appended to buffer, and ur_server_take_frames cuts complete
// frames from it, so frame and payload boundaries need not agree. The read callbacks hold State by
// shared_ptr, so it stays alive for them after the server object is gone.
struct UrlRedirChannelServer::State : ChannelServerStream {
  Options options;
  std::string buffer;
  std::vector<UrlRedirReply> replies;
  std::size_t payloads = 0;
  bool ended = false;
};

namespace {

using UrStatePtr = std::shared_ptr<UrlRedirChannelServer::State>;

// Loops because one payload may complete several frames, and leaves an unfinished one in buffer
// for the next call.
void ur_server_take_frames(const UrStatePtr &state) {
  while (state->buffer.size() >= 4) {
    const auto *b = reinterpret_cast<const unsigned char *>(state->buffer.data());
    // The bytes 05 01 00 00 give 261, so 265 bytes must be buffered before the frame is taken. The
    // top byte is widened before its shift so that it cannot reach the sign bit of an int.
    const std::size_t n = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::size_t>(b[3]) << 24);
    if (state->buffer.size() < 4 + n) return;
    UrlRedirReply r;
    r.frame = state->buffer.substr(0, 4 + n);
    r.json = state->buffer.substr(4, n);
    state->buffer.erase(0, 4 + n);
    // With exceptions turned off, malformed text gives a value that is not an object. The reply is
    // then still stored, with its raw text and default fields.
    auto j = nlohmann::json::parse(r.json, nullptr, false);
    if (j.is_object()) {
      if (j.contains("type") && j["type"].is_string()) r.type = j["type"];
      if (j.contains("requestId") && j["requestId"].is_string()) r.request_id = j["requestId"];
      if (j.contains("result") && j["result"].is_object() && j["result"].contains("success") &&
          j["result"]["success"].is_boolean())
        r.success = j["result"]["success"].get<bool>();
      if (j.contains("message") && j["message"].is_string()) {
        auto decoded = zul::base64::decode(j["message"].get<std::string>());
        // The message is kept decoded; text that is not valid base64 leaves it empty.
        if (decoded.is_ok()) r.message.assign(decoded.value().begin(), decoded.value().end());
      }
    }
    state->replies.push_back(r);
    g_message("url-redir: reply %s", r.json.c_str());
    // Called after the reply is stored, so replies() already contains it inside the callback.
    if (state->options.on_reply) state->options.on_reply(state->replies.back());
  }
}

void ur_server_read(const UrStatePtr &state) {
  read_channel_messages(
      state->stream, state->cancellable,
      [state](std::string, std::optional<std::string> payload) {
        // Frames travel in payloads alone: the body is ignored, and a message without a payload is
        // not counted.
        if (payload) {
          state->buffer.append(*payload);
          ++state->payloads;
        }
        ur_server_take_frames(state);
        return !state->ended;
      },
      [state] { state->ended = true; });
}

}  // namespace

UrlRedirChannelServer::UrlRedirChannelServer(WukStream *stream, Options options) : state_(std::make_shared<State>()) {
  state_->stream = WUK_STREAM(g_object_ref(stream));
  // Payloads travel only to and from a trusted peer.
  wuk_stream_mark_peer_as_trusted(state_->stream);
  state_->options = std::move(options);
  ur_server_read(state_);
}

UrlRedirChannelServer::~UrlRedirChannelServer() { g_cancellable_cancel(state_->cancellable); }

const std::vector<UrlRedirReply> &UrlRedirChannelServer::replies() const { return state_->replies; }
bool UrlRedirChannelServer::ended() const { return state_->ended; }
std::size_t UrlRedirChannelServer::payload_count() const { return state_->payloads; }

// The prefix counts the JSON bytes and not itself: "{}" becomes 02 00 00 00 7B 7D.
std::string UrlRedirChannelServer::frame(const std::string &json) {
  std::string out(4, '\0');
  const std::uint32_t n = static_cast<std::uint32_t>(json.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return out + json;
}

// The call is JSON inside base64 inside the outer JSON, the same nesting that
// ur_server_take_frames undoes for replies. Without a target, args is an empty array rather than
// missing.
std::string UrlRedirChannelServer::request_frame(const std::string &request_id, const std::string &api,
                                                 const std::optional<std::string> &target, const std::string &type) {
  nlohmann::json inner = {{"api", api}};
  inner["args"] = target ? nlohmann::json::array({*target}) : nlohmann::json::array();
  const std::string text = inner.dump();
  const std::string message =
      zul::base64::encode(std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
  nlohmann::json outer = {{"type", type}, {"requestId", request_id}, {"message", message}};
  return frame(outer.dump());
}

void UrlRedirChannelServer::send_payload(const std::string &payload, bool unreliable) {
  if (state_->ended) return;
  // g_bytes_new copies the data, so the payload may be a temporary, as in send_split. The body
  // stays empty.
  WukMessage *out = wuk_message_new(g_bytes_new(nullptr, 0), g_bytes_new(payload.data(), payload.size()),
                                    unreliable ? WUK_DELIVERY_STRATEGY_UNRELIABLE : WUK_DELIVERY_STRATEGY_RELIABLE);
  wuk_stream_write_async(state_->stream, out, state_->cancellable,
                         +[](GObject *s, GAsyncResult *r, gpointer) { wuk_stream_write_finish(WUK_STREAM(s), r, nullptr); },
                         nullptr);
}

void UrlRedirChannelServer::send_request(const std::string &request_id, const std::string &api,
                                         const std::optional<std::string> &target) {
  send_payload(request_frame(request_id, api, target));
}

void UrlRedirChannelServer::send_capability_check(const std::string &request_id) {
  send_payload(request_frame(request_id, "capability.check", std::nullopt));
}

// Puts the frames back to back in one payload, leaving the length prefixes as the one mark between
// them.
void UrlRedirChannelServer::send_joined(const std::vector<std::string> &frames) {
  std::string all;
  for (const auto &f : frames) all += f;
  send_payload(all);
}

// first_bytes must not exceed the frame's size, or the second substr throws. A value below 4 cuts
// inside the length prefix.
void UrlRedirChannelServer::send_split(const std::string &frame, std::size_t first_bytes) {
  send_payload(frame.substr(0, first_bytes));
  send_payload(frame.substr(first_bytes));
}

}  // namespace zul::testing
