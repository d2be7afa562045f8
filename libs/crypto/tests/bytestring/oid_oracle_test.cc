// Object identifiers against the oracles: the openssl command-line tool's
// asn1parse and OpenSSL's own OID conversions.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include <quzlc/bytestring.h>
#include <quzlc/mem.h>

#include "hex.h"
#include "openssl_oracle.h"
#include "oracle.h"

namespace {

using bs_test::Bytes;
using bs_test::to_hex;

// Checks the library's conversions between dotted OID text and DER contents octets against
// OpenSSL, in both directions. One test has the openssl tool write a whole DER element into a
// scratch directory, strips the two header bytes and compares the rest. The other draws random
// identifiers and compares with the in-process functions of openssl_oracle. Both go through
// our_contents, which yields octets without tag or length, and our_text, which turns such octets
// back into text.
bool our_contents(const std::string &text, Bytes *out) {
  CBB cbb;
  if (!CBB_init(&cbb, 0)) return false;
  if (!CBB_add_asn1_oid_from_text(&cbb, text.data(), text.size())) {
    CBB_cleanup(&cbb);
    return false;
  }
  *out = bs_test::finish(&cbb);
  return true;
}

// A failed conversion becomes the text "<null>", since building a std::string from a null pointer
// is undefined; the caller's comparison then fails with a readable message.
std::string our_text(const Bytes &contents) {
  CBS cbs;
  CBS_init(&cbs, contents.data(), contents.size());
  char *text = CBS_asn1_oid_to_text(&cbs);
  std::string ret = text == nullptr ? "<null>" : text;
  ZIDUVUD_free(text);
  return ret;
}

// A file that cannot be opened gives an empty result, which the caller's size check turns into a
// test failure.
Bytes read_file(const std::string &path) {
  Bytes out;
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  uint8_t buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

TEST(OidOracleTest, RoundTripThroughAsn1parse) {
  const std::string tool = quzlc_test::openssl_tool();
  ASSERT_FALSE(tool.empty());
  quzlc_test::ToolDir scratch("quzlc-oid");
  ASSERT_FALSE(scratch.path().empty());
  const std::string &dir = scratch.path();
  const char *oids[] = {
      "1.2.840.113549",         "1.2.840.113549.1.1.11", "2.5.4.3",
      "2.999",                  "0.0",                   "1.39.1",
      "2.16.840.1.101.3.4.2.1", "1.3.6.1.4.1.11129.2.4.2", "1.2.3.4294967295.18446744073709551615",
      "2.100.3",                "0.9.2342.19200300.100.1.25",
  };
  for (const char *oid : oids) {
    SCOPED_TRACE(oid);
    const std::string out = dir + "/oid.der";
    int status = -1;
    quzlc_test::run_command(tool + " asn1parse -genstr 'OID:" + oid + "' -out " + out +
                                " > /dev/null 2>&1",
                            "", &status);
    ASSERT_EQ(status, 0) << "openssl asn1parse failed";
    const Bytes der = read_file(out);
    unlink(out.c_str());
    ASSERT_GE(der.size(), 2u);
    ASSERT_EQ(der[0], 0x06);
    ASSERT_EQ(der[1], der.size() - 2);
    const Bytes theirs(der.begin() + 2, der.end());
    Bytes ours;
    ASSERT_TRUE(our_contents(oid, &ours));
    EXPECT_EQ(to_hex(ours), to_hex(theirs));
    EXPECT_EQ(our_text(theirs), oid);
  }
}

// Random identifiers with components of every size, both directions.
TEST(OidOracleTest, RandomIdentifiersAgreeWithOpenssl) {
  // The fixed seed gives the same identifiers on each run, so a failure reported by the trace can
  // be repeated.
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 500; i++) {
    const uint64_t first = rng() % 3;
    std::string text = std::to_string(first) + ".";
    const int shift = static_cast<int>(rng() % 60);
    // DER packs the first two components into one number, 40 * first + second, so under 0 and 1
    // the second must stay below 40. Under 2 it may be larger: 2.999 packs to 1079, encoded as 88
    // 37.
    uint64_t second = first < 2 ? rng() % 40 : (rng() >> shift) % 100000000;
    text += std::to_string(second);
    const int extra = static_cast<int>(rng() % 6);
    for (int j = 0; j < extra; j++) {
      // OpenSSL's own conversions are limited to 64-bit components too.
      text += "." + std::to_string(rng() >> (rng() % 64));
    }
    SCOPED_TRACE(text);
    Bytes theirs, ours;
    ASSERT_TRUE(openssl_oracle::oid_contents_from_text(text, &theirs));
    ASSERT_TRUE(our_contents(text, &ours));
    EXPECT_EQ(to_hex(ours), to_hex(theirs));
    std::string their_text;
    ASSERT_TRUE(openssl_oracle::oid_text_from_contents(ours, &their_text));
    EXPECT_EQ(their_text, text);
    EXPECT_EQ(our_text(ours), text);
  }
}

}  // namespace
