/* TLS identities (certificate chain and private key) and client
 * authentication settings handed from C to a server-side configuration, and
 * the certificate digest text form ("ab:cd:...", 32 lower-case hex bytes).
 *
 * WukIdentity and WukClientAuth are consumed once: by
 * wuk_identity_to_tls_certificate or by the server configuration they are
 * given to; any later use stops the process. */
#ifndef WUK_IDENTITY_H
#define WUK_IDENTITY_H

#include <gio/gio.h>
#include <zul/zul-export.h>

#include <wuk/wuk-errors.h>

G_BEGIN_DECLS

#define WUK_TYPE_IDENTITY (wuk_identity_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (WukIdentity, wuk_identity, WUK, IDENTITY, GObject)

/* cert_pem: every "CERTIFICATE" block, end entity first; private_key_pem: the
 * key. Fails with WUK_TLS_ERROR code 0 (certificate) or 1 (key). */
ZUL_API WukIdentity *wuk_identity_new_from_pem (const char *cert_pem, const char *private_key_pem,
                                                GError **error);
/* Reads both files (blocking the calling thread); errors as above. */
ZUL_API WukIdentity *wuk_identity_new_from_pem_files (const char *cert_pemfile, const char *private_key_pemfile,
                                                      GError **error);
/* A self-signed identity for this host (its name and every interface
 * address), valid from now for validity_days days; G_IO_ERROR on failure. */
ZUL_API WukIdentity *wuk_identity_new_self_signed (guint validity_days, GError **error);
/* Takes the identity out of the object: a new GTlsCertificate with the chain
 * and the private key, or NULL with GIO's error. */
ZUL_API GTlsCertificate *wuk_identity_to_tls_certificate (WukIdentity *identity, GError **error);

#define WUK_TYPE_CLIENT_AUTH (wuk_client_auth_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (WukClientAuth, wuk_client_auth, WUK, CLIENT_AUTH, GObject)

/* client_ca_pem: one or more "CERTIFICATE" blocks (the trusted roots);
 * crl_pem: may be NULL, only its "X509 CRL" blocks are read. Fails with
 * WUK_TLS_ERROR code 0 (roots) or 2 (revocation lists). */
ZUL_API WukClientAuth *wuk_client_auth_new (const char *client_ca_pem, const char *crl_pem, GError **error);
/* Trusts a client certificate by its digest text; WUK_TLS_ERROR code 4 when
 * the text is not a digest. */
ZUL_API gboolean wuk_client_auth_add_trusted_certificate (WukClientAuth *client_auth,
                                                         const char *certificate_digest, GError **error);

/* The SHA-256 digest of the certificate's DER in the digest text form (95
 * characters; free with g_free), or NULL with WUK_TLS_ERROR code 0. */
ZUL_API char *wuk_tls_compute_certificate_digest (GTlsCertificate *certificate, GError **error);

G_END_DECLS

#endif /* WUK_IDENTITY_H */
