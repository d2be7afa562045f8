// Checks of a parsed WebAuthn request that the record readers do not make:
// an integer request id, a known operation, the inner request's fields the
// operation needs and that are not empty, and, for browser requests, the
// origin override key in "extensions". The first failing rule decides; its
// text is logged at error level and returned.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <wuk/runtime/result.h>

namespace zul::features::webauthn {

struct Valid {};

// `message_type`: 0 a request from a web browser, 1 a native request.
wuk::Result<Valid, std::string> validate_request(const nlohmann::json &request, std::int32_t message_type);
wuk::Result<Valid, std::string> validate_request_id(const nlohmann::json &request, std::string_view operation);
wuk::Result<Valid, std::string> validate_get_request(const nlohmann::json &request, std::int32_t message_type);

}  // namespace zul::features::webauthn
