// Key printing: a fixed, readable layout of a key's public part, private
// part or parameters for RSA, DSA, EC and ML-DSA keys. Every write is
// checked; a failed one ends the print with 0, leaving what was written.
#include <inttypes.h>
#include <string.h>

#include <quzlc/bio.h>
#include <quzlc/bn.h>
#include <quzlc/dsa.h>
#include <quzlc/ec.h>
#include <quzlc/err.h>
#include <quzlc/evp.h>
#include <quzlc/mem.h>
#include <quzlc/pqdsa.h>
#include <quzlc/rsa.h>

#include "evp/internal.h"

namespace {

// Turns an EVP key into indented text by looking its type up in a table of printer functions. The
// three EVP entry points find a row with find_print_method and call its public, private or
// parameter slot; a missing row or slot goes to print_unsupported. The slots are thin wrappers
// that unpack the typed key and hand it to one shared printer per algorithm, with a flag or part
// number for the wanted layout. Those printers build on print_indent, print_hex and print_bn.
// DSA_print and DSA_print_fp wrap a bare DSA key so that it takes the same route.
constexpr unsigned kPrintMaxIndent = 128;

// The indent is taken as unsigned, so a negative one gives the maximum.
bool print_indent(BIO *bio, int indent) {
  return BIO_indent(bio, static_cast<unsigned>(indent), kPrintMaxIndent) != 0;
}

// 15 bytes a line, each line on its own after the text already written,
// indented 4 more; a colon after every byte but the last.
bool print_hex(BIO *bio, const uint8_t *data, size_t len, int indent) {
  // i runs over the whole buffer, so a line break falls before bytes 0, 15, 30 and so on: 32 bytes
  // give rows of 15, 15 and 2. The break at byte 0 ends the label line that the caller left open.
  for (size_t i = 0; i < len; i++) {
    if (i % 15 == 0 &&
        (BIO_puts(bio, "\n") <= 0 ||
         BIO_indent(bio, static_cast<unsigned>(indent) + 4, kPrintMaxIndent) == 0)) {
      return false;
    }
    if (BIO_printf(bio, "%02x%s", data[i], i + 1 == len ? "" : ":") <= 0) return false;
  }
  return BIO_puts(bio, "\n") > 0;
}

// A null num writes nothing and counts as success, so callers can pass optional key parts
// untested. Otherwise the form depends on size: zero and values that fit in 64 bits stay on the
// label's line, larger ones become a hex block. With the label "Exponent:", 65537 prints as
// "Exponent: 65537 (0x10001)".
bool print_bn(BIO *bio, const char *label, const BIGNUM *num, int indent) {
  if (num == nullptr) return true;
  if (!print_indent(bio, indent)) return false;
  if (BN_is_zero(num)) return BIO_printf(bio, "%s 0\n", label) > 0;
  const char *neg = BN_is_negative(num) ? "-" : "";
  uint64_t u64;
  if (BN_get_u64(num, &u64)) {
    return BIO_printf(bio, "%s %s%" PRIu64 " (%s0x%" PRIx64 ")\n", label, neg, u64, neg, u64) > 0;
  }
  if (BIO_printf(bio, "%s%s", label, BN_is_negative(num) ? " (Negative)" : "") <= 0) return false;
  // One spare zero byte in front: shown when the top bit of the magnitude
  // is set.
  const size_t len = BN_num_bytes(num);
  auto *buf = static_cast<uint8_t *>(ZIDUVUD_zalloc(len + 1));
  if (buf == nullptr) return false;
  BN_bn2bin(num, buf + 1);
  // Zero was handled above, so buf[1] is a real leading byte. When it is 0x80 or more the spare
  // byte is printed too, as in a signed big-endian encoding: a 256-byte modulus with its top bit
  // set shows 257 bytes, starting with 00.
  const bool top_bit = (buf[1] & 0x80) != 0;
  const bool ok = top_bit ? print_hex(bio, buf, len + 1, indent) : print_hex(bio, buf + 1, len, indent);
  ZIDUVUD_free(buf);
  return ok;
}

// --- RSA. ------------------------------------------------------------------------

bool print_rsa(BIO *bio, const RSA *rsa, int indent, bool with_private) {
  const BIGNUM *n = RSA_get0_n(rsa), *e = RSA_get0_e(rsa), *d = RSA_get0_d(rsa);
  // A key without a modulus is reported as 0 bit, and print_bn then skips the missing number.
  const int bits = n != nullptr ? static_cast<int>(BN_num_bits(n)) : 0;
  if (!print_indent(bio, indent)) return false;
  const char *n_label = "Modulus:", *e_label = "Exponent:";
  // The private layout needs both the request and a private exponent. Without d, a private print
  // falls back to the public header and labels, and the calls further down skip each part that is
  // null.
  if (with_private && d != nullptr) {
    if (BIO_printf(bio, "Private-Key: (%d bit, %d primes)\n", bits, 2) <= 0) return false;
    n_label = "modulus:";
    e_label = "publicExponent:";
  } else if (BIO_printf(bio, "Public-Key: (%d bit)\n", bits) <= 0) {
    return false;
  }
  if (!print_bn(bio, n_label, n, indent) || !print_bn(bio, e_label, e, indent)) return false;
  if (!with_private) return true;
  return print_bn(bio, "privateExponent:", d, indent) &&
         print_bn(bio, "prime1:", RSA_get0_p(rsa), indent) &&
         print_bn(bio, "prime2:", RSA_get0_q(rsa), indent) &&
         print_bn(bio, "exponent1:", RSA_get0_dmp1(rsa), indent) &&
         print_bn(bio, "exponent2:", RSA_get0_dmq1(rsa), indent) &&
         print_bn(bio, "coefficient:", RSA_get0_iqmp(rsa), indent);
}

int print_rsa_pub(BIO *bio, const EVP_PKEY *pkey, int indent) {
  return print_rsa(bio, EVP_PKEY_get0_RSA(pkey), indent, false);
}

int print_rsa_priv(BIO *bio, const EVP_PKEY *pkey, int indent) {
  return print_rsa(bio, EVP_PKEY_get0_RSA(pkey), indent, true);
}

// --- DSA (part 0 parameters, 1 public, 2 private). -------------------------------

bool print_dsa(BIO *bio, const DSA *dsa, int indent, int part) {
  // Indexed by part, so the order has to match the 0, 1, 2 passed by the wrappers below.
  static const char *const kHeaders[] = {"DSA-Parameters", "Public-Key", "Private-Key"};
  const BIGNUM *p = DSA_get0_p(dsa);
  if (!print_indent(bio, indent) ||
      BIO_printf(bio, "%s: (%u bit)\n", kHeaders[part], p != nullptr ? BN_num_bits(p) : 0u) <= 0) {
    return false;
  }
  // Higher parts add lines in front of the shared ones: 0 prints P, Q, G; 1 puts pub before them;
  // 2 puts priv before pub. The chain stops at the first failed write.
  return (part != 2 || print_bn(bio, "priv:", DSA_get0_priv_key(dsa), indent)) &&
         (part == 0 || print_bn(bio, "pub:", DSA_get0_pub_key(dsa), indent)) &&
         print_bn(bio, "P:", p, indent) && print_bn(bio, "Q:", DSA_get0_q(dsa), indent) &&
         print_bn(bio, "G:", DSA_get0_g(dsa), indent);
}

int print_dsa_params(BIO *bio, const EVP_PKEY *pkey, int indent) {
  return print_dsa(bio, EVP_PKEY_get0_DSA(pkey), indent, 0);
}
int print_dsa_pub(BIO *bio, const EVP_PKEY *pkey, int indent) {
  return print_dsa(bio, EVP_PKEY_get0_DSA(pkey), indent, 1);
}
int print_dsa_priv(BIO *bio, const EVP_PKEY *pkey, int indent) {
  return print_dsa(bio, EVP_PKEY_get0_DSA(pkey), indent, 2);
}

// --- EC. -------------------------------------------------------------------------

bool print_ec(BIO *bio, const EC_KEY *key, int indent, int part) {
  // The header names the curve in all three layouts, so a null key or group fails before anything
  // is written.
  const EC_GROUP *group = key != nullptr ? EC_KEY_get0_group(key) : nullptr;
  if (group == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, ERR_R_PASSED_NULL_PARAMETER);
    return false;
  }
  static const char *const kHeaders[] = {"ECDSA-Parameters", "Public-Key", "Private-Key"};
  const int nid = EC_GROUP_get_curve_name(group);
  // Only curves with a NIST name get one here; others come back null and print as "unknown curve",
  // which is not an error.
  const char *curve = nid != 0 ? EC_curve_nid2nist(nid) : nullptr;
  if (!print_indent(bio, indent) ||
      BIO_printf(bio, "%s: (%s)\n", kHeaders[part], curve != nullptr ? curve : "unknown curve") <=
          0) {
    return false;
  }
  if (part == 2) {
    const BIGNUM *priv = EC_KEY_get0_private_key(key);
    if (priv != nullptr && !print_bn(bio, "priv:", priv, indent)) return false;
  }
  // A missing public point is not a failure: a key holding just the scalar ends after its header
  // and priv line.
  if (part == 0 || EC_KEY_get0_public_key(key) == nullptr) return true;
  uint8_t *pub = nullptr;
  // The point is encoded in the key's own conversion form into a buffer allocated here; on P-256
  // that is 65 bytes uncompressed or 33 compressed. A length of 0 means the encoding failed and
  // stops the chain before the label.
  const size_t len = EC_KEY_key2buf(key, EC_KEY_get_conv_form(key), &pub, nullptr);
  const bool ok = len != 0 && print_indent(bio, indent) && BIO_puts(bio, "pub:") > 0 &&
                  print_hex(bio, pub, len, indent);
  ZIDUVUD_free(pub);
  return ok;
}

