/*
 * Turns each decoded message of the input channel's server into calls on a DispatchHost.
 * on_message is the entry: it drops damaged messages, reports empty ones as protocol errors and
 * hands the rest to one handler per message kind. The handlers turn wire numbers into the local
 * enumerations, check the service status or protocol version where a message depends on it, and
 * then call the host, which holds the channel's state. The one state kept here is the current
 * keyboard layout, shared by the whole process behind a mutex; layout updates from the server are
 * compared with it but never change it.
 */
#include "protocol/dispatch.h"

#include <wuk/wire/protobuf_decode.h>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include <wuk/runtime/quote.h>
#include <zul/core/enum_text.hpp>
#include <zul/log.hpp>

namespace zul::input::dispatch {
namespace {

constexpr const char *kDispatchTarget = "ZUL:input";

// The layout last stored by store_current_keyboard_layout, empty before the first store and after
// a reset. Hold the mutex for every read or write of the layout.
struct CurrentLayout {
  std::mutex mutex;
  std::optional<KeyboardLayoutDescriptor> layout;
};

CurrentLayout &current_layout() {
  // Created on first use, which C++ makes thread-safe for a function's static, and never deleted,
  // so code that runs during static destruction still finds a live mutex.
  static CurrentLayout *layout = new CurrentLayout();
  return *layout;
}

// An enumeration field as the int32 the wire carried: protobuf-c keeps any
// number, which the generated C++ view of the enumeration may not hold.
template <typename E>
std::int32_t wire_value(const E &field) {
  return wuk::wire::protobuf::enum_field_value(field);
}

// A server's text escaped for a log line, without the surrounding quotes.
std::string dispatch_escaped(const std::string &text) {
  // The quoted form has one quote at each end: Linux comes back as 7 characters, and the 5 from
  // index 1 are kept.
  const std::string quoted = wuk::debug_quoted(text);
  return quoted.substr(1, quoted.size() - 2);
}

// Only these four states are taken from the wire. Any other number is logged and becomes
// NotAvailable, so an unknown status turns a service off rather than leaving it as it was.
Status status_from_protocol(std::int32_t value) {
  switch (value) {
    case ZUL__INPUT__INPUT_STATUS__NotAvailable: return Status::NotAvailable;
    case ZUL__INPUT__INPUT_STATUS__Available: return Status::Available;
    case ZUL__INPUT__INPUT_STATUS__Active: return Status::Active;
    case ZUL__INPUT__INPUT_STATUS__Busy: return Status::Busy;
    default:
      ZUL_LOG_WARN(kDispatchTarget, "Invalid input status: {}", value);
      return Status::NotAvailable;
  }
}

// The services as the status lines name them.
constexpr auto kDispatchServiceTexts = zul::enum_texts<Service>({
    {Service::Keyboard, "Keyboard"},
    {Service::Mouse, "Mouse"},
    {Service::Touch, "Touch"},
    {Service::Pointer, "Pointer"},
    {Service::Stylus, "Stylus"},
    {Service::Gamepad, "Gamepad"},
    {Service::Sas, "SAS"},
    {Service::LockOsSession, "Lock OS session"},
    {Service::Webauthn, "Webauthn"},
});
static_assert(kDispatchServiceTexts.covers(Service::Keyboard, Service::Webauthn));
// A service counted in kServiceCount but given no row above stops the build here.
static_assert(kDispatchServiceTexts.size() == kServiceCount);

const char *status_line(Service service) { return kDispatchServiceTexts.c_str(service, ""); }

// Records the pointer modes the server offers and answers with the client's preferences. Modes are
// only ever switched on here: a mode absent from the message is not cleared on the host.
void handle_capabilities(DispatchHost &host, const Zul__Input__Capabilities &m) {
  ZUL_LOG_INFO(kDispatchTarget, "Input capabilities");
  for (std::size_t i = 0; i < m.n_supported_pointer_modes; ++i) {
    const std::int32_t mode = wire_value(m.supported_pointer_modes[i]);
    if (mode == ZUL__INPUT__INPUT_POINTER_MODE__Client) {
      ZUL_LOG_INFO(kDispatchTarget, " - supports client pointer");
      host.set_supports_client_pointer();
    } else if (mode == ZUL__INPUT__INPUT_POINTER_MODE__Server) {
      ZUL_LOG_INFO(kDispatchTarget, " - supports server pointer");
      host.set_supports_server_pointer();
    } else {
      ZUL_LOG_WARN(kDispatchTarget, "Invalid Pointer Mode value: {}", mode);
    }
  }
  // Must follow the loop, because the rule reads the server pointer support that the loop may just
  // have set.
  apply_relative_mouse_rule(host);
  ZUL_LOG_INFO(kDispatchTarget, "  - supports {} cursor image pixel formats", m.n_supported_cursor_image_pixel_formats);
  ZUL_LOG_INFO(kDispatchTarget, "Unreliable input active: NO");
  protocol::Preferences preferences;
  // Raw ARGB is what handle_pointer_cursors counts on when it takes 4 bytes for each pixel of an
  // image.
  preferences.preferred_cursor_image_pixel_format = ZUL__INPUT__CURSOR_IMAGE_PIXEL_FORMAT__RawArgbData;
  preferences.preferred_stylus_buttons_mapping = ZUL__INPUT__PREFERENCES__STYLUS_BUTTONS_MAPPING__Raw;
  preferences.prefer_translation_key_injection_mode = false;
  host.enqueue_control(protocol::make(preferences));
}

// Applies one service's new status. The status is converted before the service is looked up, so a
// bad status number is logged even when the service is unknown too.
void handle_status_update(DispatchHost &host, const Zul__Input__StatusUpdate &m) {
  const Status status = status_from_protocol(wire_value(m.input_status));
  const std::optional<Service> service = service_from_protocol(wire_value(m.input_service));
  if (!service) {
    ZUL_LOG_DEBUG(kDispatchTarget, "Unknown service status update: {}", wire_value(m.input_service));
    return;
  }
  const Status old = host.status(*service);
  // A repeated status ends here, so the host's setter runs only on real changes.
  if (old == status) return;
  ZUL_LOG_INFO(kDispatchTarget, "{} status changed from {} to {}", status_line(*service), status_name(old),
               status_name(status));
  host.set_status(*service, status);
  // These two statuses are inputs of the relative mouse rule, which reads them back from the host;
  // set_status therefore has to come first.
  if (*service == Service::Mouse || *service == Service::Pointer) apply_relative_mouse_rule(host);
}

// The pixels of the images travel back to back in the payload; an image
// with id 0 has none. Sizes are checked in 64 bits against what is left.
void handle_pointer_cursors(DispatchHost &host, const Zul__Input__PointerCursors &m,
                            const std::span<const std::uint8_t> *payload) {
  ZUL_LOG_TRACE(kDispatchTarget, "Pointer cursors update");
  if (host.status(Service::Pointer) != Status::Active) {
    ZUL_LOG_DEBUG(kDispatchTarget, "Skipping pointer cursors update. The pointer service is not active");
    return;
  }
  // Start of the next image's pixels in the payload. A 32x32 image followed by a 16x16 one are
  // read at 0 and 4096, and the offset ends at 5120.
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < m.n_cursor_images; ++i) {
    const Zul__Input__CursorImage &image = *m.cursor_images[i];
    if (image.id == 0) {
      ZUL_LOG_WARN(kDispatchTarget, "Received cursor image with invalid id");
      continue;
    }
    // At most 2^32-1 squared times 4: fits in 64 bits only below 2^62.
    const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
    // The limit of 2^61 pixels keeps the byte count at 2^63 or less, so neither the multiplication
    // nor adding the offset, which never passes the payload's size, can wrap. The limit has to be
    // tested before the sum is formed. Without a payload even an image with an empty side ends the
    // loop.
    if (payload == nullptr || pixels > (std::uint64_t{1} << 61) || offset + pixels * 4 > payload->size()) {
      ZUL_LOG_WARN(kDispatchTarget, "Invalid data for pointer cursors");
      // Stops instead of skipping: later images lie behind this one's bytes, so their start is no
      // longer known. The current cursor is still updated below.
      break;
    }
    const std::uint64_t size = pixels * 4;
    if (image.width > kMaxCursorDimension || image.height > kMaxCursorDimension) {
      ZUL_LOG_WARN(kDispatchTarget, "Skipping cursor image {} of {}x{} pixels: larger than {} pixels on a side",
                   image.id, image.width, image.height, kMaxCursorDimension);
      // The skipped image's bytes are in the payload all the same; without this step the next
      // image would be read from the wrong place.
      offset += size;
      continue;
    }
    CursorImageData data;
    data.id = image.id;
    data.width = image.width;
    data.height = image.height;
    // Keeps the hot spot inside the image: 40 in an image 32 wide becomes 31. An empty side is
    // handled apart because width - 1 is unsigned and would wrap to the largest 32-bit number.
    data.hotspot_x = image.width == 0 ? 0 : std::min(image.hotspot_x, image.width - 1);
    data.hotspot_y = image.height == 0 ? 0 : std::min(image.hotspot_y, image.height - 1);
    data.pixels = payload->subspan(offset, size);
    host.cursor_received(data);
    offset += size;
  }
  ZUL_LOG_TRACE(kDispatchTarget, "Cursor id: {}, cursor is {}", m.current_cursor_id, m.hidden ? "hidden" : "shown");
  // Runs after the images, so that a cursor sent in this same message has reached the host before
  // it is named as the current one.
  host.cursor_update(m.current_cursor_id, m.hidden);
}

// Serves two message kinds: a list of cursor ids, and the invalidation of the whole cache, for
// which on_message passes null. The host is told of the latter with id 0, a number that
// handle_pointer_cursors never accepts for an image. An empty list calls nothing.
void handle_invalidation(DispatchHost &host, const Zul__Input__PointerInvalidateCursors *ids) {
  ZUL_LOG_TRACE(kDispatchTarget, "Pointer invalidate cursors");
  if (host.status(Service::Pointer) != Status::Active) {
    ZUL_LOG_DEBUG(kDispatchTarget, "Skipping pointer cursor invalidation. The pointer service is not active");
    return;
  }
  if (ids == nullptr) {
    host.cursor_invalidated(0);
    return;
  }
  for (std::size_t i = 0; i < ids->n_ids; ++i) host.cursor_invalidated(ids->ids[i]);
}

// Logs the server's layout and whether it matches the stored one. Nothing is passed on to the host
// and the stored layout stays as it is.
void handle_keyboard_layout_update(DispatchHost &host, const Zul__Input__KeyboardLayoutUpdateEvent &m) {
  std::string platform, identifier;
  const auto version = host.negotiated_version();
  // Absent strings may arrive as null pointers, from which a std::string must not be built; they
  // are read as empty.
  auto text = [](const char *s) { return std::string(s != nullptr ? s : ""); };
  // From 1.6 on each platform has its own field, and the first filled one wins in the order Linux,
  // macOS, Windows. Windows is also the answer when all three are empty. An unknown version takes
  // the older branch.
  if (version && version->at_least(1, 6)) {
    if (!text(m.native_layout_identifier_linux).empty()) {
      platform = "Linux";
      identifier = text(m.native_layout_identifier_linux);
    } else if (!text(m.native_layout_identifier_macos).empty()) {
      platform = "macOS";
      identifier = text(m.native_layout_identifier_macos);
    } else {
      platform = "Windows";
      identifier = text(m.native_layout_identifier_windows);
    }
  } else {
    const std::string combined = text(m.deprecated_native_layout_identifier);
    // The older form is platform/identifier, split at the first slash only: Linux/a/b gives the
    // platform Linux and the identifier a/b.
    const std::size_t slash = combined.find('/');
    if (slash == std::string::npos) {
      ZUL_LOG_WARN(kDispatchTarget,
                   "Received invalid keyboard layout update from server: no native layout identifier provided");
      return;
    }
    platform = combined.substr(0, slash);
    identifier = combined.substr(slash + 1);
  }
  // Every text comes from the server: quoted and escaped in the log line.
  ZUL_LOG_INFO(kDispatchTarget,
               "Received keyboard layout update from server: native identifier = {} ({}), language code = {}, "
               "country code = {}, script tag = {}, keyboard type = \"{}\"",
               wuk::debug_quoted(identifier), dispatch_escaped(platform),
               wuk::debug_quoted(text(m.language_code)), wuk::debug_quoted(text(m.country_code)),
               wuk::debug_quoted(text(m.script_tag)), keyboard_type_name(wire_value(m.keyboard_type)));
  // Held to the end of the function, since stored refers to the shared layout itself and not to a
  // copy.
  std::lock_guard lock(current_layout().mutex);
  const auto &stored = current_layout().layout;
  if (!stored) return;
  // The language must be equal, while an empty country or script in the stored layout matches
  // anything. Stored en with no country matches a server's en and US; stored en and GB does not.
  const bool matches = stored->language_code == text(m.language_code) &&
                       (stored->country_code.empty() || stored->country_code == text(m.country_code)) &&
                       (stored->script_tag.empty() || stored->script_tag == text(m.script_tag));
  if (matches)
    ZUL_LOG_INFO(kDispatchTarget, "Current keyboard layout matches server layout");
  else
    ZUL_LOG_INFO(kDispatchTarget, "Current keyboard layout does not match server layout");
}

void handle_gamepad_connection_response(DispatchHost &host, const Zul__Input__GamepadConnectionResponse &m) {
  const std::int32_t result = wire_value(m.result);
  // A gamepad the server already knows counts as accepted, so asking again for the same device
  // does not look like a failure to the host. Every other result is a refusal.
  const bool accepted = result == ZUL__INPUT__GAMEPAD_CONNECTION_RESULT__Success ||
                        result == ZUL__INPUT__GAMEPAD_CONNECTION_RESULT__AlreadyConnected;
  if (accepted)
    ZUL_LOG_INFO(kDispatchTarget, "Gamepad {} successfully connected. Result of connection: {}.", m.device_id, result);
  else
    ZUL_LOG_WARN(kDispatchTarget, "Gamepad {} failed to connect. Result of connection: {}.", m.device_id, result);
  host.gamepad_connection_response(m.device_id, accepted);
}

void handle_gamepad_vibration(DispatchHost &host, const Zul__Input__GamepadVibration &m) {
  if (host.status(Service::Gamepad) != Status::Active) {
    ZUL_LOG_WARN(kDispatchTarget, "Gamepad is not active, ignoring vibration");
    return;
  }
  ZUL_LOG_DEBUG(kDispatchTarget, "Received gamepad vibration request for device {}", m.device_id);
  // The host takes exactly two intensities. A missing motor counts as 0, so a single motor at 0.5
  // gives 0.5 and 0, and an empty list gives 0 and 0; motors past the second are ignored.
  const double first = m.n_motors > 0 ? m.motors[0]->intensity : 0.0;
  const double second = m.n_motors > 1 ? m.motors[1]->intensity : 0.0;
  host.gamepad_vibration(m.device_id, first, second);
}

// Handles both a request and its cancellation: a null request means cancel the one with this id.
// The id itself must not be null, which on_message ensures by passing an empty text instead. Both
// kinds are dropped unless the service is active.
void handle_webauthn(DispatchHost &host, const char *id, const Zul__Input__WebauthnRequest *request) {
  ZUL_LOG_INFO(kDispatchTarget, "Received webauthn request with req_id: {}", wuk::debug_quoted(id));
  const Status status = host.status(Service::Webauthn);
  if (status != Status::Active) {
    ZUL_LOG_WARN(kDispatchTarget, "Webauthn is not active. Webauthn status is {}", status_name(status));
    return;
  }
  if (request != nullptr)
    host.webauthn_request(id, request->request != nullptr ? request->request : "", wire_value(request->type));
  else
    host.webauthn_cancel_request(id);
}

void handle_key_injection_mode(DispatchHost &host, const Zul__Input__KeyInjectionModeUpdate &m) {
  const auto version = host.negotiated_version();
  // The mode message belongs to protocol 1.4 and later; with an older or not yet negotiated
  // version it is ignored and the mode stays unchanged.
  if (!version || !version->at_least(1, 4)) {
    ZUL_LOG_WARN(kDispatchTarget, "Received key injection mode update when it is not supported");
    return;
  }
  // Any number other than Raw, including one the schema does not list, is taken as Translation.
  const bool raw = wire_value(m.mode) == ZUL__INPUT__KEY_INJECTION_MODE_UPDATE__KEY_INJECTION_MODE__Raw;
  const char *name = raw ? "Raw" : "Translation";
  if (host.raw_key_injection_enabled() != raw) {
    ZUL_LOG_INFO(kDispatchTarget, "Key injection mode changed to {}", name);
    host.set_raw_key_injection_enabled(raw);
  } else {
    ZUL_LOG_DEBUG(kDispatchTarget, "Key injection mode {} ignored because it's already set", name);
  }
}

// The reliability flags in the order the drop line names them.
constexpr auto kDispatchReliabilityTexts = zul::enum_texts<unsigned>({
    {kUnreliable, "UNRELIABLE"},
    {kReceivedIncomplete, "RECEIVED_INCOMPLETE"},
    {kReceivedLost, "RECEIVED_LOST"},
});

// Joins the names of the set flags, such as UNRELIABLE | RECEIVED_LOST when those two are set.
// Bits without a row in the table are left out, and with no named flag the text is RELIABLE.
std::string reliability_names(unsigned flags) {
  std::string out;
  for (const auto &flag : kDispatchReliabilityTexts) {
    if ((flags & flag.value) == 0) continue;
    if (!out.empty()) out += " | ";
    out += flag.text;
  }
  return out.empty() ? "RELIABLE" : out;
}

// Holds more states than status_from_protocol can return: Attaching, Attached and Detaching have
// names here but no wire number there.
constexpr auto kDispatchStatusTexts = zul::enum_texts<Status>({
    {Status::NotAvailable, "NotAvailable"},
    {Status::Busy, "Busy"},
    {Status::Available, "Available"},
    {Status::Attaching, "Attaching"},
    {Status::Attached, "Attached"},
    {Status::Detaching, "Detaching"},
    {Status::Active, "Active"},
});
static_assert(kDispatchStatusTexts.covers(Status::NotAvailable, Status::Active));

// Keyed by the number the wire carried: a server may send one the schema
// does not list.
constexpr auto kDispatchKeyboardTypeTexts = zul::enum_texts<std::int32_t>({
    {ZUL__INPUT__PROTOCOL_KEYBOARD_TYPE__Ansi, "ANSI"},
    {ZUL__INPUT__PROTOCOL_KEYBOARD_TYPE__Iso, "ISO"},
    {ZUL__INPUT__PROTOCOL_KEYBOARD_TYPE__Jis, "JIS"},
    {ZUL__INPUT__PROTOCOL_KEYBOARD_TYPE__Ks, "KS"},
    {ZUL__INPUT__PROTOCOL_KEYBOARD_TYPE__Abnt, "ABNT"},
});

}  // namespace

