// The Ed25519 and X25519 members and encoding methods (raw 32-byte keys).
#include <string.h>

#include <quzlc/bytestring.h>
#include <quzlc/curve25519.h>
#include <quzlc/err.h>
#include <quzlc/evp.h>
#include <quzlc/mem.h>
#include <quzlc/obj.h>
#include <quzlc/rand.h>

#include "evp/internal.h"

namespace {

// --- Ed25519. ----------------------------------------------------------------

int ed25519_pkey_copy(EVP_PKEY_CTX *, EVP_PKEY_CTX *) { return 1; }

// Builds the record fully before evp_pkey_set0 hands it to pkey, which releases the previously
// held key. If the allocation fails, pkey keeps what it had.
int ed25519_pkey_keygen(EVP_PKEY_CTX *, EVP_PKEY *pkey) {
  auto *key = static_cast<ED25519_KEY *>(ZIDUVUD_malloc(sizeof(ED25519_KEY)));
  if (key == nullptr) return 0;
  uint8_t seed[ED25519_SEED_LEN];
  RAND_bytes(seed, sizeof(seed));
  uint8_t pub[32];
  // Fills all 64 bytes of key->key, seed first and public key from offset 32. The separate pub
  // output is required by the call and not used afterwards.
  ED25519_keypair_from_seed(pub, key->key, seed);
  // The record has its own copy of the seed, so the stack copy is wiped as soon as it has been
  // expanded.
  ZIDUVUD_cleanse(seed, sizeof(seed));
  key->has_private = 1;
  evp_pkey_set0(pkey, &ed25519_asn1_meth, key);
  return 1;
}

// Signs the whole message in one call. On entry *siglen is the capacity of sig, on success it is
// 64. The private key check comes before the null sig length query, so asking for the size with a
// public-only key fails too.
int ed25519_pkey_sign_message(EVP_PKEY_CTX *ctx, uint8_t *sig, size_t *siglen,
                              const uint8_t *tbs, size_t tbslen) {
  const ED25519_KEY *key =
      ctx->pkey != nullptr ? static_cast<const ED25519_KEY *>(ctx->pkey->key) : nullptr;
  if (key == nullptr || !key->has_private) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_NOT_A_PRIVATE_KEY);
    return 0;
  }
  if (sig == nullptr) {
    *siglen = 64;
    return 1;
  }
  if (*siglen < 64) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_BUFFER_TOO_SMALL);
    return 0;
  }
  // Takes the full 64-byte record, seed and public half together. *siglen is written only after
  // signing succeeds.
  if (!ED25519_sign(sig, tbs, tbslen, key->key)) return 0;
  *siglen = 64;
  return 1;
}

// Needs only the public half at offset 32, so public-only records work. A missing key, a wrong
// length and a bad signature all end in the same error. The length test must stay ahead of
// ED25519_verify, which is given no signature length.
int ed25519_pkey_verify_message(EVP_PKEY_CTX *ctx, const uint8_t *sig, size_t siglen,
                                const uint8_t *tbs, size_t tbslen) {
  const ED25519_KEY *key =
      ctx->pkey != nullptr ? static_cast<const ED25519_KEY *>(ctx->pkey->key) : nullptr;
  if (key == nullptr || siglen != 64 || !ED25519_verify(tbs, tbslen, sig, key->key + 32)) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_SIGNATURE);
    return 0;
  }
  return 1;
}

// Wipes the whole record, seed included, before freeing it. pkey->key is left pointing at the
// freed memory, so the caller has to replace or drop it. The Ed25519ph table uses this function as
// well, since its keys have the same record.
void ed25519_asn1_free(EVP_PKEY *pkey) {
  if (pkey->key != nullptr) {
    ZIDUVUD_cleanse(pkey->key, sizeof(ED25519_KEY));
    ZIDUVUD_free(pkey->key);
  }
}

