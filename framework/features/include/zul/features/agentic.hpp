// The agent channel's and the agent component's C++ operations.
// Main-context thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <wuk/capi/errors.hpp>
#include <wuk/runtime/result.h>
#include <zul/zul-agentic.h>

namespace zul::features::agentic_channel {

// Every bit ZulAgenticPermissions defines: the permissions signals carry no
// other bit.
inline constexpr unsigned kAllPermissions = ZUL_AGENTIC_PERMISSION_DISPLAY | ZUL_AGENTIC_PERMISSION_INPUT |
                                            ZUL_AGENTIC_PERMISSION_MCP_REDIRECTION |
                                            ZUL_AGENTIC_PERMISSION_CLIPBOARD_COPY |
                                            ZUL_AGENTIC_PERMISSION_CLIPBOARD_PASTE;

// One input event; a field named like a protocol field carries its value.
struct PointerMotion {
  std::uint32_t x = 0, y = 0;
  bool request_ack = false;
  std::uint64_t sequence_num = 0, last_button_sequence_num = 0;
};
struct PointerButton {
  bool press = true;  // PointerButtonPress, else PointerButtonRelease
  std::uint32_t button = 0, x = 0, y = 0;
  bool update_position = false;
  std::uint64_t sequence_num = 0;
  std::int64_t estimated_timestamp = 0;
};
enum class Axis : std::int32_t { X = 0, Y = 1, Z = 2 };
struct PointerAxis {
  Axis axis = Axis::X;
  std::int32_t value = 0;
  std::int64_t estimated_timestamp = 0;
};
enum class KeyLocation : std::int32_t { Standard = 0, Left = 1, Right = 2, Numpad = 3 };
enum class KeyKind { KeyDown, KeyUp, SpecialKeyDown, SpecialKeyUp };
struct Key {
  KeyKind kind = KeyKind::KeyDown;
  std::string text;  // the character, or the special key's name
  KeyLocation location = KeyLocation::Standard;
  std::uint32_t macos_key_code = 0;  // sent only with a physical key name
  std::optional<std::string> physical_key_name;
  std::optional<bool> caps_lock, num_lock, scroll_lock;
  std::int64_t estimated_timestamp = 0;
};
struct InputEvent {
  enum class Kind { PointerMotion, PointerButton, PointerAxis, Key } kind = Kind::PointerMotion;
  PointerMotion motion;
  PointerButton button;
  PointerAxis axis;
  Key key;
};

using Dimensions = std::vector<std::pair<std::string, std::string>>;

// Sends the event as an InputRequest with a fresh request id. Without the
// input permission: G_IO_ERROR_PERMISSION_DENIED "input capability not
// enabled", nothing sent.
wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> input(ZulAgenticChannel *self, const InputEvent &event);
// Sends a TelemetryMetricRequest with a fresh request id (no permission
// needed).
void send_telemetry(ZulAgenticChannel *self, const std::string &metric_name, double value, const std::string &unit,
                    const Dimensions &dimensions, std::int32_t metric_type);

bool display_available(ZulAgenticChannel *self);
bool input_available(ZulAgenticChannel *self);
bool mcp_available(ZulAgenticChannel *self);
bool clipboard_copy_available(ZulAgenticChannel *self);
bool clipboard_paste_available(ZulAgenticChannel *self);
// The first error the stream failed with (borrowed), or null.
const GError *stream_error(ZulAgenticChannel *self);

gulong connect_permissions_received(ZulAgenticChannel *self,
                                    std::function<void(ZulAgenticChannel *, ZulAgenticPermissions)> handler);
gulong connect_mcp_redirection_manifest_received(
    ZulAgenticChannel *self,
    std::function<void(ZulAgenticChannel *, const std::optional<std::string> &, const GError *)> handler);

// The process-wide request id counter: the value before an atomic
// increment (wraps at 2^32). Input and telemetry share it.
std::uint32_t next_request_id();

}  // namespace zul::features::agentic_channel

namespace zul::features::agentic {

ZulAgentic *agentic_new();

// The client's calls.
void set_agentic_channel(ZulAgentic *self, ZulAgenticChannel *channel);
void agentic_channel_disconnected(ZulAgentic *self, ZulDisconnectionReason reason);
// `start_us`: the monotonic time at which the completed round trip started.
void main_channel_round_trip(ZulAgentic *self, std::int64_t start_us);
void connection_closed(ZulAgentic *self);

// Entry points: G_IO_ERROR_NOT_CONNECTED "Channel not connected" without a
// channel, else the channel's answer.
wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> input(ZulAgentic *self, const agentic_channel::InputEvent &event);
wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> pointer_motion(ZulAgentic *self, std::uint32_t x, std::uint32_t y);
wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> pointer_button_press(
    ZulAgentic *self, std::uint32_t button, bool update_position, std::uint32_t x, std::uint32_t y);
wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> pointer_button_release(
    ZulAgentic *self, std::uint32_t button, bool update_position, std::uint32_t x, std::uint32_t y);
wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> pointer_axis(ZulAgentic *self, agentic_channel::Axis axis,
                                                        std::int32_t value);
wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> key_down(ZulAgentic *self, const std::string &text,
                                                    agentic_channel::KeyLocation location,
                                                    const std::optional<std::string> &physical_key_name,
                                                    std::uint32_t macos_key_code);
wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> key_up(ZulAgentic *self, const std::string &text,
                                                  agentic_channel::KeyLocation location,
                                                  const std::optional<std::string> &physical_key_name,
                                                  std::uint32_t macos_key_code);
wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> special_key_down(ZulAgentic *self, const std::string &name,
                                                            agentic_channel::KeyLocation location,
                                                            const std::optional<std::string> &physical_key_name,
                                                            std::uint32_t macos_key_code);
wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> special_key_up(ZulAgentic *self, const std::string &name,
                                                          agentic_channel::KeyLocation location,
                                                          const std::optional<std::string> &physical_key_name,
                                                          std::uint32_t macos_key_code);
wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> send_telemetry(ZulAgentic *self, const std::string &metric_name,
                                                          double value, const std::string &unit,
                                                          const agentic_channel::Dimensions &dimensions,
                                                          std::int32_t metric_type);

// The held channel (borrowed), or null.
ZulAgenticChannel *channel(ZulAgentic *self);
bool has_pending_closure(ZulAgentic *self);

// "AgenticChannelClosure { reason: TransportError, stream_error: Some(...) }".
std::string closure_debug_text(const ZulAgenticChannelClosure *closure);
// A new closure (the error is copied; null for none).
ZulAgenticChannelClosure *closure_new(ZulDisconnectionReason reason, const GError *stream_error);

}  // namespace zul::features::agentic
