// The key envelope: reference counting, typing, the held key per type,
// raw keys, comparison and the TLS public-value accessors.
#include <string.h>

#include <quzlc/dh.h>
#include <quzlc/dsa.h>
#include <quzlc/console.h>
#include <quzlc/ec.h>
#include <quzlc/err.h>
#include <quzlc/evp.h>
#include <quzlc/mem.h>
#include <quzlc/obj.h>
#include <quzlc/rsa.h>
#include <quzlc/thread.h>

#include "evp/internal.h"

namespace {
// Every key type's encoding method, with the short name the string lookups
// match and a one-line description, in the order callers index them.
struct EvpMethodEntry {
  const EVP_PKEY_ASN1_METHOD *method;
  const char *name;
  const char *info;
};

const EvpMethodEntry evp_envelope_methods[] = {
    {&rsa_asn1_meth, "RSA", "ZiduVUD RSA method"},
    {&rsa_pss_asn1_meth, "RSA-PSS", "ZiduVUD RSA-PSS method"},
    {&ec_asn1_meth, "EC", "ZiduVUD EC algorithm"},
    {&dsa_asn1_meth, "DSA", "ZiduVUD DSA method"},
    {&ed25519_asn1_meth, "ED25519", "ZiduVUD ED25519 algorithm"},
    {&x25519_asn1_meth, "X25519", "ZiduVUD X25519 algorithm"},
    {&pqdsa_asn1_meth, "PQ DSA", "QUZ-LC PQ DSA method"},
    {&kem_asn1_meth, "KEM", "QUZ-LC KEM method"},
    {&hmac_asn1_meth, "HMAC", "ZiduVUD HMAC method"},
    {&dh_asn1_meth, "DH", "ZiduVUD PKCS#3 DH method"},
    {&ed25519ph_asn1_meth, "ED25519ph", "ZiduVUD ED25519ph algorithm"},
};
constexpr int kEvpMethodCount = sizeof(evp_envelope_methods) / sizeof(evp_envelope_methods[0]);
}  // namespace

const EVP_PKEY_ASN1_METHOD *evp_pkey_asn1_find(int nid) {
  for (const EvpMethodEntry &e : evp_envelope_methods) {
    if (e.method->pkey_id == nid) return e.method;
  }
  return nullptr;
}

int EVP_PKEY_asn1_get_count(void) { return kEvpMethodCount; }

const EVP_PKEY_ASN1_METHOD *EVP_PKEY_asn1_get0(int idx) {
  if (idx < 0 || idx >= kEvpMethodCount) return nullptr;
  return evp_envelope_methods[idx].method;
}

const EVP_PKEY_ASN1_METHOD *EVP_PKEY_asn1_find(ENGINE **, int type) {
  return evp_pkey_asn1_find(type);
}

const EVP_PKEY_ASN1_METHOD *EVP_PKEY_asn1_find_str(ENGINE **, const char *name, int len) {
  if (name == nullptr || len < 0) return nullptr;
  const size_t want = ZIDUVUD_strnlen(name, static_cast<size_t>(len));
  for (const EvpMethodEntry &e : evp_envelope_methods) {
    if (ZIDUVUD_strnlen(e.name, 10) == want && ZIDUVUD_strncasecmp(e.name, name, want) == 0) {
      return e.method;
    }
  }
  return nullptr;
}

int EVP_PKEY_asn1_get0_info(int *ppkey_id, int *pkey_base_id, int *ppkey_flags,
                            const char **pinfo, const char **ppem_str,
                            const EVP_PKEY_ASN1_METHOD *ameth) {
  if (ameth == nullptr) return 0;
  const EvpMethodEntry *entry = nullptr;
  for (const EvpMethodEntry &e : evp_envelope_methods) {
    if (e.method == ameth) entry = &e;
  }
  if (ppkey_id != nullptr) *ppkey_id = ameth->pkey_id;
  if (pkey_base_id != nullptr) *pkey_base_id = ameth->pkey_id;
  if (ppkey_flags != nullptr) *ppkey_flags = 0;
  if (pinfo != nullptr) *pinfo = entry != nullptr ? entry->info : nullptr;
  if (ppem_str != nullptr) *ppem_str = entry != nullptr ? entry->name : nullptr;
  return 1;
}