// The seed's public half is recomputed, so the record is always a pair.
int ed25519_asn1_set_priv_raw(EVP_PKEY *pkey, const uint8_t *in, size_t len) {
  if (len != ED25519_SEED_LEN) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
    return 0;
  }
  // The envelope is changed only once the new record is complete, so a wrong length or failed
  // allocation leaves the old key installed.
  auto *key = static_cast<ED25519_KEY *>(ZIDUVUD_malloc(sizeof(ED25519_KEY)));
  if (key == nullptr) return 0;
  uint8_t pub[32];
  ED25519_keypair_from_seed(pub, key->key, in);
  key->has_private = 1;
  evp_pkey_set0(pkey, &ed25519_asn1_meth, key);
  return 1;
}

int ed25519_asn1_set_pub_raw(EVP_PKEY *pkey, const uint8_t *in, size_t len) {
  if (len != ED25519_PUBLIC_KEY_LEN) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
    return 0;
  }
  // Zeroed allocation keeps the seed half defined although there is no seed. has_private is what
  // marks the record as public-only, and the signing and private export functions test it before
  // reading that half.
  auto *key = static_cast<ED25519_KEY *>(ZIDUVUD_zalloc(sizeof(ED25519_KEY)));
  if (key == nullptr) return 0;
  memcpy(key->key + 32, in, 32);
  key->has_private = 0;
  evp_pkey_set0(pkey, &ed25519_asn1_meth, key);
  return 1;
}

// Exports only the 32-byte seed, not the 64-byte record. The seed is enough, because set_priv_raw
// recomputes the public half from it. A null out reports the length; otherwise *out_len must hold
// the capacity on entry.
int ed25519_asn1_get_priv_raw(const EVP_PKEY *pkey, uint8_t *out, size_t *out_len) {
  const ED25519_KEY *key = static_cast<const ED25519_KEY *>(pkey->key);
  if (key == nullptr || !key->has_private) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_NOT_A_PRIVATE_KEY);
    return 0;
  }
  if (out == nullptr) {
    *out_len = ED25519_SEED_LEN;
    return 1;
  }
  if (*out_len < ED25519_SEED_LEN) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_BUFFER_TOO_SMALL);
    return 0;
  }
  memcpy(out, key->key, ED25519_SEED_LEN);
  *out_len = ED25519_SEED_LEN;
  return 1;
}

// Works for private and public-only records, as both fill the upper half. It follows the same
// length protocol as the private getter, so *out_len has to be set before a call with a buffer.
int ed25519_asn1_get_pub_raw(const EVP_PKEY *pkey, uint8_t *out, size_t *out_len) {
  const ED25519_KEY *key = static_cast<const ED25519_KEY *>(pkey->key);
  if (key == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_NO_KEY_SET);
    return 0;
  }
  if (out == nullptr) {
    *out_len = 32;
    return 1;
  }
  if (*out_len < 32) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_BUFFER_TOO_SMALL);
    return 0;
  }
  memcpy(out, key->key + 32, 32);
  *out_len = 32;
  return 1;
}

// Compares public halves only, so a private key equals its own public-only counterpart. An
// envelope without a key compares as different, even against another empty one.
int ed25519_asn1_pub_cmp(const EVP_PKEY *a, const EVP_PKEY *b) {
  const ED25519_KEY *ka = static_cast<const ED25519_KEY *>(a->key);
  const ED25519_KEY *kb = static_cast<const ED25519_KEY *>(b->key);
  if (ka == nullptr || kb == nullptr) return 0;
  return memcmp(ka->key + 32, kb->key + 32, 32) == 0;
}

// The size reported is that of a signature.
int ed25519_asn1_size(const EVP_PKEY *) { return 64; }

// Declared ahead of their definitions further down, which sit in a reopened unnamed namespace of
// the same source file and so are the same functions.
int ed25519ph_asn1_set_priv_raw(EVP_PKEY *pkey, const uint8_t *in, size_t len);
int ed25519ph_asn1_set_pub_raw(EVP_PKEY *pkey, const uint8_t *in, size_t len);
// The order of the curve's prime subgroup lies just above 2^252, which takes 253 bits.
int ed25519_asn1_bits(const EVP_PKEY *) { return 253; }

