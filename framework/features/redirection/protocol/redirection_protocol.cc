/*
 * Converts between the channel's plain C++ message values and their protobuf-c form, and gives
 * names and readable text for what arrives. Outgoing values are made by the make functions, then
 * with_envelope lays them out as a protobuf-c envelope on the stack and lends it to a callback;
 * encode is such a callback that packs to bytes. For incoming messages, constexpr tables name the
 * enumeration numbers, and a pair of mutually recursive printers walks the protobuf-c descriptors
 * to render fields without code for each message type.
 */
#include "protocol/redirection_protocol.h"

#include <zul/core/enum_text.hpp>
#include <zul/core/utf8.hpp>

namespace zul::features::redirection::protocol {
namespace {


// The protobuf-c structs declare their strings as non-const char pointers, though packing only
// reads them. The result borrows the string's buffer, so the string must outlive the envelope and
// stay unmodified.
char *redirection_protocol_text(const std::string &text) { return const_cast<char *>(text.c_str()); }

// The generated case enumeration carries the field number itself.
template <class C>
void redirection_protocol_set_case(Zul__Redirection__ClientMessage &envelope, Case kind, C **member_address,
                                   C *value) {
  // Packing picks the union member from this number, so it must name the same member that the
  // address points to. The shared type C makes the compiler check the value against the member,
  // but not the number.
  envelope.msg_case = static_cast<Zul__Redirection__ClientMessage__MsgCase>(kind);
  *member_address = value;
}

// Sizes the buffer first because the pack call writes without being given a limit.
std::vector<std::uint8_t> redirection_protocol_pack(const Zul__Redirection__ClientMessage &envelope) {
  std::vector<std::uint8_t> out(zul__redirection__client_message__get_packed_size(&envelope));
  if (!out.empty()) zul__redirection__client_message__pack(&envelope, out.data());
  return out;
}

}  // namespace

namespace {

// Keyed by the wire's number: a value read from the peer may lie outside the
// enumeration, and then has no name.
constexpr auto kRedirectionServiceTexts = zul::enum_texts<std::int32_t>({
    {ZUL__REDIRECTION__REDIRECTION_SERVICE__FileSystem, "FileSystem"},
    {ZUL__REDIRECTION__REDIRECTION_SERVICE__Printer, "Printer"},
    {ZUL__REDIRECTION__REDIRECTION_SERVICE__Battery, "Battery"},
});

constexpr auto kServiceStatusTexts = zul::enum_texts<std::int32_t>({
    {ZUL__REDIRECTION__REDIRECTION_SERVICE_STATUS__NotAvailable, "NotAvailable"},
    {ZUL__REDIRECTION__REDIRECTION_SERVICE_STATUS__Available, "Available"},
    {ZUL__REDIRECTION__REDIRECTION_SERVICE_STATUS__Active, "Active"},
    {ZUL__REDIRECTION__REDIRECTION_SERVICE_STATUS__Busy, "Busy"},
});

// A number missing from this table has no name, and enum_text then shows its digits. A new state
// added to the schema needs a row here to be logged by name.
constexpr auto kBatteryStateTexts = zul::enum_texts<std::int32_t>({
    {ZUL__REDIRECTION__BATTERY__BATTERY_STATE__Unknown, "Unknown"},
    {ZUL__REDIRECTION__BATTERY__BATTERY_STATE__Charging, "Charging"},
    {ZUL__REDIRECTION__BATTERY__BATTERY_STATE__Discharging, "Discharging"},
    {ZUL__REDIRECTION__BATTERY__BATTERY_STATE__Full, "Full"},
    {ZUL__REDIRECTION__BATTERY__BATTERY_STATE__NotPresent, "NotPresent"},
});

// The record names, not the protobuf names error_code_from_str_name reads.
constexpr auto kErrorCodeTexts = zul::enum_texts<std::int32_t>({
    {ZUL__REDIRECTION__ERROR_CODE__OK, "Ok"},
    {ZUL__REDIRECTION__ERROR_CODE__ERROR, "Error"},
    {ZUL__REDIRECTION__ERROR_CODE__DENIED, "Denied"},
    {ZUL__REDIRECTION__ERROR_CODE__DEVICE_TYPE_NOT_SUPPORTED, "DeviceTypeNotSupported"},
    {ZUL__REDIRECTION__ERROR_CODE__INVALID_DEVICE_ID, "InvalidDeviceId"},
    {ZUL__REDIRECTION__ERROR_CODE__DRIVER_ERROR, "DriverError"},
    {ZUL__REDIRECTION__ERROR_CODE__INVALID_DEVICE_NAME, "InvalidDeviceName"},
    {ZUL__REDIRECTION__ERROR_CODE__DEVICE_NAME_ALREADY_EXISTS, "DeviceNameAlreadyExists"},
    {ZUL__REDIRECTION__ERROR_CODE__DEVICE_NAME_IS_TOO_LONG, "DeviceNameIsTooLong"},
    {ZUL__REDIRECTION__ERROR_CODE__DRIVES_LIMIT_REACHED, "DrivesLimitReached"},
});

// "None" is both the name of the unset case and the fallback in server_case_name, so a case
// without a row here reads as if no member were set.
constexpr auto kServerCaseTexts = zul::enum_texts<ServerCase>({
    {ServerCase::None, "None"},
    {ServerCase::HandshakeStart, "HandshakeStart"},
    {ServerCase::StatusUpdate, "StatusUpdate"},
    {ServerCase::DeviceIdResponse, "DeviceIdResponse"},
    {ServerCase::AddDeviceResponse, "AddDeviceResponse"},
    {ServerCase::RemoveDeviceResponse, "RemoveDeviceResponse"},
    {ServerCase::DeviceRemoved, "DeviceRemoved"},
    {ServerCase::FsCommandRequest, "FsCommandRequest"},
    {ServerCase::PrJobReady, "PrJobReady"},
    {ServerCase::PrOpenPreferences, "PrOpenPreferences"},
    {ServerCase::PrServerCapabilities, "PrServerCapabilities"},
    {ServerCase::PrPaperMarginsRequest, "PrPaperMarginsRequest"},
});

// Adding a client case takes a row here, a make function and a branch in with_envelope. Without
// the row, log lines about the message call it "None".
constexpr auto kCaseTexts = zul::enum_texts<Case>({
    {Case::None, "None"},
    {Case::PrInitRequest, "PrInitRequest"},
    {Case::PrConfigurationUpdate, "PrConfigurationUpdate"},
    {Case::PrRetrieveJobResource, "PrRetrieveJobResource"},
    {Case::PrUninitRequest, "PrUninitRequest"},
    {Case::BatteryStatusUpdate, "BatteryStatusUpdate"},
});

}  // namespace

std::optional<std::string_view> redirection_service_name(std::int32_t value) noexcept {
  return kRedirectionServiceTexts.find(value);
}

std::optional<std::string_view> service_status_name(std::int32_t value) noexcept {
  return kServiceStatusTexts.find(value);
}

std::optional<std::string_view> battery_state_name(std::int32_t value) noexcept {
  return kBatteryStateTexts.find(value);
}

std::optional<std::string_view> error_code_name(std::int32_t value) noexcept {
  return kErrorCodeTexts.find(value);
}

// Takes the result of one of the name lookups with the number it was made from: a found name
// "Busy" gives "Busy", while no name and the value 42 give "42".
std::string enum_text(std::optional<std::string_view> name, std::int32_t value) {
  return name ? std::string(*name) : std::to_string(value);
}

std::optional<std::int32_t> error_code_from_str_name(std::string_view name) noexcept {
  // protobuf-c looks up by a C string: a name with an embedded NUL is no name.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  // A string_view need not end in a NUL, which the C lookup relies on, so the name is copied
  // first.
  const std::string text(name);
  const ProtobufCEnumValue *v =
      protobuf_c_enum_descriptor_get_value_by_name(&zul__redirection__error_code__descriptor, text.c_str());
  if (v == nullptr) return std::nullopt;
  return v->value;
}

ServerCase server_case(const ServerMessage &message) noexcept { return static_cast<ServerCase>(message.msg_case); }

const char *server_case_name(ServerCase c) noexcept { return kServerCaseTexts.c_str(c, "None"); }

const char *case_name(Case c) noexcept { return kCaseTexts.c_str(c, "None"); }

// The make functions keep kind and body in step. with_envelope fetches the body with std::get for
// the kind it sees, which throws std::bad_variant_access if the two disagree.
ClientMessage make_pr_init_request() { return {Case::PrInitRequest, Empty{}}; }
ClientMessage make_pr_uninit_request() { return {Case::PrUninitRequest, Empty{}}; }
ClientMessage make(ConfigurationUpdate m) { return {Case::PrConfigurationUpdate, std::move(m)}; }
ClientMessage make(RetrieveJobResource m) { return {Case::PrRetrieveJobResource, std::move(m)}; }
ClientMessage make(BatteryStatus m) { return {Case::BatteryStatusUpdate, m}; }

// Empty output stands for the None case. A request without fields still packs to a few bytes,
// since its member is written as a tag and a zero length.
std::vector<std::uint8_t> encode(const ClientMessage &message) {
  std::vector<std::uint8_t> out;
  if (message.kind == Case::None) return out;
  with_envelope(message,
                [&out](const Zul__Redirection__ClientMessage &envelope) { out = redirection_protocol_pack(envelope); });
  return out;
}

// The protobuf-c form is built on the stack, borrowing the value's strings.
void with_envelope(const ClientMessage &message,
                   const std::function<void(const Zul__Redirection__ClientMessage &)> &use) {
  // Each branch calls use before its block ends, because the member struct p is a local of that
  // block and the envelope only points to it. A callback must not keep the envelope or its strings
  // after it returns.
  Zul__Redirection__ClientMessage envelope = ZUL__REDIRECTION__CLIENT_MESSAGE__INIT;
  switch (message.kind) {
    // The callback still runs here, with an envelope that has no member set; encode returns before
    // reaching this.
    case Case::None: return use(envelope);
    case Case::PrInitRequest: {
      Zul__Redirection__Pr__InitRequest p = ZUL__REDIRECTION__PR__INIT_REQUEST__INIT;
      redirection_protocol_set_case(envelope, message.kind, &envelope.pr_init_request, &p);
      return use(envelope);
    }
    case Case::PrUninitRequest: {
      Zul__Redirection__Pr__UninitRequest p = ZUL__REDIRECTION__PR__UNINIT_REQUEST__INIT;
      redirection_protocol_set_case(envelope, message.kind, &envelope.pr_uninit_request, &p);
      return use(envelope);
    }
    case Case::PrConfigurationUpdate: {
      const auto &m = std::get<ConfigurationUpdate>(message.body);
      // Holds only pointers into the message's own strings. The loop must go by reference, as
      // copies would die with each pass, and the array address is taken only after the last
      // push_back, since growth can move it.
      std::vector<char *> names;
      for (const std::string &n : m.printer_names) names.push_back(redirection_protocol_text(n));
      Zul__Redirection__Pr__ConfigurationUpdate p = ZUL__REDIRECTION__PR__CONFIGURATION_UPDATE__INIT;
      p.default_printer = redirection_protocol_text(m.default_printer);
      p.machine_name = redirection_protocol_text(m.machine_name);
      // With no printers the count is 0 and the array pointer, which may then be null, is not
      // read.
      p.n_printer_name = names.size();
      p.printer_name = names.data();
      redirection_protocol_set_case(envelope, message.kind, &envelope.pr_configuration_update, &p);
      return use(envelope);
    }
    case Case::PrRetrieveJobResource: {
      const auto &m = std::get<RetrieveJobResource>(message.body);
      Zul__Redirection__Pr__RetrieveJobResource p = ZUL__REDIRECTION__PR__RETRIEVE_JOB_RESOURCE__INIT;
      p.resource_id = redirection_protocol_text(m.resource_id);
      redirection_protocol_set_case(envelope, message.kind, &envelope.pr_retrieve_job_resource, &p);
      return use(envelope);
    }
    case Case::BatteryStatusUpdate: {
      const auto &m = std::get<BatteryStatus>(message.body);
      Zul__Redirection__Battery__BatteryStatus p = ZUL__REDIRECTION__BATTERY__BATTERY_STATUS__INIT;
      p.device_id = const_cast<char *>(kBatteryDeviceId);
      p.device_name = const_cast<char *>(kBatteryDeviceName);
      p.battery_percent = m.battery_percent;
      p.time_remaining_seconds = m.time_remaining_seconds;
      p.time_until_full_seconds = m.time_until_full_seconds;
      // No range check is made: a state outside the enumeration goes out as the number it is.
      p.state = static_cast<Zul__Redirection__Battery__BatteryState>(m.state);
      p.energy_saver_on = m.energy_saver_on;
      redirection_protocol_set_case(envelope, message.kind, &envelope.battery_status_update, &p);
      return use(envelope);
    }
  }
}

}  // namespace zul::features::redirection::protocol

