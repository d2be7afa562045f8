#include "protocol/webauthn_fido2_log.h"

#include <glib.h>

namespace zul::features::webauthn {

std::string fido2_log_text(std::string_view line) {
  if (!g_utf8_validate(line.data(), static_cast<gssize>(line.size()), nullptr))
    return "unable to log libfido2 log message";
  std::size_t end = line.size();
  while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == '\n')) --end;
  return std::string(line.substr(0, end));
}

}  // namespace zul::features::webauthn
