// Peer certificates handed to C callers as GIO certificates, each read by GIO
// from its DER. A certificate GIO cannot read is reported, never hidden: the
// getters with a GError give it to the caller; the others log it.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace wuk::capi {

// A new GIO certificate of the DER, or NULL with the error
// (G_TLS_ERROR_BAD_CERTIFICATE, saying it was `what`) when GIO cannot read it.
GTlsCertificate *gio_certificate_from_der(std::span<const std::uint8_t> der, std::string_view what, GError **error);

// The readable certificates of `ders` in their order (list and elements owned
// by the caller; NULL when none is readable). One that cannot be read is left
// out, and the error (G_TLS_ERROR_BAD_CERTIFICATE) names the place of each
// one left out and why GIO refused the first: the rest are still returned.
GList *gio_certificates_from_der(const std::vector<std::span<const std::uint8_t>> &ders, std::string_view what,
                                 GError **error);

// For getters without a GError: logs the error as a warning and frees it.
void log_certificate_error(GError *error);

}  // namespace wuk::capi