namespace zul::features::redirection::protocol {

namespace {

// Declared ahead because the two printers call each other: a message prints its fields, and a
// field may itself be a message.
void redirection_debug_value(std::string &out, const ProtobufCFieldDescriptor &f, const void *p);

// Prints the type name and the fields in braces, in descriptor order. Two fields give "Name { a:
// 1, b: 2 }", and a message that prints no field gives "Name {}", which is why first is tested
// again at the end. A null message reads "None".
void redirection_debug_message(std::string &out, const ProtobufCMessage *m) {
  if (m == nullptr) {
    out += "None";
    return;
  }
  const ProtobufCMessageDescriptor *d = m->descriptor;
  out += d->short_name;
  out += " {";
  bool first = true;
  const auto *base = reinterpret_cast<const std::uint8_t *>(m);
  for (unsigned i = 0; i < d->n_fields; ++i) {
    const ProtobufCFieldDescriptor &f = d->fields[i];
    const void *at = base + f.offset;
    // For a oneof field, quantifier_offset leads to the number of the member that is set. The
    // others must be skipped, because they share the same storage and would be read as the wrong
    // type. Fields outside a oneof are printed even when unset, with their default value.
    if ((f.flags & PROTOBUF_C_FIELD_FLAG_ONEOF) != 0) {
      const auto which = *reinterpret_cast<const std::uint32_t *>(base + f.quantifier_offset);
      if (which != f.id) continue;
    }
    out += first ? " " : ", ";
    first = false;
    out += f.name;
    out += ": ";
    if (f.label == PROTOBUF_C_LABEL_REPEATED) {
      // For a repeated field the same offset leads to the element count instead, and the field
      // itself holds a pointer to the array.
      const auto n = *reinterpret_cast<const std::size_t *>(base + f.quantifier_offset);
      const auto *items = *reinterpret_cast<const std::uint8_t *const *>(at);
      // Distance in bytes between elements. Strings and messages are stored as pointers, so they
      // keep this default, while other types set their own size. In a list of 64-bit integers the
      // width is 8, so the element at k = 2 is read 16 bytes in.
      std::size_t width = sizeof(void *);
      switch (f.type) {
        case PROTOBUF_C_TYPE_INT32: case PROTOBUF_C_TYPE_SINT32: case PROTOBUF_C_TYPE_SFIXED32:
        case PROTOBUF_C_TYPE_UINT32: case PROTOBUF_C_TYPE_FIXED32: case PROTOBUF_C_TYPE_ENUM:
        case PROTOBUF_C_TYPE_FLOAT: width = 4; break;
        case PROTOBUF_C_TYPE_INT64: case PROTOBUF_C_TYPE_SINT64: case PROTOBUF_C_TYPE_SFIXED64:
        case PROTOBUF_C_TYPE_UINT64: case PROTOBUF_C_TYPE_FIXED64: case PROTOBUF_C_TYPE_DOUBLE: width = 8; break;
        case PROTOBUF_C_TYPE_BOOL: width = sizeof(protobuf_c_boolean); break;
        case PROTOBUF_C_TYPE_BYTES: width = sizeof(ProtobufCBinaryData); break;
        default: break;
      }
      out += "[";
      for (std::size_t k = 0; k < n; ++k) {
        if (k > 0) out += ", ";
        redirection_debug_value(out, f, items + k * width);
      }
      out += "]";
    } else {
      redirection_debug_value(out, f, at);
    }
  }
  out += first ? "}" : " }";
}

// Here p is the address of the storage, not the value: a string or message field holds a pointer,
// so those branches dereference once more to reach the data.
void redirection_debug_value(std::string &out, const ProtobufCFieldDescriptor &f, const void *p) {
  switch (f.type) {
    case PROTOBUF_C_TYPE_INT32: case PROTOBUF_C_TYPE_SINT32: case PROTOBUF_C_TYPE_SFIXED32:
      out += std::to_string(*static_cast<const std::int32_t *>(p)); return;
    case PROTOBUF_C_TYPE_UINT32: case PROTOBUF_C_TYPE_FIXED32:
      out += std::to_string(*static_cast<const std::uint32_t *>(p)); return;
    case PROTOBUF_C_TYPE_INT64: case PROTOBUF_C_TYPE_SINT64: case PROTOBUF_C_TYPE_SFIXED64:
      out += std::to_string(*static_cast<const std::int64_t *>(p)); return;
    case PROTOBUF_C_TYPE_UINT64: case PROTOBUF_C_TYPE_FIXED64:
      out += std::to_string(*static_cast<const std::uint64_t *>(p)); return;
    case PROTOBUF_C_TYPE_FLOAT: out += std::to_string(*static_cast<const float *>(p)); return;
    case PROTOBUF_C_TYPE_DOUBLE: out += std::to_string(*static_cast<const double *>(p)); return;
    case PROTOBUF_C_TYPE_BOOL: out += *static_cast<const protobuf_c_boolean *>(p) ? "true" : "false"; return;
    case PROTOBUF_C_TYPE_ENUM: {
      // A number the descriptor does not list has no entry and is printed as digits, so unknown
      // values from the peer stay visible.
      const int v = *static_cast<const int *>(p);
      const auto *e = static_cast<const ProtobufCEnumDescriptor *>(f.descriptor);
      const ProtobufCEnumValue *ev = protobuf_c_enum_descriptor_get_value(e, v);
      out += ev != nullptr ? ev->name : std::to_string(v);
      return;
    }
    case PROTOBUF_C_TYPE_STRING: {
      const char *s = *static_cast<const char *const *>(p);
      out += '"';
      out += s != nullptr ? s : "";
      out += '"';
      return;
    }
    // Only the length is shown, so a payload of 1000 bytes prints as "<1000 bytes>" and its
    // content stays out of the text.
    case PROTOBUF_C_TYPE_BYTES:
      out += "<" + std::to_string(static_cast<const ProtobufCBinaryData *>(p)->len) + " bytes>";
      return;
    case PROTOBUF_C_TYPE_MESSAGE:
      redirection_debug_message(out, *static_cast<const ProtobufCMessage *const *>(p));
      return;
  }
}

}  // namespace

std::string debug_text(const ProtobufCMessage &message) {
  std::string out;
  redirection_debug_message(out, &message);
  return out;
}

// Prints the set member alone, without the envelope's name around it. It finds the member by
// comparing field ids with msg_case, which carries the field number. Protobuf field numbers start
// at 1, so the unset case, 0, matches nothing and ends in "None".
std::string member_debug_text(const ServerMessage &message) {
  const ProtobufCMessageDescriptor *d = message.base.descriptor;
  for (unsigned i = 0; i < d->n_fields; ++i) {
    const ProtobufCFieldDescriptor &f = d->fields[i];
    if (f.id != static_cast<std::uint32_t>(message.msg_case)) continue;
    std::string out;
    // The offset leads to the union slot, which holds a pointer to the member, hence the extra
    // dereference. A null pointer there would also print as "None".
    redirection_debug_message(out, *reinterpret_cast<const ProtobufCMessage *const *>(
                                        reinterpret_cast<const std::uint8_t *>(&message) + f.offset));
    return out;
  }
  return "None";
}

}  // namespace zul::features::redirection::protocol
