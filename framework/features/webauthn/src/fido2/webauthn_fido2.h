// The thin layer over libfido2: its failures as one error value naming the
// library function, and its debug output routed into the framework log.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace zul::features::webauthn::fido2 {

// A text that could not be handed to the library (it holds a NUL byte).
struct InvalidCString {
  std::string function;
};
// A library call that returned a status other than 0 (FIDO_OK).
struct Fido {
  std::string function;
  std::int32_t status = 0;
};
using Error = std::variant<InvalidCString, Fido>;

// "{function} failed: invalid cstring" or "{function} failed: {library's
// description of the status}".
std::string error_text(const Error &error);

// Initialises libfido2 and installs `zul_webauthn_libfido2_log_handler`. The library's
// debug output is switched on only while the framework logs at debug level
// under "ZUL:webauthn": its dumps carry credential ids and user names.
void configure_logging();

}  // namespace zul::features::webauthn::fido2

extern "C" void zul_webauthn_libfido2_log_handler(const char *line);
