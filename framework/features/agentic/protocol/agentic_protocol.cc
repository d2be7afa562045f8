/*
 * Turns input events and telemetry into packed ClientMessage bytes, and result codes and values
 * into text or GIO errors. Each encoder builds a tree of protobuf-c structs in its own locals
 * whose string pointers borrow from the caller's values, then packs the tree into an owned vector
 * before returning, so no borrowed pointer outlives the call. result_code brings a wire number
 * into the listed range, which the name tables and the error mapping then work from. The functions
 * share no mutable state.
 */
#include "protocol/agentic_protocol.h"

#include <fmt/format.h>

#include <charconv>

#include <zul/core/enum_text.hpp>
#include <zul/core/utf8.hpp>

namespace zul::features::agentic::protocol {
namespace {


// protobuf-c declares its string fields as plain char *, though packing just reads them. The
// pointer holds only while the string lives unchanged, so the source must outlast the pack call.
char *agentic_protocol_text(const std::string &text) { return const_cast<char *>(text.c_str()); }

std::vector<std::uint8_t> agentic_protocol_pack(const Zul__Agentic__ClientMessage &envelope) {
  // The size is computed first because pack writes that many bytes without a bounds check; the
  // envelope must not change between the two calls.
  std::vector<std::uint8_t> out(zul__agentic__client_message__get_packed_size(&envelope));
  if (!out.empty()) zul__agentic__client_message__pack(&envelope, out.data());
  return out;
}

// The protobuf-c form of a key event, borrowing the event's strings.
struct AgenticProtocolKeyParts {
  // locks points into lock_values of the same object, so a copied or moved instance would still
  // point at the old one; encode_input_request therefore builds it in place with emplace. Entries
  // from n_locks on stay uninitialised.
  Zul__Agentic__LockState lock_values[3];
  Zul__Agentic__LockState *locks[3];
  std::size_t n_locks = 0;
  Zul__Agentic__PhysicalKey physical = ZUL__AGENTIC__PHYSICAL_KEY__INIT;

