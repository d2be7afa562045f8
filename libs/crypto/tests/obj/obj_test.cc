// The object table, its lookups, the registry and ASN1_OBJECT's DER forms.
#include <stdio.h>
#include <string.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <quzlc/aead.h>
#include <quzlc/bio.h>
#include <quzlc/bytestring.h>
#include <quzlc/cipher.h>
#include <quzlc/err.h>
#include <quzlc/mem.h>
#include <quzlc/obj.h>

#include "openssl_oracle.h"

namespace {

// The last argument 1 asks for the dotted form even when the object has a name. An object without
// an identifier gives an empty string, and a negative return becomes a marker that no expected
// identifier can equal.
std::string dotted(const ASN1_OBJECT *obj) {
  char buf[256];
  const int n = OBJ_obj2txt(buf, sizeof(buf), obj, 1);
  return n < 0 ? "<error>" : std::string(buf);
}

// Returns the oldest queued error and drops the rest, so that a later check for an empty queue
// sees only what came after this call.
uint32_t pop_error() {
  const uint32_t e = ERR_get_error();
  ERR_clear_error();
  return e;
}

TEST(ObjTable, CountsAndEveryRowFoundByItsKeys) {
  int defined = 0, with_oid = 0;
  std::vector<int> unused;
  // The range covers the whole built-in table; NIDs from 1000 on belong to objects registered at
  // run time.
  for (int nid = 1; nid <= 999; nid++) {
    const ASN1_OBJECT *obj = OBJ_nid2obj(nid);
    if (obj == nullptr) {
      // The mask keeps the library in the top byte and the reason in the low 12 bits, and ignores
      // the bits between them.
      EXPECT_EQ(ERR_PACK(ERR_LIB_OBJ, OBJ_R_UNKNOWN_NID), pop_error() & 0xff000fffu);
      unused.push_back(nid);
      continue;
    }
    defined++;
    ASSERT_EQ(nid, obj->nid);
    // Zero flags mark a shared object that ASN1_OBJECT_free leaves alone. Objects made by
    // ASN1_OBJECT_create carry 0x0d instead.
    EXPECT_EQ(0, obj->flags);
    // The binary searches find every row only if the indexes are sorted.
    EXPECT_EQ(nid, OBJ_sn2nid(obj->sn)) << obj->sn;
    EXPECT_EQ(nid, OBJ_ln2nid(obj->ln)) << obj->ln;
    if (obj->length > 0) {
      with_oid++;
      ASN1_OBJECT copy = *obj;
      // With its NID kept, the copy would be answered from that field, as the NID 77 object in
      // DupCreateAndFree is. Clearing it forces a search by the identifier bytes.
      copy.nid = 0;
      // ORG (379) and identified-organization (676) share 1.3: the search
      // finds one of them.
      const int found = OBJ_obj2nid(&copy);
      if (nid == 379 || nid == 676) {
        EXPECT_TRUE(found == 379 || found == 676) << found;
      } else {
        EXPECT_EQ(nid, found);
      }
      CBS cbs;
      // data holds the contents alone, without tag and length, which is the form the validity
      // check takes.
      CBS_init(&cbs, obj->data, (size_t)obj->length);
      EXPECT_TRUE(CBS_is_valid_asn1_oid(&cbs)) << nid;
    }
  }
  // The totals tie together: 999 NIDs less the 18 unused ones leave 981 rows, of which 900 have an
  // identifier and 81 do not. Adding or removing a row means changing these counts and the lists
  // below together.
  EXPECT_EQ(981, defined);
  EXPECT_EQ(900, with_oid);
  EXPECT_EQ(81, defined - with_oid);
  EXPECT_EQ((std::vector<int>{102, 118, 124, 350, 393, 404, 511, 772, 774, 775, 959, 971, 972, 973,
                              974, 975, 981, 982}),
            unused);
  const std::set<int> no_oid = {
      33,  35,  36,  38,  39,  40,  43,  46,  60,  61,  62,  63,  80,  92,  93,  94,  97,
      98,  109, 110, 111, 114, 121, 122, 123, 166, 181, 645, 646, 650, 651, 652, 653, 654,
      655, 656, 657, 658, 659, 749, 750, 760, 761, 762, 763, 764, 765, 814, 855, 894, 904,
      905, 906, 913, 914, 915, 916, 917, 918, 946, 947, 950, 951, 952, 953, 954, 955, 956,
      957, 958, 963, 964, 969, 976, 977, 983, 984, 985, 986, 987, 997};
  // The set has 81 entries, the same number as the rows counted without an identifier above, so
  // together the two checks fix exactly which rows lack one.
  for (int nid : no_oid) EXPECT_EQ(0u, OBJ_length(OBJ_nid2obj(nid))) << nid;
}

TEST(ObjTable, RowsTheLibraryReliesOn) {
  struct Row {
    int nid;
    const char *sn, *ln, *oid;
  };
  // An empty oid means that the row has names only, as for DES-EDE3, and dotted must then return
  // an empty string.
  const Row rows[] = {
      {4, "MD5", "md5", "1.2.840.113549.2.5"},
      {6, "rsaEncryption", "rsaEncryption", "1.2.840.113549.1.1.1"},
      {29, "DES-ECB", "des-ecb", "1.3.14.3.2.6"},
      {32, "DES-EDE", "des-ede", "1.3.14.3.2.17"},
      {33, "DES-EDE3", "des-ede3", ""},
      {43, "DES-EDE-CBC", "des-ede-cbc", ""},
      {44, "DES-EDE3-CBC", "des-ede3-cbc", "1.2.840.113549.3.7"},
      {116, "DSA", "dsaEncryption", "1.2.840.10040.4.1"},
      {257, "MD4", "md4", "1.2.840.113549.2.4"},
      {415, "prime256v1", "prime256v1", "1.2.840.10045.3.1.7"},
      {419, "AES-128-CBC", "aes-128-cbc", "2.16.840.1.101.3.4.1.2"},
      {716, "secp521r1", "secp521r1", "1.3.132.0.35"},
      {901, "id-aes256-GCM", "aes-256-gcm", "2.16.840.1.101.3.4.1.46"},
      {912, "RSASSA-PSS", "rsassaPss", "1.2.840.113549.1.1.10"},
      {949, "ED25519", "ED25519", "1.3.101.112"},
      {962, "SHA512-256", "sha512-256", "2.16.840.1.101.3.4.2.6"},
      {968, "SHA3-512", "sha3-512", "2.16.840.1.101.3.4.2.10"},
      {970, "KEM", "kem", "2.16.840.1.101.3.4.4"},
      {980, "SHAKE256", "shake256", "2.16.840.1.101.3.4.2.12"},
      {990, "MLKEM1024", "MLKEM1024", "2.16.840.1.101.3.4.4.3"},
      {992, "SecP256r1MLKEM768", "SecP256r1MLKEM768", "1.3.9999.99.55"},
      {993, "PQDSA", "PQDSA", "2.16.840.1.101.3.4.3"},
      {996, "MLDSA87", "ML-DSA-87", "2.16.840.1.101.3.4.3.19"},
      {998, "SecP384r1MLKEM1024", "SecP384r1MLKEM1024", "1.3.6.1.4.1.42235.6"},
  };
  for (const Row &r : rows) {
    const ASN1_OBJECT *obj = OBJ_nid2obj(r.nid);
    ASSERT_NE(nullptr, obj) << r.nid;
    EXPECT_STREQ(r.sn, obj->sn);
    EXPECT_STREQ(r.ln, obj->ln);
    EXPECT_EQ(r.oid, dotted(obj)) << r.nid;
  }
}

// Every row against OpenSSL's table, found by short name. Differences by
// intent: the names OpenSSL 3.0 does not know, and the two XTS modes, which
// have no identifier here.
TEST(ObjTable, LongNamesAndIdentifiersAgreeWithOpenSSL) {
  // These 15 names are the whole gap between the 981 rows here and the 966 compared at the end.
  const std::set<int> unknown_to_openssl = {970, 985, 986, 987, 988, 989, 990, 991,
                                            992, 993, 994, 995, 996, 997, 998};
  const std::set<int> oid_dropped = {913, 914};
  int compared = 0;
  for (int nid = 1; nid <= 999; nid++) {
    const ASN1_OBJECT *obj = OBJ_nid2obj(nid);
    // Each unused NID queues an error; clearing it here keeps the queue from filling up over the
    // loop.
    ERR_clear_error();
    if (obj == nullptr) continue;
    std::string ln, oid;
    const bool known = obj_oracle::lookup_short_name(obj->sn, &ln, &oid);
    // Checked in both directions: a name OpenSSL unexpectedly lacks fails, and so does a listed
    // name that OpenSSL turns out to know, for instance after an upgrade of the installed OpenSSL.
    // The set above then has to change, and the total with it.
    EXPECT_EQ(!unknown_to_openssl.count(nid), known) << obj->sn;
    if (!known) continue;
    compared++;
    EXPECT_EQ(ln, obj->ln) << nid;
    // For these two the difference itself is asserted: OpenSSL must have an identifier and this
    // table must not.
    if (oid_dropped.count(nid)) {
      EXPECT_FALSE(oid.empty());
      EXPECT_EQ("", dotted(obj));
    } else {
      EXPECT_EQ(oid, dotted(obj)) << nid << " " << obj->sn;
    }
  }
  EXPECT_EQ(966, compared);
}

TEST(ObjLookup, NamesAreExactAndCaseSensitive) {
  EXPECT_STREQ("SHA256", OBJ_nid2sn(672));
  EXPECT_STREQ("sha256", OBJ_nid2ln(672));
  // The two name spaces are separate: "sha256" is the long name of 672, so it misses among the
  // short names and hits among the long ones.
  EXPECT_EQ(0, OBJ_sn2nid("sha256"));
  EXPECT_EQ(672, OBJ_ln2nid("sha256"));
  EXPECT_EQ(0, OBJ_sn2nid("SHA25"));
  EXPECT_EQ(0, OBJ_sn2nid(""));
  // A name that is not found is an ordinary answer of 0 and queues no error, unlike an unknown NID
  // passed to OBJ_nid2obj.
  EXPECT_EQ(0u, ERR_peek_error());
}

TEST(ObjLookup, NidEdges) {
  EXPECT_EQ(nullptr, OBJ_nid2obj(102));
  EXPECT_EQ(ERR_PACK(ERR_LIB_OBJ, OBJ_R_UNKNOWN_NID), pop_error() & 0xff000fffu);
  // One below the range, the first NID past the built-in table, and one far beyond it. 1000 must
  // still be unregistered at this point, because the ObjRegistry test claims it.
  for (int nid : {-1, 1000, 5000}) {
    EXPECT_EQ(nullptr, OBJ_nid2obj(nid));
    EXPECT_EQ(nullptr, OBJ_nid2sn(nid));
    ERR_clear_error();
  }
  // NID 0 is a real object with names and no identifier, so it returns a pointer where an unused
  // NID such as 102 returns null.
  const ASN1_OBJECT *undef = OBJ_nid2obj(0);
  ASSERT_EQ(OBJ_get_undef(), undef);
  EXPECT_STREQ("UNDEF", undef->sn);
  EXPECT_STREQ("undefined", undef->ln);
  EXPECT_EQ(0, undef->length);
  EXPECT_EQ(0, OBJ_obj2nid(nullptr));
}

TEST(ObjLookup, TextForms) {
  // Dotted text, short name and long name all lead to the same NID.
  EXPECT_EQ(672, OBJ_txt2nid("2.16.840.1.101.3.4.2.1"));
  EXPECT_EQ(672, OBJ_txt2nid("SHA256"));
  EXPECT_EQ(672, OBJ_txt2nid("sha256"));
  EXPECT_EQ(0u, ERR_peek_error());
  // Text that is neither a known name nor a well-formed identifier queues an error. A well-formed
  // identifier that no table holds, as below, returns 0 silently, so callers have to look at the
  // queue to tell the two apart.
  EXPECT_EQ(0, OBJ_txt2nid("not an oid"));
  EXPECT_EQ(ERR_PACK(ERR_LIB_OBJ, OBJ_R_INVALID_OID_STRING), pop_error() & 0xff000fffu);
  EXPECT_EQ(0, OBJ_txt2nid("1.2.3.4.99999"));  // valid, unknown: no error
  EXPECT_EQ(0u, ERR_peek_error());

  // The identifier is in no table, so the result is a fresh object with NID 0 and no names, and
  // the caller must free it.
  ASN1_OBJECT *obj = OBJ_txt2obj("1.2.3.4", 1);
  ASSERT_NE(nullptr, obj);
  EXPECT_EQ(0, obj->nid);
  EXPECT_EQ(nullptr, obj->sn);
  char buf[32];
  // The last argument 0 prefers a name, but this object has none, so the dotted text is used. The
  // result 7 leaves out the terminator.
  EXPECT_EQ(7, OBJ_obj2txt(buf, sizeof(buf), obj, 0));
  EXPECT_STREQ("1.2.3.4", buf);
  ASN1_OBJECT_free(obj);

  // Names found first return the shared object (freeing it is harmless).
  obj = OBJ_txt2obj("SHA256", 0);
  EXPECT_EQ(OBJ_nid2obj(672), obj);
  ASN1_OBJECT_free(obj);
  // With the last argument 1 only dotted text is accepted, so even a known name is refused.
  obj = OBJ_txt2obj("SHA256", 1);
  EXPECT_EQ(nullptr, obj);
  EXPECT_EQ(ERR_PACK(ERR_LIB_OBJ, OBJ_R_INVALID_OID_STRING), pop_error() & 0xff000fffu);
}

TEST(ObjLookup, Obj2txtTruncatesAndReportsFullLength) {
  const ASN1_OBJECT *sha256 = OBJ_nid2obj(672);
  char buf[4] = {'x', 'x', 'x', 'x'};
  // The result is the length of the full text, not of what fitted: "sha256" has 6 characters,
  // while a buffer of 4 takes three and the terminator. A result not below the buffer size
  // therefore means truncation.
  EXPECT_EQ(6, OBJ_obj2txt(buf, 4, sha256, 0));
  EXPECT_STREQ("sha", buf);
  EXPECT_EQ(22, OBJ_obj2txt(buf, 4, sha256, 1));
  EXPECT_STREQ("2.1", buf);
  char untouched = 'q';
  // With size 0 not even the terminator is written, so a call can measure the text first.
  EXPECT_EQ(22, OBJ_obj2txt(&untouched, 0, sha256, 1));
  EXPECT_EQ('q', untouched);
  EXPECT_EQ(0, OBJ_obj2txt(buf, 4, nullptr, 0));
  EXPECT_STREQ("", buf);
  // A name without an identifier has no text either.
  EXPECT_EQ(0, OBJ_obj2txt(buf, 4, OBJ_nid2obj(855), 0));
  // Contents that are no identifier: empty text and -1.
  const uint8_t bad[] = {0x2a, 0x83};
  // The high bit of 0x83 announces another byte that never comes, so the second arc has no end.
  // The object lives on the stack and borrows its bytes, with flags 0.
  ASN1_OBJECT raw = {nullptr, nullptr, 0, 2, bad, 0};
  EXPECT_EQ(-1, OBJ_obj2txt(buf, 4, &raw, 1));
  EXPECT_STREQ("", buf);
}

TEST(ObjLookup, Cbs2nidAndCbb) {
  const uint8_t sha256[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
  CBS cbs;
  CBS_init(&cbs, sha256, sizeof(sha256));
  EXPECT_EQ(672, OBJ_cbs2nid(&cbs));
  // Dropping the last byte leaves 2.16.840.1.101.3.4.2, a well-formed identifier without a row.
  // The search must match the whole length, not a prefix.
  CBS_init(&cbs, sha256, sizeof(sha256) - 1);
  EXPECT_EQ(0, OBJ_cbs2nid(&cbs));
  CBS_init(&cbs, nullptr, 0);
  EXPECT_EQ(0, OBJ_cbs2nid(&cbs));

  CBB cbb;
  ASSERT_TRUE(CBB_init(&cbb, 0));
  ASSERT_TRUE(OBJ_nid2cbb(&cbb, 672));
  // One tag byte, one length byte and the 9 content bytes make 11.
  ASSERT_EQ(11u, CBB_len(&cbb));
  EXPECT_EQ(0x06, CBB_data(&cbb)[0]);
  EXPECT_EQ(9, CBB_data(&cbb)[1]);
  EXPECT_EQ(0, memcmp(CBB_data(&cbb) + 2, sha256, 9));
  EXPECT_FALSE(OBJ_nid2cbb(&cbb, 102));
  ERR_clear_error();
  CBB_cleanup(&cbb);
}

TEST(ObjSignatures, TableLookups) {
  int digest = -1, pkey = -1;
  // A signature NID splits into its digest and its key type: 668 gives SHA-256 (672) and RSA (6).
  ASSERT_TRUE(OBJ_find_sigid_algs(668, &digest, &pkey));
  EXPECT_EQ(672, digest);
  EXPECT_EQ(6, pkey);
  // For RSASSA-PSS the digest is not fixed by the identifier, so the lookup succeeds and reports
  // digest 0. An output that is not wanted may be null.
  ASSERT_TRUE(OBJ_find_sigid_algs(912, &digest, nullptr));
  EXPECT_EQ(0, digest);
  EXPECT_FALSE(OBJ_find_sigid_algs(672, &digest, &pkey));
  struct Case {
    int digest, pkey, sign;
  };
  // sign 0 marks a pair that must not be found, such as 672 with 67. Digest 0 stands for
  // algorithms whose identifier names no separate digest, as with Ed25519 (949).
  const Case cases[] = {{4, 6, 8},       {64, 6, 65},    {0, 6, 912},   {672, 408, 794},
                        {672, 67, 0},    {64, 67, 70},   {0, 949, 949}, {0, 995, 995},
                        {675, 116, 802}, {673, 408, 795}};
  for (const Case &c : cases) {
    int sign = -1;
    EXPECT_EQ(c.sign != 0, OBJ_find_sigid_by_algs(&sign, c.digest, c.pkey) == 1);
    if (c.sign != 0) {
      EXPECT_EQ(c.sign, sign) << c.digest << "/" << c.pkey;
    }
  }
  // A null output turns the call into a plain test that the pair exists.
  EXPECT_TRUE(OBJ_find_sigid_by_algs(nullptr, 672, 6));
}

TEST(ObjDer, DecodeCases) {
  // The element is 5 bytes long and the 0xff after it does not belong to it. The pointer must stop
  // right behind the element, so that a caller can go on parsing there. The first content byte
  // 0x2a is 42, that is 40 * 1 + 2, and gives the arcs 1.2.
  const uint8_t good[] = {0x06, 0x03, 0x2a, 0x03, 0x04, 0xff};
  const uint8_t *p = good;
  ASN1_OBJECT *obj = d2i_ASN1_OBJECT(nullptr, &p, sizeof(good));
  ASSERT_NE(nullptr, obj);
  EXPECT_EQ(good + 5, p);
  EXPECT_EQ(3, obj->length);
  EXPECT_EQ("1.2.3.4", dotted(obj));
  // out replaces (and frees) what it held.
  p = good;
  ASN1_OBJECT *again = d2i_ASN1_OBJECT(&obj, &p, 5);
  // Both names point to one object, so it is freed once.
  EXPECT_EQ(again, obj);
  ASN1_OBJECT_free(obj);

  struct Bad {
    std::vector<uint8_t> der;
    int reason;
  };
  // Faults in the contents (unfinished arc, no arcs, leading 0x80) give one reason. A wrong tag, a
  // length beyond the input and empty input give the other.
  const Bad bad[] = {
      {{0x06, 0x02, 0x2a, 0x83}, ASN1_R_INVALID_OBJECT_ENCODING},
      {{0x06, 0x00}, ASN1_R_INVALID_OBJECT_ENCODING},
      {{0x06, 0x02, 0x80, 0x01}, ASN1_R_INVALID_OBJECT_ENCODING},  // non-minimal arc
      {{0x04, 0x01, 0x00}, ASN1_R_DECODE_ERROR},
      {{0x06, 0x05, 0x2a}, ASN1_R_DECODE_ERROR},
      {{}, ASN1_R_DECODE_ERROR},
  };
  for (const Bad &b : bad) {
    p = b.der.data();
    EXPECT_EQ(nullptr, d2i_ASN1_OBJECT(nullptr, &p, (long)b.der.size()));
    // A failed decode leaves the caller's pointer where it was.
    EXPECT_EQ(b.der.data(), p);
    EXPECT_EQ(ERR_PACK(ERR_LIB_ASN1, b.reason), pop_error() & 0xff000fffu);
  }
  p = good;
  EXPECT_EQ(nullptr, d2i_ASN1_OBJECT(nullptr, &p, -1));
  EXPECT_EQ(nullptr, c2i_ASN1_OBJECT(nullptr, &p, -1));
  // pop_error looks at the oldest queued error and drops any others, so one check serves both
  // calls with a negative length.
  EXPECT_EQ(ERR_PACK(ERR_LIB_ASN1, ASN1_R_INVALID_OBJECT_ENCODING), pop_error() & 0xff000fffu);
}

TEST(ObjDer, EncodeAndPrint) {
  const ASN1_OBJECT *sha256 = OBJ_nid2obj(672);
  // A null output only measures. With a pointer to null, as in the next call, the function
  // allocates the buffer, and the caller releases it with ZIDUVUD_free.
  EXPECT_EQ(11, i2d_ASN1_OBJECT(sha256, nullptr));
  uint8_t *der = nullptr;
  ASSERT_EQ(11, i2d_ASN1_OBJECT(sha256, &der));
  const uint8_t *p = der;
  ASN1_OBJECT *back = d2i_ASN1_OBJECT(nullptr, &p, 11);
  ASSERT_NE(nullptr, back);
  EXPECT_EQ(0, OBJ_cmp(back, sha256));
  // The decoded object did not come from the table; its NID is found through its identifier bytes.
  EXPECT_EQ(672, OBJ_obj2nid(back));
  ASN1_OBJECT_free(back);
  ZIDUVUD_free(der);
  EXPECT_EQ(-1, i2d_ASN1_OBJECT(nullptr, nullptr));
  EXPECT_EQ(ERR_PACK(ERR_LIB_ASN1, ERR_R_PASSED_NULL_PARAMETER), pop_error() & 0xff000fffu);
  // NID 855 has names but no identifier, so there is nothing to encode.
  EXPECT_EQ(-1, i2d_ASN1_OBJECT(OBJ_nid2obj(855), nullptr));
  EXPECT_EQ(ERR_PACK(ERR_LIB_ASN1, ASN1_R_ILLEGAL_OBJECT), pop_error() & 0xff000fffu);

  char name[8];
  // The long name wins over the short one, which would be "SHA256".
  EXPECT_EQ(6, i2t_ASN1_OBJECT(name, sizeof(name), sha256));
  EXPECT_STREQ("sha256", name);

  FILE *f = tmpfile();
  ASSERT_NE(nullptr, f);
  // BIO_NOCLOSE keeps f open after BIO_free, so the test can rewind it and read back what was
  // written.
  BIO *bio = BIO_new_fp(f, BIO_NOCLOSE);
  EXPECT_EQ(4, i2a_ASN1_OBJECT(bio, nullptr));
  EXPECT_EQ(6, i2a_ASN1_OBJECT(bio, sha256));
  // A long text goes through a heap buffer.
  std::string long_oid = "1.2";
  for (int i = 0; i < 40; i++) long_oid += ".123456";
  ASN1_OBJECT *big = OBJ_txt2obj(long_oid.c_str(), 1);
  ASSERT_NE(nullptr, big);
  // The text has 3 + 40 * 7 = 283 characters. All four outputs together are 4 + 6 + 283 + 9 = 302,
  // which fits the 512-byte buffer used for reading back.
  EXPECT_EQ((int)long_oid.size(), i2a_ASN1_OBJECT(bio, big));
  const uint8_t bad[] = {0x2a, 0x83};
  ASN1_OBJECT raw = {nullptr, nullptr, 0, 2, bad, 0};
  EXPECT_EQ(9, i2a_ASN1_OBJECT(bio, &raw));
  BIO_free(bio);
  rewind(f);
  char text[512] = {};
  fread(text, 1, sizeof(text) - 1, f);
  fclose(f);
  EXPECT_EQ("NULLsha256" + long_oid + "<INVALID>", std::string(text));
  ASN1_OBJECT_free(big);
}

TEST(ObjRecord, DupCreateAndFree) {
  // Built-in objects are never copied.
  EXPECT_EQ(OBJ_nid2obj(6), OBJ_dup(OBJ_nid2obj(6)));
  EXPECT_EQ(nullptr, OBJ_dup(nullptr));
  const uint8_t data[] = {0x2a, 0x03, 0x04};
  ASN1_OBJECT *obj = ASN1_OBJECT_create(77, data, sizeof(data), "short", "long");
  ASSERT_NE(nullptr, obj);
  EXPECT_EQ(0x0d, obj->flags);
  // The object takes its own copy of the bytes, so the caller's array need not outlive it.
  EXPECT_NE(data, obj->data);
  ASN1_OBJECT *dup = OBJ_dup(obj);
  ASSERT_NE(nullptr, dup);
  EXPECT_NE(obj, dup);
  // Names are duplicated too. The original and its duplicate share no storage, and each is freed
  // on its own.
  EXPECT_NE(obj->sn, dup->sn);
  EXPECT_STREQ("long", dup->ln);
  EXPECT_EQ(77, dup->nid);
  EXPECT_EQ(0, OBJ_cmp(obj, dup));
  EXPECT_EQ(77, OBJ_obj2nid(dup));
  ASN1_OBJECT_free(obj);
  ASN1_OBJECT_free(dup);
  ASN1_OBJECT_free(nullptr);

  ASN1_OBJECT *empty = ASN1_OBJECT_new();
  ASSERT_NE(nullptr, empty);
  EXPECT_EQ(0x01, empty->flags);
  EXPECT_EQ(0u, OBJ_length(empty));
  ASN1_OBJECT_free(empty);
  EXPECT_EQ(0u, OBJ_length(nullptr));
  EXPECT_EQ(nullptr, OBJ_get0_data(nullptr));

  // Order: length first, then the bytes unsigned.
  const uint8_t a[] = {0x2a, 0x7f}, b[] = {0x2a, 0x81, 0x00}, c[] = {0x2b, 0x00};
  ASN1_OBJECT oa = {nullptr, nullptr, 0, 2, a, 0}, ob = {nullptr, nullptr, 0, 3, b, 0},
              oc = {nullptr, nullptr, 0, 2, c, 0};
  EXPECT_LT(OBJ_cmp(&oa, &ob), 0);
  EXPECT_LT(OBJ_cmp(&oa, &oc), 0);
  // Length decides before content: ob is 3 bytes long and sorts after oc, although its first byte
  // 0x2a is smaller than 0x2b.
  EXPECT_GT(OBJ_cmp(&ob, &oc), 0);
}

// One test registers everything: registered objects live for the process,
// and the first one gets NID 1000.
TEST(ObjRegistry, CreateFindAndRace) {
  EXPECT_EQ(1000, OBJ_create("1.2.3.4.5", "myObj", "my-object"));
  EXPECT_EQ(1000, OBJ_sn2nid("myObj"));
  EXPECT_EQ(1000, OBJ_ln2nid("my-object"));
  EXPECT_EQ(1000, OBJ_txt2nid("1.2.3.4.5"));
  const ASN1_OBJECT *obj = OBJ_nid2obj(1000);
  ASSERT_NE(nullptr, obj);
  EXPECT_STREQ("myObj", obj->sn);
  EXPECT_EQ("1.2.3.4.5", dotted(obj));
  EXPECT_STREQ("my-object", OBJ_nid2ln(1000));
  EXPECT_EQ(0, obj->flags);
  ASN1_OBJECT_free(const_cast<ASN1_OBJECT *>(obj));  // shared: left alone
  EXPECT_STREQ("myObj", OBJ_nid2sn(1000));

  EXPECT_EQ(0, OBJ_create("not.an.oid", "bad", "bad"));
  ERR_clear_error();
  // Without names: only the NID and identifier tables.
  const int anon = OBJ_create("1.2.3.4.6", nullptr, nullptr);
  // The refused registration before this one used up no NID, so the numbers stay consecutive.
  EXPECT_EQ(1001, anon);
  EXPECT_EQ(anon, OBJ_txt2nid("1.2.3.4.6"));
  EXPECT_EQ(nullptr, OBJ_nid2sn(anon));

  // Registrations and lookups from several threads at once.
  std::vector<std::thread> threads;
  // Sized before any thread starts, so the vector is never reallocated and each thread writes only
  // its own element.
  std::vector<int> nids(4);
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t, &nids] {
      const std::string oid = "1.2.3.9." + std::to_string(t);
      const std::string sn = "race" + std::to_string(t);
      nids[t] = OBJ_create(oid.c_str(), sn.c_str(), sn.c_str());
      for (int i = 0; i < 200; i++) (void)OBJ_sn2nid("SHA256");
    });
  }
  // The results may be read only after the joins. By then the threads' local strings are gone, so
  // the lookups below also show that the registry kept its own copies of the names.
  for (auto &th : threads) th.join();
  std::set<int> distinct(nids.begin(), nids.end());
  // Two threads given the same NID would shrink the set. The lower bound 1002 follows from the two
  // registrations above and also catches a failed call, which returns 0.
  EXPECT_EQ(4u, distinct.size());
  for (int t = 0; t < 4; t++) {
    EXPECT_GE(nids[t], 1002);
    EXPECT_EQ(nids[t], OBJ_sn2nid(("race" + std::to_string(t)).c_str()));
  }
  // The built-in table is still searched after the added ones.
  EXPECT_EQ(672, OBJ_sn2nid("SHA256"));
  EXPECT_EQ(nullptr, OBJ_nid2obj(2000));
  ERR_clear_error();
}

