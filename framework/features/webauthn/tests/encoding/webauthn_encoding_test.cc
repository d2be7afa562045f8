// What the key's results become in a response: public keys as DER
// SubjectPublicKeyInfo (checked by openssl), attestation objects (read back
// by python3-cbor2), the CBOR reader's limits, the origin and appid of a
// request's extensions, and the choice of the credential algorithm.
#include <algorithm>
#include <filesystem>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <support/oracle.hpp>
#include <support/temp_dir.h>

#include "device/webauthn_keys.h"
#include "protocol/webauthn_cbor.h"
#include "protocol/webauthn_encoding.h"
#include "support/peer_skip.hpp"

namespace {

namespace wa = zul::features::webauthn;
namespace cbor = zul::features::webauthn::cbor;
using nlohmann::json;

// Gives a fixed pattern instead of random bytes, so a failure repeats exactly. Each byte is 7
// above the one before, modulo 256: a start of 9 yields 9, 16, 23 and so on. As 7 is odd, 256
// bytes hold every value once.
std::vector<std::uint8_t> encoding_test_bytes(std::size_t n, std::uint8_t first) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i * 7);
  return out;
}

// Writes upper-case digits, which the expected DER headers below must match, since they are
// compared as text.
std::string encoding_test_hex(std::span<const std::uint8_t> b) {
  static const char *digits = "0123456789ABCDEF";
  std::string out;
  for (auto c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// openssl's reading of a DER public key: its text form.
std::optional<std::string> encoding_test_openssl_pkey(const std::vector<std::uint8_t> &der) {
  // No -in option is given, so openssl reads the key from its standard input, and the DER bytes go
  // along as the second argument. A key that openssl refuses ends as nullopt through the exit
  // status.
  auto r = zul::test::run_oracle({"openssl", "pkey", "-pubin", "-inform", "DER", "-noout", "-text"},
                                 std::string(der.begin(), der.end()));
  if (!r || r->exit_status != 0) return std::nullopt;
  return r->out;
}

TEST(WebauthnPublicKey, DerFormsCheckedByOpenssl) {
  if (!zul::test::find_program("openssl")) ZUL_SKIP_WITHOUT_PEER("openssl not installed");
  // A real P-256 point, so that openssl accepts the key.
  auto generated = zul::test::run_oracle({"sh", "-c",
                                          "openssl ecparam -name prime256v1 -genkey -noout | "
                                          "openssl ec -pubout -outform DER 2>/dev/null"});
  // The shell reports the status of the last command of the pipe. If ecparam fails, ec gets no key
  // to read and fails too, so this one check covers both.
  ASSERT_TRUE(generated && generated->exit_status == 0);
  const std::vector<std::uint8_t> reference(generated->out.begin(), generated->out.end());
  // 91 bytes are the 26-byte header checked below, the 0x04 that marks an uncompressed point, and
  // the two 32-byte coordinates.
  ASSERT_EQ(reference.size(), 91u);
  // Drops the 0x04 as well, which leaves the bare x and y. The key made from them must put the
  // marker back to equal the reference.
  const std::vector<std::uint8_t> xy(reference.end() - 64, reference.end());

  auto es256 = wa::public_key_der(-7, xy);
  ASSERT_TRUE(es256 && es256.value());
  EXPECT_EQ(*es256.value(), reference);
  EXPECT_EQ(encoding_test_hex(std::span(*es256.value()).first(26)),
            "3059301306072A8648CE3D020106082A8648CE3D030107034200");
  auto es256_text = wa::encode_public_key(-7, xy);
  ASSERT_TRUE(es256_text && es256_text.value());
  // 91 bytes are 728 bits, which need 122 characters of six bits. Padded base64 would have 124,
  // the last two being "=".
  EXPECT_EQ(es256_text.value()->size(), 122u);
  EXPECT_EQ(es256_text.value()->find('='), std::string::npos);

  // A 65-byte point already prefixed goes in unchanged.
  std::vector<std::uint8_t> prefixed{0x04};
  prefixed.insert(prefixed.end(), xy.begin(), xy.end());
  auto es256_65 = wa::public_key_der(-7, prefixed);
  ASSERT_TRUE(es256_65 && es256_65.value());
  EXPECT_EQ(*es256_65.value(), reference);

  // A pattern serves here in place of a generated key, because openssl has to parse and name the
  // key but never sign with it. The result is a 12-byte header and the 32 bytes, 44 in all.
  const auto ed = encoding_test_bytes(32, 9);
  auto ed_der = wa::public_key_der(-8, ed);
  ASSERT_TRUE(ed_der && ed_der.value());
  EXPECT_EQ(ed_der.value()->size(), 44u);
  EXPECT_EQ(encoding_test_hex(std::span(*ed_der.value()).first(12)), "302A300506032B6570032100");
  auto ed_text = encoding_test_openssl_pkey(*ed_der.value());
  ASSERT_TRUE(ed_text);
  EXPECT_NE(ed_text->find("ED25519"), std::string::npos) << *ed_text;

  // The high bit of the first byte makes DER put a zero byte before the modulus, or the INTEGER
  // would read as negative. That is why the header ends in 02 82 01 01 00, a length of 257 for 256
  // bytes. The last byte is kept odd, as an RSA modulus is.
  auto modulus = encoding_test_bytes(256, 0x80);
  modulus[0] = 0xC1;
  modulus[255] |= 1;
  std::vector<std::uint8_t> rsa = modulus;
  // The exponent follows the modulus directly, big-endian: 01 00 01 is 65537, the number openssl
  // must print back.
  for (std::uint8_t b : {0x01, 0x00, 0x01}) rsa.push_back(b);
  auto rsa_der = wa::public_key_der(-257, rsa);
  ASSERT_TRUE(rsa_der && rsa_der.value());
  // 33 bytes of header, 256 of modulus and 5 for the exponent (02 03 01 00 01) make 294.
  EXPECT_EQ(rsa_der.value()->size(), 294u);
  EXPECT_EQ(encoding_test_hex(std::span(*rsa_der.value()).first(33)),
            "30820122300D06092A864886F70D01010105000382010F003082010A0282010100");
  auto rsa_text = encoding_test_openssl_pkey(*rsa_der.value());
  ASSERT_TRUE(rsa_text);
  EXPECT_NE(rsa_text->find("Exponent: 65537"), std::string::npos) << *rsa_text;

  // The 256 bytes of modulus alone leave nothing for the exponent, so the length is refused before
  // a key is built from it.
  auto short_rsa = wa::public_key_der(-257, modulus);
  ASSERT_TRUE(short_rsa.is_err());
  EXPECT_EQ(short_rsa.error(), "Extracting RSA public key failed, public key length is not of sufficient size: 256");

  // An algorithm with no DER form here is not an error: the result is good and holds an empty
  // optional. Callers have to check both levels, as the tests above do.
  auto es384 = wa::encode_public_key(-35, xy);
  ASSERT_TRUE(es384);
  EXPECT_FALSE(es384.value());
}

// Debian's interpreter, where python3-cbor2 is installed (a python3 found
// first on PATH may not see it).
std::string encoding_test_python() {
  if (std::filesystem::exists("/usr/bin/python3")) return "/usr/bin/python3";
  return "python3";
}

// A statement, the library's authenticator-data item and the format, read
// back by python3-cbor2 with the map's key order.
std::optional<std::string> encoding_test_cbor2(const std::vector<std::uint8_t> &object) {
  
  // The script prints one line that the cases compare whole. Python dicts keep the order in which
  // cbor2 read the entries, so the top-level keys show the encoded order. The statement's keys are
  // sorted, so their order goes unchecked.
  auto r = zul::test::run_oracle(
      {encoding_test_python(), "-c",
       "import sys, cbor2\n"
       "d = sys.stdin.buffer.read()\n"
       "o = cbor2.loads(d)\n"
       "print('%02X' % d[0], list(o.keys()), o['fmt'], sorted(o['attStmt'].keys()), "
       "o['authData'].hex() if 'authData' in o else '-')\n"},
      std::string(object.begin(), object.end()));
  if (!r || r->exit_status != 0) return std::nullopt;
  return r->out;
}

TEST(WebauthnAttestationObject, MapsReadBackByCbor2) {
  // Asks the same interpreter that the cases use. Another python3 on the machine could have the
  // module while this one lacks it.
  auto probe = zul::test::run_oracle({encoding_test_python(), "-c", "import cbor2"});
  if (!probe || probe->exit_status != 0) ZUL_SKIP_WITHOUT_PEER("python3-cbor2 not installed");
  // {"alg": -7, "sig": h'0102'} in the key's order, and a 40-byte item.
  const std::vector<std::uint8_t> statement{0xA2, 0x63, 'a', 'l', 'g', 0x26, 0x63, 's', 'i', 'g', 0x42, 0x01, 0x02};
  // The authenticator data comes in as a CBOR item, not as bare bytes: 0x58 announces a byte
  // string with a one-byte length, here 40.
  std::vector<std::uint8_t> auth{0x58, 40};
  for (int i = 0; i < 40; ++i) auth.push_back(static_cast<std::uint8_t>(i));
  // 0xF6 is CBOR null and stands for no authenticator data. The object then leaves out "authData"
  // altogether, and its head drops from A3 to A2, a map of two.
  const std::vector<std::uint8_t> null_item{0xF6};

  struct Case {
    const char *format;
    std::vector<std::uint8_t> auth;
    std::string expected;
  };
  std::string data_hex;
  for (int i = 0; i < 40; ++i) data_hex += fmt::format("{:02x}", i);
  const Case cases[] = {
      {"packed", auth, "A3 ['fmt', 'attStmt', 'authData'] packed ['alg', 'sig'] " + data_hex + "\n"},
      {"none", auth, "A3 ['fmt', 'attStmt', 'authData'] none [] " + data_hex + "\n"},
      {"packed", null_item, "A2 ['fmt', 'attStmt'] packed ['alg', 'sig'] -\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.format);
    auto object = wa::attestation_object(statement, c.auth, c.format);
    ASSERT_TRUE(object) << object.error();
    auto read = encoding_test_cbor2(object.value());
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, c.expected);
  }
  // "none" writes the empty map A0 whatever the key sent.
  auto none = wa::attestation_object({}, auth, "none");
  ASSERT_TRUE(none);
  EXPECT_EQ(none.value()[18], 0xA0);  // A3 63 "fmt" 64 "none" 67 "attStmt" A0
  auto apple = wa::attestation_object(statement, auth, "apple");
  ASSERT_TRUE(apple.is_err());
  EXPECT_EQ(apple.error(), "Credential format apple not supported");
  // A map of two entries whose first key announces three letters with none behind it. The reader's
  // own reason follows the prefix and is left open by the check.
  const std::vector<std::uint8_t> truncated{0xA2, 0x63};
  auto broken = wa::attestation_object(truncated, auth, "packed");
  ASSERT_TRUE(broken.is_err());
  EXPECT_EQ(broken.error().rfind("Converting attestation statement failed: ", 0), 0u);
}

TEST(WebauthnCbor, ReadsDefiniteItemsWithinLimits) {
  // Shortest heads on the way out, whatever width came in.
  auto wide = cbor::decode(std::vector<std::uint8_t>{0x19, 0x00, 0x05});
  ASSERT_TRUE(wide);
  std::vector<std::uint8_t> out;
  // 19 00 05 spells the number 5 with a two-byte argument. Written back it becomes the single byte
  // 05, so the encoder goes by the value and not by the width it was read in.
  cbor::encode(wide.value(), out);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0x05}));

  struct Refused {
    std::vector<std::uint8_t> bytes;
    const char *starts;
  };
  // 0x81 is an array of one item, so this is a 0 inside 17 nested arrays, past the limit of 16.
  std::vector<std::uint8_t> deep(17, 0x81);
  deep.push_back(0x00);
  // Lengths claimed by the input are held against what is there: 42 announces two bytes and has
  // one, and 9B with eight FF bytes claims 2^64-1 array items and has none. The empty input is
  // refused as well, not read as an empty value.
  const Refused refused[] = {
      {{0x9F, 0xFF}, "indefinite length"},
      {{0x5F, 0x40, 0xFF}, "indefinite length"},
      {{0x42, 0x01}, "string longer than the data"},
      {{0x9B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "more items than the data holds"},
      {{0x01, 0x02}, "1 bytes after the item"},
      {{0x1C}, "reserved additional information"},
      {deep, "nesting deeper than 16"},
      {{}, "unexpected end of data"},
  };
  for (const auto &r : refused) {
    auto d = cbor::decode(r.bytes);
    ASSERT_TRUE(d.is_err());
    EXPECT_EQ(d.error().rfind(r.starts, 0), 0u) << d.error();
  }
  // The accepted side of the limit: 15 arrays and the 0 inside them are 16 items deep.
  std::vector<std::uint8_t> sixteen(15, 0x81);
  sixteen.push_back(0x00);
  EXPECT_TRUE(cbor::decode(sixteen));

  // 0x43 heads a byte string of three and is stripped. Below, 0x63 heads a text string of the same
  // length, which is refused although its content could be copied just as well.
  auto unwrapped = wa::unwrap_auth_data(std::vector<std::uint8_t>{0x43, 1, 2, 3});
  ASSERT_TRUE(unwrapped);
  EXPECT_EQ(unwrapped.value(), (std::vector<std::uint8_t>{1, 2, 3}));
  auto not_bytes = wa::unwrap_auth_data(std::vector<std::uint8_t>{0x63, 'a', 'b', 'c'});
  ASSERT_TRUE(not_bytes.is_err());
  EXPECT_EQ(not_bytes.error(), "Authenticator data is not raw bytes");
}