int print_ec_params(BIO *bio, const EVP_PKEY *pkey, int indent) {
  return print_ec(bio, EVP_PKEY_get0_EC_KEY(pkey), indent, 0);
}
int print_ec_pub(BIO *bio, const EVP_PKEY *pkey, int indent) {
  return print_ec(bio, EVP_PKEY_get0_EC_KEY(pkey), indent, 1);
}
int print_ec_priv(BIO *bio, const EVP_PKEY *pkey, int indent) {
  return print_ec(bio, EVP_PKEY_get0_EC_KEY(pkey), indent, 2);
}

// --- ML-DSA (every parameter set, with its own lengths). --------------------------

bool print_mldsa(BIO *bio, const EVP_PKEY *pkey, int indent, bool priv) {
  // The record points to its parameter set through pqdsa, which supplies the lengths below, so one
  // printer serves them all.
  const auto *key = pkey != nullptr ? static_cast<const PQDSA_KEY *>(pkey->key) : nullptr;
  if (key == nullptr || key->pqdsa == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, ERR_R_PASSED_NULL_PARAMETER);
    return false;
  }
  if (!print_indent(bio, indent)) return false;
  const uint8_t *bytes = priv ? key->private_key : key->public_key;
  const size_t len = priv ? key->pqdsa->private_key_len : key->pqdsa->public_key_len;
  if (bytes == nullptr) {
    ZIDUVUD_PUT_ERROR(EVP, ERR_R_PASSED_NULL_PARAMETER);
    return false;
  }
  // The bit figure is the encoded length times eight, not a strength: the 1312-byte ML-DSA-44
  // public key shows as 10496 bit.
  return BIO_printf(bio, "%s: (%d bit)\n", priv ? "Private-Key" : "Public-Key",
                    static_cast<int>(len * 8)) > 0 &&
         print_hex(bio, bytes, len, indent);
}