// The cipher descriptors' names now come from the table; they are the ones
// the cipher layer gave before.
TEST(ObjCipherNames, EveryDescriptorKeepsItsName) {
  struct Row {
    const EVP_CIPHER *(*get)(void);
    const char *name;
  };
  // Several functions may share a name: EVP_des_ede3 and EVP_des_ede3_ecb, or each cfb and cfb128
  // pair.
  const Row rows[] = {
      {EVP_des_ecb, "DES-ECB"},          {EVP_des_cbc, "DES-CBC"},
      {EVP_des_ede, "DES-EDE"},          {EVP_des_ede3, "DES-EDE3"},
      {EVP_des_ede3_ecb, "DES-EDE3"},    {EVP_des_ede_cbc, "DES-EDE-CBC"},
      {EVP_des_ede3_cbc, "DES-EDE3-CBC"}, {EVP_aes_128_ecb, "AES-128-ECB"},
      {EVP_aes_128_cbc, "AES-128-CBC"},  {EVP_aes_128_ofb, "AES-128-OFB"},
      {EVP_aes_128_cfb, "AES-128-CFB"},  {EVP_aes_128_cfb128, "AES-128-CFB"},
      {EVP_aes_192_ecb, "AES-192-ECB"},  {EVP_aes_192_cbc, "AES-192-CBC"},
      {EVP_aes_192_ofb, "AES-192-OFB"},  {EVP_aes_192_cfb, "AES-192-CFB"},
      {EVP_aes_192_cfb128, "AES-192-CFB"}, {EVP_aes_256_ecb, "AES-256-ECB"},
      {EVP_aes_256_cbc, "AES-256-CBC"},  {EVP_aes_256_ofb, "AES-256-OFB"},
      {EVP_aes_256_cfb, "AES-256-CFB"},  {EVP_aes_256_cfb128, "AES-256-CFB"},
      {EVP_aes_128_cfb1, "AES-128-CFB1"}, {EVP_aes_192_cfb1, "AES-192-CFB1"},
      {EVP_aes_256_cfb1, "AES-256-CFB1"}, {EVP_aes_128_cfb8, "AES-128-CFB8"},
      {EVP_aes_192_cfb8, "AES-192-CFB8"}, {EVP_aes_256_cfb8, "AES-256-CFB8"},
      {EVP_aes_256_wrap, "id-aes256-wrap"}, {EVP_aes_128_gcm, "id-aes128-GCM"},
      {EVP_aes_192_gcm, "id-aes192-GCM"}, {EVP_aes_256_gcm, "id-aes256-GCM"},
      {EVP_aes_128_ccm, "id-aes128-CCM"}, {EVP_aes_192_ccm, "id-aes192-CCM"},
      {EVP_aes_256_ccm, "id-aes256-CCM"}, {EVP_aes_128_ctr, "AES-128-CTR"},
      {EVP_aes_192_ctr, "AES-192-CTR"},  {EVP_aes_256_ctr, "AES-256-CTR"},
      {EVP_aes_256_xts, "AES-256-XTS"},  {EVP_chacha20_poly1305, "ChaCha20-Poly1305"},
  };
  for (const Row &r : rows) EXPECT_STREQ(r.name, EVP_CIPHER_name(r.get())) << r.name;
  // A null cipher gives a null name and, as the next line checks, no error.
  EXPECT_EQ(nullptr, EVP_CIPHER_name(nullptr));
  EXPECT_EQ(0u, ERR_peek_error());
}

}  // namespace
