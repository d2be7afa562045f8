// Frames and JSON envelopes of text-request channels.
#include <zul/channel/channel_utils.hpp>

#include <glib.h>

#include <initializer_list>

#include <nlohmann/json.hpp>

#include <zul/core/base64.hpp>

namespace zul::channel_utils {

namespace {

using json = nlohmann::json;

constexpr std::size_t kLengthSize = 4;

// The explicit length matters: g_utf8_validate_len also refuses zero bytes inside the range, so
// text with an embedded NUL does not pass.
bool valid_utf8(std::span<const std::uint8_t> bytes) {
  return g_utf8_validate_len(reinterpret_cast<const char *>(bytes.data()), bytes.size(), nullptr) != FALSE;
}

// Standard alphabet, "=" padding required, no white space, unused bits of the
// last group zero: only the canonical encoding of some bytes is accepted.
std::optional<std::string> base64_decode_strict(std::string_view text) {
  // The size call also judges the text, and a refusal ends here. It has to come first because
  // decode_to writes into a buffer of exactly this size.
  auto size = base64::decoded_size(text);
  if (size.is_err()) return std::nullopt;
  std::string out(size.value(), '\0');
  base64::decode_to(text, std::span(reinterpret_cast<std::uint8_t *>(out.data()), out.size()));
  return out;
}

std::string base64_encode(std::string_view data) {
  return base64::encode(std::span(reinterpret_cast<const std::uint8_t *>(data.data()), data.size()));
}

// Parses a JSON text and reports whether a top-level object gives one of
// `fields` twice (the reader refuses that instead of keeping the last).
std::optional<json> parse_checked(std::string_view text, std::initializer_list<std::string_view> fields) {
  std::vector<std::string> seen;
  bool duplicate = false;
  // The callback only observes. It sees each key as the parser reads it, before a repeated member
  // overwrites the earlier one in the finished value, where the repetition could no longer be
  // noticed.
  auto callback = [&](int depth, json::parse_event_t event, json &parsed) {
    // Depth 1 means a key of the outermost object. Repeated keys in nested objects, or names
    // outside `fields`, are let through: {"type":"a","type":"b"} is refused when "type" is listed,
    // {"x":1,"x":2} is not.
    if (event == json::parse_event_t::key && depth == 1) {
      const auto &key = parsed.get_ref<const std::string &>();
      for (std::string_view field : fields) {
        if (key != field) continue;
        for (const auto &s : seen)
          if (s == key) duplicate = true;
        // Added only after the search above, so that a key's first occurrence does not match
        // itself.
        seen.push_back(key);
      }
    }
    // Returning true keeps every element; false would make the parser drop it from the result.
    return true;
  };
  // With exceptions off, a syntax error yields a discarded value instead of a throw, and the check
  // below turns both that and a repeated field into none.
  json value = json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  if (value.is_discarded() || duplicate) return std::nullopt;
  return value;
}

// The envelope after its types have been checked. `message` is still the base64 text;
// parse_message decodes it.
struct Outer {
  std::string type;
  std::string request_id;
  std::string message;
};

// The outer message: an object with the three string members (other keys
// skipped), or an array of exactly those three strings.
std::optional<Outer> read_outer(const json &value) {
  if (value.is_object()) {
    auto type = value.find("type");
    auto id = value.find("requestId");
    auto message = value.find("message");
    if (type == value.end() || id == value.end() || message == value.end()) return std::nullopt;
    if (!type->is_string() || !id->is_string() || !message->is_string()) return std::nullopt;
    return Outer{type->get<std::string>(), id->get<std::string>(), message->get<std::string>()};
  }
  // In the array form position replaces the names: type, request id, message. Unlike the object
  // form it tolerates no extra items.
  if (value.is_array()) {
    if (value.size() != 3) return std::nullopt;
    for (const auto &item : value)
      if (!item.is_string()) return std::nullopt;
    return Outer{value[0].get<std::string>(), value[1].get<std::string>(), value[2].get<std::string>()};
  }
  return std::nullopt;
}

// Every member of the inner message is optional; a member that is present
// (and not null) must have its type.
bool inner_types_valid(const json &inner) {
  // A missing or null member passes, so a caller that needs one must still test for it. For
  // example "args": null is accepted, while "args": "x" makes the whole message invalid.
  auto check = [&](const char *key, auto predicate) {
    auto it = inner.find(key);
    return it == inner.end() || it->is_null() || predicate(*it);
  };
  return check("api", [](const json &v) { return v.is_string(); }) &&
         check("args", [](const json &v) { return v.is_array(); }) &&
         check("capability", [](const json &v) { return v.is_string(); }) &&
         check("supported", [](const json &v) { return v.is_boolean(); }) &&
         check("success", [](const json &v) { return v.is_boolean(); });
}

// Returns the text as a quoted JSON string, with quotes, backslashes and control characters
// escaped. The replace handler substitutes U+FFFD for invalid UTF-8, where the library's default
// would throw.
std::string dump_string(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::vector<std::uint8_t> frame_text(const std::string &text) {
  return frame_payload(std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
}

}  // namespace

std::optional<Frame> extract_frame(std::span<const std::uint8_t> data) {
  // The four prefix bytes must be present before they are read, and the subtraction below relies
  // on this check not to wrap around.
  if (data.size() < kLengthSize) return std::nullopt;
  // Each byte is widened before it is shifted, because a top byte of 0x80 or more shifted by 24
  // would overflow an int. The bytes 05 01 00 00 give 5 + 256 = 261.
  const std::uint64_t n = static_cast<std::uint64_t>(data[0]) | (static_cast<std::uint64_t>(data[1]) << 8) |
                          (static_cast<std::uint64_t>(data[2]) << 16) | (static_cast<std::uint64_t>(data[3]) << 24);
  // Comparing the remaining size with n avoids computing 4 + n, which could overflow where size_t
  // has 32 bits. With a length of 5, nine bytes hold a whole frame and eight are still incomplete.
  if (data.size() - kLengthSize < n) return std::nullopt;
  // The payload is a view, so the data must outlive it. A length of 0 is a valid frame with an
  // empty payload and 4 bytes consumed; bytes after `consumed` belong to the next frame.
  return Frame{data.subspan(kLengthSize, static_cast<std::size_t>(n)), kLengthSize + static_cast<std::size_t>(n)};
}

std::vector<std::uint8_t> frame_payload(std::span<const std::uint8_t> payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::vector<std::uint8_t> frame;
  frame.reserve(kLengthSize + payload.size());
  // Writes the low byte first, the order extract_frame reads: 261 becomes 05 01 00 00.
  for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<std::uint8_t>(n >> shift));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// Works from the outside in: UTF-8 check, envelope, base64, then the inner JSON. The first step
// that fails ends it with none, so a caller cannot tell which one it was.
std::optional<Request> parse_message(std::span<const std::uint8_t> payload) {
  if (!valid_utf8(payload)) return std::nullopt;
  std::string_view text(reinterpret_cast<const char *>(payload.data()), payload.size());
  auto outer_json = parse_checked(text, {"type", "requestId", "message"});
  if (!outer_json) return std::nullopt;
  auto outer = read_outer(*outer_json);
  if (!outer || outer->type != "request" || outer->request_id.empty()) return std::nullopt;

  auto inner_text = base64_decode_strict(outer->message);
  if (!inner_text) return std::nullopt;
  // The check on the payload covered only the base64 characters; the bytes they decode to can be
  // anything and need their own check before parsing.
  if (!valid_utf8(std::span(reinterpret_cast<const std::uint8_t *>(inner_text->data()), inner_text->size())))
    return std::nullopt;
  // Here only an object is accepted; the array form exists just for the envelope. Keys outside
  // this list are ignored.
  auto inner = parse_checked(*inner_text, {"api", "args", "capability", "supported", "success"});
  if (!inner || !inner->is_object() || !inner_types_valid(*inner)) return std::nullopt;

  auto api = inner->find("api");
  // inner_types_valid lets an absent or null "api" through, so its presence and type are tested
  // again before the string is read.
  if (api == inner->end() || !api->is_string() || api->get_ref<const std::string &>().empty()) return std::nullopt;

  Request request{std::move(outer->request_id), api->get<std::string>(), std::nullopt};
  auto args = inner->find("args");
  // An absent, null or empty list, or a first item that is not a string, leaves the argument unset
  // but the request valid. So ["a", 2] gives "a" and [2, "a"] gives none.
  if (args != inner->end() && args->is_array() && !args->empty() && (*args)[0].is_string())
    request.argument = (*args)[0].get<std::string>();
  return request;
}

std::vector<std::uint8_t> create_result_response(std::string_view request_id, std::string_view result) {
  // The request id comes from the server: written as a JSON string so that it
  // cannot change the envelope's structure.
  std::string text = R"({"type":"response","requestId":)";
  text += dump_string(request_id);
  text += R"(,"result":)";
  // The result goes in without quoting or checking, so a string result must arrive with its own
  // quotes: "ok" including the quote marks, not the bare word.
  text += result;
  text += "}";
  return frame_text(text);
}

std::vector<std::uint8_t> create_capability_check_response(std::string_view request_id,
                                                           std::string_view capability,
                                                           const std::vector<std::string> &capabilities) {
  // The library's default object is a sorted map, so the output order is capabilities, capability,
  // supported, whatever the order of the assignments below.
  json inner = json::object();  // keys written in sorted order
  inner["capability"] = std::string(capability);
  inner["supported"] = true;
  inner["capabilities"] = capabilities;
  // The inner object travels as base64 inside "message", the same nesting that parse_message
  // undoes for requests. The replace handler keeps invalid UTF-8 in a capability name from
  // throwing.
  const std::string message = base64_encode(inner.dump(-1, ' ', false, json::error_handler_t::replace));

  std::string text = R"({"type":"response","requestId":)";
  text += dump_string(request_id);
  text += R"(,"message":)";
  // Base64 text contains nothing that JSON must escape, so this only adds the quotes.
  text += dump_string(message);
  text += "}";
  return frame_text(text);
}

}  // namespace zul::channel_utils
