// WukIdentity, WukClientAuth and the certificate digest text form.
#include "wuk/capi/identity.hpp"

#include <cstring>
#include <optional>
#include <string>

#include "wuk/capi/gobject_util.h"
#include "wuk/capi/errors.hpp"
#include "wuk/runtime/runtime.h"
#include "wuk/tls/private_key.h"

namespace {

using wuk::capi::ClientAuthConfig;
using wuk::tls::Identity;
using wuk::tls::SecretBytes;

// The optional is empty between g_object_new and the emplace in identity_from, and again once
// identity_take has moved the value out. The GObject itself can outlive its content, so users of
// the cell check it first.
struct WukIdentityPrivate {
  std::optional<Identity> identity;
};

// Filled by wuk_client_auth_new, extended by wuk_client_auth_add_trusted_certificate and emptied
// by client_auth_take, after which it can no longer be changed.
struct WukClientAuthPrivate {
  std::optional<ClientAuthConfig> config;
};

// A copy of a C text in memory that is wiped before it is released.
SecretBytes secret_copy(const char *text) {
  // strlen leaves out the terminating zero, so "abc" gives three bytes. The text must not be null;
  // the caller checks that with WUK_REQUIRE.
  return SecretBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(text), std::strlen(text)));
}

}  // namespace

struct _WukIdentity {
  GObject parent_instance;
};
struct _WukClientAuth {
  GObject parent_instance;
};

// The macros generate the private-data getters and parent_class pointers used below, and expect
// init and class_init functions with exactly these name prefixes.
G_DEFINE_TYPE_WITH_PRIVATE(WukIdentity, wuk_identity, G_TYPE_OBJECT)
G_DEFINE_TYPE_WITH_PRIVATE(WukClientAuth, wuk_client_auth, G_TYPE_OBJECT)

static WukIdentityPrivate *priv(WukIdentity *self) {
  return static_cast<WukIdentityPrivate *>(wuk_identity_get_instance_private(self));
}
static WukClientAuthPrivate *priv(WukClientAuth *self) {
  return static_cast<WukClientAuthPrivate *>(wuk_client_auth_get_instance_private(self));
}

// GObject allocates private data as zeroed memory and runs no C++ constructors, so the optional is
// constructed here, inside g_object_new, and destroyed by hand in finalize.
static void wuk_identity_init(WukIdentity *self) { wuk::capi::construct_private<WukIdentityPrivate>(priv(self)); }
static void wuk_identity_finalize(GObject *object) {
  // The private data goes first, along with an identity nobody consumed; chaining up to the parent
  // comes last.
  wuk::capi::destroy_private<WukIdentityPrivate>(priv(WUK_IDENTITY(object)));
  G_OBJECT_CLASS(wuk_identity_parent_class)->finalize(object);
}
static void wuk_identity_class_init(WukIdentityClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = wuk_identity_finalize;
}

static void wuk_client_auth_init(WukClientAuth *self) {
  wuk::capi::construct_private<WukClientAuthPrivate>(priv(self));
}
static void wuk_client_auth_finalize(GObject *object) {
  wuk::capi::destroy_private<WukClientAuthPrivate>(priv(WUK_CLIENT_AUTH(object)));
  G_OBJECT_CLASS(wuk_client_auth_parent_class)->finalize(object);
}
static void wuk_client_auth_class_init(WukClientAuthClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = wuk_client_auth_finalize;
}

