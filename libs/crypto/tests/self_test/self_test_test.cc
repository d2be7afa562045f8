/*
 * Runs the library's self-test entry points unmodified, with one stored expected value corrupted
 * at a time, and with processor features masked, and checks both the return value and the exact
 * text on standard error. Corruption and masking change state shared by the whole process, so each
 * is held by a scope object whose destructor undoes it before later tests run. A passing run
 * returns 1 and prints nothing; a failing one must return 0, since the checks read its report
 * afterwards.
 */
#include <stdlib.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include <quzlc/rand.h>
#include <quzlc/self_test.h>

#include "core/cpucap.h"
#include "self_test/internal.h"

namespace {

// Scopes must not be nested: the inner destructor passes nullptr, which switches the hook off for
// the outer one too.
class CorruptScope {
 public:
  explicit CorruptScope(const char *name) { quzlc::self_test_corrupt_for_testing(name); }
  ~CorruptScope() { quzlc::self_test_corrupt_for_testing(nullptr); }
};

// The destructor rebuilds the capability vector from the environment variable instead of a saved
// copy, so an override the test run was started with applies again afterwards.
class CapsScope {
 public:
  explicit CapsScope(const char *override_text) {
    quzlc::cpuid_setup_from(quzlc::hardware_cpuid_source(), override_text);
  }
  ~CapsScope() {
    quzlc::cpuid_setup_from(quzlc::hardware_cpuid_source(), getenv("ZIDUVUD_ia32cap"));
  }
};

// The return value of fn goes out through result because the function itself returns the captured
// text. googletest allows one stderr capture at a time, so fn must not start its own.
std::string RunCapturingStderr(int (*fn)(), int *result) {
  testing::internal::CaptureStderr();
  *result = fn();
  return testing::internal::GetCapturedStderr();
}

TEST(SelfTest, AllPassSilently) {
  for (int (*fn)() : {QUZLC_self_test, quzlc_self_test_sha256, quzlc_self_test_hmac_sha256,
                      quzlc_self_test_fast, quzlc_self_test_rsa, quzlc_self_test_ecc, quzlc_self_test_ffdh,
                      quzlc_self_test_ml_kem,
                      quzlc_self_test_ml_dsa,
                      quzlc_self_test_eddsa,
                      quzlc_self_test_hasheddsa}) {
    int result = 0;
    EXPECT_EQ(RunCapturingStderr(fn, &result), "");
    EXPECT_EQ(result, 1);
  }
}

TEST(SelfTest, RunsRepeatedly) {
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(QUZLC_self_test(), 1);
  }
}

struct CorruptCase {
  const char *name;
  size_t len;           // bytes compared
  const char *trailer;  // what the step writes after the mismatch report
  int (*entry)();
};