int print_mldsa_pub(BIO *bio, const EVP_PKEY *pkey, int indent) {
  return print_mldsa(bio, pkey, indent, false);
}
int print_mldsa_priv(BIO *bio, const EVP_PKEY *pkey, int indent) {
  return print_mldsa(bio, pkey, indent, true);
}

// One row per key type. A null slot means that part has no printer, and callers test for it before
// the call.
struct PrintMethod {
  int type;
  int (*pub_print)(BIO *, const EVP_PKEY *, int);
  int (*priv_print)(BIO *, const EVP_PKEY *, int);
  int (*param_print)(BIO *, const EVP_PKEY *, int);
};

// RSA and ML-DSA rows have no parameter printer. A new key type becomes printable by adding a row
// here.
const PrintMethod kPrintMethods[] = {
    {EVP_PKEY_RSA, print_rsa_pub, print_rsa_priv, nullptr},
    {EVP_PKEY_DSA, print_dsa_pub, print_dsa_priv, print_dsa_params},
    {EVP_PKEY_EC, print_ec_pub, print_ec_priv, print_ec_params},
    {EVP_PKEY_PQDSA, print_mldsa_pub, print_mldsa_priv, nullptr},
};

const PrintMethod *find_print_method(int type) {
  for (const PrintMethod &m : kPrintMethods) {
    if (m.type == type) return &m;
  }
  return nullptr;
}

