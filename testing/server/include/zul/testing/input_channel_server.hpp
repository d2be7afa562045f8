// The server's half of the input channel, for tests and benchmarks: over a
// data-channel stream whose setup the SessionServer confirmed (give it the
// stream from `on_channel_open`), it decodes and records every client
// message and sends server messages, cursor images with their pixel
// payload included. Optional automatic answers: capabilities and statuses
// at start, a motion acknowledgement for every motion that asks for one,
// gamepad connection answers.
//
// Runs on the thread-default main context of the thread that creates it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <wuk/wuk-stream.h>

#include "protocol/input.pb-c.h"

namespace zul::testing {

// One decoded client message as the server read it.
struct InputClientMessage {
  std::shared_ptr<Zul__Input__ClientMessage> message;  // null: it did not decode
  std::string error;                                   // the decode error, if any
  std::vector<std::uint8_t> bytes;                     // the body as received
  std::int64_t received_us = 0;                        // monotonic
};

// A cursor image to send: its pixels (A, R, G, B) go into the payload.
struct CursorImageOut {
  std::uint64_t id = 0;
  std::uint32_t width = 0, height = 0, hotspot_x = 0, hotspot_y = 0;
  std::vector<std::uint8_t> pixels;
};

class InputChannelServer {
 public:
  struct Options {
    // Sent first: capabilities with these pointer modes (none: no message),
    // then one status update per (service, status).
    std::optional<std::vector<std::int32_t>> capabilities_pointer_modes;
    std::vector<std::pair<std::int32_t, std::int32_t>> statuses;
    // Answer every PointerMotionEvent with request_ack set.
    bool ack_motions = false;
    // Answer every GamepadConnectionRequest with this result (none: no answer).
    std::optional<std::int32_t> gamepad_connection_result;
    // Called for each decoded client message, after it was recorded.
    std::function<void(const InputClientMessage &)> on_message;
  };

  // Takes a reference on `stream` and starts reading.
  InputChannelServer(WukStream *stream, Options options);
  ~InputChannelServer();
  InputChannelServer(const InputChannelServer &) = delete;
  InputChannelServer &operator=(const InputChannelServer &) = delete;

  // Every message read so far, in order.
  const std::vector<InputClientMessage> &messages() const;
  // Those of one case (the envelope's field number).
  std::vector<const Zul__Input__ClientMessage *> messages_of(std::uint32_t field) const;
  void clear_messages();
  bool ended() const;

  // Sends a packed ServerMessage body with an optional payload.
  void send(const std::string &body, const std::vector<std::uint8_t> &payload = {});
  void send_capabilities(const std::vector<std::int32_t> &pointer_modes, std::size_t pixel_formats = 1);
  void send_status(std::int32_t service, std::int32_t status);
  void send_motion_ack(std::uint64_t sequence = 0);
  void send_pointer_position(std::uint32_t x, std::uint32_t y);
  // The images' pixels back to back in the payload (an image of id 0 adds
  // none); `payload` replaces them when given (short or broken payloads).
  void send_cursors(std::uint64_t current, bool hidden, const std::vector<CursorImageOut> &images,
                    std::optional<std::vector<std::uint8_t>> payload = std::nullopt);
  void send_invalidate_cursors(const std::vector<std::uint64_t> &ids);
  void send_invalidate_cursor_cache();
  struct Layout {
    std::int32_t keyboard_type = 0;
    std::string deprecated_identifier, language, country, script, windows, linux_id, macos;
  };
  void send_layout(const Layout &layout);
  void send_gamepad_connection_response(std::uint32_t device, std::int32_t result);
  void send_gamepad_disconnected(std::uint32_t device);
  void send_gamepad_vibration(std::uint32_t device, const std::vector<double> &intensities);
  void send_webauthn_request(const std::string &id, const std::string &request, std::int32_t type);
  void send_webauthn_cancel(const std::string &id);
  void send_key_injection_mode(std::int32_t mode);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zul::testing