// --- X25519. -----------------------------------------------------------------

int x25519_pkey_copy(EVP_PKEY_CTX *, EVP_PKEY_CTX *) { return 1; }

// X25519_keypair writes both halves and the flag is set by hand, so no field of the unzeroed
// allocation stays undefined.
int x25519_pkey_keygen(EVP_PKEY_CTX *, EVP_PKEY *pkey) {
  auto *key = static_cast<X25519_KEY *>(ZIDUVUD_malloc(sizeof(X25519_KEY)));
  if (key == nullptr) return 0;
  X25519_keypair(key->pub, key->priv);
  key->has_private = 1;
  evp_pkey_set0(pkey, &x25519_asn1_meth, key);
  return 1;
}

// Computes the shared secret from ctx->pkey's private half and ctx->peerkey's public half; the
// peer record may be public-only. Both keys must be set even for the null out length query. With a
// buffer, *out_len must be at least 32 on entry.
int x25519_pkey_derive(EVP_PKEY_CTX *ctx, uint8_t *out, size_t *out_len) {
  if (ctx->pkey == nullptr || ctx->peerkey == nullptr || ctx->pkey->key == nullptr ||
      ctx->peerkey->key == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_KEYS_NOT_SET);
    return 0;
  }
  const X25519_KEY *our = static_cast<const X25519_KEY *>(ctx->pkey->key);
  const X25519_KEY *peer = static_cast<const X25519_KEY *>(ctx->peerkey->key);
  if (!our->has_private) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_NOT_A_PRIVATE_KEY);
    return 0;
  }
  if (out == nullptr) {
    *out_len = 32;
    return 1;
  }
  if (*out_len < 32) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_BUFFER_TOO_SMALL);
    return 0;
  }
  // Our own key has been checked by this point, so a failure is reported as a bad peer key, and
  // *out_len keeps its old value.
  if (!X25519(out, our->priv, peer->pub)) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_PEER_KEY);
    return 0;
  }
  *out_len = 32;
  return 1;
}

// Accepts the peer key command without storing anything here; x25519_pkey_derive reads the peer
// from ctx->peerkey. Every other command is refused.
int x25519_pkey_ctrl(EVP_PKEY_CTX *, int type, int, void *) {
  if (type == EVP_PKEY_CTRL_PEER_KEY) return 1;
  ZIDUVUD_PUT_ERROR(EVP, EVP_R_COMMAND_NOT_SUPPORTED);
  return 0;
}

// Wipes both halves and the flag before freeing, and leaves pkey->key for the caller to replace.
void x25519_asn1_free(EVP_PKEY *pkey) {
  if (pkey->key != nullptr) {
    ZIDUVUD_cleanse(pkey->key, sizeof(X25519_KEY));
    ZIDUVUD_free(pkey->key);
  }
}

// Stores the private bytes exactly as given, so x25519_asn1_get_priv_raw returns the same 32
// bytes. The public half is derived from them rather than taken from the caller, which keeps the
// two matched.
int x25519_asn1_set_priv_raw(EVP_PKEY *pkey, const uint8_t *in, size_t len) {
  if (len != 32) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
    return 0;
  }
  auto *key = static_cast<X25519_KEY *>(ZIDUVUD_malloc(sizeof(X25519_KEY)));
  if (key == nullptr) return 0;
  memcpy(key->priv, in, 32);
  X25519_public_from_private(key->pub, key->priv);
  key->has_private = 1;
  evp_pkey_set0(pkey, &x25519_asn1_meth, key);
  return 1;
}

