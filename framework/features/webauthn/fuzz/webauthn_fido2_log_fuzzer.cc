// libFuzzer target: one libfido2 debug line as it is logged.
//
// Properties: the logged text is valid UTF-8 and ends in no carriage return
// or line feed; it is the line's start, or the fixed text for a line that
// is not UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <glib.h>

#include "protocol/webauthn_fido2_log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char *>(data), size);
  std::string text = zul::features::webauthn::fido2_log_text(line);
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) std::abort();
  if (!text.empty() && (text.back() == '\r' || text.back() == '\n')) std::abort();
  if (text != "unable to log libfido2 log message" && line.substr(0, text.size()) != text) std::abort();
  return 0;
}