EVP_PKEY *EVP_PKEY_new(void) {
  auto *ret = static_cast<EVP_PKEY *>(ZIDUVUD_zalloc(sizeof(EVP_PKEY)));
  if (ret == nullptr) return nullptr;
  ret->references = 1;
  return ret;
}

static void evp_free_held_key(EVP_PKEY *pkey) {
  if (pkey->asn1_method != nullptr && pkey->asn1_method->pkey_free != nullptr) {
    pkey->asn1_method->pkey_free(pkey);
  }
  pkey->key = nullptr;
}

void EVP_PKEY_free(EVP_PKEY *pkey) {
  if (pkey == nullptr || !CRYPTO_refcount_dec_and_test_zero(&pkey->references)) return;
  evp_free_held_key(pkey);
  ZIDUVUD_free(pkey);
}

int EVP_PKEY_up_ref(EVP_PKEY *pkey) {
  CRYPTO_refcount_inc(&pkey->references);
  return 1;
}

void evp_pkey_set0(EVP_PKEY *pkey, const EVP_PKEY_ASN1_METHOD *method, void *key) {
  evp_free_held_key(pkey);
  pkey->asn1_method = method;
  pkey->type = method != nullptr ? method->pkey_id : EVP_PKEY_NONE;
  pkey->key = key;
}

// A held key is released first, so a failed lookup leaves such an envelope
// untyped and keyless; one without a key keeps its type. A null pkey only
// asks whether the type is supported. A name, when given, picks the type.
static int evp_pkey_set_type(EVP_PKEY *pkey, int type, const char *name, int len) {
  if (pkey != nullptr && pkey->key != nullptr) evp_pkey_set0(pkey, nullptr, nullptr);
  const EVP_PKEY_ASN1_METHOD *method =
      name != nullptr ? EVP_PKEY_asn1_find_str(nullptr, name, len) : evp_pkey_asn1_find(type);
  if (method == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_UNSUPPORTED_ALGORITHM);
    ERR_add_error_dataf("algorithm %d", type);
    return 0;
  }
  if (pkey != nullptr) evp_pkey_set0(pkey, method, nullptr);
  return 1;
}

int EVP_PKEY_set_type_str(EVP_PKEY *pkey, const char *name, int len) {
  return evp_pkey_set_type(pkey, EVP_PKEY_NONE, name, len);
}

int EVP_PKEY_set_type(EVP_PKEY *pkey, int type) {
  if (pkey != nullptr && pkey->type == type && pkey->asn1_method != nullptr) {
    // Same type: the key is released all the same, as a new type would be.
    evp_pkey_set0(pkey, pkey->asn1_method, nullptr);
    return 1;
  }
  return evp_pkey_set_type(pkey, type, nullptr, 0);
}

int EVP_PKEY_assign(EVP_PKEY *pkey, int type, void *key) {
  // The classic types go through their own assign, which leaves the
  // envelope as it was when there is no key.
  switch (type) {
    case EVP_PKEY_RSA: return EVP_PKEY_assign_RSA(pkey, static_cast<RSA *>(key));
    case EVP_PKEY_DH: return EVP_PKEY_assign_DH(pkey, static_cast<DH *>(key));
    case EVP_PKEY_DSA: return EVP_PKEY_assign_DSA(pkey, static_cast<DSA *>(key));
    case EVP_PKEY_EC: return EVP_PKEY_assign_EC_KEY(pkey, static_cast<EC_KEY *>(key));
    default: break;
  }
  if (!EVP_PKEY_set_type(pkey, type)) return 0;
  pkey->key = key;
  return key != nullptr;
}

void *EVP_PKEY_get0(const EVP_PKEY *pkey) {
  if (pkey == nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return nullptr;
  }
  return pkey->key;
}

int EVP_PKEY_is_opaque(const EVP_PKEY *pkey) {
  if (pkey->asn1_method != nullptr && pkey->asn1_method->pkey_opaque != nullptr) {
    return pkey->asn1_method->pkey_opaque(pkey);
  }
  return 0;
}

