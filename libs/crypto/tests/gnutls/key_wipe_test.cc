// An external key's material lives in the library's key object and is
// wiped when GnuTLS releases the key: every block the library hands back to
// the system allocator while a key is imported, used and released is
// searched for the key's secret numbers.
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/internal.h"
#include "quzlc/gnutls/private_key.h"

namespace {

using Bytes = std::vector<unsigned char>;

// 16 bytes from the middle of a secret number as the library keeps it in
// memory (little-endian words: the big-endian export reversed).
Bytes window_of(const gnutls_datum_t &big_endian) {
  Bytes le(big_endian.data, big_endian.data + big_endian.size);
  while (!le.empty() && le.front() == 0) le.erase(le.begin());
  std::reverse(le.begin(), le.end());
  const size_t at = le.size() / 2 - 8;
  return Bytes(le.begin() + static_cast<long>(at), le.begin() + static_cast<long>(at) + 16);
}

bool contains(const unsigned char *p, size_t n, const Bytes &w) {
  return n >= w.size() && std::search(p, p + n, w.begin(), w.end()) != p + n;
}

std::vector<Bytes> g_secrets;
size_t g_frees = 0, g_deinit_frees = 0;
bool g_found = false, g_in_deinit = false;
void checking_free(void *block) {
  const auto *p = static_cast<const unsigned char *>(block);
  const size_t n = malloc_usable_size(block);
  for (const auto &w : g_secrets) g_found = g_found || contains(p, n, w);
  ++g_frees;
  if (g_in_deinit) ++g_deinit_frees;
  free(block);
}

struct KeyCase {
  const char *name;
  gnutls_pk_algorithm_t pk;
  unsigned bits;
  gnutls_sign_algorithm_t sign;
};

TEST(ExternalKey, MaterialIsWipedWhenReleased) {
  const KeyCase cases[] = {
      {"RSA-2048", GNUTLS_PK_RSA, 2048, GNUTLS_SIGN_RSA_PSS_RSAE_SHA256},
      {"ECDSA P-256", GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), GNUTLS_SIGN_ECDSA_SHA256},
      {"Ed25519", GNUTLS_PK_EDDSA_ED25519, 256, GNUTLS_SIGN_EDDSA_ED25519},
  };
  for (const auto &c : cases) {
    gnutls_x509_privkey_t gen;
    ASSERT_EQ(gnutls_x509_privkey_init(&gen), 0);
    ASSERT_EQ(gnutls_x509_privkey_generate(gen, c.pk, c.bits, 0), 0) << c.name;
    gnutls_datum_t der{};
    ASSERT_EQ(gnutls_x509_privkey_export2_pkcs8(gen, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &der), 0);
    g_secrets.clear();
    if (c.pk == GNUTLS_PK_RSA) {
      gnutls_datum_t m{}, e{}, d{}, p{}, q{}, u{};
      ASSERT_EQ(gnutls_x509_privkey_export_rsa_raw(gen, &m, &e, &d, &p, &q, &u), 0);
      for (auto *s : {&d, &p, &q}) g_secrets.push_back(window_of(*s));
      for (auto *s : {&m, &e, &d, &p, &q, &u}) gnutls_free(s->data);
    } else {
      gnutls_ecc_curve_t curve;
      gnutls_datum_t x{}, y{}, k{};
      ASSERT_EQ(gnutls_x509_privkey_export_ecc_raw(gen, &curve, &x, &y, &k), 0);
      // The scalar (Ed25519: the seed, which the library keeps as given).
      if (c.pk == GNUTLS_PK_EDDSA_ED25519)
        g_secrets.push_back(Bytes(k.data + 8, k.data + 24));
      else
        g_secrets.push_back(window_of(k));
      for (auto *s : {&x, &y, &k}) gnutls_free(s->data);
    }
    gnutls_x509_privkey_deinit(gen);
    // The detector sees a secret where one is.
    for (const auto &w : g_secrets) {
      Bytes block(64, 0);
      std::copy(w.begin(), w.end(), block.begin() + 20);
      EXPECT_TRUE(contains(block.data(), block.size(), w));
    }

    // Imports, signs once with and releases the key.
    auto round = [&] {
      gnutls_privkey_t key;
      gnutls_privkey_init(&key);
      auto imported = quzlc::gnutls::import_pkcs8(key, std::span<const uint8_t>(der.data, der.size));
      EXPECT_EQ(imported.error, 0) << c.name;
      EXPECT_EQ(imported.provider, quzlc::gnutls::KeyProvider::kOurs) << c.name;
      const char msg[] = "signed once, so that every cached form of the key exists";
      gnutls_datum_t data{reinterpret_cast<unsigned char *>(const_cast<char *>(msg)), sizeof msg - 1}, sig{};
      EXPECT_EQ(gnutls_privkey_sign_data2(key, c.sign, 0, &data, &sig), 0) << c.name;
      gnutls_free(sig.data);
      g_in_deinit = true;
      gnutls_privkey_deinit(key);
      g_in_deinit = false;
    };
    quzlc::set_system_free_for_testing(checking_free);
    g_frees = g_deinit_frees = 0;
    g_found = false;
    round();
    quzlc::set_system_free_for_testing(nullptr);
    EXPECT_GT(g_frees, 0u) << c.name;
    // Releasing the GnuTLS key released our key object there and then.
    EXPECT_GT(g_deinit_frees, 0u) << c.name;
    EXPECT_FALSE(g_found) << c.name << ": a released block held the key's secret";
    gnutls_memset(der.data, 0, der.size);
    gnutls_free(der.data);
  }
}

}  // namespace