int x25519_asn1_set_pub_raw(EVP_PKEY *pkey, const uint8_t *in, size_t len) {
  if (len != 32) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
    return 0;
  }
  // Zeroed so that priv is defined; with has_private at 0, derive and the private getter refuse
  // the record.
  auto *key = static_cast<X25519_KEY *>(ZIDUVUD_zalloc(sizeof(X25519_KEY)));
  if (key == nullptr) return 0;
  memcpy(key->pub, in, 32);
  key->has_private = 0;
  evp_pkey_set0(pkey, &x25519_asn1_meth, key);
  return 1;
}

// Refuses a public-only record before answering a length query, so a successful query also shows
// that a private half is present.
int x25519_asn1_get_priv_raw(const EVP_PKEY *pkey, uint8_t *out, size_t *out_len) {
  const X25519_KEY *key = static_cast<const X25519_KEY *>(pkey->key);
  if (key == nullptr || !key->has_private) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_NOT_A_PRIVATE_KEY);
    return 0;
  }
  if (out == nullptr) {
    *out_len = 32;
    return 1;
  }
  if (*out_len < 32) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_BUFFER_TOO_SMALL);
    return 0;
  }
  memcpy(out, key->priv, 32);
  *out_len = 32;
  return 1;
}

int x25519_asn1_get_pub_raw(const EVP_PKEY *pkey, uint8_t *out, size_t *out_len) {
  const X25519_KEY *key = static_cast<const X25519_KEY *>(pkey->key);
  if (key == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_NO_KEY_SET);
    return 0;
  }
  if (out == nullptr) {
    *out_len = 32;
    return 1;
  }
  if (*out_len < 32) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_BUFFER_TOO_SMALL);
    return 0;
  }
  memcpy(out, key->pub, 32);
  *out_len = 32;
  return 1;
}

// Ignores the private halves, and treats a missing key on either side as different.
int x25519_asn1_pub_cmp(const EVP_PKEY *a, const EVP_PKEY *b) {
  const X25519_KEY *ka = static_cast<const X25519_KEY *>(a->key);
  const X25519_KEY *kb = static_cast<const X25519_KEY *>(b->key);
  if (ka == nullptr || kb == nullptr) return 0;
  return memcmp(ka->pub, kb->pub, 32) == 0;
}

// Length of the shared secret that derive writes, not of a signature as in the Ed25519 version.
int x25519_asn1_size(const EVP_PKEY *) { return 32; }
int x25519_asn1_bits(const EVP_PKEY *) { return 253; }

// --- DER codecs (RFC 8410), shared by both types. -------------------------------

int curve25519_asn1_pub_decode(EVP_PKEY *out, CBS *, CBS *params, CBS *key) {
  // The parameters must be absent.
  if (CBS_len(params) != 0) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
    return 0;
  }
  // The type is chosen by the method table already set on out, so that must be in place before
  // decoding. The setter enforces the key length of 32, which is why it is not tested here.
  return out->asn1_method->set_pub_raw(out, CBS_data(key), CBS_len(key));
}

// The key contents are themselves an OCTET STRING holding the raw key: 34 bytes, made of a tag, a
// length of 32 and the 32 key bytes. pubkey is null when the encoding carried no public key.
int curve25519_asn1_priv_decode(EVP_PKEY *out, CBS *, CBS *params, CBS *key, CBS *pubkey) {
  CBS inner;
  uint8_t padding;
  // CBS_get_asn1 advances key past the inner string, so a nonzero length left over means trailing
  // data. For pubkey, the first byte is the BIT STRING's unused-bits count and must be 0; reading
  // it turns 33 bytes into the 32 compared below.
  if (CBS_len(params) != 0 || !CBS_get_asn1(key, &inner, CBS_ASN1_OCTETSTRING) ||
      CBS_len(key) != 0 || (pubkey != nullptr && (!CBS_get_u8(pubkey, &padding) || padding != 0))) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
    return 0;
  }
  // Installed before the public key check because get_pub_raw reads the half that the setter
  // computes. If the check then fails, out already holds the new key although 0 is returned.
  if (!out->asn1_method->set_priv_raw(out, CBS_data(&inner), CBS_len(&inner))) return 0;
  if (pubkey != nullptr) {
    // The carried public key must be the private key's own.
    uint8_t pub[32];
    size_t pub_len = sizeof(pub);
    if (!out->asn1_method->get_pub_raw(out, pub, &pub_len) || CBS_len(pubkey) != pub_len ||
        memcmp(pub, CBS_data(pubkey), pub_len) != 0) {
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
      return 0;
    }
  }
  return 1;
}