namespace wuk::capi {

// Moves the identity into a new object and returns the only reference, which the caller owns.
WukIdentity *identity_from(tls::Identity identity) {
  auto *object = WUK_IDENTITY(g_object_new(WUK_TYPE_IDENTITY, nullptr));
  priv(object)->identity.emplace(std::move(identity));
  return object;
}

// Moves the identity out and leaves an empty object behind. The caller's reference is not released
// here, and a second take on the same object ends in zul::fatal.
tls::Identity identity_take(WukIdentity *identity) {
  WUK_REQUIRE(identity);
  auto &cell = priv(identity)->identity;
  if (!cell) zul::fatal("identity is always set at construction and consumed at most once");
  tls::Identity out = std::move(*cell);
  // A moved-from optional still counts as filled. Without the reset, a second take would pass the
  // check above and return a hollow identity.
  cell.reset();
  return out;
}

// Works like identity_take: the config can be taken once, and the reference stays with the caller.
ClientAuthConfig client_auth_take(WukClientAuth *client_auth) {
  WUK_REQUIRE(client_auth);
  auto &cell = priv(client_auth)->config;
  if (!cell) zul::fatal("config is always set at construction and consumed at most once");
  ClientAuthConfig out = std::move(*cell);
  cell.reset();
  return out;
}

}  // namespace wuk::capi

extern "C" {

WukIdentity *wuk_identity_new_from_pem(const char *cert_pem, const char *private_key_pem, GError **error) {
  WUK_REQUIRE(cert_pem);
  WUK_REQUIRE(private_key_pem);
  // The key is copied before the chain is parsed, but parsed after it, so when both texts are bad
  // the caller gets the chain's error.
  SecretBytes key_pem = secret_copy(private_key_pem);
  auto chain = wuk::tls::CertificateChain::with_pem(cert_pem);
  if (chain.is_err()) {
    wuk::capi::propagate_error(error, wuk::tls::to_gerror(chain.error()));
    return nullptr;  // key_pem is wiped on the way out
  }
  auto key = wuk::tls::PrivateKey::with_pem(std::move(key_pem));
  if (key.is_err()) {
    wuk::capi::propagate_error(error, wuk::tls::to_gerror(key.error()));
    return nullptr;
  }
  return wuk::capi::identity_from(Identity(std::move(chain.value()), std::move(key.value())));
}

WukIdentity *wuk_identity_new_from_pem_files(const char *cert_pemfile, const char *private_key_pemfile,
                                             GError **error) {
  WUK_REQUIRE(cert_pemfile);
  WUK_REQUIRE(private_key_pemfile);
  // The load has finished when this returns, so the result can be inspected at once on the calling
  // thread.
  auto loaded = wuk::rt::with_runtime_sync(Identity::load_pemfiles(cert_pemfile, private_key_pemfile));
  if (loaded.is_err()) {
    wuk::capi::propagate_error(error, wuk::tls::to_gerror(loaded.error()));
    return nullptr;
  }
  return wuk::capi::identity_from(std::move(loaded.value()));
}

WukIdentity *wuk_identity_new_self_signed(guint validity_days, GError **error) {
  auto names = wuk::tls::SelfSignedIdentityBuilder::with_host_subject_alt_names();
  if (names.is_err()) {
    wuk::capi::propagate_error(error, wuk::tls::host_names_gerror(names.error()));
    return nullptr;
  }
  // Each builder step consumes the one before it, hence the moves. A failure here is reported as
  // an invalid argument, unlike the host name failure above.
  auto ready = std::move(names.value()).with_not_before_now_utc().with_offset_days(validity_days);
  if (ready.is_err()) {
    // GLib copies the message, so the temporary string behind c_str() only has to live until the
    // end of this statement.
    wuk::capi::propagate_error(
        error, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, ready.error().display().c_str()));
    return nullptr;
  }
  return wuk::capi::identity_from(std::move(ready.value()).build());
}

