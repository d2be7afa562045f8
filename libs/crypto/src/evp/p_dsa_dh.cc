// The DSA and DH encoding methods' key-object operations: release, size,
// bits, parameter and public-value comparison.
#include <quzlc/bn.h>
#include <quzlc/dh.h>
#include <quzlc/dsa.h>
#include <quzlc/evp.h>

#include "evp/internal.h"

namespace {

bool dsadh_bn_equal(const BIGNUM *a, const BIGNUM *b) {
  if (a == nullptr || b == nullptr) return a == b;
  return BN_cmp(a, b) == 0;
}

void dsadh_dsa_free(EVP_PKEY *pkey) { DSA_free(static_cast<DSA *>(pkey->key)); }

int dsadh_dsa_param_missing(const EVP_PKEY *pkey) {
  const DSA *dsa = static_cast<const DSA *>(pkey->key);
  if (dsa == nullptr) return 1;
  const BIGNUM *p, *q, *g;
  DSA_get0_pqg(dsa, &p, &q, &g);
  return p == nullptr || q == nullptr || g == nullptr;
}

int dsadh_dsa_param_cmp(const EVP_PKEY *a, const EVP_PKEY *b) {
  const DSA *da = static_cast<const DSA *>(a->key), *db = static_cast<const DSA *>(b->key);
  if (da == nullptr || db == nullptr) return -2;
  const BIGNUM *pa, *qa, *ga, *pb, *qb, *gb;
  DSA_get0_pqg(da, &pa, &qa, &ga);
  DSA_get0_pqg(db, &pb, &qb, &gb);
  return dsadh_bn_equal(pa, pb) && dsadh_bn_equal(qa, qb) && dsadh_bn_equal(ga, gb);
}

int dsadh_dsa_pub_cmp(const EVP_PKEY *a, const EVP_PKEY *b) {
  const DSA *da = static_cast<const DSA *>(a->key), *db = static_cast<const DSA *>(b->key);
  if (da == nullptr || db == nullptr) return 0;
  return dsadh_bn_equal(DSA_get0_pub_key(da), DSA_get0_pub_key(db));
}

int dsadh_dsa_size(const EVP_PKEY *pkey) {
  return pkey->key != nullptr ? DSA_size(static_cast<const DSA *>(pkey->key)) : 0;
}

int dsadh_dsa_bits(const EVP_PKEY *pkey) {
  return pkey->key != nullptr ? static_cast<int>(DSA_bits(static_cast<const DSA *>(pkey->key)))
                              : 0;
}

void dsadh_dh_free(EVP_PKEY *pkey) { DH_free(static_cast<DH *>(pkey->key)); }

int dsadh_dh_param_missing(const EVP_PKEY *pkey) {
  const DH *dh = static_cast<const DH *>(pkey->key);
  return dh == nullptr || DH_get0_p(dh) == nullptr;
}

int dsadh_dh_param_cmp(const EVP_PKEY *a, const EVP_PKEY *b) {
  const DH *da = static_cast<const DH *>(a->key), *db = static_cast<const DH *>(b->key);
  if (da == nullptr || db == nullptr) return -2;
  const BIGNUM *pa, *qa, *ga, *pb, *qb, *gb;
  DH_get0_pqg(da, &pa, &qa, &ga);
  DH_get0_pqg(db, &pb, &qb, &gb);
  return dsadh_bn_equal(pa, pb) && dsadh_bn_equal(qa, qb) && dsadh_bn_equal(ga, gb);
}

int dsadh_dh_pub_cmp(const EVP_PKEY *a, const EVP_PKEY *b) {
  const DH *da = static_cast<const DH *>(a->key), *db = static_cast<const DH *>(b->key);
  if (da == nullptr || db == nullptr) return 0;
  return dsadh_bn_equal(DH_get0_pub_key(da), DH_get0_pub_key(db));
}

int dsadh_dh_size(const EVP_PKEY *pkey) {
  return pkey->key != nullptr ? DH_size(static_cast<const DH *>(pkey->key)) : 0;
}

int dsadh_dh_bits(const EVP_PKEY *pkey) {
  return pkey->key != nullptr ? static_cast<int>(DH_num_bits(static_cast<const DH *>(pkey->key)))
                              : 0;
}

}  // namespace

const EVP_PKEY_ASN1_METHOD dsa_asn1_meth = {
    EVP_PKEY_DSA, dsadh_dsa_free, dsadh_dsa_pub_cmp, dsadh_dsa_param_missing, nullptr,
    dsadh_dsa_param_cmp, nullptr, dsadh_dsa_size, dsadh_dsa_bits,
    nullptr, nullptr, nullptr, nullptr,
    {0x2a, 0x86, 0x48, 0xce, 0x38, 0x04, 0x01}, 7,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

const EVP_PKEY_ASN1_METHOD dh_asn1_meth = {
    EVP_PKEY_DH, dsadh_dh_free, dsadh_dh_pub_cmp, dsadh_dh_param_missing, nullptr,
    dsadh_dh_param_cmp, nullptr, dsadh_dh_size, dsadh_dh_bits,
    nullptr, nullptr, nullptr, nullptr,
    {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x03, 0x01}, 9,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