TEST(WebauthnExtensions, OriginAndAppid) {
  struct Case {
    std::optional<json> extensions;
    std::string error;  // empty: accepted
  };
  const json good = {{"origin", "https://a.test"}, {"sameOriginWithAncestors", true}};
  // A value of the wrong type is reported as missing: an origin of 5, an override that is a plain
  // string, and "true" written as text where a boolean is due. The origin is looked at before
  // sameOriginWithAncestors, so the plain string yields the origin's error.
  const Case cases[] = {
      {std::nullopt, "Extensions dictionary is not present"},
      {json::object(), "remoteDesktopClientOverride is missing from extensions dictionary"},
      {json{{"remoteDesktopClientOverride", {{"origin", 5}, {"sameOriginWithAncestors", true}}}},
       "origin is missing from remoteDesktopClientOverride in extensions dictionary"},
      {json{{"remoteDesktopClientOverride", "x"}},
       "origin is missing from remoteDesktopClientOverride in extensions dictionary"},
      {json{{"remoteDesktopClientOverride", {{"origin", "https://a.test"}, {"sameOriginWithAncestors", "true"}}}},
       "sameOriginWithAncestors is missing from remoteDesktopClientOverride in extensions dictionary"},
      {json{{"remoteDesktopClientOverride", good}}, ""},
  };
  for (const auto &c : cases) {
    auto o = wa::extract_origin(c.extensions);
    if (c.error.empty()) {
      ASSERT_TRUE(o);
      EXPECT_EQ(o.value().origin, "https://a.test");
      EXPECT_TRUE(o.value().same_origin_with_ancestors);
    } else {
      ASSERT_TRUE(o.is_err());
      EXPECT_EQ(o.error(), c.error);
    }
  }
  EXPECT_EQ(wa::extract_appid(json{{"appid", "https://a.test/app"}}), "https://a.test/app");
  // Unlike the origin, the appid is optional, so a wrong type counts as no appid and raises no
  // error.
  EXPECT_EQ(wa::extract_appid(json{{"appid", 3}}), std::nullopt);
  EXPECT_EQ(wa::extract_appid(std::nullopt), std::nullopt);

  // crossOrigin is the opposite of the flag passed in. The text is compared exactly, because the
  // signature covers a hash of these bytes: another field order or an added space would change it.
  EXPECT_EQ(wa::client_data_json("webauthn.get", "Y2g", wa::Origin{"https://a.test", true}),
            R"({"type":"webauthn.get","challenge":"Y2g","origin":"https://a.test","crossOrigin":false})");
  EXPECT_EQ(wa::isuvpaa_response(7), R"({"operation":"is-uvpaa","requestId":7,"response":{"isUvpaa":false}})");
  auto bad = wa::base64url_decode("AA==");
  ASSERT_TRUE(bad.is_err());
  EXPECT_EQ(bad.error(), "invalid symbol at 2");
  // "Zh" carries 12 bits for one byte. The four left over are the low bits of "h" (33, binary
  // 100001), that is 0001, and they have to be zero. "Zg" is the accepted spelling of that byte.
  EXPECT_EQ(wa::base64url_decode("Zh").error(), "non-zero trailing bits at 1");
  // Four characters give three bytes, and the fifth brings just six bits, too few for another.
  EXPECT_EQ(wa::base64url_decode("Zm9vY").error(), "invalid length at 5");
}

TEST(WebauthnAlgorithm, ChoiceByRelyingPartyOrder) {
  using Support = zul::features::webauthn::fido2::CoseAlgorithmSupport;
  const Support advertised_both{Support::Kind::Advertised, {-7, -257}};
  const Support advertised_eddsa{Support::Kind::Advertised, {-8}};
  const Support not_advertised{Support::Kind::NotAdvertised, {}};
  const Support unknown{Support::Kind::Unknown, {}};
  struct Case {
    bool fido2;
    Support support;
    std::vector<std::int32_t> rp;
    std::optional<std::int32_t> chosen;
  };
  // The first two rows swap the relying party's order and keep the key's, and the result follows
  // the relying party. A key without FIDO2 gets -7 or nothing, whatever its list says. A FIDO2 key
  // that advertises no list is taken to know -7, while with unknown support the first algorithm
  // asked for, -257, is taken.
  const Case cases[] = {
      {true, advertised_both, {-257, -7}, -257},
      {true, advertised_both, {-7, -257}, -7},
      {true, advertised_eddsa, {-257, -7}, std::nullopt},
      {false, advertised_eddsa, {-257, -7}, -7},
      {false, unknown, {-257}, std::nullopt},
      {true, not_advertised, {-257, -7}, -7},
      {true, unknown, {-257, -36}, -257},
      {true, not_advertised, {-36}, std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(wa::select_cred_algorithm(c.fido2, c.support, c.rp), c.chosen)
        << c.support.text() << " fido2=" << c.fido2;
  }
}

}  // namespace