// Consumes the identity through identity_take, even when GIO then rejects the PEM text; the object
// can't be converted or used a second time.
GTlsCertificate *wuk_identity_to_tls_certificate(WukIdentity *identity, GError **error) {
  WUK_REQUIRE(identity);
  Identity taken = wuk::capi::identity_take(identity);
  const std::string chain = taken.chain().to_pem();
  SecretBytes key = taken.private_key().to_secret_pem();
  // One buffer holds the chain followed by the key. With a 1200-byte chain and a 240-byte key it
  // is 1440 bytes, and the key starts at offset 1200. There is no terminating zero, so the length
  // is passed to GIO explicitly.
  SecretBytes pem(chain.size() + key.size());
  std::memcpy(pem.data(), chain.data(), chain.size());
  // An empty key may have a null data pointer, which memcpy must not be given even for zero bytes.
  if (!key.empty()) std::memcpy(pem.data() + chain.size(), key.data(), key.size());
  key.wipe();
  GError *failure = nullptr;
  GTlsCertificate *out = g_tls_certificate_new_from_pem(reinterpret_cast<const char *>(pem.data()),
                                                        static_cast<gssize>(pem.size()), &failure);
  // Wiped before the result is checked, so success and failure both clear the joined copy of the
  // key.
  pem.wipe();
  if (!out) wuk::capi::propagate_error(error, failure);
  return out;
}

// The CRL text is optional: null leaves config.crls as default constructed. The object is created
// only after all parsing has succeeded, so a failure leaves no half-filled object to release.
WukClientAuth *wuk_client_auth_new(const char *client_ca_pem, const char *crl_pem, GError **error) {
  WUK_REQUIRE(client_ca_pem);
  auto roots = wuk::tls::certificates_from_pem(client_ca_pem);
  if (roots.is_err()) {
    wuk::capi::propagate_error(error, wuk::tls::to_gerror(roots.error()));
    return nullptr;
  }
  ClientAuthConfig config;
  config.trusted_roots = std::move(roots.value());
  if (crl_pem) {
    auto crls = wuk::tls::crls_from_pem(crl_pem);
    if (crls.is_err()) {
      wuk::capi::propagate_error(error, wuk::tls::to_gerror(crls.error()));
      return nullptr;
    }
    config.crls = std::move(crls.value());
  }
  auto *object = WUK_CLIENT_AUTH(g_object_new(WUK_TYPE_CLIENT_AUTH, nullptr));
  priv(object)->config.emplace(std::move(config));
  return object;
}

// Must be called before client_auth_take empties the config, or it ends in zul::fatal. A digest
// that doesn't parse leaves the list unchanged; a repeated one is appended again.
gboolean wuk_client_auth_add_trusted_certificate(WukClientAuth *client_auth, const char *certificate_digest,
                                                 GError **error) {
  WUK_REQUIRE(client_auth);
  WUK_REQUIRE(certificate_digest);
  auto &cell = priv(client_auth)->config;
  if (!cell) zul::fatal("config is always set at construction");
  auto digest = wuk::tls::Digest::from_str_fmt(certificate_digest, wuk::tls::DigestFormat::ColonHex);
  if (digest.is_err()) {
    wuk::capi::propagate_error(error, wuk::tls::to_gerror(digest.error()));
    return FALSE;
  }
  cell->trusted_digests.push_back(digest.value());
  return TRUE;
}

// Returns the digest in the same ColonHex format that wuk_client_auth_add_trusted_certificate
// parses, so the text can be passed straight to it.
char *wuk_tls_compute_certificate_digest(GTlsCertificate *certificate, GError **error) {
  WUK_REQUIRE(certificate);
  GByteArray *der = nullptr;
  // g_object_get hands out a reference of its own, which is why der is released after the copy. If
  // the property is null, the parser receives zero bytes.
  g_object_get(certificate, "certificate", &der, nullptr);
  std::vector<std::uint8_t> bytes;
  if (der) {
    bytes.assign(der->data, der->data + der->len);
    g_byte_array_unref(der);
  }
  auto parsed = wuk::tls::Certificate::with_der(std::move(bytes));
  if (parsed.is_err()) {
    wuk::capi::propagate_error(error, wuk::tls::to_gerror(parsed.error()));
    return nullptr;
  }
  return wuk::capi::c_string(parsed.value().digest().fmt(wuk::tls::DigestFormat::ColonHex));
}

}  // extern "C"
