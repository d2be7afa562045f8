// Fuzz target of the key DER readers: SubjectPublicKeyInfo, PKCS#8
// versions 1 and 2, and the legacy d2i family. The first byte picks the
// reader (and, for the typed forms, the key type). A key that is accepted
// and can be written must read back as the same key; the legacy forms must
// advance the input pointer only within the input. Accepted keys also go
// through the key checks and the seed export: a KEM key derived from its
// seed must pass the full check. A sanitizer report or an abort is a
// finding.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <quzlc/bytestring.h>
#include <quzlc/err.h>
#include <quzlc/evp.h>
#include <quzlc/kem.h>
#include <quzlc/mem.h>

namespace {

bool pkeyfuzz_same_private(const EVP_PKEY *a, const EVP_PKEY *b) {
  size_t la = 0, lb = 0;
  if (!EVP_PKEY_get_raw_private_key(a, nullptr, &la) ||
      !EVP_PKEY_get_raw_private_key(b, nullptr, &lb) || la != lb) {
    return false;
  }
  uint8_t *ba = static_cast<uint8_t *>(ZIDUVUD_malloc(la + 1));
  uint8_t *bb = static_cast<uint8_t *>(ZIDUVUD_malloc(lb + 1));
  const bool same = ba != nullptr && bb != nullptr && EVP_PKEY_get_raw_private_key(a, ba, &la) &&
                    EVP_PKEY_get_raw_private_key(b, bb, &lb) && la == lb &&
                    memcmp(ba, bb, la) == 0;
  ZIDUVUD_free(ba);
  ZIDUVUD_free(bb);
  return same;
}

void pkeyfuzz_check_round_trip(const EVP_PKEY *pkey, bool is_private, bool compare) {
  CBB cbb;
  if (!CBB_init(&cbb, 0)) abort();
  const int ok = is_private ? EVP_marshal_private_key(&cbb, pkey) : EVP_marshal_public_key(&cbb, pkey);
  uint8_t *der = nullptr;
  size_t der_len = 0;
  if (!ok || !CBB_finish(&cbb, &der, &der_len)) {
    CBB_cleanup(&cbb);
    return;
  }
  CBS cbs;
  CBS_init(&cbs, der, der_len);
  EVP_PKEY *back = is_private ? EVP_parse_private_key(&cbs) : EVP_parse_public_key(&cbs);
  if (back == nullptr || CBS_len(&cbs) != 0) abort();
  // Keys without a public half (an expanded ML-KEM secret key) compare by
  // their private bytes.
  if (compare && EVP_PKEY_cmp(back, pkey) != 1 && !pkeyfuzz_same_private(back, pkey)) abort();
  EVP_PKEY_free(back);
  ZIDUVUD_free(der);
}

void pkeyfuzz_checks(EVP_PKEY *pkey) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  if (ctx == nullptr) return;
  (void)EVP_PKEY_public_check(ctx);
  const int full = EVP_PKEY_check(ctx);
  EVP_PKEY_CTX_free(ctx);
  uint8_t seed[64];
  size_t seed_len = sizeof(seed);
  const bool has_seed = EVP_PKEY_get_private_seed(pkey, seed, &seed_len) == 1;
  const int id = EVP_PKEY_id(pkey);
  if (has_seed && seed_len != (id == EVP_PKEY_KEM ? 64u : 32u)) abort();
  if (has_seed && id == EVP_PKEY_KEM && full != 1) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 6;
  data++;
  size--;
  static const int kTypes[] = {EVP_PKEY_RSA, EVP_PKEY_EC, EVP_PKEY_DSA, EVP_PKEY_ED25519};
  const int type = kTypes[(data - 1)[0] / 6 % 4];
  CBS cbs;
  CBS_init(&cbs, data, size);
  EVP_PKEY *pkey = nullptr;
  bool is_private = false;
  const uint8_t *p = data;
  switch (mode) {
    case 0:
      pkey = EVP_parse_public_key(&cbs);
      break;
    case 1:
      pkey = EVP_parse_private_key(&cbs);
      is_private = true;
      break;
    case 2:
      pkey = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(size));
      is_private = true;
      break;
    case 3:
      pkey = d2i_PrivateKey(type, nullptr, &p, static_cast<long>(size));
      is_private = true;
      break;
    case 4:
      pkey = d2i_PublicKey(type, nullptr, &p, static_cast<long>(size));
      break;
    default:
      pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(size));
      break;
  }
  if (p < data || p > data + size) abort();
  if (pkey != nullptr) {
    // A legacy DSAPrivateKey carries y beside x unchecked; PKCS#8 holds x
    // alone and y is recomputed, so only the reading back is required.
    const bool legacy_dsa = (mode == 2 || mode == 3) && EVP_PKEY_id(pkey) == EVP_PKEY_DSA;
    pkeyfuzz_check_round_trip(pkey, is_private, !legacy_dsa);
    pkeyfuzz_checks(pkey);
    if (is_private) pkeyfuzz_check_round_trip(pkey, false, true);
    EVP_PKEY_free(pkey);
  }
  ERR_clear_error();
  return 0;
}
