#include "protocol/webauthn_responses.h"

#include <fmt/format.h>

#include <zul/log.hpp>

#include "protocol/webauthn_tree.h"
#include "protocol/webauthn_validation.h"

namespace zul::features::webauthn {

namespace responses_impl {

constexpr const char *kResponsesLog = "ZUL:webauthn";

}  // namespace responses_impl

std::string build_error_response(std::string_view message, std::optional<RequestKind> kind, std::int32_t request_id) {
  nlohmann::ordered_json envelope;
  envelope["operation"] = kind ? std::string(request_kind_operation(*kind)) : std::string("unknown");
  envelope["requestId"] = request_id;
  envelope["response"]["error"] = std::string(message);
  std::string text;
  try {
    text = envelope.dump();
  } catch (const nlohmann::json::exception &) {
    return "Unable to build error response.";
  }
  // The JSON escapes leave no control character in the line.
  ZUL_LOG_WARN(responses_impl::kResponsesLog, "Error response: {}", text);
  return text;
}

wuk::Result<Request, std::string> prepare_request(std::string_view text, std::int32_t message_type,
                                                  std::string_view request_id_text) {
  if (message_type != 0 && message_type != 1)
    return wuk::err(build_error_response(
        fmt::format("Error validating webauthn request - invalid webauthn request type={}", message_type),
        std::nullopt, 0));
  // One parse serves both the checks, which read the request as a generic
  // value would (sorted keys, a repeated key's last value), and the text
  // reader. A tree already in that form is read as it is.
  auto tree = messages_impl::webauthn_parse_tree(text);
  if (!tree)
    return wuk::err(build_error_response("Error validating json request - error=Unable to parse request for validation",
                                         std::nullopt, 0));
  // A tree already in value form reads the same both ways. A distinct tree
  // (no repeated key, no float) passes the checks in document order exactly
  // when it passes them in value form, with the same records read: the
  // checks run on it as it is (quietly unless it is in value form), and
  // only a refusal is checked again in value form, for the text that names
  // the failure. Either way the record the checks read is the one the text
  // reader would read again. Any other tree is checked in value form alone.
  const messages_impl::WebauthnNode &root = tree.value().root();
  std::optional<RequestType> checked;
  const bool read_as_is = root.distinct;
  std::optional<wuk::Result<Valid, std::string>> trial;
  if (read_as_is) trial = messages_impl::webauthn_validate_tree(root, message_type, &checked, !root.plain);
  if (!read_as_is || (!*trial && !root.plain)) {
    checked.reset();
    trial = messages_impl::webauthn_validate_tree(messages_impl::webauthn_value_tree(root).root(), message_type);
  }
  const auto &valid = *trial;
  if (!valid)
    return wuk::err(
        build_error_response(fmt::format("Error validating json request - error={}", valid.error()), std::nullopt, 0));
  auto request = messages_impl::webauthn_read_envelope(root, text, read_as_is ? &checked : nullptr);
  if (!request)
    return wuk::err(build_error_response(fmt::format("Error parsing request into json, id={}", request_id_text),
                                         std::nullopt, 0));
  Request &r = request.value();
  ZUL_LOG_INFO(responses_impl::kResponsesLog, "Handling webauthn request: id {:?}, operation {:?}, type {}",
               request_id_text, r.operation, message_type == 0 ? "browser" : "native");
  int kind = static_cast<int>(r.kind());
  bool fits = message_type == 0 ? (kind == 0 || kind == 2 || kind == 4) : (kind == 1 || kind == 3 || kind == 4);
  if (!fits)
    return wuk::err(build_error_response(
        fmt::format("Error parsing request into json, request type does not match deserialized type, id={}",
                    request_id_text),
        std::nullopt, 0));
  return std::move(request).value();
}

}  // namespace zul::features::webauthn
