// The packet-protection key schedule against RFC 9001 appendix A.
#include <gtest/gtest.h>

#include "quic/crypto.h"
#include "test_util.h"

using namespace quic;
using namespace quic::crypto;
using quic::test::hex;
using quic::test::to_hex;
using quic::test::hexof;
using quic::test::compact;

namespace {


// Derives both directions' Initial secrets from one connection ID, then the key, IV and header
// protection key from each. Checking the secret first separates a wrong secret, which also spoils
// the three values derived from it, from a fault in a single derivation.
TEST(KeySchedule, InitialSecretsAndKeys) {
  struct Row {
    const char *name;
    std::string secret, key, iv, hp;
  };
  auto [c, s] = InitialKey::secrets(quic::test::rfc9001_dcid());
  const Row rows[] = {
      {"client", "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea",
       "1f369613dd76d5467730efcbe3b1a22d", "fa044b2f42a3fd3b46fb255c", "9f50449e04a0e810283a1e9933adedd2"},
      {"server", "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b",
       "cf3a5331653c364c88f0f379b6067e37", "0ac1493ca1905853b0bba03e", "c206b8d9b9f0f37644430b490eeaa314"},
  };
  // Paired with rows by index, so client must come first in both.
  const Secret *secrets[] = {&c, &s};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(rows[i].name);
    const Secret &sec = *secrets[i];
    EXPECT_EQ(hexof(sec.value.bytes()), compact(rows[i].secret));
    EXPECT_EQ(hexof(SuiteKey::new_key_secret(sec).bytes()), compact(rows[i].key));
    EXPECT_EQ(hexof(SuiteKey::new_iv(sec).bytes()), compact(rows[i].iv));
    EXPECT_EQ(hexof(SuiteKey::new_header_key_secret(sec).bytes()), compact(rows[i].hp));
  }
}

// Covers a suite with 32-byte keys, and the key update. The secret fills 32 of the 48 bytes its
// type allows, so bytes() has to return the filled part alone for the comparisons to hold.
TEST(KeySchedule, ChaCha20SecretKeyUpdate) {
  Secret sec{CipherSuite::TLS_CHACHA20_POLY1305_SHA256,
             SecretBytes<48>(hex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1"))};
  EXPECT_EQ(hexof(SuiteKey::new_key_secret(sec).bytes()),
            compact("c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8"));
  EXPECT_EQ(hexof(SuiteKey::new_iv(sec).bytes()), compact("e0459b3474bdd0e44a41c144"));
  EXPECT_EQ(hexof(SuiteKey::new_header_key_secret(sec).bytes()),
            compact("25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4"));
  auto [key, hk] = SuiteKey::new_key(sec);
  // The next secret is derived from the current one. A key update leaves the header protection key
  // alone, so hk from before the update is the one used below.
  SuiteKey next = key.update();
  EXPECT_EQ(hexof(next.secret().value.bytes()),
            compact("1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9"));
  // A 16-byte ciphertext sample gives a 5-byte mask: one byte for the first header byte and four
  // for the packet number.
  EXPECT_EQ(hexof(hk.mask(hex("5e5cd55c41f69080575d7999c25a5bfb"))), compact("aefefe7d03"));
}

TEST(KeySchedule, RetryTag) {
  // The Retry packet of the appendix, its pseudo-packet prefixed by the
  // original Destination Connection ID.
  auto retry = hex("ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba");
  // One element of value 8, the length byte of the connection ID that follows.
  std::vector<uint8_t> pseudo{8};
  pseudo.insert(pseudo.end(), quic::test::rfc9001_dcid().begin(), quic::test::rfc9001_dcid().end());
  // The last 16 bytes are the tag itself and are left out of its input: 1 + 8 + 20 = 29 bytes
  // remain.
  pseudo.insert(pseudo.end(), retry.begin(), retry.end() - 16);
  Bytes tag(retry.data() + retry.size() - 16, 16);
  EXPECT_EQ(hexof(RetryKey::generate_tag(pseudo)), hexof(tag));
  EXPECT_TRUE(RetryKey::validate(pseudo, tag).is_ok());
  auto bad_tag = std::vector<uint8_t>(tag.begin(), tag.end());
  // Changes one bit in the last byte, so a comparison that stopped early would miss it.
  bad_tag[15] ^= 1;
  EXPECT_STREQ(RetryKey::validate(pseudo, bad_tag).error().reason, "DECRYPT_ERROR");
  // Index 3 lies inside the connection ID, which occupies 1 to 8. With the genuine tag this must
  // still fail, showing that the tag covers the prefixed ID. It comes last because the checks
  // above need pseudo intact.
  pseudo[3] ^= 0x80;
  EXPECT_STREQ(RetryKey::validate(pseudo, tag).error().reason, "DECRYPT_ERROR");
}

}  // namespace
