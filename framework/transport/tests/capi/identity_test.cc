// WukIdentity, WukClientAuth and certificate digests.
#include <gtest/gtest.h>
#include <glib/gstdio.h>
#include <wuk/wuk-identity.h>

#include <cctype>
#include <fstream>
#include <string>

#include "main_loop.h"
#include "support/temp_dir.h"
#include "wuk/capi/identity.hpp"
#include "wuk/tls/identity.h"

namespace wuk::capi {
namespace {

// Turns a freshly built self-signed certificate for localhost into PEM texts and an expected
// digest, and feeds them to the C functions for identities and client authentication. Failures
// arrive as a GError, whose code names the part at fault: 0 for certificates, 1 for the key, 2 for
// a revocation list, 4 for a digest. To inspect a result, the tests take the content out of the C
// object. That works once per object, and the emptied object must still be unreferenced.
struct Pems {
  std::string chain, key;
  tls::Digest digest;
};

// Chain, key and digest describe one built identity, so a test should use them from a single call.
Pems make_pems() {
  auto identity = tls::SelfSignedIdentityBuilder::with_subject_alt_names({tls::ServerName::parse("localhost").value()})
                      .with_not_before_now_utc()
                      .with_offset_days(1)
                      .value()
                      .build();
  // The PEM object lives only until this function returns, so its text is copied into a string;
  // keeping the view would leave it dangling.
  auto key = identity.private_key().to_secret_pem();
  return Pems{identity.chain().to_pem(), std::string(key.view()), identity.chain().end_entity().digest()};
}

// Leaves the error set, so the caller clears it before passing the same variable on. A failed
// ASSERT here returns from this helper only, and the calling test runs on.
void expect_tls_error(GError *error, int code) {
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain, wuk_tls_error_quark()) << error->message;
  EXPECT_EQ(error->code, code) << error->message;
}

TEST(WukIdentity, FromPemToTlsCertificate) {
  const Pems pems = make_pems();
  GError *error = nullptr;
  WukIdentity *identity = wuk_identity_new_from_pem(pems.chain.c_str(), pems.key.c_str(), &error);
  ASSERT_NE(identity, nullptr) << error->message;
  // Uses up the content of the identity; the object itself is still released at the end.
  GTlsCertificate *certificate = wuk_identity_to_tls_certificate(identity, &error);
  ASSERT_NE(certificate, nullptr) << error->message;
  char *digest = wuk_tls_compute_certificate_digest(certificate, &error);
  EXPECT_EQ(std::string(digest), pems.digest.fmt(tls::DigestFormat::ColonHex));
  g_free(digest);
  g_object_unref(certificate);
  g_object_unref(identity);
}

TEST(WukIdentity, PemErrorsByPart) {
  const Pems pems = make_pems();
  GError *error = nullptr;
  EXPECT_EQ(wuk_identity_new_from_pem("not a certificate", pems.key.c_str(), &error), nullptr);
  expect_tls_error(error, 0);
  // GLib expects an error location to be null when a new error is stored, hence the clearing
  // between calls.
  g_clear_error(&error);
  // The chain is valid this time, so code 1 can only come from the key.
  EXPECT_EQ(wuk_identity_new_from_pem(pems.chain.c_str(), "not a key", &error), nullptr);
  expect_tls_error(error, 1);
  g_clear_error(&error);
  // A NULL error argument is allowed.
  EXPECT_EQ(wuk_identity_new_from_pem(pems.chain.c_str(), "not a key", nullptr), nullptr);
}

TEST(WukIdentity, FromFiles) {
  const Pems pems = make_pems();
  const zul::test::TempDir dir("wuk-identity");
  const std::string cert = dir / "cert.pem", key = dir / "key.pem";
  zul::test::write_file(cert, pems.chain);
  zul::test::write_file(key, pems.key);
  GError *error = nullptr;
  WukIdentity *identity = wuk_identity_new_from_pem_files(cert.c_str(), key.c_str(), &error);
  ASSERT_NE(identity, nullptr) << error->message;
  g_object_unref(identity);
  // One path is good in each call, so the code shows which file was at fault. An unreadable file
  // gives the same code as bad PEM text for that part.
  EXPECT_EQ(wuk_identity_new_from_pem_files((cert + ".missing").c_str(), key.c_str(), &error), nullptr);
  expect_tls_error(error, 0);
  g_clear_error(&error);
  EXPECT_EQ(wuk_identity_new_from_pem_files(cert.c_str(), (key + ".missing").c_str(), &error), nullptr);
  expect_tls_error(error, 1);
  g_clear_error(&error);
}

TEST(WukIdentity, SelfSignedForThisHost) {
  GError *error = nullptr;
  WukIdentity *identity = wuk_identity_new_self_signed(30, &error);
  ASSERT_NE(identity, nullptr) << error->message;
  // Moves the identity out to the C++ side. The reference to the C object remains with the test
  // and is dropped below.
  tls::Identity taken = identity_take(identity);
  EXPECT_FALSE(taken.chain().end_entity().der().empty());
  g_object_unref(identity);
}

TEST(WukClientAuth, RootsRevocationListsAndDigests) {
  const Pems pems = make_pems();
  GError *error = nullptr;
  EXPECT_EQ(wuk_client_auth_new("no blocks here", nullptr, &error), nullptr);
  expect_tls_error(error, 0);
  EXPECT_STREQ(error->message, "no certificate section found in PEM data");
  g_clear_error(&error);
  // A revocation-list text with certificate blocks only: no lists, no error.
  WukClientAuth *auth = wuk_client_auth_new(pems.chain.c_str(), pems.chain.c_str(), &error);
  ASSERT_NE(auth, nullptr) << error->message;
  const std::string digest = pems.digest.fmt(tls::DigestFormat::ColonHex);
  // 32 bytes give 64 hex digits and 31 colons between them, 95 characters in all.
  ASSERT_EQ(digest.size(), 95u);
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // Characters come in groups of three, two digits and a colon. The last index is 94, and 94 % 3
    // is 1, so the text ends in a digit with no colon after it.
    if (i % 3 == 2) {
      EXPECT_EQ(digest[i], ':');
    } else {
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(digest[i])) && !std::isupper(digest[i]));
    }
  }
  EXPECT_TRUE(wuk_client_auth_add_trusted_certificate(auth, digest.c_str(), &error));
  // Adding the same digest again succeeds and is not merged: the list holds two entries below.
  EXPECT_TRUE(wuk_client_auth_add_trusted_certificate(auth, digest.c_str(), &error));
  // Dropping three characters removes the first byte and its colon. The remaining 92 characters
  // are well formed but hold 31 bytes, so the digest is refused and the list stays at two.
  EXPECT_FALSE(wuk_client_auth_add_trusted_certificate(auth, digest.substr(3).c_str(), &error));
  expect_tls_error(error, 4);
  EXPECT_STREQ(error->message, "cannot parse string as digest");
  g_clear_error(&error);
  ClientAuthConfig config = client_auth_take(auth);
  EXPECT_EQ(config.trusted_roots.size(), 1u);
  EXPECT_TRUE(config.crls.empty());
  ASSERT_EQ(config.trusted_digests.size(), 2u);
  EXPECT_EQ(config.trusted_digests[0], pems.digest);
  g_object_unref(auth);
}

