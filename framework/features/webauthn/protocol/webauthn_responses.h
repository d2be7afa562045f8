// Response texts: the error envelope every failure is answered with, and the
// checks a request text passes before its key work starts (message type,
// validation, reading, kind against message type).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <wuk/runtime/result.h>

#include "protocol/webauthn_messages.h"

namespace zul::features::webauthn {

// {"operation":...,"requestId":...,"response":{"error":message}}, compact;
// the operation is the kind's name, "unknown" without one. Logged at warn
// level. "Unable to build error response." when the text cannot be written
// (a message that is not UTF-8).
std::string build_error_response(std::string_view message, std::optional<RequestKind> kind, std::int32_t request_id);

// A request ready for its key work, or the error response text to send.
// `request_id_text` is the input channel's id of the request (only logged
// and written quoted and escaped in log lines).
wuk::Result<Request, std::string> prepare_request(std::string_view text, std::int32_t message_type,
                                                  std::string_view request_id_text);

}  // namespace zul::features::webauthn
