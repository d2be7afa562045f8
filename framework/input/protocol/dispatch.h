// What each server message of the input channel does: the handlers of the
// channel's server messages, over `DispatchHost`, which the channel object
// implements (its state, signals and queues) and the fuzz target stands in
// for. Runs on the channel's main-context thread, one message at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "protocol/protocol.h"

namespace zul::input::dispatch {

// Feature statuses, valued as the channel layer's ZulFeatureStatus.
enum class Status : int {
  NotAvailable = 0,
  Busy = 1,
  Available = 2,
  Attaching = 3,
  Attached = 4,
  Detaching = 5,
  Active = 6,
};
const char *status_name(Status status) noexcept;

// The nine services whose status the channel keeps.
enum class Service : int { Keyboard, Mouse, Touch, Pointer, Stylus, Gamepad, Sas, LockOsSession, Webauthn };
inline constexpr int kServiceCount = 9;
// The protocol's InputService value of a service and back.
std::optional<Service> service_from_protocol(std::int32_t value) noexcept;

struct Version {
  std::uint32_t major = 0, minor = 0;
  bool at_least(std::uint32_t ma, std::uint32_t mi) const noexcept {
    return major > ma || (major == ma && minor >= mi);
  }
};

// Cursor images larger than this on either side are refused: real cursors
// stay far below it, and it bounds what one image can make us allocate.
inline constexpr std::uint32_t kMaxCursorDimension = 1024;

// One valid cursor image of a cursor update: `pixels` is exactly
// width x height x 4 bytes of the payload (valid for the call only).
struct CursorImageData {
  std::uint64_t id = 0;
  std::uint32_t width = 0, height = 0, hotspot_x = 0, hotspot_y = 0;
  std::span<const std::uint8_t> pixels;
};

class DispatchHost {
 public:
  virtual ~DispatchHost() = default;
  virtual std::optional<Version> negotiated_version() const = 0;
  virtual Status status(Service service) const = 0;
  // Stores the status and emits the property's change notification.
  virtual void set_status(Service service, Status status) = 0;
  // Sets the flag (true only; no notification).
  virtual void set_supports_client_pointer() = 0;
  virtual void set_supports_server_pointer() = 0;
  virtual bool supports_server_pointer() const = 0;
  virtual bool supports_relative_mouse() const = 0;
  // Stores and notifies (called on a change only).
  virtual void set_supports_relative_mouse(bool value) = 0;
  virtual bool raw_key_injection_enabled() const = 0;
  // Stores and notifies (called on a change only).
  virtual void set_raw_key_injection_enabled(bool value) = 0;
  virtual void enqueue_control(protocol::ClientMessage message) = 0;
  // The motion acknowledgement: reopen the window, send the held motion.
  virtual void on_motion_ack() = 0;
  // Ends the channel with the protocol-error reason; `text` is the log line.
  virtual void protocol_error(const std::string &text) = 0;
  virtual std::string remote_description() const = 0;
  // The channel's signals.
  virtual void pointer_position_changed(std::int32_t x, std::int32_t y) = 0;
  virtual void cursor_received(const CursorImageData &image) = 0;
  virtual void cursor_invalidated(std::uint64_t id) = 0;
  virtual void cursor_update(std::uint64_t current_id, bool hidden) = 0;
  virtual void gamepad_connection_response(std::uint32_t device_id, bool accepted) = 0;
  virtual void gamepad_disconnected(std::uint32_t device_id) = 0;
  virtual void gamepad_vibration(std::uint32_t device_id, double first, double second) = 0;
  virtual void webauthn_request(const char *id, const char *request, int type) = 0;
  virtual void webauthn_cancel_request(const char *id) = 0;
};

// Reliability flags as the channel layer numbers them.
inline constexpr unsigned kUnreliable = 1;
inline constexpr unsigned kReceivedIncomplete = 2;
inline constexpr unsigned kReceivedLost = 4;

// One received message: `payload` is null when the message had none.
void on_message(DispatchHost &host, unsigned reliability, const protocol::ServerMessage *message,
                const std::span<const std::uint8_t> *payload);

// supports-relative-mouse := server pointer && mouse active && pointer
// active (notified on change only).
void apply_relative_mouse_rule(DispatchHost &host);

// The layout the client last announced, shared by every input channel of
// the process.
struct KeyboardLayoutDescriptor {
  std::string native_identifier;
  std::string language_code, country_code, script_tag;
  std::int32_t keyboard_type = 0;
};
void store_current_keyboard_layout(KeyboardLayoutDescriptor layout);
std::optional<KeyboardLayoutDescriptor> current_keyboard_layout();
// Forgets it (tests).
void reset_current_keyboard_layout();

// "UNKNOWN", "ANSI", "ISO", "JIS", "KS", "ABNT" ("UNKNOWN" outside 1..5).
const char *keyboard_type_name(std::int32_t value) noexcept;

}  // namespace zul::input::dispatch
