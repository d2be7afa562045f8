// The text a libfido2 debug line is logged as: the line read as UTF-8
// ("unable to log libfido2 log message" when it is not), without the
// carriage returns and line feeds at its end. The lines carry what the key
// sent, so they are read like peer input.
#pragma once

#include <string>
#include <string_view>

namespace zul::features::webauthn {

std::string fido2_log_text(std::string_view line);

}  // namespace zul::features::webauthn
