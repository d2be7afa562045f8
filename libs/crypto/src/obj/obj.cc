// Object identifiers: the built-in table (generated), the run-time registry,
// lookups, text conversions and the ASN1_OBJECT record with its DER forms.
#include <limits.h>
#include <string.h>

#include <quzlc/bio.h>
#include <quzlc/bytestring.h>
#include <quzlc/err.h>
#include <quzlc/lhash.h>
#include <quzlc/mem.h>
#include <quzlc/obj.h>
#include <quzlc/thread.h>

#include "core/internal.h"

namespace {

#include "obj/obj_dat.inc"

// Built-in NIDs run from 1 to this value, and NID n sits at kObjects[n - 1].
constexpr int kNumNIDs = 999;

// With no flag bits set, ASN1_OBJECT_free leaves this record alone, so it can be handed out as a
// shared object.
const ASN1_OBJECT kUndef = {SN_undef, LN_undef, NID_undef, 0, nullptr, 0};

// The registry of objects added at run time. The tables appear together on
// the first OBJ_create and only grow; they hold shared objects that are
// never freed.
CRYPTO_STATIC_MUTEX g_registry_lock = CRYPTO_STATIC_MUTEX_INIT;
// The four tables index the same objects by different keys. Both the pointers and the contents are
// guarded by g_registry_lock.
ZIDUVUD_LHASH *g_added_by_nid = nullptr;
ZIDUVUD_LHASH *g_added_by_data = nullptr;
ZIDUVUD_LHASH *g_added_by_sn = nullptr;
ZIDUVUD_LHASH *g_added_by_ln = nullptr;

CRYPTO_STATIC_MUTEX g_next_nid_lock = CRYPTO_STATIC_MUTEX_INIT;
// The first run-time NID is 1000, just above the built-in range, so the two cannot collide.
// Guarded by g_next_nid_lock.
int g_next_nid = kNumNIDs + 1;

// Adapters through which the hash tables call the hash and comparison functions they were created
// with.
uint32_t call_hash(lhash_hash_func func, const void *a) { return func(a); }
int call_cmp(lhash_cmp_func func, const void *a, const void *b) { return func(a, b); }

const ASN1_OBJECT *as_obj(const void *p) { return static_cast<const ASN1_OBJECT *>(p); }

uint32_t hash_nid(const void *a) { return (uint32_t)as_obj(a)->nid; }
int cmp_nid(const void *a, const void *b) { return as_obj(a)->nid - as_obj(b)->nid; }
// Hashes the contents alone, because cmp_data compares nothing else and equal keys must have equal
// hashes.
uint32_t hash_data(const void *a) {
  return ZIDUVUD_hash32(as_obj(a)->data, (size_t)as_obj(a)->length);
}
int cmp_data(const void *a, const void *b) { return OBJ_cmp(as_obj(a), as_obj(b)); }
// The name must not be null here or in cmp_sn; OBJ_create therefore leaves unnamed objects out of
// this table. The long-name pair below follows the same rule.
uint32_t hash_sn(const void *a) { return ZIDUVUD_strhash(as_obj(a)->sn); }
int cmp_sn(const void *a, const void *b) { return strcmp(as_obj(a)->sn, as_obj(b)->sn); }
uint32_t hash_ln(const void *a) { return ZIDUVUD_strhash(as_obj(a)->ln); }
int cmp_ln(const void *a, const void *b) { return strcmp(as_obj(a)->ln, as_obj(b)->ln); }

// Looks `key` up in one added table under the read lock; null when the
// registry has no tables yet.
const ASN1_OBJECT *find_added(ZIDUVUD_LHASH *const *table, const ASN1_OBJECT *key) {
  // The lock must also cover the read of *table, since a first OBJ_create may be setting that
  // pointer.
  CRYPTO_STATIC_MUTEX_lock_read(&g_registry_lock);
  const ASN1_OBJECT *found = nullptr;
  if (*table != nullptr)
    found = as_obj(ZIDUVUD_lh_retrieve(*table, key, call_hash, call_cmp));
  CRYPTO_STATIC_MUTEX_unlock_read(&g_registry_lock);
  // The pointer stays valid after the unlock because registered objects are never freed.
  return found;
}

// The slot of a NID taken from an index: a stored value outside the table
// is a broken table.
const ASN1_OBJECT *slot(uint16_t nid) {
  QUZLC_CHECK(nid >= 1 && nid <= kNumNIDs);
  return &kObjects[nid - 1];
}

// Orders by length first and by bytes second, so a 3-byte OID comes before any 9-byte one. The OID
// index must be sorted the same way, and OBJ_cmp uses this order too. Empty contents skip memcmp,
// as their pointer may be null.
int cmp_contents(const uint8_t *data, size_t len, const ASN1_OBJECT *obj) {
  if (len < (size_t)obj->length) return -1;
  if (len > (size_t)obj->length) return 1;
  return len == 0 ? 0 : memcmp(data, obj->data, len);
}

// Binary search of an index; `cmp` orders the key against an object.
template <size_t N, typename Cmp>
int search(const uint16_t (&index)[N], Cmp cmp) {
  // The match, if there is one, lies in [lo, hi). This holds only while the index is sorted by the
  // order that cmp applies.
  size_t lo = 0, hi = N;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const ASN1_OBJECT *obj = slot(index[mid]);
    const int c = cmp(obj);
    if (c == 0) return obj->nid;
    if (c < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return NID_undef;
}

// Run-time objects are looked up before the built-in table. The caller must make sure that len
// fits an int; the key only borrows data for the lookup.
int contents2nid(const uint8_t *data, size_t len) {
  ASN1_OBJECT key = {nullptr, nullptr, 0, (int)len, data, 0};
  if (const ASN1_OBJECT *added = find_added(&g_added_by_data, &key)) return added->nid;
  return search(kNIDsInOIDOrder, [&](const ASN1_OBJECT *o) { return cmp_contents(data, len, o); });
}

// Turns dotted text into a new heap object that holds the contents bytes without tag or length:
// "1.2.840" becomes 2A 86 48. The NID stays NID_undef even if the OID is a known one.
ASN1_OBJECT *parse_oid_text(const char *s) {
  CBB cbb;
  if (!CBB_init(&cbb, 32) || !CBB_add_asn1_oid_from_text(&cbb, s, strlen(s))) {
    CBB_cleanup(&cbb);
    ZIDUVUD_PUT_ERROR(OBJ, OBJ_R_INVALID_OID_STRING);
    return nullptr;
  }
  uint8_t *data;
  size_t len;
  if (!CBB_finish(&cbb, &data, &len)) {
    CBB_cleanup(&cbb);
    return nullptr;
  }
  ASN1_OBJECT *obj = ASN1_OBJECT_create(NID_undef, data, len, nullptr, nullptr);
  // ASN1_OBJECT_create made its own copy, so the buffer is released whether or not that succeeded.
  ZIDUVUD_free(data);
  return obj;
}

// Returns the full text length even when the copy is cut short, so a caller can detect truncation
// and retry. Nine characters with out_len 5 store four and a terminator, and return 9. With
// out_len 0, out is not touched.
int copy_text(char *out, int out_len, const char *text) {
  const size_t len = strlen(text);
  if (out_len > 0) ZIDUVUD_strlcpy(out, text, (size_t)out_len);
  if (len > INT_MAX) {
    ZIDUVUD_PUT_ERROR(OBJ, ERR_R_OVERFLOW);
    return -1;
  }
  return (int)len;
}

// NID_undef as the digest marks a signature algorithm that does not fix a separate digest.
struct SigRow {
  int sign_nid, digest_nid, pkey_nid;
};

// Row order matters to OBJ_find_sigid_by_algs, which takes the first match: SHA-1 with RSA must
// find NID_sha1WithRSAEncryption before row 115, and MD5 with RSA its own row before 104.
const SigRow kSignatures[] = {
    {NID_md4WithRSAEncryption, NID_md4, NID_rsaEncryption},
    {NID_md5WithRSAEncryption, NID_md5, NID_rsaEncryption},
    {NID_sha1WithRSAEncryption, NID_sha1, NID_rsaEncryption},
    {NID_sha224WithRSAEncryption, NID_sha224, NID_rsaEncryption},
    {NID_sha256WithRSAEncryption, NID_sha256, NID_rsaEncryption},
    {NID_sha384WithRSAEncryption, NID_sha384, NID_rsaEncryption},
    {NID_sha512WithRSAEncryption, NID_sha512, NID_rsaEncryption},
    {104, NID_md5, NID_rsaEncryption},  // RSA-NP-MD5
    {115, NID_sha1, NID_rsaEncryption},  // RSA-SHA1-2
    {NID_dsaWithSHA1, NID_sha1, NID_dsa},
    {NID_dsaWithSHA1_2, NID_sha1, NID_dsa_2},
    {NID_dsa_with_SHA224, NID_sha224, NID_dsa},
    {NID_dsa_with_SHA256, NID_sha256, NID_dsa},
    {NID_ecdsa_with_SHA1, NID_sha1, NID_X9_62_id_ecPublicKey},
    {NID_ecdsa_with_SHA224, NID_sha224, NID_X9_62_id_ecPublicKey},
    {NID_ecdsa_with_SHA256, NID_sha256, NID_X9_62_id_ecPublicKey},
    {NID_ecdsa_with_SHA384, NID_sha384, NID_X9_62_id_ecPublicKey},
    {NID_ecdsa_with_SHA512, NID_sha512, NID_X9_62_id_ecPublicKey},
    {NID_rsassaPss, NID_undef, NID_rsaEncryption},
    {NID_ED25519, NID_undef, NID_ED25519},
    {994, NID_undef, 994},  // ML-DSA-44
    {995, NID_undef, 995},  // ML-DSA-65
    {996, NID_undef, 996},  // ML-DSA-87
};

}  // namespace

extern "C" {

const ASN1_OBJECT *OBJ_get_undef(void) { return &kUndef; }

const ASN1_OBJECT *OBJ_nid2obj(int nid) {
  // NID_undef is a valid request that yields a real object, not an error.
  if (nid == NID_undef) return &kUndef;
  // An unused slot in the table carries NID_undef; such a number falls through to the registry and
  // then to the error.
  if (nid >= 1 && nid <= kNumNIDs && kObjects[nid - 1].nid != NID_undef) return &kObjects[nid - 1];
  ASN1_OBJECT key = {nullptr, nullptr, nid, 0, nullptr, 0};
  if (const ASN1_OBJECT *added = find_added(&g_added_by_nid, &key)) return added;
  ZIDUVUD_PUT_ERROR(OBJ, OBJ_R_UNKNOWN_NID);
  return nullptr;
}

// Null means an unknown NID, or a run-time object that was registered without a short name.
const char *OBJ_nid2sn(int nid) {
  const ASN1_OBJECT *obj = OBJ_nid2obj(nid);
  return obj == nullptr ? nullptr : obj->sn;
}

const char *OBJ_nid2ln(int nid) {
  const ASN1_OBJECT *obj = OBJ_nid2obj(nid);
  return obj == nullptr ? nullptr : obj->ln;
}

// Appends the complete element: tag, length and contents. CBB_flush closes the child so that the
// length byte is filled in before oid goes out of scope.
int OBJ_nid2cbb(CBB *out, int nid) {
  const ASN1_OBJECT *obj = OBJ_nid2obj(nid);
  CBB oid;
  if (obj == nullptr || !CBB_add_asn1(out, &oid, CBS_ASN1_OBJECT) ||
      !CBB_add_bytes(&oid, obj->data, (size_t)obj->length) || !CBB_flush(out))
    return 0;
  return 1;
}

int OBJ_obj2nid(const ASN1_OBJECT *obj) {
  if (obj == nullptr) return NID_undef;
  // A NID stored in the object wins; the contents are searched only for objects without one, such
  // as those parsed from text or DER.
  if (obj->nid != NID_undef) return obj->nid;
  if (obj->length < 0) return NID_undef;
  return contents2nid(obj->data, (size_t)obj->length);
}

int OBJ_cbs2nid(const CBS *cbs) {
  // contents2nid narrows the length to int, so longer inputs are turned away first.
  if (CBS_len(cbs) > INT_MAX) return NID_undef;
  return contents2nid(CBS_data(cbs), CBS_len(cbs));
}

// A run-time name takes precedence over an equal built-in one. The comparison is case-sensitive.
int OBJ_sn2nid(const char *short_name) {
  ASN1_OBJECT key = {short_name, nullptr, 0, 0, nullptr, 0};
  if (const ASN1_OBJECT *added = find_added(&g_added_by_sn, &key)) return added->nid;
  return search(kNIDsInShortNameOrder,
                [&](const ASN1_OBJECT *o) { return strcmp(short_name, o->sn); });
}

int OBJ_ln2nid(const char *long_name) {
  ASN1_OBJECT key = {nullptr, long_name, 0, 0, nullptr, 0};
  if (const ASN1_OBJECT *added = find_added(&g_added_by_ln, &key)) return added->nid;
  return search(kNIDsInLongNameOrder,
                [&](const ASN1_OBJECT *o) { return strcmp(long_name, o->ln); });
}

int OBJ_txt2nid(const char *s) {
  ASN1_OBJECT *obj = OBJ_txt2obj(s, 0);
  // No null check is needed: a failed parse gives NID_undef here, and ASN1_OBJECT_free accepts
  // null.
  const int nid = OBJ_obj2nid(obj);
  ASN1_OBJECT_free(obj);
  return nid;
}

// Tries the short name, then the long name, then dotted text. A name yields a shared object and
// dotted text a new heap object; the caller can pass either to ASN1_OBJECT_free.
ASN1_OBJECT *OBJ_txt2obj(const char *s, int dont_search_names) {
  if (!dont_search_names) {
    int nid = OBJ_sn2nid(s);
    if (nid == NID_undef) nid = OBJ_ln2nid(s);
    if (nid != NID_undef) {
      // Shared objects are never freed: ASN1_OBJECT_free leaves records
      // without the heap bit alone.
      return const_cast<ASN1_OBJECT *>(OBJ_nid2obj(nid));
    }
  }
  return parse_oid_text(s);
}

// Returns the text length as copy_text does, or -1 on failure. Unless the OID is requested, a
// known object is written by its long name, or by its short name if it has no long one.
int OBJ_obj2txt(char *out, int out_len, const ASN1_OBJECT *obj, int always_return_oid) {
  if (obj == nullptr || obj->length == 0) return copy_text(out, out_len, "");
  if (!always_return_oid) {
    const int nid = OBJ_obj2nid(obj);
    if (nid != NID_undef) {
      const ASN1_OBJECT *named = OBJ_nid2obj(nid);
      const char *name = named == nullptr ? nullptr : named->ln != nullptr ? named->ln : named->sn;
      if (name != nullptr) return copy_text(out, out_len, name);
    }
  }
  if (obj->length < 0) {
    // The failure paths still leave an empty string in out, so a caller that ignores the result
    // does not read stale bytes.
    if (out_len > 0) out[0] = '\0';
    return -1;
  }
  CBS cbs;
  CBS_init(&cbs, obj->data, (size_t)obj->length);
  char *text = CBS_asn1_oid_to_text(&cbs);
  if (text == nullptr) {
    if (out_len > 0) out[0] = '\0';
    return -1;
  }
  const int ret = copy_text(out, out_len, text);
  ZIDUVUD_free(text);
  return ret;
}

ASN1_OBJECT *OBJ_dup(const ASN1_OBJECT *obj) {
  if (obj == nullptr) return nullptr;
  // An object without the heap bit is shared rather than copied, so the result may be the argument
  // itself.
  if (!(obj->flags & ASN1_OBJECT_FLAG_DYNAMIC)) return const_cast<ASN1_OBJECT *>(obj);
  ASN1_OBJECT *r = ASN1_OBJECT_new();
  if (r == nullptr) {
    ZIDUVUD_PUT_ERROR(OBJ, ERR_LIB_ASN1);
    return nullptr;
  }
  uint8_t *data = nullptr;
  // Declared ahead of the first goto, since C++ forbids jumping past an initialised declaration;
  // the nulls tell the error path what was not allocated.
  char *sn = nullptr, *ln = nullptr;
  if (obj->length > 0) {
    data = static_cast<uint8_t *>(ZIDUVUD_memdup(obj->data, (size_t)obj->length));
    if (data == nullptr) goto err;
  }
  if (obj->sn != nullptr && (sn = ZIDUVUD_strdup(obj->sn)) == nullptr) goto err;
  if (obj->ln != nullptr && (ln = ZIDUVUD_strdup(obj->ln)) == nullptr) goto err;
  r->data = data;
  r->length = obj->length > 0 ? obj->length : 0;
  r->nid = obj->nid;
  r->sn = sn;
  r->ln = ln;
  // The copy owns its record, strings and data whatever the source owned, so all three bits are
  // set. ASN1_OBJECT_create depends on this when it passes borrowed pointers.
  r->flags = obj->flags | ASN1_OBJECT_FLAG_DYNAMIC | ASN1_OBJECT_FLAG_DYNAMIC_STRINGS |
             ASN1_OBJECT_FLAG_DYNAMIC_DATA;
  return r;

// The copies have not been attached to r yet, so each is freed by itself.
err:
  ZIDUVUD_free(data);
  ZIDUVUD_free(sn);
  ZIDUVUD_free(ln);
  ZIDUVUD_free(r);
  return nullptr;
}

// Shorter contents sort first, whatever their bytes are; memcmp decides only between equal
// lengths. Names and NIDs play no part.
int OBJ_cmp(const ASN1_OBJECT *a, const ASN1_OBJECT *b) {
  if (a->length < b->length) return -1;
  if (a->length > b->length) return 1;
  if (a->length <= 0) return 0;
  return memcmp(a->data, b->data, (size_t)a->length);
}

const uint8_t *OBJ_get0_data(const ASN1_OBJECT *obj) { return obj == nullptr ? nullptr : obj->data; }

// A negative length counts as empty, so the cast cannot produce a huge size.
size_t OBJ_length(const ASN1_OBJECT *obj) {
  return (obj == nullptr || obj->length < 0) ? 0 : (size_t)obj->length;
}

// Parses the OID, draws a NID, copies the names and only then publishes the object in the
// registry. Returns the new NID, or NID_undef on failure.
int OBJ_create(const char *oid, const char *short_name, const char *long_name) {
  ASN1_OBJECT *obj = parse_oid_text(oid);
  if (obj == nullptr) return NID_undef;
  CRYPTO_STATIC_MUTEX_lock_write(&g_next_nid_lock);
  // The number is drawn before the names are copied and is not given back on failure, so run-time
  // NIDs can have gaps but do not repeat.
  const int nid = g_next_nid++;
  CRYPTO_STATIC_MUTEX_unlock_write(&g_next_nid_lock);

  char *sn = nullptr, *ln = nullptr;
  if ((short_name != nullptr && (sn = ZIDUVUD_strdup(short_name)) == nullptr) ||
      (long_name != nullptr && (ln = ZIDUVUD_strdup(long_name)) == nullptr)) {
    // obj does not own the names yet, so they are freed separately.
    ZIDUVUD_free(sn);
    ZIDUVUD_free(ln);
    ASN1_OBJECT_free(obj);
    return NID_undef;
  }
  obj->nid = nid;
  obj->sn = sn;
  obj->ln = ln;
  // Registered objects are shared for the rest of the process.
  obj->flags &= ~(ASN1_OBJECT_FLAG_DYNAMIC | ASN1_OBJECT_FLAG_DYNAMIC_STRINGS |
                  ASN1_OBJECT_FLAG_DYNAMIC_DATA);

  int ok = 0;
  // The write lock spans both the creation of the tables and the inserts, so a reader cannot see
  // an object in only some of them.
  CRYPTO_STATIC_MUTEX_lock_write(&g_registry_lock);
  // Testing one table is enough, because the four are either all set or all null whenever the lock
  // is free.
  if (g_added_by_nid == nullptr) {
    g_added_by_nid = ZIDUVUD_lh_new(hash_nid, cmp_nid);
    g_added_by_data = ZIDUVUD_lh_new(hash_data, cmp_data);
    g_added_by_sn = ZIDUVUD_lh_new(hash_sn, cmp_sn);
    g_added_by_ln = ZIDUVUD_lh_new(hash_ln, cmp_ln);
  }
  if (g_added_by_nid != nullptr && g_added_by_data != nullptr && g_added_by_sn != nullptr &&
      g_added_by_ln != nullptr) {
    // Receives an entry displaced by an equal key. It is not freed, as callers may still hold
    // pointers to it.
    void *old;
    ok = ZIDUVUD_lh_insert(g_added_by_nid, &old, obj, call_hash, call_cmp);
    // Objects without contents or without a name are left out of the matching table, whose hash
    // needs that field.
    if (ok && obj->length != 0) ok = ZIDUVUD_lh_insert(g_added_by_data, &old, obj, call_hash, call_cmp);
    if (ok && obj->sn != nullptr) ok = ZIDUVUD_lh_insert(g_added_by_sn, &old, obj, call_hash, call_cmp);
    if (ok && obj->ln != nullptr) ok = ZIDUVUD_lh_insert(g_added_by_ln, &old, obj, call_hash, call_cmp);
  } else {
    // A partial set of tables is never kept: the next call tries again.
    ZIDUVUD_lh_free(g_added_by_nid);
    ZIDUVUD_lh_free(g_added_by_data);
    ZIDUVUD_lh_free(g_added_by_sn);
    ZIDUVUD_lh_free(g_added_by_ln);
    g_added_by_nid = g_added_by_data = g_added_by_sn = g_added_by_ln = nullptr;
  }
  CRYPTO_STATIC_MUTEX_unlock_write(&g_registry_lock);
  return ok ? nid : NID_undef;
}

// Does nothing, since registered objects stay shared for the life of the process.
void OBJ_cleanup(void) {}

// Either output may be null, and both are left untouched when nothing matches. Success can still
// report NID_undef as the digest, as for NID_ED25519.
int OBJ_find_sigid_algs(int sign_nid, int *out_digest_nid, int *out_pkey_nid) {
  for (const SigRow &row : kSignatures) {
    if (row.sign_nid != sign_nid) continue;
    if (out_digest_nid != nullptr) *out_digest_nid = row.digest_nid;
    if (out_pkey_nid != nullptr) *out_pkey_nid = row.pkey_nid;
    return 1;
  }
  return 0;
}

// A digest of NID_undef is matched like any other value: with NID_rsaEncryption it finds
// NID_rsassaPss.
int OBJ_find_sigid_by_algs(int *out_sign_nid, int digest_nid, int pkey_nid) {
  for (const SigRow &row : kSignatures) {
    if (row.digest_nid != digest_nid || row.pkey_nid != pkey_nid) continue;
    if (out_sign_nid != nullptr) *out_sign_nid = row.sign_nid;
    return 1;
  }
  return 0;
}

ASN1_OBJECT *ASN1_OBJECT_new(void) {
  ASN1_OBJECT *obj = static_cast<ASN1_OBJECT *>(ZIDUVUD_zalloc(sizeof(ASN1_OBJECT)));
  if (obj == nullptr) return nullptr;
  // Only the record itself is owned at first; the string and data bits must be added once those
  // fields hold heap copies.
  obj->flags = ASN1_OBJECT_FLAG_DYNAMIC;
  return obj;
}

// Each flag bit releases one part: the names, the contents or the record. A shared object has none
// of them and passes through unchanged.
void ASN1_OBJECT_free(ASN1_OBJECT *obj) {
  if (obj == nullptr) return;
  if (obj->flags & ASN1_OBJECT_FLAG_DYNAMIC_STRINGS) {
    ZIDUVUD_free(const_cast<char *>(obj->sn));
    ZIDUVUD_free(const_cast<char *>(obj->ln));
    // The fields are cleared because the record outlives this call when its own heap bit is not
    // set.
    obj->sn = obj->ln = nullptr;
  }
  if (obj->flags & ASN1_OBJECT_FLAG_DYNAMIC_DATA) {
    ZIDUVUD_free(const_cast<unsigned char *>(obj->data));
    obj->data = nullptr;
    obj->length = 0;
  }
  if (obj->flags & ASN1_OBJECT_FLAG_DYNAMIC) ZIDUVUD_free(obj);
}

ASN1_OBJECT *ASN1_OBJECT_create(int nid, const uint8_t *data, size_t len, const char *sn,
                                const char *ln) {
  if (len > INT_MAX) {
    ZIDUVUD_PUT_ERROR(ASN1, ASN1_R_STRING_TOO_LONG);
    return nullptr;
  }
  // A stack record that only borrows the caller's pointers. The heap bit is what makes OBJ_dup
  // copy it; without that bit OBJ_dup would return the address of this local.
  ASN1_OBJECT tmp = {sn, ln, nid, (int)len, data,
                     ASN1_OBJECT_FLAG_DYNAMIC | ASN1_OBJECT_FLAG_DYNAMIC_STRINGS |
                         ASN1_OBJECT_FLAG_DYNAMIC_DATA};
  return OBJ_dup(&tmp);
}

int i2d_ASN1_OBJECT(const ASN1_OBJECT *in, uint8_t **outp) {
  if (in == nullptr) {
    ZIDUVUD_PUT_ERROR(ASN1, ERR_R_PASSED_NULL_PARAMETER);
    return -1;
  }
  if (in->length <= 0) {
    ZIDUVUD_PUT_ERROR(ASN1, ASN1_R_ILLEGAL_OBJECT);
    return -1;
  }
  CBB cbb, child;
  // The 2 extra bytes are for the tag and a one-byte length: contents 2A 86 48 are encoded as 06
  // 03 2A 86 48.
  if (!CBB_init(&cbb, (size_t)in->length + 2) || !CBB_add_asn1(&cbb, &child, CBS_ASN1_OBJECT) ||
      !CBB_add_bytes(&child, in->data, (size_t)in->length)) {
    CBB_cleanup(&cbb);
    return -1;
  }
  return CBB_finish_i2d(&cbb, outp);
}

ASN1_OBJECT *d2i_ASN1_OBJECT(ASN1_OBJECT **out, const uint8_t **inp, long len) {
  if (len < 0) return nullptr;
  CBS cbs, child;
  CBS_init(&cbs, *inp, (size_t)len);
  if (!CBS_get_asn1(&cbs, &child, CBS_ASN1_OBJECT)) {
    ZIDUVUD_PUT_ERROR(ASN1, ASN1_R_DECODE_ERROR);
    return nullptr;
  }
  // c2i_ASN1_OBJECT advances the pointer it is given, so it gets a local one and *inp stays put on
  // failure.
  const uint8_t *contents = CBS_data(&child);
  ASN1_OBJECT *ret = c2i_ASN1_OBJECT(out, &contents, (long)CBS_len(&child));
  // Moves past the whole element; bytes after it are left for the caller.
  if (ret != nullptr) *inp = CBS_data(&cbs);
  return ret;
}

// Takes the bare contents, without tag and length, and accepts them only if they form a valid OID
// encoding.
ASN1_OBJECT *c2i_ASN1_OBJECT(ASN1_OBJECT **out, const uint8_t **inp, long len) {
  if (len < 0) {
    ZIDUVUD_PUT_ERROR(ASN1, ASN1_R_INVALID_OBJECT_ENCODING);
    return nullptr;
  }
  CBS cbs;
  CBS_init(&cbs, *inp, (size_t)len);
  if (!CBS_is_valid_asn1_oid(&cbs)) {
    ZIDUVUD_PUT_ERROR(ASN1, ASN1_R_INVALID_OBJECT_ENCODING);
    return nullptr;
  }
  ASN1_OBJECT *ret = ASN1_OBJECT_create(NID_undef, *inp, (size_t)len, nullptr, nullptr);
  if (ret == nullptr) return nullptr;
  // The old object is released only after the new one exists, so a failure leaves *out as it was.
  // On success *out and the return value are the same object, not two references to free.
  if (out != nullptr) {
    ASN1_OBJECT_free(*out);
    *out = ret;
  }
  *inp += len;
  return ret;
}

int i2t_ASN1_OBJECT(char *buf, int buf_len, const ASN1_OBJECT *obj) {
  return OBJ_obj2txt(buf, buf_len, obj, 0);
}

// Returns the number of bytes written, or -1 if the write falls short or memory runs out.
int i2a_ASN1_OBJECT(BIO *bp, const ASN1_OBJECT *obj) {
  if (obj == nullptr || obj->data == nullptr || obj->length <= 0)
    return BIO_write(bp, "NULL", 4) == 4 ? 4 : -1;
  char small[80];
  char *text = small;
  int len = OBJ_obj2txt(small, sizeof(small), obj, 0);
  // len does not count the terminator, so 79 characters still fit the stack buffer, while 80 need
  // a heap buffer of 81 bytes and a second conversion.
  if (len >= (int)sizeof(small)) {
    text = static_cast<char *>(ZIDUVUD_malloc((size_t)len + 1));
    if (text == nullptr) return -1;
    len = OBJ_obj2txt(text, len + 1, obj, 0);
  }
  int ret;
  // Covers both a failed conversion and an empty text.
  if (len <= 0) {
    ret = BIO_write(bp, "<INVALID>", 9) == 9 ? 9 : -1;
  } else {
    ret = BIO_write(bp, text, len) == len ? len : -1;
  }
  if (text != small) ZIDUVUD_free(text);
  return ret;
}

}  // extern "C"
