// The server's half of the input channel over a transport stream.
#include <zul/testing/input_channel_server.hpp>

#include <wuk/wuk-message.h>
#include <zul/testing/channel_reader.hpp>

#include "protocol/protocol.h"

namespace zul::testing {

struct InputChannelServer::State : ChannelServerStream {
  Options options;
  std::vector<InputClientMessage> messages;
  bool ended = false;
};

namespace {

using InputStatePtr = std::shared_ptr<InputChannelServer::State>;

std::string input_pack(const ProtobufCMessage *message) { return pack_channel_message(*message); }

template <typename Fill>
std::string input_server_message(Fill fill) {
  Zul__Input__ServerMessage message = ZUL__INPUT__SERVER_MESSAGE__INIT;
  fill(message);
  return input_pack(&message.base);
}

char *input_c(const std::string &text) { return const_cast<char *>(text.c_str()); }

void input_write(const InputStatePtr &state, const std::string &body, const std::vector<std::uint8_t> &payload) {
  write_channel_message(state->stream, state->cancellable, body,
                        payload.empty() ? std::nullopt
                                        : std::optional<std::string>(std::string(payload.begin(), payload.end())));
}

void input_answer(const InputStatePtr &state, const Zul__Input__ClientMessage &m) {
  if (m.msg_case == ZUL__INPUT__CLIENT_MESSAGE__MSG_POINTER_MOTION_EVENT && state->options.ack_motions &&
      m.pointer_motion_event->request_ack) {
    Zul__Input__PointerMotionAck ack = ZUL__INPUT__POINTER_MOTION_ACK__INIT;
    input_write(state, input_server_message([&](Zul__Input__ServerMessage &s) {
                  s.msg_case = ZUL__INPUT__SERVER_MESSAGE__MSG_POINTER_MOTION_ACK;
                  s.pointer_motion_ack = &ack;
                }),
                {});
  }
  if (m.msg_case == ZUL__INPUT__CLIENT_MESSAGE__MSG_GAMEPAD_CONNECTION_REQUEST &&
      state->options.gamepad_connection_result) {
    Zul__Input__GamepadConnectionResponse r = ZUL__INPUT__GAMEPAD_CONNECTION_RESPONSE__INIT;
    r.device_id = m.gamepad_connection_request->device_id;
    r.result = static_cast<Zul__Input__GamepadConnectionResult>(*state->options.gamepad_connection_result);
    input_write(state, input_server_message([&](Zul__Input__ServerMessage &s) {
                  s.msg_case = ZUL__INPUT__SERVER_MESSAGE__MSG_GAMEPAD_CONNECTION_RESPONSE;
                  s.gamepad_connection_response = &r;
                }),
                {});
  }
}

void input_read_next(InputStatePtr state);

void input_on_read(GObject *source, GAsyncResult *result, gpointer data) {
  std::unique_ptr<InputStatePtr> holder(static_cast<InputStatePtr *>(data));
  InputStatePtr state = *holder;
  GError *error = nullptr;
  WukMessage *message = wuk_stream_read_finish(WUK_STREAM(source), result, &error);
  if (message == nullptr) {
    state->ended = true;
    g_error_free(error);
    return;
  }
  GBytes *body = wuk_message_body(message);
  gsize size = 0;
  const auto *bytes = static_cast<const std::uint8_t *>(g_bytes_get_data(body, &size));
  InputClientMessage record;
  record.bytes.assign(bytes, bytes + size);
  record.received_us = g_get_monotonic_time();
  auto decoded = zul::input::protocol::kSchema.decode_client(record.bytes);
  if (decoded.is_ok()) {
    record.message = std::shared_ptr<Zul__Input__ClientMessage>(
        reinterpret_cast<Zul__Input__ClientMessage *>(std::move(decoded).value().release()),
        [](Zul__Input__ClientMessage *m) { protobuf_c_message_free_unpacked(&m->base, nullptr); });
  } else {
    record.error = decoded.error();
  }
  g_bytes_unref(body);
  g_object_unref(message);
  state->messages.push_back(record);
  if (record.message) input_answer(state, *record.message);
  if (state->options.on_message) state->options.on_message(state->messages.back());
  input_read_next(state);
}

void input_read_next(InputStatePtr state) {
  WukStream *stream = state->stream;
  GCancellable *cancellable = state->cancellable;
  wuk_stream_read_async(stream, cancellable, input_on_read, new InputStatePtr(std::move(state)));
}

}  // namespace

InputChannelServer::InputChannelServer(WukStream *stream, Options options) : state_(std::make_shared<State>()) {
  state_->stream = WUK_STREAM(g_object_ref(stream));
  state_->options = std::move(options);
  if (state_->options.capabilities_pointer_modes) send_capabilities(*state_->options.capabilities_pointer_modes);
  for (auto [service, status] : state_->options.statuses) send_status(service, status);
  input_read_next(state_);
}

InputChannelServer::~InputChannelServer() { g_cancellable_cancel(state_->cancellable); }

const std::vector<InputClientMessage> &InputChannelServer::messages() const { return state_->messages; }

std::vector<const Zul__Input__ClientMessage *> InputChannelServer::messages_of(std::uint32_t field) const {
  std::vector<const Zul__Input__ClientMessage *> out;
  for (const auto &m : state_->messages)
    if (m.message && static_cast<std::uint32_t>(m.message->msg_case) == field) out.push_back(m.message.get());
  return out;
}

void InputChannelServer::clear_messages() { state_->messages.clear(); }
bool InputChannelServer::ended() const { return state_->ended; }

void InputChannelServer::send(const std::string &body, const std::vector<std::uint8_t> &payload) {
  input_write(state_, body, payload);
}

void InputChannelServer::send_capabilities(const std::vector<std::int32_t> &pointer_modes, std::size_t pixel_formats) {
  std::vector<Zul__Input__InputPointerMode> modes;
  for (auto m : pointer_modes) modes.push_back(static_cast<Zul__Input__InputPointerMode>(m));
  std::vector<Zul__Input__CursorImagePixelFormat> formats(pixel_formats, ZUL__INPUT__CURSOR_IMAGE_PIXEL_FORMAT__RawArgbData);
  Zul__Input__Capabilities c = ZUL__INPUT__CAPABILITIES__INIT;
  c.n_supported_pointer_modes = modes.size();
  c.supported_pointer_modes = modes.data();
  c.n_supported_cursor_image_pixel_formats = formats.size();
  c.supported_cursor_image_pixel_formats = formats.data();
  send(input_server_message([&](Zul__Input__ServerMessage &s) {
    s.msg_case = ZUL__INPUT__SERVER_MESSAGE__MSG_CAPABILITIES;
    s.capabilities = &c;
  }));
}

void InputChannelServer::send_status(std::int32_t service, std::int32_t status) {
  Zul__Input__StatusUpdate u = ZUL__INPUT__STATUS_UPDATE__INIT;
  u.input_service = static_cast<Zul__Input__InputService>(service);
  u.input_status = static_cast<Zul__Input__InputStatus>(status);
  send(input_server_message([&](Zul__Input__ServerMessage &s) {
    s.msg_case = ZUL__INPUT__SERVER_MESSAGE__MSG_STATUS_UPDATE;
    s.status_update = &u;
  }));
}

void InputChannelServer::send_motion_ack(std::uint64_t sequence) {
  Zul__Input__PointerMotionAck ack = ZUL__INPUT__POINTER_MOTION_ACK__INIT;
  ack.sequence_num = sequence;
  send(input_server_message([&](Zul__Input__ServerMessage &s) {
    s.msg_case = ZUL__INPUT__SERVER_MESSAGE__MSG_POINTER_MOTION_ACK;
    s.pointer_motion_ack = &ack;
  }));
}

void InputChannelServer::send_pointer_position(std::uint32_t x, std::uint32_t y) {
  Zul__Input__PointerPosition p = ZUL__INPUT__POINTER_POSITION__INIT;
  p.x = x;
  p.y = y;
  send(input_server_message([&](Zul__Input__ServerMessage &s) {
    s.msg_case = ZUL__INPUT__SERVER_MESSAGE__MSG_POINTER_POSITION;
    s.pointer_position = &p;
  }));
}

void InputChannelServer::send_cursors(std::uint64_t current, bool hidden, const std::vector<CursorImageOut> &images,
                                      std::optional<std::vector<std::uint8_t>> payload) {
  std::vector<Zul__Input__CursorImage> out(images.size());
  std::vector<Zul__Input__CursorImage *> pointers;
  std::vector<std::uint8_t> pixels;
  for (std::size_t i = 0; i < images.size(); ++i) {
    out[i] = ZUL__INPUT__CURSOR_IMAGE__INIT;
    out[i].id = images[i].id;
    out[i].width = images[i].width;
    out[i].height = images[i].height;
    out[i].hotspot_x = images[i].hotspot_x;
    out[i].hotspot_y = images[i].hotspot_y;
    out[i].pixel_format = ZUL__INPUT__CURSOR_IMAGE_PIXEL_FORMAT__RawArgbData;
    pointers.push_back(&out[i]);
    if (images[i].id != 0) pixels.insert(pixels.end(), images[i].pixels.begin(), images[i].pixels.end());
  }
  Zul__Input__PointerCursors c = ZUL__INPUT__POINTER_CURSORS__INIT;
  c.current_cursor_id = current;
  c.hidden = hidden;
  c.n_cursor_images = pointers.size();
  c.cursor_images = pointers.data();
  send(input_server_message([&](Zul__Input__ServerMessage &s) {
         s.msg_case = ZUL__INPUT__SERVER_MESSAGE__MSG_POINTER_CURSORS;
         s.pointer_cursors = &c;
       }),
       payload ? *payload : pixels);
}

void InputChannelServer::send_invalidate_cursors(const std::vector<std::uint64_t> &ids) {
  std::vector<std::uint64_t> copy = ids;
  Zul__Input__PointerInvalidateCursors m = ZUL__INPUT__POINTER_INVALIDATE_CURSORS__INIT;
  m.n_ids = copy.size();
  m.ids = copy.data();
  send(input_server_message([&](Zul__Input__ServerMessage &s) {
    s.msg_case = ZUL__INPUT__SERVER_MESSAGE__MSG_POINTER_INVALIDATE_CURSORS;
    s.pointer_invalidate_cursors = &m;
  }));
}

void InputChannelServer::send_invalidate_cursor_cache() {
  Zul__Input__PointerInvalidateCursorCache m = ZUL__INPUT__POINTER_INVALIDATE_CURSOR_CACHE__INIT;
  send(input_server_message([&](Zul__Input__ServerMessage &s) {
    s.msg_case = ZUL__INPUT__SERVER_MESSAGE__MSG_POINTER_INVALIDATE_CURSOR_CACHE;
    s.pointer_invalidate_cursor_cache = &m;
  }));
}

void InputChannelServer::send_layout(const Layout &l) {
  Zul__Input__KeyboardLayoutUpdateEvent m = ZUL__INPUT__KEYBOARD_LAYOUT_UPDATE_EVENT__INIT;
  m.keyboard_type = static_cast<Zul__Input__ProtocolKeyboardType>(l.keyboard_type);
  m.deprecated_native_layout_identifier = input_c(l.deprecated_identifier);
  m.language_code = input_c(l.language);
  m.country_code = input_c(l.country);
  m.script_tag = input_c(l.script);
  m.native_layout_identifier_windows = input_c(l.windows);
  m.native_layout_identifier_linux = input_c(l.linux_id);
  m.native_layout_identifier_macos = input_c(l.macos);
  send(input_server_message([&](Zul__Input__ServerMessage &s) {
    s.msg_case = ZUL__INPUT__SERVER_MESSAGE__MSG_KEYBOARD_LAYOUT_UPDATE_EVENT;
    s.keyboard_layout_update_event = &m;
  }));
}

void InputChannelServer::send_gamepad_connection_response(std::uint32_t device, std::int32_t result) {
  Zul__Input__GamepadConnectionResponse r = ZUL__INPUT__GAMEPAD_CONNECTION_RESPONSE__INIT;
  r.device_id = device;
  r.result = static_cast<Zul__Input__GamepadConnectionResult>(result);
  send(input_server_message([&](Zul__Input__ServerMessage &s) {
    s.msg_case = ZUL__INPUT__SERVER_MESSAGE__MSG_GAMEPAD_CONNECTION_RESPONSE;
    s.gamepad_connection_response = &r;
  }));
}

void InputChannelServer::send_gamepad_disconnected(std::uint32_t device) {
  Zul__Input__GamepadDisconnected d = ZUL__INPUT__GAMEPAD_DISCONNECTED__INIT;
  d.device_id = device;
  send(input_server_message([&](Zul__Input__ServerMessage &s) {
    s.msg_case = ZUL__INPUT__SERVER_MESSAGE__MSG_GAMEPAD_DISCONNECTED;
    s.gamepad_disconnected = &d;
  }));
}

void InputChannelServer::send_gamepad_vibration(std::uint32_t device, const std::vector<double> &intensities) {
  std::vector<Zul__Input__MotorVibration> motors(intensities.size());
  std::vector<Zul__Input__MotorVibration *> pointers;
  for (std::size_t i = 0; i < motors.size(); ++i) {
    motors[i] = ZUL__INPUT__MOTOR_VIBRATION__INIT;
    motors[i].motor_id = static_cast<std::uint32_t>(i);
    motors[i].intensity = intensities[i];
    pointers.push_back(&motors[i]);
  }
  Zul__Input__GamepadVibration v = ZUL__INPUT__GAMEPAD_VIBRATION__INIT;
  v.device_id = device;
  v.n_motors = pointers.size();
  v.motors = pointers.data();
  send(input_server_message([&](Zul__Input__ServerMessage &s) {
    s.msg_case = ZUL__INPUT__SERVER_MESSAGE__MSG_GAMEPAD_VIBRATION;
    s.gamepad_vibration = &v;
  }));
}

void InputChannelServer::send_webauthn_request(const std::string &id, const std::string &request, std::int32_t type) {
  Zul__Input__WebauthnRequest r = ZUL__INPUT__WEBAUTHN_REQUEST__INIT;
  r.id = input_c(id);
  r.request = input_c(request);
  r.type = static_cast<Zul__Input__WebauthnRequestType>(type);
  send(input_server_message([&](Zul__Input__ServerMessage &s) {
    s.msg_case = ZUL__INPUT__SERVER_MESSAGE__MSG_WEBAUTHN_REQUEST;
    s.webauthn_request = &r;
  }));
}

void InputChannelServer::send_webauthn_cancel(const std::string &id) {
  Zul__Input__WebauthnCancelRequest r = ZUL__INPUT__WEBAUTHN_CANCEL_REQUEST__INIT;
  r.id = input_c(id);
  send(input_server_message([&](Zul__Input__ServerMessage &s) {
    s.msg_case = ZUL__INPUT__SERVER_MESSAGE__MSG_WEBAUTHN_CANCEL_REQUEST;
    s.webauthn_cancel_request = &r;
  }));
}

void InputChannelServer::send_key_injection_mode(std::int32_t mode) {
  Zul__Input__KeyInjectionModeUpdate u = ZUL__INPUT__KEY_INJECTION_MODE_UPDATE__INIT;
  u.mode = static_cast<Zul__Input__KeyInjectionModeUpdate__KeyInjectionMode>(mode);
  send(input_server_message([&](Zul__Input__ServerMessage &s) {
    s.msg_case = ZUL__INPUT__SERVER_MESSAGE__MSG_KEY_INJECTION_MODE_UPDATE;
    s.key_injection_mode_update = &u;
  }));
}

}  // namespace zul::testing