const char *status_name(Status status) noexcept { return kDispatchStatusTexts.c_str(status, "NotAvailable"); }

// Gives none for a number without a local service, which lets handle_status_update ignore that
// service instead of changing the wrong one.
std::optional<Service> service_from_protocol(std::int32_t value) noexcept {
  switch (value) {
    case ZUL__INPUT__INPUT_SERVICE__KEYBOARD: return Service::Keyboard;
    case ZUL__INPUT__INPUT_SERVICE__MOUSE: return Service::Mouse;
    case ZUL__INPUT__INPUT_SERVICE__TOUCH: return Service::Touch;
    case ZUL__INPUT__INPUT_SERVICE__POINTER: return Service::Pointer;
    case ZUL__INPUT__INPUT_SERVICE__STYLUS: return Service::Stylus;
    case ZUL__INPUT__INPUT_SERVICE__GAMEPAD: return Service::Gamepad;
    case ZUL__INPUT__INPUT_SERVICE__SAS: return Service::Sas;
    case ZUL__INPUT__INPUT_SERVICE__LOCK_OS_SESSION: return Service::LockOsSession;
    case ZUL__INPUT__INPUT_SERVICE__WEBAUTHN: return Service::Webauthn;
    default: return std::nullopt;
  }
}

const char *keyboard_type_name(std::int32_t value) noexcept {
  return kDispatchKeyboardTypeTexts.c_str(value, "UNKNOWN");
}