// Writes the identifier with no parameters, matching the decoders, which reject any. With a 3-byte
// identifier this adds 7 bytes. The flush must happen before returning, because algorithm and oid
// are local children that cbb still refers to.
bool curve25519_asn1_add_algorithm(CBB *cbb, const EVP_PKEY *key) {
  CBB algorithm, oid;
  return CBB_add_asn1(cbb, &algorithm, CBS_ASN1_SEQUENCE) &&
         CBB_add_asn1(&algorithm, &oid, CBS_ASN1_OBJECT) &&
         CBB_add_bytes(&oid, key->asn1_method->oid, key->asn1_method->oid_len) && CBB_flush(cbb);
}

// Writes a SubjectPublicKeyInfo: 7 bytes of algorithm, then a BIT STRING of 35 bytes (tag, length,
// zero unused bits, 32 key bytes). That is 42 bytes of contents and 44 with the outer header.
int curve25519_asn1_pub_encode(CBB *out, const EVP_PKEY *key) {
  uint8_t pub[32];
  size_t pub_len = sizeof(pub);
  CBB spki, key_bitstring;
  if (!key->asn1_method->get_pub_raw(key, pub, &pub_len) ||
      !CBB_add_asn1(out, &spki, CBS_ASN1_SEQUENCE) || !curve25519_asn1_add_algorithm(&spki, key) ||
      !CBB_add_asn1(&spki, &key_bitstring, CBS_ASN1_BITSTRING) ||
      !CBB_add_u8(&key_bitstring, 0) || !CBB_add_bytes(&key_bitstring, pub, pub_len) ||
      !CBB_flush(out)) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_ENCODE_ERROR);
    return 0;
  }
  return 1;
}

// Writes a private key structure with version 0, or version 1 plus the public key when v2 is set.
// Contents are 3 bytes of version, 7 of algorithm and 36 of doubly wrapped key, so 48 bytes in all
// with the header; the public key adds 35, giving 83.
int curve25519_asn1_priv_encode_version(CBB *out, const EVP_PKEY *key, bool v2) {
  uint8_t priv[32], pub[32];
  size_t priv_len = sizeof(priv), pub_len = sizeof(pub);
  // Returning early is fine here: the getter copies into priv only as its last step before
  // success, and it has already raised its own error.
  if (!key->asn1_method->get_priv_raw(key, priv, &priv_len)) return 0;
  CBB pkcs8, private_key, curve_private_key, public_key;
  int ok = CBB_add_asn1(out, &pkcs8, CBS_ASN1_SEQUENCE) &&
           CBB_add_asn1_uint64(&pkcs8, v2 ? 1 : 0) && curve25519_asn1_add_algorithm(&pkcs8, key) &&
           CBB_add_asn1(&pkcs8, &private_key, CBS_ASN1_OCTETSTRING) &&
           CBB_add_asn1(&private_key, &curve_private_key, CBS_ASN1_OCTETSTRING) &&
           CBB_add_bytes(&curve_private_key, priv, priv_len);
  // The tag replaces the BIT STRING tag, so the leading zero for unused bits is written by hand;
  // curve25519_asn1_priv_decode checks for it.
  if (ok && v2) {
    ok = key->asn1_method->get_pub_raw(key, pub, &pub_len) &&
         CBB_add_asn1(&pkcs8, &public_key, CBS_ASN1_CONTEXT_SPECIFIC | 1) &&
         CBB_add_u8(&public_key, 0) && CBB_add_bytes(&public_key, pub, pub_len);
  }
  ok = ok && CBB_flush(out);
  // Reached on success and failure alike, which is why the steps above collect their result in ok
  // instead of returning.
  ZIDUVUD_cleanse(priv, sizeof(priv));
  if (!ok) ZIDUVUD_PUT_ERROR(EVP, EVP_R_ENCODE_ERROR);
  return ok;
}

