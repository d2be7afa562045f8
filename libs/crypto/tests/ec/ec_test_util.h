// Helpers of the elliptic-curve tests: owning pointers, hexadecimal numbers
// and points, the built-in curves by the names the vector files use.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <quzlc/bn.h>
#include <quzlc/ec.h>
#include <quzlc/err.h>
#include <quzlc/mem.h>

#include "vectors.h"

namespace ec_test {

using Bytes = std::vector<uint8_t>;

// Gives the curve tests owning wrappers for the library's C objects, conversions between hex text
// and numbers or points, and a table that turns curve names found in vector files into built-in
// groups. The deleters only adapt the matching free functions to std::unique_ptr, so an early
// return or a failed ASSERT still releases the object. Parsing builds upwards: Hex makes numbers,
// and PointFromHex and KeyFromHex use them. A point or private key that the library refuses comes
// back as null for the caller to judge, while unreadable hex is recorded as a test failure on the
// spot.
struct KeyFree {
  void operator()(EC_KEY *k) const { EC_KEY_free(k); }
};
struct PointFree {
  void operator()(EC_POINT *p) const { EC_POINT_free(p); }
};
struct GroupFree {
  void operator()(EC_GROUP *g) const { EC_GROUP_free(g); }
};
struct BnFree {
  void operator()(BIGNUM *b) const { BN_free(b); }
};
struct SigFree {
  void operator()(ECDSA_SIG *s) const { ECDSA_SIG_free(s); }
};
using UniqueKey = std::unique_ptr<EC_KEY, KeyFree>;
using UniquePoint = std::unique_ptr<EC_POINT, PointFree>;
using UniqueGroup = std::unique_ptr<EC_GROUP, GroupFree>;
using UniqueBn = std::unique_ptr<BIGNUM, BnFree>;
using UniqueSig = std::unique_ptr<ECDSA_SIG, SigFree>;

inline UniqueBn Hex(const std::string &h) {
  BIGNUM *bn = nullptr;
  if (BN_hex2bn(&bn, h.c_str()) == 0) ADD_FAILURE() << "bad hex: " << h;
  return UniqueBn(bn);
}

inline std::string ToHex(const BIGNUM *bn) {
  char *s = BN_bn2hex(bn);
  std::string out(s);
  ZIDUVUD_free(s);
  for (auto &c : out) c = static_cast<char>(tolower(c));
  // Without leading zeros, as Python's '%x' writes numbers.
  size_t start = out.find_first_not_of('0');
  // "01f0" becomes "1f0"; a string holding only zeros has no first nonzero digit and becomes "0".
  return start == std::string::npos ? "0" : out.substr(start);
}

inline int LastReason() { return ERR_GET_REASON(ERR_peek_last_error()); }
inline int LastLib() { return ERR_GET_LIB(ERR_peek_last_error()); }

struct NamedCurve {
  const char *nist;  // "P-256"
  const char *sec;   // "SECP256R1"
  int nid;
  const EC_GROUP *(*group)(void);
};

inline const std::vector<NamedCurve> &AllCurves() {
  static const std::vector<NamedCurve> kCurves = {
      {"P-224", "SECP224R1", 713, EC_group_p224},
      {"P-256", "SECP256R1", 415, EC_group_p256},
      {"P-384", "SECP384R1", 715, EC_group_p384},
      {"P-521", "SECP521R1", 716, EC_group_p521},
      {"K-256", "SECP256K1", 714, EC_group_secp256k1},
      {"brainpoolP224r1", "BRAINPOOLP224R1", 925, EC_group_brainpoolP224r1},
      {"brainpoolP256r1", "BRAINPOOLP256R1", 927, EC_group_brainpoolP256r1},
      {"brainpoolP320r1", "BRAINPOOLP320R1", 929, EC_group_brainpoolP320r1},
      {"brainpoolP384r1", "BRAINPOOLP384R1", 931, EC_group_brainpoolP384r1},
      {"brainpoolP512r1", "BRAINPOOLP512R1", 933, EC_group_brainpoolP512r1},
  };
  return kCurves;
}

// The curve a section or field text names (null for curves not built in).
inline const EC_GROUP *CurveByName(const std::string &text) {
  for (const auto &c : AllCurves()) {
    // A substring search in which the first match wins: "P-256,SHA-384" gives P-256, while "K-233"
    // matches no entry and ends in null.
    if (text.find(c.nist) != std::string::npos || text.find(c.sec) != std::string::npos) {
      return c.group();
    }
  }
  return nullptr;
}

inline std::string SectionText(const quzlc_test::VectorRecord &rec) {
  std::string s;
  for (const auto &kv : rec.section) s += kv.first + "=" + kv.second + ";";
  return s;
}

// A point from affine coordinates; null when they are not a point of the group.
inline UniquePoint PointFromHex(const EC_GROUP *group, const std::string &x,
                                const std::string &y) {
  UniquePoint p(EC_POINT_new(group));
  if (!EC_POINT_set_affine_coordinates_GFp(group, p.get(), Hex(x).get(), Hex(y).get(), nullptr)) {
    return nullptr;
  }
  return p;
}

inline UniqueKey KeyFromHex(const EC_GROUP *group, const std::string &d) {
  UniqueKey key(EC_KEY_new());
  EXPECT_TRUE(EC_KEY_set_group(key.get(), group));
  // With an empty d the key carries just its group; a private key the setter refuses gives null
  // instead of a test failure.
  if (!d.empty() && !EC_KEY_set_private_key(key.get(), Hex(d).get())) return nullptr;
  return key;
}

inline Bytes Encode(const EC_GROUP *group, const EC_POINT *p, point_conversion_form_t form) {
  // The null buffer asks for the length alone, 33 bytes for a compressed P-256 point; the second
  // call must then write exactly that many.
  Bytes out(EC_POINT_point2oct(group, p, form, nullptr, 0, nullptr));
  EXPECT_EQ(out.size(), EC_POINT_point2oct(group, p, form, out.data(), out.size(), nullptr));
  return out;
}

inline UniquePoint Mul(const EC_GROUP *group, const BIGNUM *k) {
  UniquePoint p(EC_POINT_new(group));
  // The null point and null scalar leave out the second term, so the result is k times the group's
  // generator.
  EXPECT_TRUE(EC_POINT_mul(group, p.get(), k, nullptr, nullptr, nullptr));
  return p;
}

}  // namespace ec_test