// Relative mouse support is derived, never sent by the server: it needs the server pointer mode
// and both the Mouse and Pointer services active. It must be called again after any of the three
// changes, as the capabilities and status handlers do. If Pointer goes from Active to Busy,
// support is withdrawn. The host's setter is called only when the value differs.
void apply_relative_mouse_rule(DispatchHost &host) {
  const bool value = host.supports_server_pointer() && host.status(Service::Mouse) == Status::Active &&
                     host.status(Service::Pointer) == Status::Active;
  if (value != host.supports_relative_mouse()) host.set_supports_relative_mouse(value);
}

void on_message(DispatchHost &host, unsigned reliability, const protocol::ServerMessage *message,
                const std::span<const std::uint8_t> *payload) {
  // Tested before the message itself, so data that was lost or cut short is dropped quietly and
  // not reported as a protocol error. The unreliable flag alone does not stop a message.
  if (reliability & (kReceivedIncomplete | kReceivedLost)) {
    ZUL_LOG_DEBUG(kDispatchTarget, "Dropped input message with flags : {}", reliability_names(reliability));
    return;
  }
  if (message == nullptr || message->msg_case == ZUL__INPUT__SERVER_MESSAGE__MSG__NOT_SET) {
    host.protocol_error("Unexpected data on input channel with server " + host.remote_description());
    return;
  }
  ZUL_LOG_TRACE(kDispatchTarget, "Received {}", protocol::text_form(*message));
  // msg_case tells which member of the union is set; reading a member other than the one its case
  // names would misread the memory.
  switch (message->msg_case) {
    case ZUL__INPUT__SERVER_MESSAGE__MSG_CAPABILITIES: handle_capabilities(host, *message->capabilities); break;
    case ZUL__INPUT__SERVER_MESSAGE__MSG_POINTER_MOTION_ACK:
      ZUL_LOG_DEBUG(kDispatchTarget, "Pointer motion ack");
      host.on_motion_ack();
      break;
    case ZUL__INPUT__SERVER_MESSAGE__MSG_POINTER_POSITION:
      host.pointer_position_changed(static_cast<std::int32_t>(message->pointer_position->x),
                                    static_cast<std::int32_t>(message->pointer_position->y));
      break;
    case ZUL__INPUT__SERVER_MESSAGE__MSG_POINTER_CURSORS:
      handle_pointer_cursors(host, *message->pointer_cursors, payload);
      break;
    case ZUL__INPUT__SERVER_MESSAGE__MSG_POINTER_INVALIDATE_CURSORS:
      handle_invalidation(host, message->pointer_invalidate_cursors);
      break;
    case ZUL__INPUT__SERVER_MESSAGE__MSG_POINTER_INVALIDATE_CURSOR_CACHE: handle_invalidation(host, nullptr); break;
    case ZUL__INPUT__SERVER_MESSAGE__MSG_KEYBOARD_LAYOUT_UPDATE_EVENT:
      handle_keyboard_layout_update(host, *message->keyboard_layout_update_event);
      break;
    case ZUL__INPUT__SERVER_MESSAGE__MSG_STATUS_UPDATE: handle_status_update(host, *message->status_update); break;
    case ZUL__INPUT__SERVER_MESSAGE__MSG_GAMEPAD_CONNECTION_RESPONSE:
      handle_gamepad_connection_response(host, *message->gamepad_connection_response);
      break;
    case ZUL__INPUT__SERVER_MESSAGE__MSG_GAMEPAD_DISCONNECTED:
      host.gamepad_disconnected(message->gamepad_disconnected->device_id);
      break;
    case ZUL__INPUT__SERVER_MESSAGE__MSG_GAMEPAD_VIBRATION:
      handle_gamepad_vibration(host, *message->gamepad_vibration);
      break;
    case ZUL__INPUT__SERVER_MESSAGE__MSG_WEBAUTHN_REQUEST: {
      // A missing id becomes an empty text here, because the handler builds strings from the
      // pointer.
      const auto *r = message->webauthn_request;
      handle_webauthn(host, r->id != nullptr ? r->id : "", r);
      break;
    }
    case ZUL__INPUT__SERVER_MESSAGE__MSG_WEBAUTHN_CANCEL_REQUEST: {
      const auto *r = message->webauthn_cancel_request;
      // The null last argument is what marks this as a cancellation for the shared handler.
      handle_webauthn(host, r->id != nullptr ? r->id : "", nullptr);
      break;
    }
    case ZUL__INPUT__SERVER_MESSAGE__MSG_KEY_INJECTION_MODE_UPDATE:
      handle_key_injection_mode(host, *message->key_injection_mode_update);
      break;
    case ZUL__INPUT__SERVER_MESSAGE__MSG_INJECTION_DELAY:
      ZUL_LOG_DEBUG(kDispatchTarget, "Injection delay message not implemented");
      break;
    default: break;
  }
}

// Replaces the layout that later server updates are compared with. Taken by value and moved in, so
// a caller that passes a temporary pays for no copy.
void store_current_keyboard_layout(KeyboardLayoutDescriptor layout) {
  std::lock_guard lock(current_layout().mutex);
  current_layout().layout = std::move(layout);
}

std::optional<KeyboardLayoutDescriptor> current_keyboard_layout() {
  std::lock_guard lock(current_layout().mutex);
  // The copy is made before the lock is released, so the caller's layout is unaffected by a later
  // store or reset.
  return current_layout().layout;
}

// After this, layout updates from the server are still logged, but the comparison is left out
// until a layout is stored again.
void reset_current_keyboard_layout() {
  std::lock_guard lock(current_layout().mutex);
  current_layout().layout.reset();
}

}  // namespace zul::input::dispatch