int EVP_PKEY_cmp(const EVP_PKEY *a, const EVP_PKEY *b) {
  if (a->type != b->type) return -1;
  if (a->asn1_method == nullptr) return -2;
  if (a->asn1_method->param_cmp != nullptr) {
    int ret = a->asn1_method->param_cmp(a, b);
    if (ret <= 0) return ret;
  }
  if (a->asn1_method->pub_cmp != nullptr) return a->asn1_method->pub_cmp(a, b);
  return -2;
}

int EVP_PKEY_cmp_parameters(const EVP_PKEY *a, const EVP_PKEY *b) {
  if (a->type != b->type) return -1;
  if (a->asn1_method != nullptr && a->asn1_method->param_cmp != nullptr) {
    return a->asn1_method->param_cmp(a, b);
  }
  return -2;
}

int EVP_PKEY_missing_parameters(const EVP_PKEY *pkey) {
  if (pkey->asn1_method != nullptr && pkey->asn1_method->param_missing != nullptr) {
    return pkey->asn1_method->param_missing(pkey);
  }
  return 0;
}

int EVP_PKEY_copy_parameters(EVP_PKEY *to, const EVP_PKEY *from) {
  if (to->type == EVP_PKEY_NONE) {
    evp_pkey_set0(to, from->asn1_method, nullptr);
  } else if (to->type != from->type) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_DIFFERENT_KEY_TYPES);
    return 0;
  }
  if (EVP_PKEY_missing_parameters(from)) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_MISSING_PARAMETERS);
    return 0;
  }
  if (EVP_PKEY_missing_parameters(to)) {
    if (from->asn1_method != nullptr && from->asn1_method->param_copy != nullptr) {
      return from->asn1_method->param_copy(to, from);
    }
    return 0;
  }
  if (to->asn1_method != nullptr && to->asn1_method->param_cmp != nullptr &&
      to->asn1_method->param_cmp(to, from) == 1) {
    return 1;
  }
  ZIDUVUD_PUT_ERROR(EVP, EVP_R_DIFFERENT_PARAMETERS);
  return 0;
}

int EVP_PKEY_size(const EVP_PKEY *pkey) {
  if (pkey != nullptr && pkey->asn1_method != nullptr && pkey->asn1_method->pkey_size != nullptr) {
    return pkey->asn1_method->pkey_size(pkey);
  }
  return 0;
}

int EVP_PKEY_bits(const EVP_PKEY *pkey) {
  if (pkey != nullptr && pkey->asn1_method != nullptr && pkey->asn1_method->pkey_bits != nullptr) {
    return pkey->asn1_method->pkey_bits(pkey);
  }
  return 0;
}

int EVP_PKEY_id(const EVP_PKEY *pkey) { return pkey->type; }
int EVP_PKEY_base_id(const EVP_PKEY *pkey) { return pkey->type; }
int EVP_PKEY_type(int nid) { return nid; }

// --- The held key by type. -------------------------------------------------

int EVP_PKEY_assign_RSA(EVP_PKEY *pkey, RSA *key) {
  if (key == nullptr) return 0;
  evp_pkey_set0(pkey, &rsa_asn1_meth, key);
  return 1;
}

int EVP_PKEY_set1_RSA(EVP_PKEY *pkey, RSA *key) {
  if (!EVP_PKEY_assign_RSA(pkey, key)) return 0;
  RSA_up_ref(key);
  return 1;
}

RSA *EVP_PKEY_get0_RSA(const EVP_PKEY *pkey) {
  if (pkey->type != EVP_PKEY_RSA && pkey->type != EVP_PKEY_RSA_PSS) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_EXPECTING_AN_RSA_KEY);
    return nullptr;
  }
  return static_cast<RSA *>(pkey->key);
}

RSA *EVP_PKEY_get1_RSA(const EVP_PKEY *pkey) {
  RSA *rsa = EVP_PKEY_get0_RSA(pkey);
  if (rsa != nullptr) RSA_up_ref(rsa);
  return rsa;
}

int EVP_PKEY_assign_DSA(EVP_PKEY *pkey, DSA *key) {
  if (key == nullptr) return 0;
  evp_pkey_set0(pkey, &dsa_asn1_meth, key);
  return 1;
}

int EVP_PKEY_set1_DSA(EVP_PKEY *pkey, DSA *key) {
  if (!EVP_PKEY_assign_DSA(pkey, key)) return 0;
  DSA_up_ref(key);
  return 1;
}

