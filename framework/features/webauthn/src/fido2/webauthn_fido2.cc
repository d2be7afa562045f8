/*
 * Builds a readable line from either kind of error, and sets libfido2 up so that its debug lines
 * arrive at the C handler below, which passes them through fido2_log_text before logging.
 */
#include "fido2/webauthn_fido2.h"

#include <fido.h>
#include <glib.h>

#include <fmt/format.h>

#include <zul/log.hpp>

#include "protocol/webauthn_fido2_log.h"

namespace zul::features::webauthn::fido2 {

namespace fido2_impl {

constexpr const char *kFido2Log = "ZUL:webauthn";

}  // namespace fido2_impl

std::string error_text(const Error &error) {
  if (const auto *c = std::get_if<InvalidCString>(&error)) return fmt::format("{} failed: invalid cstring", c->function);
  const auto &f = std::get<Fido>(error);
  const char *description = fido_strerr(f.status);
  std::string text = description != nullptr ? description : "unknown error";
  // The text returned must be valid UTF-8. GLib hands back a new string, which is copied before
  // g_free releases it.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    gchar *valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    text = valid;
    g_free(valid);
  }
  return fmt::format("{} failed: {}", f.function, text);
}

void configure_logging() {
  // The level is read once, here; a later change of level has no effect until this runs again.
  const bool debug = zul::log::enabled(zul::log::Level::Debug, fido2_impl::kFido2Log);
  fido_init(debug ? FIDO_DEBUG : 0);
  fido_set_log_handler(zul_webauthn_libfido2_log_handler);
}

}  // namespace zul::features::webauthn::fido2

extern "C" void zul_webauthn_libfido2_log_handler(const char *line) {
  if (line == nullptr) return;
  ZUL_LOG_AT(::zul::log::Level::Debug, "ZUL:webauthn", "client::fido2", "{}",
             zul::features::webauthn::fido2_log_text(line));
}