// A type or part without a printer: the indent and one line, success.
int print_unsupported(BIO *bio, int indent, const char *kind) {
  print_indent(bio, indent);
  BIO_printf(bio, "%s algorithm unsupported\n", kind);
  return 1;
}

}  // namespace

// The ASN1_PCTX argument is unnamed and ignored in all three entry points, so it cannot change the
// layout.
int EVP_PKEY_print_public(BIO *out, const EVP_PKEY *pkey, int indent, ASN1_PCTX *) {
  const PrintMethod *m = find_print_method(EVP_PKEY_id(pkey));
  if (m == nullptr || m->pub_print == nullptr) return print_unsupported(out, indent, "Public Key");
  return m->pub_print(out, pkey, indent);
}

int EVP_PKEY_print_private(BIO *out, const EVP_PKEY *pkey, int indent, ASN1_PCTX *) {
  const PrintMethod *m = find_print_method(EVP_PKEY_id(pkey));
  if (m == nullptr || m->priv_print == nullptr) return print_unsupported(out, indent, "Private Key");
  return m->priv_print(out, pkey, indent);
}

int EVP_PKEY_print_params(BIO *out, const EVP_PKEY *pkey, int indent, ASN1_PCTX *) {
  const PrintMethod *m = find_print_method(EVP_PKEY_id(pkey));
  if (m == nullptr || m->param_print == nullptr) return print_unsupported(out, indent, "Parameters");
  return m->param_print(out, pkey, indent);
}

int DSA_print(BIO *bio, const DSA *dsa, int indent) {
  EVP_PKEY *pkey = EVP_PKEY_new();
  // set1 takes its own reference, so freeing the temporary wrapper leaves the caller's key alive.
  // The print is the private one, which falls short of a priv line when the key has none.
  const int ok = pkey != nullptr && EVP_PKEY_set1_DSA(pkey, const_cast<DSA *>(dsa)) &&
                 EVP_PKEY_print_private(bio, pkey, indent, nullptr);
  EVP_PKEY_free(pkey);
  return ok;
}

int DSA_print_fp(FILE *fp, const DSA *dsa, int indent) {
  // BIO_NOCLOSE keeps fp open when the BIO is freed; the caller still owns it.
  BIO *bio = BIO_new_fp(fp, BIO_NOCLOSE);
  if (bio == nullptr) {
    ZIDUVUD_PUT_ERROR(DSA, ERR_LIB_BUF);
    return 0;
  }
  const int ok = DSA_print(bio, dsa, indent);
  BIO_free(bio);
  return ok;
}