int curve25519_asn1_priv_encode(CBB *out, const EVP_PKEY *key) {
  return curve25519_asn1_priv_encode_version(out, key, false);
}

int curve25519_asn1_priv_encode_v2(CBB *out, const EVP_PKEY *key) {
  return curve25519_asn1_priv_encode_version(out, key, true);
}

}  // namespace

namespace {

// The Ed25519 setter installs the record under its own table, so the method and type must be
// replaced afterwards, not before. The swap works because both tables share the record layout and
// the same free function. On failure the envelope keeps its former type.
int ed25519ph_asn1_set_priv_raw(EVP_PKEY *pkey, const uint8_t *in, size_t len) {
  if (!ed25519_asn1_set_priv_raw(pkey, in, len)) return 0;
  pkey->asn1_method = &ed25519ph_asn1_meth;
  pkey->type = EVP_PKEY_ED25519PH;
  return 1;
}

// Relabels after the install for the same reason as the private setter.
int ed25519ph_asn1_set_pub_raw(EVP_PKEY *pkey, const uint8_t *in, size_t len) {
  if (!ed25519_asn1_set_pub_raw(pkey, in, len)) return 0;
  pkey->asn1_method = &ed25519ph_asn1_meth;
  pkey->type = EVP_PKEY_ED25519PH;
  return 1;
}

}  // namespace

// Entries are positional and must follow the field order of evp_pkey_method_st. Only the
// whole-message sign and verify slots are filled, while the digest ones stay null. There is no
// init or cleanup because the operations keep no state in ctx->data, which also lets copy just
// return 1.
const EVP_PKEY_METHOD ed25519_pkey_meth = {
    EVP_PKEY_ED25519, nullptr, ed25519_pkey_copy, nullptr,
    ed25519_pkey_keygen, nullptr, nullptr, ed25519_pkey_sign_message,
    nullptr, nullptr, ed25519_pkey_verify_message, nullptr,
    nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr,
};

// The shared codecs reach back into this table for the raw getters, the setters and the
// identifier, so those entries have to agree with each other. The explicit 3 is needed because the
// identifier array is always 11 bytes wide.
const EVP_PKEY_ASN1_METHOD ed25519_asn1_meth = {
    EVP_PKEY_ED25519,          ed25519_asn1_free,         ed25519_asn1_pub_cmp,
    nullptr,                   nullptr,                   nullptr,
    nullptr,                   ed25519_asn1_size,         ed25519_asn1_bits,
    ed25519_asn1_set_priv_raw, ed25519_asn1_set_pub_raw,  ed25519_asn1_get_priv_raw,
    ed25519_asn1_get_pub_raw,
    {0x2b, 0x65, 0x70}, 3,
    curve25519_asn1_pub_decode, curve25519_asn1_pub_encode, curve25519_asn1_priv_decode,
    curve25519_asn1_priv_encode, curve25519_asn1_priv_encode_v2, nullptr,
};

// Offers key generation, derivation and the control that derivation needs; the signing and
// encryption slots are null.
const EVP_PKEY_METHOD x25519_pkey_meth = {
    EVP_PKEY_X25519, nullptr, x25519_pkey_copy, nullptr,
    x25519_pkey_keygen, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, x25519_pkey_derive, nullptr,
    x25519_pkey_ctrl, nullptr,
    nullptr, nullptr, nullptr, nullptr,
};