  explicit AgenticProtocolKeyParts(const KeyEvent &k) {
    const std::optional<bool> states[3] = {k.caps_lock, k.num_lock, k.scroll_lock};
    const Zul__Agentic__LockKey keys[3] = {ZUL__AGENTIC__LOCK_KEY__CapsLock, ZUL__AGENTIC__LOCK_KEY__NumLock,
                                           ZUL__AGENTIC__LOCK_KEY__ScrollLock};
    // Unset locks are skipped and the rest packed to the front, while a lock known to be off is
    // still sent. With caps_lock unset, num_lock true and scroll_lock false, n_locks becomes 2,
    // with NumLock active at 0 and ScrollLock inactive at 1.
    for (int i = 0; i < 3; ++i) {
      if (!states[i]) continue;
      lock_values[n_locks] = ZUL__AGENTIC__LOCK_STATE__INIT;
      lock_values[n_locks].key = keys[i];
      lock_values[n_locks].active = *states[i];
      locks[n_locks] = &lock_values[n_locks];
      ++n_locks;
    }
    if (k.physical_key_name) {
      physical.name = agentic_protocol_text(*k.physical_key_name);
      physical.code_macos = k.macos_key_code;
    }
  }
  // Null makes the packer leave the submessage out. Pass the event the constructor was given,
  // since physical is filled from that one.
  Zul__Agentic__PhysicalKey *physical_key(const KeyEvent &k) { return k.physical_key_name ? &physical : nullptr; }
};

// The four key messages are separate C types whose text field is called either character or
// key_name, so the caller picks it with a member pointer. init is assigned first because the
// caller's struct is uninitialised and the assignment overwrites every field.
template <typename M, typename Init>
void agentic_protocol_fill_key(M &m, const Init &init, const KeyEvent &k, AgenticProtocolKeyParts &parts,
                               char *M::*text_field) {
  m = init;
  m.*text_field = agentic_protocol_text(k.text);
  m.location = static_cast<Zul__Agentic__KeyLocation>(k.location);
  m.n_locks = parts.n_locks;
  m.locks = parts.n_locks > 0 ? parts.locks : nullptr;
  m.physical_key = parts.physical_key(k);
  m.estimated_timestamp = k.estimated_timestamp;
}

}  // namespace

ResultCode result_code(std::int32_t wire) noexcept {
  // The range is tested before the cast, so 9 or -1 becomes Success and yields no error later; the
  // bounds must follow the enumeration when a code is added.
  if (wire < 0 || wire > 6) return ResultCode::Success;
  return static_cast<ResultCode>(wire);
}

namespace {

// Two text forms of one code: the records' names and the default error
// messages, which the peer-facing errors carry as they are.
constexpr auto kResultCodeNames = zul::enum_texts<ResultCode>({
    {ResultCode::Success, "Success"},
    {ResultCode::NotAuthorized, "NotAuthorized"},
    {ResultCode::BackendUnavailable, "BackendUnavailable"},
    {ResultCode::Cancelled, "Cancelled"},
    {ResultCode::InvalidArgument, "InvalidArgument"},
    {ResultCode::UnimplementedCommand, "UnimplementedCommand"},
    {ResultCode::Failed, "Failed"},
});
// A code missing from the table stops the build instead of falling back to the default text at run
// time. A code added after Failed needs this upper bound raised too, or the check does not reach
// it.
static_assert(kResultCodeNames.covers(ResultCode::Success, ResultCode::Failed));

constexpr auto kResultCodeWireNames = zul::enum_texts<ResultCode>({
    {ResultCode::Success, "SUCCESS"},
    {ResultCode::NotAuthorized, "NOT_AUTHORIZED"},
    {ResultCode::BackendUnavailable, "BACKEND_UNAVAILABLE"},
    {ResultCode::Cancelled, "CANCELLED"},
    {ResultCode::InvalidArgument, "INVALID_ARGUMENT"},
    {ResultCode::UnimplementedCommand, "UNIMPLEMENTED_COMMAND"},
    {ResultCode::Failed, "FAILED"},
});
static_assert(kResultCodeWireNames.covers(ResultCode::Success, ResultCode::Failed));

}  // namespace

const char *result_code_name(ResultCode code) noexcept { return kResultCodeNames.c_str(code, "Success"); }

const char *result_code_wire_name(ResultCode code) noexcept { return kResultCodeWireNames.c_str(code, "SUCCESS"); }

// Success returns null even when a message is given. An engaged but empty message is used as it
// stands, so a caller wanting the wire name must pass nullopt: BackendUnavailable with nullopt
// gives G_IO_ERROR_NOT_FOUND and "BACKEND_UNAVAILABLE".
GError *resolve_response_code(ResultCode code, const std::optional<std::string> &message) {
  GIOErrorEnum gio = G_IO_ERROR_FAILED;
  switch (code) {
    case ResultCode::Success: return nullptr;
    case ResultCode::NotAuthorized: gio = G_IO_ERROR_PERMISSION_DENIED; break;
    case ResultCode::BackendUnavailable: gio = G_IO_ERROR_NOT_FOUND; break;
    case ResultCode::Cancelled: gio = G_IO_ERROR_CANCELLED; break;
    case ResultCode::InvalidArgument: gio = G_IO_ERROR_INVALID_ARGUMENT; break;
    case ResultCode::UnimplementedCommand: gio = G_IO_ERROR_NOT_SUPPORTED; break;
    case ResultCode::Failed: gio = G_IO_ERROR_FAILED; break;
  }
  return g_error_new_literal(G_IO_ERROR, gio, message ? message->c_str() : result_code_wire_name(code));
}

std::vector<std::uint8_t> encode_input_request(std::uint32_t request_id, const InputEvent &event) {
  Zul__Agentic__InputRequest request = ZUL__AGENTIC__INPUT_REQUEST__INIT;
  request.request_id = request_id;
  // Every possible submessage sits at function scope because request keeps a pointer to the chosen
  // one until the pack at the end; one declared inside its branch would be gone by then.
  Zul__Agentic__PointerMotionEvent motion = ZUL__AGENTIC__POINTER_MOTION_EVENT__INIT;
  Zul__Agentic__PointerButtonPressEvent press = ZUL__AGENTIC__POINTER_BUTTON_PRESS_EVENT__INIT;
  Zul__Agentic__PointerButtonReleaseEvent release = ZUL__AGENTIC__POINTER_BUTTON_RELEASE_EVENT__INIT;
  Zul__Agentic__PointerAxisEvent axis = ZUL__AGENTIC__POINTER_AXIS_EVENT__INIT;
  Zul__Agentic__KeyDownEvent key_down;
  Zul__Agentic__KeyUpEvent key_up;
  Zul__Agentic__SpecialKeyDownEvent special_down;
  Zul__Agentic__SpecialKeyUpEvent special_up;
  // Filled for key events alone, and kept out here because the key message points into its lock
  // array and physical key until packing.
  std::optional<AgenticProtocolKeyParts> parts;
  if (const auto *m = std::get_if<PointerMotion>(&event)) {
    motion.x = m->x;
    motion.y = m->y;
    motion.request_ack = m->request_ack;
    motion.sequence_num = m->sequence_num;
    motion.last_button_sequence_num = m->last_button_sequence_num;
    // The event members form a oneof, so the case and the pointer must be set as a pair: packing
    // reads the case to decide which member to write.
    request.event_case = ZUL__AGENTIC__INPUT_REQUEST__EVENT_POINTER_MOTION;
    request.pointer_motion = &motion;
  } else if (const auto *b = std::get_if<PointerButton>(&event)) {
    auto fill = [b](auto &e) {
      e.button = b->button;
      e.update_position = b->update_position;
      e.x = b->x;
      e.y = b->y;
      e.sequence_num = b->sequence_num;
      e.estimated_timestamp = b->estimated_timestamp;
    };
    if (b->press) {
      fill(press);
      request.event_case = ZUL__AGENTIC__INPUT_REQUEST__EVENT_POINTER_BUTTON_PRESS;
      request.pointer_button_press = &press;
    } else {
      fill(release);
      request.event_case = ZUL__AGENTIC__INPUT_REQUEST__EVENT_POINTER_BUTTON_RELEASE;
      request.pointer_button_release = &release;
    }
  } else if (const auto *a = std::get_if<PointerAxisEvent>(&event)) {
    axis.axis = static_cast<Zul__Agentic__PointerAxis>(a->axis);
    axis.value = a->value;
    axis.estimated_timestamp = a->estimated_timestamp;
    request.event_case = ZUL__AGENTIC__INPUT_REQUEST__EVENT_POINTER_AXIS;
    request.pointer_axis = &axis;
  } else if (const auto *k = std::get_if<KeyEvent>(&event)) {
    parts.emplace(*k);
    switch (k->kind) {
      case KeyKind::KeyDown:
        agentic_protocol_fill_key(key_down, Zul__Agentic__KeyDownEvent(ZUL__AGENTIC__KEY_DOWN_EVENT__INIT), *k, *parts,
                                  &Zul__Agentic__KeyDownEvent::character);
        request.event_case = ZUL__AGENTIC__INPUT_REQUEST__EVENT_KEY_DOWN;
        request.key_down = &key_down;
        break;
      case KeyKind::KeyUp:
        agentic_protocol_fill_key(key_up, Zul__Agentic__KeyUpEvent(ZUL__AGENTIC__KEY_UP_EVENT__INIT), *k, *parts,
                                  &Zul__Agentic__KeyUpEvent::character);
        request.event_case = ZUL__AGENTIC__INPUT_REQUEST__EVENT_KEY_UP;
        request.key_up = &key_up;
        break;
      case KeyKind::SpecialKeyDown:
        agentic_protocol_fill_key(special_down,
                                  Zul__Agentic__SpecialKeyDownEvent(ZUL__AGENTIC__SPECIAL_KEY_DOWN_EVENT__INIT), *k,
                                  *parts, &Zul__Agentic__SpecialKeyDownEvent::key_name);
        request.event_case = ZUL__AGENTIC__INPUT_REQUEST__EVENT_SPECIAL_KEY_DOWN;
        request.special_key_down = &special_down;
        break;
      case KeyKind::SpecialKeyUp:
        agentic_protocol_fill_key(special_up,
                                  Zul__Agentic__SpecialKeyUpEvent(ZUL__AGENTIC__SPECIAL_KEY_UP_EVENT__INIT), *k,
                                  *parts, &Zul__Agentic__SpecialKeyUpEvent::key_name);
        request.event_case = ZUL__AGENTIC__INPUT_REQUEST__EVENT_SPECIAL_KEY_UP;
        request.special_key_up = &special_up;
        break;
    }
  }
  Zul__Agentic__ClientMessage envelope = ZUL__AGENTIC__CLIENT_MESSAGE__INIT;
  envelope.msg_case = ZUL__AGENTIC__CLIENT_MESSAGE__MSG_INPUT_REQUEST;
  envelope.input_request = &request;
  return agentic_protocol_pack(envelope);
}

std::vector<std::uint8_t> encode_telemetry_request(std::uint32_t request_id, const Telemetry &t) {
  // dims gets its final size up front because dim_ptrs holds addresses of its elements, which a
  // reallocation would invalidate. dim_ptrs itself may grow, as its data() is taken after the
  // loop.
  std::vector<Zul__Agentic__MetricDimension> dims(t.dimensions.size());
  std::vector<Zul__Agentic__MetricDimension *> dim_ptrs;
  for (std::size_t i = 0; i < t.dimensions.size(); ++i) {
    dims[i] = ZUL__AGENTIC__METRIC_DIMENSION__INIT;
    dims[i].name = agentic_protocol_text(t.dimensions[i].first);
    dims[i].value = agentic_protocol_text(t.dimensions[i].second);
    dim_ptrs.push_back(&dims[i]);
  }
  Zul__Agentic__TelemetryMetricRequest request = ZUL__AGENTIC__TELEMETRY_METRIC_REQUEST__INIT;
  request.request_id = request_id;
  request.metric_name = agentic_protocol_text(t.metric_name);
  request.value = t.value;
  request.unit = agentic_protocol_text(t.unit);
  request.n_dimensions = dim_ptrs.size();
  request.dimensions = dim_ptrs.empty() ? nullptr : dim_ptrs.data();
  request.metric_type = static_cast<Zul__Agentic__MetricType>(t.metric_type);
  Zul__Agentic__ClientMessage envelope = ZUL__AGENTIC__CLIENT_MESSAGE__INIT;
  envelope.msg_case = ZUL__AGENTIC__CLIENT_MESSAGE__MSG_TELEMETRY_METRIC_REQUEST;
  envelope.telemetry_metric_request = &request;
  return agentic_protocol_pack(envelope);
}

std::string permissions_debug_text(const Zul__Agentic__AgenticPermissions &p) {
  return fmt::format(
      "AgenticPermissions {{ display: {}, input: {}, mcp_redirection: {}, clipboard: {}, clipboard_copy: {}, "
      "clipboard_paste: {} }}",
      p.display != 0, p.input != 0, p.mcp_redirection != 0, p.clipboard != 0, p.clipboard_copy != 0,
      p.clipboard_paste != 0);
}

std::string shortest_double(double value) {
  // Plain decimal digits (no exponent), as few as read back to the value.
  char buffer[1100];
  // Values at both ends of the range fit the buffer: the largest double has 309 digits and the
  // smallest positive one takes 326 characters. to_chars writes no terminating zero, hence the
  // string is built from the pointer range.
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (r.ec != std::errc()) return fmt::format("{}", value);
  return std::string(buffer, r.ptr);
}

}  // namespace zul::features::agentic::protocol