DSA *EVP_PKEY_get0_DSA(const EVP_PKEY *pkey) {
  if (pkey->type != EVP_PKEY_DSA) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_EXPECTING_A_DSA_KEY);
    return nullptr;
  }
  return static_cast<DSA *>(pkey->key);
}

DSA *EVP_PKEY_get1_DSA(const EVP_PKEY *pkey) {
  DSA *dsa = EVP_PKEY_get0_DSA(pkey);
  if (dsa != nullptr) DSA_up_ref(dsa);
  return dsa;
}

int EVP_PKEY_assign_EC_KEY(EVP_PKEY *pkey, EC_KEY *key) {
  if (key == nullptr) return 0;
  evp_pkey_set0(pkey, &ec_asn1_meth, key);
  return 1;
}

int EVP_PKEY_set1_EC_KEY(EVP_PKEY *pkey, EC_KEY *key) {
  if (!EVP_PKEY_assign_EC_KEY(pkey, key)) return 0;
  EC_KEY_up_ref(key);
  return 1;
}

EC_KEY *EVP_PKEY_get0_EC_KEY(const EVP_PKEY *pkey) {
  if (pkey->type != EVP_PKEY_EC) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_EXPECTING_A_EC_KEY_KEY);
    return nullptr;
  }
  return static_cast<EC_KEY *>(pkey->key);
}

EC_KEY *EVP_PKEY_get1_EC_KEY(const EVP_PKEY *pkey) {
  EC_KEY *ec = EVP_PKEY_get0_EC_KEY(pkey);
  if (ec != nullptr) EC_KEY_up_ref(ec);
  return ec;
}

int EVP_PKEY_assign_DH(EVP_PKEY *pkey, DH *key) {
  if (key == nullptr) return 0;
  evp_pkey_set0(pkey, &dh_asn1_meth, key);
  return 1;
}

int EVP_PKEY_set1_DH(EVP_PKEY *pkey, DH *key) {
  if (!EVP_PKEY_assign_DH(pkey, key)) return 0;
  DH_up_ref(key);
  return 1;
}

DH *EVP_PKEY_get0_DH(const EVP_PKEY *pkey) {
  if (pkey->type != EVP_PKEY_DH) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_EXPECTING_A_DH_KEY);
    return nullptr;
  }
  return static_cast<DH *>(pkey->key);
}

DH *EVP_PKEY_get1_DH(const EVP_PKEY *pkey) {
  DH *dh = EVP_PKEY_get0_DH(pkey);
  if (dh != nullptr) DH_up_ref(dh);
  return dh;
}

// --- Raw keys. ---------------------------------------------------------------

static EVP_PKEY *evp_new_raw(int type, const uint8_t *in, size_t len, bool is_private) {
  const EVP_PKEY_ASN1_METHOD *method = evp_pkey_asn1_find(type);
  if (method == nullptr || (is_private ? method->set_priv_raw : method->set_pub_raw) == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_UNSUPPORTED_ALGORITHM);
    return nullptr;
  }
  EVP_PKEY *ret = EVP_PKEY_new();
  if (ret == nullptr) return nullptr;
  evp_pkey_set0(ret, method, nullptr);
  int ok = is_private ? method->set_priv_raw(ret, in, len) : method->set_pub_raw(ret, in, len);
  if (!ok) {
    EVP_PKEY_free(ret);
    return nullptr;
  }
  return ret;
}

EVP_PKEY *EVP_PKEY_new_raw_private_key(int type, ENGINE *, const uint8_t *in, size_t len) {
  return evp_new_raw(type, in, len, true);
}

EVP_PKEY *EVP_PKEY_new_raw_public_key(int type, ENGINE *, const uint8_t *in, size_t len) {
  return evp_new_raw(type, in, len, false);
}

int EVP_PKEY_get_raw_private_key(const EVP_PKEY *pkey, uint8_t *out, size_t *out_len) {
  if (pkey == nullptr || pkey->asn1_method == nullptr ||
      pkey->asn1_method->get_priv_raw == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
    return 0;
  }
  return pkey->asn1_method->get_priv_raw(pkey, out, out_len);
}