// Uses the same codec functions as Ed25519; the identifier and the raw accessors are what make the
// encoding an X25519 one.
const EVP_PKEY_ASN1_METHOD x25519_asn1_meth = {
    EVP_PKEY_X25519,          x25519_asn1_free,         x25519_asn1_pub_cmp,
    nullptr,                  nullptr,                  nullptr,
    nullptr,                  x25519_asn1_size,         x25519_asn1_bits,
    x25519_asn1_set_priv_raw, x25519_asn1_set_pub_raw,  x25519_asn1_get_priv_raw,
    x25519_asn1_get_pub_raw,
    {0x2b, 0x65, 0x6e}, 3,
    curve25519_asn1_pub_decode, curve25519_asn1_pub_encode, curve25519_asn1_priv_decode,
    curve25519_asn1_priv_encode, curve25519_asn1_priv_encode_v2, nullptr,
};


// --- Ed25519ph (RFC 8032 HashEdDSA over a SHA-512 digest). -------------------------

namespace {

// Per-operation state kept in ctx->data: the context string mixed into signing and verifying. RFC
// 8032 stores its length in one octet, hence at most 255 bytes. context_len 0 means an empty
// context.
struct Ed25519phPkeyState {
  uint8_t context[255];
  size_t context_len;
};

// Layout of the argument behind p2 in both signing context controls. Callers must pass a structure
// of this same shape, since p2 is simply cast.
struct Ed25519phContextPair {
  const uint8_t *data;
  size_t len;
};

// Zeroed state is a valid empty context, so setting one is optional.
int ed25519ph_pkey_init(EVP_PKEY_CTX *ctx) {
  auto *st = static_cast<Ed25519phPkeyState *>(ZIDUVUD_zalloc(sizeof(Ed25519phPkeyState)));
  if (st == nullptr) return 0;
  ctx->data = st;
  return 1;
}

void ed25519ph_pkey_cleanup(EVP_PKEY_CTX *ctx) {
  ZIDUVUD_free(ctx->data);
  // Sign, verify and the context controls test for a null state, so clearing the pointer makes
  // later use fail instead of touching freed memory.
  ctx->data = nullptr;
}

// Gives dst its own state, so later context changes in one do not show in the other. The bytes are
// held inline, which makes the memcpy a full copy. dst->data is overwritten by the init, so dst
// should not own a state yet.
int ed25519ph_pkey_copy(EVP_PKEY_CTX *dst, EVP_PKEY_CTX *src) {
  if (src->data == nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  if (!ed25519ph_pkey_init(dst)) return 0;
  memcpy(dst->data, src->data, sizeof(Ed25519phPkeyState));
  return 1;
}

// Signs a SHA-512 digest computed by the caller, not the message. Like the Ed25519 version it
// wants a private key even for the length query, but that query succeeds without any state.
int ed25519ph_pkey_sign(EVP_PKEY_CTX *ctx, uint8_t *sig, size_t *siglen, const uint8_t *digest,
                        size_t digest_len) {
  const ED25519_KEY *key =
      ctx->pkey != nullptr ? static_cast<const ED25519_KEY *>(ctx->pkey->key) : nullptr;
  if (key == nullptr || !key->has_private) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_NOT_A_PRIVATE_KEY);
    return 0;
  }
  if (sig == nullptr) {
    *siglen = 64;
    return 1;
  }
  // ED25519ph_sign_digest is given no digest length, so one shorter than the 64 bytes of SHA-512
  // has to be stopped here.
  if (*siglen < 64 || digest_len < 64) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_BUFFER_TOO_SMALL);
    return 0;
  }
  auto *st = static_cast<const Ed25519phPkeyState *>(ctx->data);
  if (st == nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  if (!ED25519ph_sign_digest(sig, digest, key->key, st->context, st->context_len)) return 0;
  *siglen = 64;
  return 1;
}

// The state must carry the same context as at signing, or a genuine signature fails. Missing state
// gets its own error, while key, length and signature failures share one.
int ed25519ph_pkey_verify(EVP_PKEY_CTX *ctx, const uint8_t *sig, size_t siglen,
                          const uint8_t *digest, size_t digest_len) {
  auto *st = static_cast<const Ed25519phPkeyState *>(ctx->data);
  const ED25519_KEY *key =
      ctx->pkey != nullptr ? static_cast<const ED25519_KEY *>(ctx->pkey->key) : nullptr;
  if (st == nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  if (key == nullptr || siglen != 64 || digest_len < 64 ||
      !ED25519ph_verify_digest(digest, sig, key->key + 32, st->context, st->context_len)) {
    ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_SIGNATURE);
    return 0;
  }
  return 1;
}

