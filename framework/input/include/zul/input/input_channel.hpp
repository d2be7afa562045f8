// The input channel's C++ operations: version queries, the two send paths
// and every send operation, and the hand-over of the input timing record.
// Main-context thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <zul/channel/message_stream.hpp>
#include <zul/session/connection.hpp>
#include <zul/zul-input-channel.h>

namespace zul::input::protocol {
struct ClientMessage;
struct SingleTouch;
struct Stylus;
}  // namespace zul::input::protocol

namespace zul::input {

// The lock keys the keyboard knows about (none: unknown).
struct LockRecord {
  std::optional<bool> caps_lock, num_lock, scroll_lock;
};

// One key as the keyboard component hands it over.
struct Key {
  std::string text;  // the character, or the key name of a special key
  int location = 0;  // 0 standard, 1 left, 2 right, 3 numpad
  std::uint32_t mac_virtual_key_code = 65535;
  bool special = false;
  // The W3C UI Events code name of the key, when the key table has one.
  std::optional<std::string> physical_key_name;
};

// The layout detection's keyboard types.
enum class KeyboardType { UnknownUnsupportedPlatform, Unknown, Ansi, Iso, Jis, Ks, Abnt };

struct KeyboardLanguage {
  std::string language_code, country_code, script_tag;
};

namespace input_channel {

inline constexpr std::uint32_t kMotionWindow = 10;
// How long a held-back motion waits for the server's acknowledgement: a
// server that never answers (or lost the answer) must not stop the pointer
// for good, so the window reopens on its own after this.
inline constexpr std::uint32_t kMotionAckTimeoutMs = 500;
inline constexpr std::int64_t kIdleThresholdUs = 1'000'000;

// The negotiated version's parts, when negotiated.
std::optional<std::pair<std::uint32_t, std::uint32_t>> negotiated_protocol_version(ZulInputChannel *self);
bool supports_keyboard_layout_update(ZulInputChannel *self);
bool supports_stylus_middle_click(ZulInputChannel *self);

// The two paths: input events (update the last input time, carry their
// enqueue time from 1.8 on) and control messages.
void enqueue_input(ZulInputChannel *self, protocol::ClientMessage message);
void enqueue_control(ZulInputChannel *self, protocol::ClientMessage message);

// Input path (callers check the preconditions; a send that breaks one is
// logged and dropped).
void send_key_press_event(ZulInputChannel *self, const Key &key, const LockRecord &locks);
void send_key_release_event(ZulInputChannel *self, const Key &key, const LockRecord &locks);
void send_pointer_motion_event(ZulInputChannel *self, std::int32_t x, std::int32_t y);
// The motion window reopened: on the server's acknowledgement, or once a
// held-back motion waited kMotionAckTimeoutMs for it; the held-back motion
// (the latest position) is sent, not counted.
void reopen_motion_window(ZulInputChannel *self);
void send_pointer_relative_motion_event(ZulInputChannel *self, std::int32_t dx, std::int32_t dy);
void send_button_press_event(ZulInputChannel *self, std::int32_t button);
void send_button_release_event(ZulInputChannel *self, std::int32_t button);
void send_button_press_event_with_position(ZulInputChannel *self, std::int32_t button, std::int32_t x,
                                           std::int32_t y);
void send_button_release_event_with_position(ZulInputChannel *self, std::int32_t button, std::int32_t x,
                                             std::int32_t y);
void send_scroll_event(ZulInputChannel *self, std::int32_t axis, std::int32_t value);
void send_touch_event(ZulInputChannel *self, std::uint32_t group_id, std::vector<protocol::SingleTouch> touches);
void send_stylus_event(ZulInputChannel *self, protocol::Stylus event);
void send_gamepad_event(ZulInputChannel *self, std::uint32_t device_id, std::vector<std::uint32_t> buttons,
                        std::vector<std::pair<std::uint32_t, double>> axes);

// Control path.
void send_lock_os_session(ZulInputChannel *self);
void send_webauthn_response(ZulInputChannel *self, const std::string &request_id, const std::string &response);
void send_webauthn_client_capability(ZulInputChannel *self, std::uint32_t version);
void send_gamepad_connection_request(ZulInputChannel *self, std::uint32_t device_id, std::int32_t gamepad_type);
void send_gamepad_disconnection_request(ZulInputChannel *self, std::uint32_t device_id);
void request_cursor(ZulInputChannel *self, std::uint64_t cursor_id);
void send_keyboard_layout_update(ZulInputChannel *self, const std::string &native_identifier, KeyboardType type,
                                 const KeyboardLanguage &language, const std::string &platform = "macOS");
void maybe_send_idle(ZulInputChannel *self);

// [CapsLock, NumLock, ScrollLock] of the known locks, in that order.
std::vector<std::pair<std::int32_t, bool>> lock_state_array(const LockRecord &locks);

void set_frame_responsiveness_state(ZulInputChannel *self, std::shared_ptr<session::FrameResponsivenessState> state);
std::shared_ptr<channel::InputSignals> input_signals(ZulInputChannel *self);

// The motion window's counters (tests and benchmarks).
struct MotionWindowState {
  std::uint64_t unacknowledged = 0;
  std::uint64_t ack_request_counter = 0;
  bool motion_pending = false;
};
MotionWindowState motion_window_state(ZulInputChannel *self);

}  // namespace input_channel
}  // namespace zul::input
