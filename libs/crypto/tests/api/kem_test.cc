// ML-KEM through the typed API: round trips, the committed vectors' keys,
// lengths and implicit rejection.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quzlc/api/encoding.h"
#include "quzlc/api/kem.h"
#include "vectors.h"

namespace {

namespace kem = quzlc::api::kem;
using Bytes = std::vector<uint8_t>;

// The first "ek = ..." of a committed ML-KEM vector file.
Bytes KemApiVectorKey(const std::string &file) {
  std::ifstream in(std::string(QUZLC_API_MLKEM_VECTORS_DIR "/") + file);
  for (std::string line; std::getline(in, line);) {
    // rfind() with position 0 matches only at the start of the line, and substr(5) drops the five
    // characters of "ek = ".
    if (line.rfind("ek = ", 0) == 0) return quzlc_test::from_hex(line.substr(5));
  }
  // A file that cannot be opened ends up here too. The caller's size check then fails, so a
  // missing file does not pass as a skipped one.
  return {};
}

TEST(ApiKem, RoundTripsAndLengths) {
  struct Case {
    const kem::Algorithm *alg;
    const char *file;
  };
  for (const Case &c : {Case{&kem::ML_KEM_768, "mlkem768.txt"}, Case{&kem::ML_KEM_1024, "mlkem1024.txt"}}) {
    SCOPED_TRACE(c.alg->debug());
    auto dk = kem::DecapsulationKey::generate(*c.alg);
    ASSERT_TRUE(dk.is_ok());
    auto ek = dk.value().encapsulation_key();
    ASSERT_TRUE(ek.is_ok());
    auto ek_read = ek.value().key_bytes();
    ASSERT_TRUE(ek_read.is_ok());
    EXPECT_EQ("EncapsulationKeyBytes", quzlc::api::encoding::debug(ek_read.value()));
    const Bytes ek_bytes(ek_read.value().as_ref().begin(), ek_read.value().as_ref().end());
    EXPECT_EQ(c.alg->encapsulate_key_size, ek_bytes.size());
    // Plays the sender, who holds only the public bytes: the key is rebuilt from them and shares
    // no object with the decapsulation key.
    auto sent = kem::EncapsulationKey::create(*c.alg, ek_bytes);
    ASSERT_TRUE(sent.is_ok());
    auto enc = sent.value().encapsulate();
    ASSERT_TRUE(enc.is_ok());
    // The ciphertext is copied out here because enc's own one is moved away further down; the
    // flipped and shortened variants are made from this copy.
    const Bytes ct(enc.value().first.as_ref().begin(), enc.value().first.as_ref().end());
    const Bytes ss(enc.value().second.as_ref().begin(), enc.value().second.as_ref().end());
    EXPECT_EQ(c.alg->ciphertext_size, ct.size());
    EXPECT_EQ(32u, ss.size());
    auto got = dk.value().decapsulate(kem::Ciphertext(ct));
    ASSERT_TRUE(got.is_ok());
    EXPECT_EQ(ss, Bytes(got.value().as_ref().begin(), got.value().as_ref().end()));
    // A flipped bit decapsulates to another secret; a short ciphertext fails.
    Bytes flipped = ct;
    // The length stays right, so decapsulation still reports success and only the secret differs.
    // A caller cannot learn from the result's status that the ciphertext was altered; it shows
    // when the two secrets are compared or used.
    flipped[5] ^= 1;
    auto other = dk.value().decapsulate(kem::Ciphertext(flipped));
    ASSERT_TRUE(other.is_ok());
    EXPECT_NE(ss, Bytes(other.value().as_ref().begin(), other.value().as_ref().end()));
    EXPECT_FALSE(dk.value().decapsulate(kem::Ciphertext(Bytes(ct.begin(), ct.end() - 1))).is_ok());
    // The owned ciphertext moves into decapsulation.
    auto direct = dk.value().decapsulate(std::move(enc.value().first));
    ASSERT_TRUE(direct.is_ok());
    EXPECT_EQ(ss, Bytes(direct.value().as_ref().begin(), direct.value().as_ref().end()));

    // The independent implementation's encapsulation key reads back as is.
    const Bytes vector_ek = KemApiVectorKey(c.file);
    // Must stop the test on a mismatch: an empty vector_ek would make the end() - 1 below invalid.
    ASSERT_EQ(c.alg->encapsulate_key_size, vector_ek.size());
    auto theirs = kem::EncapsulationKey::create(*c.alg, vector_ek);
    ASSERT_TRUE(theirs.is_ok());
    auto theirs_read = theirs.value().key_bytes();
    ASSERT_TRUE(theirs_read.is_ok());
    EXPECT_EQ(vector_ek, Bytes(theirs_read.value().as_ref().begin(), theirs_read.value().as_ref().end()));
    EXPECT_TRUE(theirs.value().encapsulate().is_ok());
    // One byte too few and one too many give different reasons, so both sides of the exact size
    // are pinned.
    EXPECT_EQ("TooSmall", kem::EncapsulationKey::create(*c.alg, Bytes(vector_ek.begin(), vector_ek.end() - 1))
                              .error()
                              .reason());
    Bytes longer = vector_ek;
    longer.push_back(0);
    EXPECT_EQ("TooLarge", kem::EncapsulationKey::create(*c.alg, longer).error().reason());
  }
  EXPECT_EQ("MlKem768", kem::ML_KEM_768.debug());
  // The number is written out so that a renumbering of the identifier fails here.
  EXPECT_EQ(989, kem::ML_KEM_768.nid());
}

// Either key's raw bytes print as their type's name, never as the bytes.
TEST(ApiKem, KeyBytesPrintAsTheirTypeNamesOnly) {
  // The secret has the full key size, and reading it back below shows that the bytes are held
  // intact even though debug() prints none of them.
  const Bytes secret(kem::ML_KEM_768.decapsulate_key_size, 0xA5);
  const auto dk_bytes = kem::DecapsulationKeyBytes::copy_of(secret);
  EXPECT_EQ("DecapsulationKeyBytes", quzlc::api::encoding::debug(dk_bytes));
  EXPECT_EQ(secret, Bytes(dk_bytes.as_ref().begin(), dk_bytes.as_ref().end()));
  // Four bytes are no valid key size, yet copy_of() takes them: this type holds bytes and leaves
  // the length check to EncapsulationKey::create().
  const auto ek_bytes = kem::EncapsulationKeyBytes::copy_of(Bytes(4, 0x5A));
  EXPECT_EQ("EncapsulationKeyBytes", quzlc::api::encoding::debug(ek_bytes));
}

}  // namespace