int EVP_PKEY_get_raw_public_key(const EVP_PKEY *pkey, uint8_t *out, size_t *out_len) {
  if (pkey == nullptr || pkey->asn1_method == nullptr ||
      pkey->asn1_method->get_pub_raw == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
    return 0;
  }
  return pkey->asn1_method->get_pub_raw(pkey, out, out_len);
}

int EVP_PKEY_get_private_seed(const EVP_PKEY *pkey, uint8_t *out, size_t *out_len) {
  if (pkey == nullptr || out_len == nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  if (pkey->asn1_method == nullptr || pkey->asn1_method->get_priv_seed == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
    return 0;
  }
  return pkey->asn1_method->get_priv_seed(pkey, out, out_len);
}

// --- TLS public values. -----------------------------------------------------

static bool evp_tls_curve_allowed(const EC_KEY *ec) {
  const EC_GROUP *group = EC_KEY_get0_group(ec);
  if (group == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_MISSING_PARAMETERS);
    return false;
  }
  switch (EC_GROUP_get_curve_name(group)) {
    case 415: case 713: case 714: case 715: case 716:
    case 925: case 927: case 929: case 931: case 933:
      return true;
    default:
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_UNSUPPORTED_PUBLIC_KEY_TYPE);
      return false;
  }
}

int EVP_PKEY_set1_tls_encodedpoint(EVP_PKEY *pkey, const uint8_t *in, size_t len) {
  if (pkey == nullptr || in == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  if (len == 0) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_PARAMETERS);
    return 0;
  }
  switch (pkey->type) {
    case EVP_PKEY_X25519:
      if (pkey->asn1_method->set_pub_raw == nullptr) {
        ZIDUVUD_PUT_ERROR(EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
        return 0;
      }
      if (!pkey->asn1_method->set_pub_raw(pkey, in, len)) {
        ZIDUVUD_PUT_ERROR(EVP, ERR_R_EVP_LIB);
        return 0;
      }
      return 1;
    case EVP_PKEY_EC: {
      EC_KEY *ec = static_cast<EC_KEY *>(pkey->key);
      if (ec == nullptr) {
        ZIDUVUD_PUT_ERROR(EVP, EVP_R_NO_KEY_SET);
        return 0;
      }
      if (!evp_tls_curve_allowed(ec) || in[0] != POINT_CONVERSION_UNCOMPRESSED) {
        ZIDUVUD_PUT_ERROR(EVP, ERR_R_EVP_LIB);
        return 0;
      }
      const EC_GROUP *group = EC_KEY_get0_group(ec);
      EC_POINT *point = EC_POINT_new(group);
      int ok = point != nullptr && EC_POINT_oct2point(group, point, in, len, nullptr) &&
               EC_KEY_set_public_key(ec, point);
      EC_POINT_free(point);
      if (!ok) ZIDUVUD_PUT_ERROR(EVP, ERR_R_EVP_LIB);
      return ok;
    }
    default:
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_UNSUPPORTED_PUBLIC_KEY_TYPE);
      return 0;
  }
}

