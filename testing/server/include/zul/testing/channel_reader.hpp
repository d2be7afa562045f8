// The read loop every channel half of the test server runs: a stream's
// messages one after another, on the thread-default main context, until
// the stream ends, a read fails or the cancellable is cancelled; and the
// one way they write and pack their messages.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gio/gio.h>
#include <protobuf-c/protobuf-c.h>
#include <wuk/wuk-stream.h>

namespace zul::testing {

// What every channel half's state holds: its stream and the cancellable
// that ends its reads and writes, a reference to each, dropped with the
// state (after what the state adds).
struct ChannelServerStream {
  ChannelServerStream() = default;
  ChannelServerStream(const ChannelServerStream &) = delete;
  ChannelServerStream &operator=(const ChannelServerStream &) = delete;
  ~ChannelServerStream() {
    g_object_unref(cancellable);
    if (stream != nullptr) g_object_unref(stream);
  }
  WukStream *stream = nullptr;
  GCancellable *cancellable = g_cancellable_new();
};

// Each message's body and payload (none without one) go to `on_message`,
// which returns whether to read on; the end of reading (a read's error, the
// stream's end, a cancel, or `on_message` saying stop) calls `on_end` once,
// after which both callbacks and what they hold are released.
void read_channel_messages(WukStream *stream, GCancellable *cancellable,
                           std::function<bool(std::string body, std::optional<std::string> payload)> on_message,
                           std::function<void()> on_end);

// The read loop of a channel half that keeps a record of each client
// message: `make_record(state, body, payload)` decodes it (and answers as
// the half's options say); the record joins `state->messages` and goes to
// `state->options.on_message`. Reading stops once the state has ended.
template <class State, class MakeRecord>
void read_channel_records(const std::shared_ptr<State> &state, MakeRecord make_record) {
  read_channel_messages(
      state->stream, state->cancellable,
      [state, make_record](std::string body, std::optional<std::string> payload) {
        state->messages.push_back(make_record(state, body, payload));
        if (state->options.on_message) state->options.on_message(state->messages.back());
        return !state->ended;
      },
      [state] { state->ended = true; });
}

// Writes one message (a body and a payload, none when absent), reliably
// unless `unreliable`, without waiting for the write to finish; a failed
// write goes unreported, as the peer's reading then ends too.
void write_channel_message(WukStream *stream, GCancellable *cancellable, const std::string &body,
                           const std::optional<std::string> &payload = std::nullopt, bool unreliable = false);

// A protobuf-c message's packed bytes.
std::string pack_channel_message(const ProtobufCMessage &message);

}  // namespace zul::testing