int ed25519ph_pkey_ctrl(EVP_PKEY_CTX *ctx, int type, int, void *p2) {
  auto *st = static_cast<Ed25519phPkeyState *>(ctx->data);
  switch (type) {
    // Only confirms that the digest is SHA-512; nothing is stored, since the scheme allows no
    // other.
    case EVP_PKEY_CTRL_MD:
      if (EVP_MD_type(static_cast<const EVP_MD *>(p2)) != NID_sha512) {
        ZIDUVUD_PUT_ERROR(EVP, EVP_R_COMMAND_NOT_SUPPORTED);
        return 0;
      }
      return 1;
    case EVP_PKEY_CTRL_SIGNING_CONTEXT: {
      auto *pair = static_cast<const Ed25519phContextPair *>(p2);
      // Null data is accepted only with length 0, which resets the context to empty. A length of
      // 255 just fills the buffer and 256 is refused.
      if (pair == nullptr || st == nullptr || pair->len > 255 ||
          (pair->data == nullptr && pair->len != 0)) {
        ZIDUVUD_PUT_ERROR(EVP, EVP_R_INVALID_PARAMETERS);
        return 0;
      }
      // Clears the old context first, so going from 10 bytes to 3 leaves zeros in bytes 3 to 9
      // rather than the old tail.
      ZIDUVUD_cleanse(st->context, sizeof(st->context));
      // Skipped for length 0, where data may be null and must not reach memcpy.
      if (pair->len != 0) memcpy(st->context, pair->data, pair->len);
      st->context_len = pair->len;
      return 1;
    }
    case EVP_PKEY_CTRL_GET_SIGNING_CONTEXT: {
      auto *pair = static_cast<Ed25519phContextPair *>(p2);
      if (pair == nullptr || st == nullptr) return 0;
      // Lends a pointer into the state instead of copying. It holds until cleanup, its bytes
      // change with the next set, and the caller must not free it. An empty context is reported as
      // null with length 0, a form the set control accepts.
      pair->data = st->context_len != 0 ? st->context : nullptr;
      pair->len = st->context_len;
      return 1;
    }
    default:
      ZIDUVUD_PUT_ERROR(EVP, EVP_R_COMMAND_NOT_SUPPORTED);
      return 0;
  }
}

}  // namespace

// The reverse of the Ed25519 table: the digest slots are filled and the message slots are null.
// Init, copy and cleanup manage the context state. Key generation is null, so keys of this type
// come in through the raw setters.
const EVP_PKEY_METHOD ed25519ph_pkey_meth = {
    EVP_PKEY_ED25519PH, ed25519ph_pkey_init, ed25519ph_pkey_copy, ed25519ph_pkey_cleanup,
    nullptr, nullptr, ed25519ph_pkey_sign, nullptr,
    nullptr, ed25519ph_pkey_verify, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr,
    ed25519ph_pkey_ctrl, nullptr,
    nullptr, nullptr, nullptr, nullptr,
};

// Ed25519ph keys are Ed25519 keys under another type, read and written raw.
const EVP_PKEY_ASN1_METHOD ed25519ph_asn1_meth = {
    EVP_PKEY_ED25519PH,        ed25519_asn1_free,         ed25519_asn1_pub_cmp,
    nullptr,                   nullptr,                   nullptr,
    nullptr,                   ed25519_asn1_size,         ed25519_asn1_bits,
    ed25519ph_asn1_set_priv_raw, ed25519ph_asn1_set_pub_raw, ed25519_asn1_get_priv_raw,
    ed25519_asn1_get_pub_raw,
    {0}, 0,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};