size_t EVP_PKEY_get1_tls_encodedpoint(const EVP_PKEY *pkey, uint8_t **out_ptr) {
  if (pkey == nullptr || out_ptr == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  switch (pkey->type) {
    case EVP_PKEY_X25519: {
      if (pkey->asn1_method->get_pub_raw == nullptr) {
        ZIDUVUD_PUT_ERROR(EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
        return 0;
      }
      auto *buf = static_cast<uint8_t *>(ZIDUVUD_malloc(32));
      if (buf == nullptr) return 0;
      size_t len = 32;
      if (!pkey->asn1_method->get_pub_raw(pkey, buf, &len) || len != 32) {
        ZIDUVUD_free(buf);
        *out_ptr = nullptr;
        ZIDUVUD_PUT_ERROR(EVP, ERR_R_EVP_LIB);
        return 0;
      }
      *out_ptr = buf;
      return 32;
    }
    case EVP_PKEY_EC: {
      const EC_KEY *ec = static_cast<const EC_KEY *>(pkey->key);
      if (ec == nullptr) {
        ZIDUVUD_PUT_ERROR(EVP, EVP_R_NO_KEY_SET);
        return 0;
      }
      if (!evp_tls_curve_allowed(ec) || EC_KEY_get_conv_form(ec) != POINT_CONVERSION_UNCOMPRESSED) {
        ZIDUVUD_PUT_ERROR(EVP, ERR_R_EVP_LIB);
        return 0;
      }
      size_t len = EC_KEY_key2buf(ec, POINT_CONVERSION_UNCOMPRESSED, out_ptr, nullptr);
      if (len == 0) ZIDUVUD_PUT_ERROR(EVP, ERR_R_EVP_LIB);
      return len;
    }
    default:
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_UNSUPPORTED_PUBLIC_KEY_TYPE);
      return 0;
  }
}


// --- Digest names. ------------------------------------------------------------

int EVP_MD_get_pkey_type(const EVP_MD *md) {
  int sig_nid = 0;
  if (md == nullptr || !OBJ_find_sigid_by_algs(&sig_nid, EVP_MD_type(md), EVP_PKEY_RSA)) return 0;
  return sig_nid;
}

int EVP_MD_pkey_type(const EVP_MD *md) { return EVP_MD_get_pkey_type(md); }

const char *EVP_MD_get0_name(const EVP_MD *md) {
  return md == nullptr ? nullptr : OBJ_nid2sn(EVP_MD_type(md));
}

const char *EVP_MD_name(const EVP_MD *md) { return EVP_MD_get0_name(md); }

// --- The pass phrase prompt. --------------------------------------------------

namespace {
char evp_pw_prompt[] = "Enter PEM passphrase:";
constexpr int kEvpPwVerifySize = 1024;

// One line into buf through the console, which the caller holds open; the
// failure goes on the queue as the caller's.
int evp_pw_read(char *buf, int min_len, int size) {
  int ret = ziduvud_console_read(buf, min_len, size, 0);
  if (ret != 0) {
    ZIDUVUD_cleanse(buf, static_cast<size_t>(size));
    ZIDUVUD_PUT_ERROR(PEM, PEM_R_PROBLEMS_GETTING_PASSWORD);
  }
  return ret;
}

int evp_pw_prompt_and_read(char *buf, int min_len, int len, const char *prompt, int verify,
                           char *verify_buf) {
  if (!ziduvud_console_open()) return -1;
  int ret = -1;
  if (ziduvud_console_write(prompt)) {
    ret = evp_pw_read(buf, min_len, len);
    if (ret == 0 && verify) {
      if (!ziduvud_console_write("Verifying - ") || !ziduvud_console_write(prompt)) {
        ret = -1;
      } else {
        ret = evp_pw_read(verify_buf, min_len, kEvpPwVerifySize);
        if (ret == 0 && strncmp(buf, verify_buf, static_cast<size_t>(len)) != 0) {
          ziduvud_console_write("Verify failure\n");
          ret = -1;
        }
      }
    }
  }
  ziduvud_console_close();
  return ret;
}
}  // namespace

char *EVP_get_pw_prompt(void) { return evp_pw_prompt; }

int EVP_read_pw_string(char *buf, int len, const char *prompt, int verify) {
  return EVP_read_pw_string_min(buf, 0, len, prompt, verify);
}

int EVP_read_pw_string_min(char *buf, int min_len, int len, const char *prompt, int verify) {
  if (min_len < 0 || buf == nullptr || min_len >= len) return -1;
  char verify_buf[kEvpPwVerifySize];
  memset(buf, 0, static_cast<size_t>(len));
  memset(verify_buf, 0, sizeof(verify_buf));
  ziduvud_console_acquire_mutex();
  int ret = evp_pw_prompt_and_read(buf, min_len, len, prompt != nullptr ? prompt : evp_pw_prompt,
                                   verify, verify_buf);
  ziduvud_console_release_mutex();
  ZIDUVUD_cleanse(verify_buf, sizeof(verify_buf));
  return ret;
}

// --- Compatibility calls: every algorithm is always there. ---------------------

void ZiduVUD_add_all_algorithms(void) {}
void ZIDUVUD_add_all_algorithms_conf(void) {}
void ZiduVUD_add_all_ciphers(void) {}
void ZiduVUD_add_all_digests(void) {}
void EVP_cleanup(void) {}
