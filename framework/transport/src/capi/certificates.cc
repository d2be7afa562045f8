/*
 * Reads DER certificates into GIO certificate objects and reports what GIO refuses. Reading one
 * certificate either succeeds or sets the error, while reading a list keeps what it can, so it may
 * return a list and set an error together and its caller has to look at both. GIO's own error
 * lends just its message: what callers get is a G_TLS_ERROR_BAD_CERTIFICATE that names the kind of
 * certificate.
 */
#include "wuk/capi/certificates.hpp"

#include <string>

#include "wuk/transport/log.h"

namespace wuk::capi {

namespace {

// GIO's reading of one DER certificate, or null with GIO's own error.
GTlsCertificate *certificates_gio_read(std::span<const std::uint8_t> der, GError **refusal) {
  GByteArray *bytes = g_byte_array_sized_new(static_cast<guint>(der.size()));
  g_byte_array_append(bytes, der.data(), static_cast<guint>(der.size()));
  gpointer certificate = g_initable_new(g_tls_backend_get_certificate_type(g_tls_backend_get_default()), nullptr,
                                        refusal, "certificate", bytes, nullptr);
  // Drops just this function's reference, on success and on refusal alike; a certificate that
  // keeps the array holds its own.
  g_byte_array_unref(bytes);
  return certificate != nullptr ? G_TLS_CERTIFICATE(certificate) : nullptr;
}

const char *certificates_reason(const GError *refusal) {
  return refusal != nullptr ? refusal->message : "unknown error";
}

}  // namespace

GTlsCertificate *gio_certificate_from_der(std::span<const std::uint8_t> der, std::string_view what, GError **error) {
  GError *refusal = nullptr;
  GTlsCertificate *certificate = certificates_gio_read(der, &refusal);
  if (certificate == nullptr)
    g_set_error(error, G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, "Cannot read the %s: %s", std::string(what).c_str(),
                certificates_reason(refusal));
  g_clear_error(&refusal);
  return certificate;
}

GList *gio_certificates_from_der(const std::vector<std::span<const std::uint8_t>> &ders, std::string_view what,
                                 GError **error) {
  GList *list = nullptr;
  std::string places;
  std::string first_reason;
  for (std::size_t i = 0; i < ders.size(); ++i) {
    GError *refusal = nullptr;
    if (GTlsCertificate *c = certificates_gio_read(ders[i], &refusal)) {
      // Prepending avoids walking the list each time; the reversal at the end restores the input
      // order.
      list = g_list_prepend(list, c);
      continue;
    }
    // Places count from 1: if the second and fourth of five are refused, this builds "2, 4".
    places += (places.empty() ? "" : ", ") + std::to_string(i + 1);
    // One reason stands for all refused places.
    if (first_reason.empty()) first_reason = certificates_reason(refusal);
    g_clear_error(&refusal);
  }
  if (!places.empty())
    g_set_error(error, G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, "Cannot read the %s number %s of %zu (left out): %s",
                std::string(what).c_str(), places.c_str(), ders.size(), first_reason.c_str());
  return g_list_reverse(list);
}

void log_certificate_error(GError *error) {
  // The error is taken over and freed here, and null means there is nothing to report.
  if (error == nullptr) return;
  ZUL_LOG_WARN(wuk::transport::log_target(), "Cannot hand over a peer certificate: {}", std::string(error->message));
  g_error_free(error);
}

}  // namespace wuk::capi