// Every stored expected value: corrupting it fails exactly that step, with
// the report naming it and showing both values; nothing later runs.
TEST(SelfTest, EachCorruptedValueFailsItsStep) {
  // The table below keeps c_str() pointers into this string, so it must outlive cases.
  const std::string kDrbgFail = "QUZ-LC FIPS failure caused by:\nCTR-DRBG failed\n";
  const CorruptCase cases[] = {
      {"AES-CBC-encrypt KAT", 32, "", QUZLC_self_test},
      {"AES-CBC-decrypt KAT", 32, "", QUZLC_self_test},
      {"AES-GCM-encrypt KAT", 48, "EVP_AEAD_CTX_seal for AES-128-GCM failed.\n", QUZLC_self_test},
      {"AES-GCM-decrypt KAT", 32, "", QUZLC_self_test},
      {"AES-KWP-unwrap", 32, "", QUZLC_self_test},
      {"AES-KWP-wrap", 40, "", QUZLC_self_test},
      {"SHA-1 KAT", 20, "", QUZLC_self_test},
      {"SHA-512 KAT", 64, "", QUZLC_self_test},
      {"SHA3-256 KAT", 32, "", QUZLC_self_test},
      {"HKDF-SHA-256 KAT", 42, "", QUZLC_self_test},
      {"DRBG Generate KAT", 64, kDrbgFail.c_str(), QUZLC_self_test},
      {"DRBG-reseed KAT", 64, kDrbgFail.c_str(), QUZLC_self_test},
      {"DRBG Clear KAT", sizeof(CTR_DRBG_CTX), "", QUZLC_self_test},
      {"TLS-KDF KAT", 32, "", QUZLC_self_test},
      {"TLS13-KDF KAT", 32, "", QUZLC_self_test},
      {"PBKDF2 KAT", 25, "", QUZLC_self_test},
      {"SSKDF_digest KAT", 256, "", QUZLC_self_test},
      {"KBKDF-CTR-HMAC-SHA-256 KAT", 16, "", QUZLC_self_test},
      {"RSA-sign KAT", 256, "", QUZLC_self_test},
      {"ECDSA-sign signature", 64,
       "QUZ-LC FIPS failure caused by:\nECDSA-sign KAT failed\n", QUZLC_self_test},
      {"Z-computation", 65, "", QUZLC_self_test},
      {"FFC DH", 256, "", QUZLC_self_test},
      {"FFC DH FB", 256, "", QUZLC_self_test},
      {"ML-KEM-keyGen-encaps", 800, "", QUZLC_self_test},
      {"ML-KEM-keyGen-decaps", 1632, "", QUZLC_self_test},
      {"ML-KEM-encapsulate-ciphertext", 768, "", QUZLC_self_test},
      {"ML-KEM-encapsulate-shared-secret", 32, "", QUZLC_self_test},
      {"ML-KEM-decapsulate-non-rejection", 32, "", QUZLC_self_test},
      {"ML-KEM-decapsulate-rejection", 32, "", QUZLC_self_test},
      {"ML-DSA-keyGen", 1312, "", QUZLC_self_test},
      {"ML-DSA-keyGen-private", 32, "", QUZLC_self_test},
      {"ML-DSA-sign", 2420, "", QUZLC_self_test},
      {"ED25519-sign", 64, "", QUZLC_self_test},
      {"ED25519ph-sign", 64, "", QUZLC_self_test},
      {"SHA-256 KAT", 32, "", quzlc_self_test_sha256},
      {"HMAC-SHA-256 KAT", 32, "", quzlc_self_test_hmac_sha256},
  };
  for (const CorruptCase &c : cases) {
    SCOPED_TRACE(c.name);
    int result = 1;
    std::string err;
    {
      CorruptScope corrupt(c.name);
      err = RunCapturingStderr(c.entry, &result);
    }
    EXPECT_EQ(result, 0);
    // The name is put into the pattern unescaped, which works because no name in the table holds a
    // regex metacharacter; a new one with a dot or bracket would need escaping.
    const std::regex report(std::string("QUZ-LC FIPS failure caused by:\n") + c.name +
                            " failed\\.\nExpected:   ([0-9a-f]+)\nCalculated: ([0-9a-f]+)\n\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(err, m, report)) << err;
    // A match at offset 0 shows that the steps before the failing one printed nothing.
    EXPECT_EQ(m.position(0), 0) << err;
    const std::string expected = m[1], calculated = m[2];
    // Each byte prints as two hex digits, so the 20 bytes of SHA-1 give 40.
    ASSERT_EQ(expected.size(), 2 * c.len);
    ASSERT_EQ(calculated.size(), 2 * c.len);
    // Only the corrupted first byte's low bit differs.
    EXPECT_EQ(expected.substr(2), calculated.substr(2));
    // The first two digits are parsed back into a byte: 3a against 3b, for example, gives an XOR
    // of 1.
    EXPECT_EQ(std::stoi(expected.substr(0, 2), nullptr, 16) ^
                  std::stoi(calculated.substr(0, 2), nullptr, 16),
              1);
    // Nothing after the failing step ran.
    EXPECT_EQ(err.substr(m.length(0)), c.trailer);
  }
  // The hook is off again: all pass.
  EXPECT_EQ(QUZLC_self_test(), 1);
}

// AES-NI, SSSE3, AVX2 and VAES removed: the portable AES, GHASH and hash
// paths give the same answers.
TEST(SelfTest, PassWithVectorExtensionsMasked) {
  // The tilde clears the bits of each 64-bit mask. In the second, 0x20000000020 is bits 5 and 41:
  // AVX2 in EBX of CPUID leaf 7, and VAES as bit 9 of ECX, 32 places up.
  CapsScope caps("~0x200020000000000:~0x20000000020");
  int result = 0;
  EXPECT_EQ(RunCapturingStderr(QUZLC_self_test, &result), "");
  EXPECT_EQ(result, 1);
}

}  // namespace