TEST(WukClientAuth, BadRevocationListIsCode2) {
  const Pems pems = make_pems();
  GError *error = nullptr;
  // The block is labelled as a revocation list but does not contain one. That is an error, whereas
  // a text without any such block just yields an empty list.
  const std::string crl = "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n";
  EXPECT_EQ(wuk_client_auth_new(pems.chain.c_str(), crl.c_str(), &error), nullptr);
  expect_tls_error(error, 2);
  g_clear_error(&error);
}

using IdentityDeathTest = test::ThreadsafeDeathTest;

TEST_F(IdentityDeathTest, ConsumedOnceAndNullArguments) {
  const Pems pems = make_pems();
  WukIdentity *identity = wuk_identity_new_from_pem(pems.chain.c_str(), pems.key.c_str(), nullptr);
  ASSERT_NE(identity, nullptr);
  // Consumes the identity, so that the next call finds it empty. The child process of the death
  // test repeats this step before it reaches the failing call.
  GTlsCertificate *first = wuk_identity_to_tls_certificate(identity, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_DEATH(wuk_identity_to_tls_certificate(identity, nullptr),
               "identity is always set at construction and consumed at most once");
  WukClientAuth *auth = wuk_client_auth_new(pems.chain.c_str(), nullptr, nullptr);
  (void)client_auth_take(auth);
  EXPECT_DEATH(client_auth_take(auth), "config is always set at construction and consumed at most once");
  // Once the config has been taken, adding a digest stops the process instead of returning FALSE
  // with an error, as a malformed digest does.
  EXPECT_DEATH(wuk_client_auth_add_trusted_certificate(auth, "00", nullptr), "config is always set at construction");
  // The key is an empty string rather than null, which leaves the certificate argument as the only
  // cause of the stop.
  EXPECT_DEATH(wuk_identity_new_from_pem(nullptr, "", nullptr), "assertion failed: !cert_pem.is_null\\(\\)");
  EXPECT_DEATH(wuk_client_auth_new(nullptr, nullptr, nullptr), "assertion failed: !client_ca_pem.is_null\\(\\)");
  EXPECT_DEATH(wuk_tls_compute_certificate_digest(nullptr, nullptr), "assertion failed: !certificate.is_null\\(\\)");
  g_object_unref(auth);
  g_object_unref(first);
  g_object_unref(identity);
}

}  // namespace
}  // namespace wuk::capi
