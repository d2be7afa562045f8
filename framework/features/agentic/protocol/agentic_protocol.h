// The "agentic" channel's protocol (package zul.agentic) over protobuf-c:
// the server envelope's checked decoder, the two client requests this
// client sends (input and telemetry) as owned C++ values with their encoder,
// the result codes with their names and GIO errors, and the debug texts the
// channel's records print.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <wuk/runtime/result.h>
#include <wuk/wire/protobuf_decode.h>
#include <zul/channel/schema.hpp>

#include "agentic.pb-c.h"

namespace zul::features::agentic::protocol {

using ServerMessage = Zul__Agentic__ServerMessage;

// Both envelopes, decoded as every channel decodes a peer's bytes (a
// repeated member merges, strings must be UTF-8, enumerations keep any
// number; a body without a member decodes, and the channel refuses it).
inline constexpr zul::channel::Schema<Zul__Agentic__ServerMessage, Zul__Agentic__ClientMessage> kSchema{
    &zul__agentic__server_message__descriptor, &zul__agentic__client_message__descriptor};

// ---- result codes ----------------------------------------------------------

enum class ResultCode : std::int32_t {
  Success = 0,
  NotAuthorized = 1,
  BackendUnavailable = 2,
  Cancelled = 3,
  InvalidArgument = 4,
  UnimplementedCommand = 5,
  Failed = 6,
};
// A number outside 0..6 counts as success.
ResultCode result_code(std::int32_t wire) noexcept;
// "Success", "NotAuthorized", ... as records show them.
const char *result_code_name(ResultCode code) noexcept;
// "SUCCESS", "NOT_AUTHORIZED", ... (the errors' default texts).
const char *result_code_wire_name(ResultCode code) noexcept;
// The GIO error of a code (none for success); the message is `message`
// when given, else the code's wire name. The caller owns the error.
GError *resolve_response_code(ResultCode code, const std::optional<std::string> &message);

// ---- input events ----------------------------------------------------------

struct PointerMotion {
  std::uint32_t x = 0, y = 0;
  bool request_ack = false;
  std::uint64_t sequence_num = 0, last_button_sequence_num = 0;
};
struct PointerButton {
  bool press = true;
  std::uint32_t button = 0, x = 0, y = 0;
  bool update_position = false;
  std::uint64_t sequence_num = 0;
  std::int64_t estimated_timestamp = 0;
};
enum class Axis : std::int32_t { X = 0, Y = 1, Z = 2 };
struct PointerAxisEvent {
  Axis axis = Axis::X;
  std::int32_t value = 0;
  std::int64_t estimated_timestamp = 0;
};
enum class KeyLocation : std::int32_t { Standard = 0, Left = 1, Right = 2, Numpad = 3 };
enum class KeyKind { KeyDown, KeyUp, SpecialKeyDown, SpecialKeyUp };
struct KeyEvent {
  KeyKind kind = KeyKind::KeyDown;
  std::string text;
  KeyLocation location = KeyLocation::Standard;
  std::uint32_t macos_key_code = 0;
  std::optional<std::string> physical_key_name;
  std::optional<bool> caps_lock, num_lock, scroll_lock;
  std::int64_t estimated_timestamp = 0;
};
using InputEvent = std::variant<PointerMotion, PointerButton, PointerAxisEvent, KeyEvent>;

struct Telemetry {
  std::string metric_name;
  double value = 0;
  std::string unit;
  std::vector<std::pair<std::string, std::string>> dimensions;
  std::int32_t metric_type = 0;
};

// The encoded ClientMessage of an InputRequest or a TelemetryMetricRequest.
// The macOS key code travels only inside the physical key, which is sent
// only with a physical key name.
std::vector<std::uint8_t> encode_input_request(std::uint32_t request_id, const InputEvent &event);
std::vector<std::uint8_t> encode_telemetry_request(std::uint32_t request_id, const Telemetry &telemetry);

// ---- texts -------------------------------------------------------------------

// "AgenticPermissions { display: true, input: false, ... }".
std::string permissions_debug_text(const Zul__Agentic__AgenticPermissions &permissions);
// A double in plain decimal notation, in the shortest form that reads back
// the same (1 for 1.0, 0.25 for 0.25, no exponent).
std::string shortest_double(double value);

}  // namespace zul::features::agentic::protocol
