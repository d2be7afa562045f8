// The DER AlgorithmIdentifier of a digest: reading and writing.
#include <quzlc/bytestring.h>
#include <quzlc/evp_md.h>
#include <quzlc/obj.h>

#include "digest/evp_internal.h"
#include "digest/internal.h"

namespace {
// Translates between digests and their DER AlgorithmIdentifier, using one table that pairs OID
// bytes with a NID. Reading matches the bytes and looks the digest up by NID; writing searches the
// same table by NID and emits the bytes. A digest without a row can be neither parsed nor written.
struct MdOid {
  uint8_t oid[9];
  uint8_t oid_len;
  int nid;
};

// Rows hold the OID contents without tag and length. Shorter ones are zero-filled to 9 bytes, so
// oid_len decides how many count.
const MdOid kMDOIDs[] = {
    {{0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x04}, 8, NID_md4},
    {{0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05}, 8, NID_md5},
    {{0x2b, 0x24, 0x03, 0x02, 0x01}, 5, NID_ripemd160},
    {{0x2b, 0x0e, 0x03, 0x02, 0x1a}, 5, NID_sha1},
    {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}, 9, NID_sha256},
    {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}, 9, NID_sha384},
    {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}, 9, NID_sha512},
    {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04}, 9, NID_sha224},
};
}  // namespace

const EVP_MD *cbs_to_md(const CBS *cbs) {
  for (const auto &row : kMDOIDs) {
    // Comparing lengths first keeps a mere prefix from matching and bounds the memcmp.
    if (CBS_len(cbs) == row.oid_len && memcmp(CBS_data(cbs), row.oid, row.oid_len) == 0) {
      return EVP_get_digestbynid(row.nid);
    }
  }
  return nullptr;
}

const EVP_MD *EVP_get_digestbyobj(const ASN1_OBJECT *obj) {
  if (obj == nullptr) return nullptr;
  if (obj->nid != NID_undef) return EVP_get_digestbynid(obj->nid);
  // An object made from raw OID bytes carries no NID: look at the bytes.
  CBS cbs;
  // A length of zero or less becomes an empty string, which matches no row.
  CBS_init(&cbs, obj->data, obj->length > 0 ? static_cast<size_t>(obj->length) : 0);
  return cbs_to_md(&cbs);
}

const EVP_MD *EVP_parse_digest_algorithm(CBS *cbs) {
  CBS algorithm, oid;
  if (!CBS_get_asn1(cbs, &algorithm, CBS_ASN1_SEQUENCE) || !CBS_get_asn1(&algorithm, &oid, CBS_ASN1_OBJECT)) {
    ZIDUVUD_PUT_ERROR(DIGEST, DIGEST_R_DECODE_ERROR);
    return nullptr;
  }
  const EVP_MD *ret = cbs_to_md(&oid);
  if (ret == nullptr) {
    ZIDUVUD_PUT_ERROR(DIGEST, DIGEST_R_UNKNOWN_HASH);
    return nullptr;
  }
  // Parameters are absent or exactly one empty NULL.
  if (CBS_len(&algorithm) > 0) {
    CBS param;
    if (!CBS_get_asn1(&algorithm, &param, CBS_ASN1_NULL) || CBS_len(&param) != 0 || CBS_len(&algorithm) != 0) {
      ZIDUVUD_PUT_ERROR(DIGEST, DIGEST_R_DECODE_ERROR);
      return nullptr;
    }
  }
  return ret;
}

// An unknown digest is noticed only after the SEQUENCE has been opened, so a caller that gets 0
// should discard cbb.
int EVP_marshal_digest_algorithm(CBB *cbb, const EVP_MD *md) {
  CBB algorithm, oid, null;
  if (!CBB_add_asn1(cbb, &algorithm, CBS_ASN1_SEQUENCE) || !CBB_add_asn1(&algorithm, &oid, CBS_ASN1_OBJECT)) {
    return 0;
  }
  const int nid = EVP_MD_type(md);
  const MdOid *found = nullptr;
  for (const auto &row : kMDOIDs) {
    if (row.nid == nid) {
      found = &row;
      break;
    }
  }
  if (found == nullptr) {
    ZIDUVUD_PUT_ERROR(DIGEST, DIGEST_R_UNKNOWN_HASH);
    return 0;
  }
  // The OID bytes must go in before the NULL is added, because opening another child of algorithm
  // closes oid. The NULL is written out, although the parser also accepts its absence.
  if (!CBB_add_bytes(&oid, found->oid, found->oid_len) || !CBB_add_asn1(&algorithm, &null, CBS_ASN1_NULL)) {
    return 0;
  }
  return CBB_flush(cbb);
}
