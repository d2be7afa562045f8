// Key derivation functions: RFC 5869, RFC 6070 and SP 800-108 vector files,
// OpenSSL's EVP_KDF as a differential oracle for every function, RFC 8448's
// TLS 1.3 key schedule trace, and the limits and failure rules.
#include <gtest/gtest.h>
#include <quzlc/err.h>
#include <quzlc/kdf.h>
#include <string.h>

#include <fstream>
#include <map>

#include "openssl_oracle.h"
#include "test_util.h"
#include "vectors.h"

using namespace kdf_test;
using quzlc_test::from_hex;

namespace {

// Runs the library's key derivation calls and compares their output, as hex strings, with
// vector-file records, fixed trace values or what the ossl functions return for the same inputs.
// Inputs for the oracle comparisons come from pattern(), so each run repeats the same bytes. The
// digest table pairs the name OpenSSL expects with the getter this library offers, which keeps
// both sides on the same hash. The tests share the library's error queue, so a check on an error
// code needs a queue without older entries.
struct OsslDigest {
  const char *name;
  const EVP_MD *(*md)();
};
// Order matters: Tls13Label picks SHA256 and SHA384 from here by the indexes 2 and 3, so a new row
// belongs at the end.
const OsslDigest kOsslDigests[] = {{"SHA1", EVP_sha1},     {"SHA224", EVP_sha224}, {"SHA256", EVP_sha256},
                                   {"SHA384", EVP_sha384}, {"SHA512", EVP_sha512}};

// Byte i is seed + 31 * i modulo 256: pattern(3, 250) gives 250, 25, 56. As 31 is odd, the
// sequence repeats only after 256 bytes, and two different seeds give buffers that differ at every
// index.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 31);
  return b;
}

// The RFC 5869 files put blank lines inside a case: read "name = value"
// lines and close a case at its OKM line.
std::vector<std::map<std::string, std::string>> read_rfc5869(const std::string &path) {
  std::vector<std::map<std::string, std::string>> cases;
  std::ifstream in(quzlc_test::vectors_dir() + "/" + path);
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this function
  // has to return one. A missing file therefore yields an empty list, which the caller's
  // ASSERT_FALSE turns into a stop.
  EXPECT_TRUE(in.good()) << "vector file missing: " << path;
  std::map<std::string, std::string> current;
  for (std::string line; std::getline(in, line);) {
    line = quzlc_test::trim(line);
    if (line.empty() || line[0] == '#') continue;
    // The split is at the first '=', so further ones stay in the value. Lines without one, such as
    // headings, are skipped.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = quzlc_test::trim(line.substr(0, eq));
    current[key] = quzlc_test::trim(line.substr(eq + 1));
    // OKM has to be the last field of a case: a field after it would count towards the next case,
    // and a final case without OKM is dropped.
    if (key == "OKM") {
      cases.push_back(current);
      // Without the clear, a field absent from the next case would keep this case's value.
      current.clear();
    }
  }
  return cases;
}

TEST(Hkdf, Rfc5869Files) {
  for (const char *file : {"KDF/rfc-5869-HKDF-SHA256.txt", "KDF/rfc-5869-HKDF-SHA1.txt"}) {
    auto cases = read_rfc5869(file);
    ASSERT_FALSE(cases.empty()) << file;
    // The reference is not const because operator[] inserts missing keys; a field the file lacks
    // reads as an empty string.
    for (auto &r : cases) {
      const EVP_MD *md = md_by_name(r["Hash"]);
      // An unknown hash name is fatal here, whereas the KBKDF test skips such rows.
      ASSERT_NE(nullptr, md) << r["Hash"];
      const Bytes ikm = from_hex(r["IKM"]), salt = from_hex(r["salt"]), info = from_hex(r["info"]);
      const size_t len = std::stoul(r["L"]);
      uint8_t prk[EVP_MAX_MD_SIZE];
      size_t prk_len = 0;
      ASSERT_EQ(1, HKDF_extract(prk, &prk_len, md, ikm.data(), ikm.size(), salt.data(), salt.size()));
      // This compares strings, so the file's hex digits must have the letter case that hex()
      // prints.
      EXPECT_EQ(r["PRK"], hex(prk, prk_len)) << file << " case " << r["COUNT"];
      Bytes okm(len);
      // Expand takes the PRK just computed, not the one in the file, so a wrong extract shows up
      // in both checks.
      ASSERT_EQ(1, HKDF_expand(okm.data(), len, md, prk, prk_len, info.data(), info.size()));
      EXPECT_EQ(r["OKM"], hex(okm)) << file << " case " << r["COUNT"];
      // The one-call form has to give the same bytes as extract followed by expand.
      Bytes okm2(len);
      ASSERT_EQ(1, HKDF(okm2.data(), len, md, ikm.data(), ikm.size(), salt.data(), salt.size(), info.data(),
                        info.size()));
      EXPECT_EQ(hex(okm), hex(okm2));
    }
  }
}

TEST(Hkdf, AgreesWithOpenSslAndLimits) {
  for (const OsslDigest &d : kOsslDigests) {
    // One byte, exactly one block, one byte into a second block, and many blocks. 1000 bytes are
    // 50 whole blocks for SHA1, but 31 blocks and 8 bytes for SHA256.
    for (size_t len : {size_t{1}, EVP_MD_size(d.md()), EVP_MD_size(d.md()) + 1, size_t{1000}}) {
      const Bytes secret = pattern(40, 1), salt = pattern(13, 2), info = pattern(20, 3);
      Bytes out(len);
      ASSERT_EQ(1, HKDF(out.data(), len, d.md(), secret.data(), secret.size(), salt.data(), salt.size(),
                        info.data(), info.size()));
      EXPECT_EQ(hex(ossl::hkdf(d.name, secret, salt, info, len)), hex(out)) << d.name << " " << len;
    }
  }
  // 255 blocks at most.
  Bytes prk = pattern(32, 9), out(8161, 0xaa);
  // 255 blocks of 32 bytes are 8160. The buffer holds one byte more so that the refused request
  // below also fits in it.
  EXPECT_EQ(1, HKDF_expand(out.data(), 8160, EVP_sha256(), prk.data(), prk.size(), nullptr, 0));
  // ERR_get_error returns the oldest entry, so anything left from earlier would be read in place
  // of the expected code.
  ERR_clear_error();
  EXPECT_EQ(0, HKDF_expand(out.data(), 8161, EVP_sha256(), prk.data(), prk.size(), nullptr, 0));
  EXPECT_EQ(ERR_PACK(ERR_LIB_HKDF, HKDF_R_OUTPUT_TOO_LARGE), ERR_get_error());
  // Zero output bytes is a valid request here, unlike in SSKDF_digest.
  EXPECT_EQ(1, HKDF_expand(out.data(), 0, EVP_sha256(), prk.data(), prk.size(), nullptr, 0));
  // A digest with extendable output is refused under a code of its own. The queue is not cleared
  // again, so the check relies on the read above having taken the only older entry.
  EXPECT_EQ(0, HKDF(out.data(), 16, EVP_shake128(), prk.data(), prk.size(), nullptr, 0, nullptr, 0));
  EXPECT_EQ(ERR_PACK(ERR_LIB_HKDF, HKDF_R_XOF_NOT_SUPPORTED), ERR_get_error());
}

TEST(Pbkdf2, Rfc6070FileAndOpenSsl) {
  auto records = quzlc_test::read_vectors("KDF/rfc-6070-PBKDF2-SHA1.txt");
  ASSERT_FALSE(records.empty());
  for (const auto &r : records) {
    const uint32_t iterations = static_cast<uint32_t>(std::stoul(r.get("ITERATIONS")));
    if (iterations > 100000) continue;  // the 2^24-iteration vector stays out of the default run
    std::string password = r.get("PASSWORD"), salt = r.get("SALT");
    // The file writes the NUL-bearing vector with escapes.
    auto unescape = [](std::string s) {
      // Turns the two characters backslash and 0 into a single NUL byte, so the text a\0b of four
      // characters becomes three bytes. The replacement uses the count constructor because a "\0"
      // literal would convert to an empty string. A NUL cannot form a new match, so the loop ends.
      size_t p;
      while ((p = s.find("\\0")) != std::string::npos) s.replace(p, 2, std::string(1, '\0'));
      return s;
    };
    password = unescape(password);
    salt = unescape(salt);
    const size_t len = std::stoul(r.get("LENGTH"));
    Bytes out(len);
    // Lengths come from size(), so bytes after an embedded NUL still count.
    ASSERT_EQ(1, PKCS5_PBKDF2_HMAC_SHA1(password.data(), password.size(),
                                        reinterpret_cast<const uint8_t *>(salt.data()), salt.size(), iterations,
                                        len, out.data()));
    EXPECT_EQ(r.get("DERIVED_KEY"), hex(out)) << r.line;
  }
  for (const OsslDigest &d : kOsslDigests) {
    const Bytes pass = pattern(11, 4), salt = pattern(16, 5);
    // 77 is no multiple of any digest size in the table, so each run has to cut its last block: 3
    // * 20 + 17 for SHA1, 64 + 13 for SHA512.
    Bytes out(77);
    ASSERT_EQ(1, PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(pass.data()), pass.size(), salt.data(),
                                   salt.size(), 1000, d.md(), out.size(), out.data()));
    EXPECT_EQ(hex(ossl::pbkdf2(d.name, pass, salt, 1000, out.size())), hex(out)) << d.name;
  }
  // 0 iterations: the one-iteration output is written, the result is 0.
  Bytes one(20), zero(20);
  ASSERT_EQ(1, PKCS5_PBKDF2_HMAC_SHA1("p", 1, reinterpret_cast<const uint8_t *>("s"), 1, 1, 20, one.data()));
  EXPECT_EQ(0, PKCS5_PBKDF2_HMAC_SHA1("p", 1, reinterpret_cast<const uint8_t *>("s"), 1, 0, 20, zero.data()));
  EXPECT_EQ(hex(one), hex(zero));
}

TEST(Kbkdf, Sp800108FileAndOpenSsl) {
  auto records = quzlc_test::read_vectors("KDF/nist-800-108-KBKDF-CTR.txt");
  ASSERT_FALSE(records.empty());
  // Counts the records that pass the filters below. Without the minimum after the loop, a file
  // whose section names had changed would skip every record and still pass.
  int checked = 0;
  for (const auto &r : records) {
    auto prf = r.section.find("PRF");
    auto loc = r.section.find("CTRLOCATION");
    auto rlen = r.section.find("RLEN");
    if (prf == r.section.end() || loc == r.section.end() || rlen == r.section.end()) continue;
    // Only the layout with a 32-bit counter ahead of the fixed input is compared; the other
    // layouts would give different bytes.
    if (loc->second != "BEFORE_FIXED" || rlen->second != "32_BITS") continue;
    const EVP_MD *md = md_by_name(prf->second);
    if (md == nullptr) continue;  // CMAC rows
    const Bytes ki = from_hex(r.get("KI")), fixed = from_hex(r.get("FixedInputData"));
    // The file gives L in bits: 320 means 40 bytes.
    const size_t len = std::stoul(r.get("L")) / 8;
    Bytes out(len);
    ASSERT_EQ(1, KBKDF_ctr_hmac(out.data(), len, md, ki.data(), ki.size(), fixed.data(), fixed.size()));
    EXPECT_EQ(r.get("KO"), hex(out)) << r.line;
    checked++;
  }
  EXPECT_GE(checked, 200);
  for (const OsslDigest &d : kOsslDigests) {
    const Bytes secret = pattern(32, 6), info = pattern(45, 7);
    // 100 bytes are exactly five SHA1 blocks, but two SHA512 blocks with the second one cut.
    Bytes out(100);
    ASSERT_EQ(1, KBKDF_ctr_hmac(out.data(), out.size(), d.md(), secret.data(), secret.size(), info.data(),
                                info.size()));
    EXPECT_EQ(hex(ossl::kbkdf_ctr_hmac(d.name, secret, info, out.size())), hex(out)) << d.name;
  }
  // An empty secret fails and leaves the output zeroed.
  Bytes out(32, 0xcc);
  // The secret pointer is valid and only its length is 0, so the failure comes from the length.
  // The 0xcc fill makes the zeroing visible.
  EXPECT_EQ(0, KBKDF_ctr_hmac(out.data(), out.size(), EVP_sha256(), out.data(), 0, nullptr, 0));
  EXPECT_EQ(Bytes(32, 0), out);
}

TEST(Sskdf, AgreesWithOpenSslAndLimits) {
  for (const OsslDigest &d : kOsslDigests) {
    const Bytes secret = pattern(48, 8), info = pattern(17, 9), salt = pattern(21, 10);
    // 150 bytes take the counter to 8 for SHA1 and to 3 for SHA512, with a partial last block for
    // every digest.
    for (size_t len : {size_t{1}, EVP_MD_size(d.md()), size_t{150}}) {
      Bytes out(len);
      ASSERT_EQ(1, SSKDF_digest(out.data(), len, d.md(), secret.data(), secret.size(), info.data(), info.size()));
      EXPECT_EQ(hex(ossl::sskdf_digest(d.name, secret, info, len)), hex(out)) << d.name;
      ASSERT_EQ(1, SSKDF_hmac(out.data(), len, d.md(), secret.data(), secret.size(), info.data(), info.size(),
                              salt.data(), salt.size()));
      EXPECT_EQ(hex(ossl::sskdf_hmac(d.name, secret, info, salt, len)), hex(out)) << d.name;
    }
  }
  const Bytes secret = pattern(16, 11);
  uint8_t b[64];
  // An output length of 0 and an empty secret are each refused while the other arguments stay
  // valid.
  EXPECT_EQ(0, SSKDF_digest(b, 0, EVP_sha256(), secret.data(), secret.size(), nullptr, 0));
  EXPECT_EQ(0, SSKDF_digest(b, sizeof(b), EVP_sha256(), secret.data(), 0, nullptr, 0));
  // Two blocks with counters 1 and 2.
  ASSERT_EQ(1, SSKDF_digest(b, 64, EVP_sha256(), secret.data(), secret.size(), nullptr, 0));
  // Rebuilds the two hash inputs by hand, without the oracle: a four-byte big-endian counter, then
  // the secret, with no info. The two 32-byte digests in order must equal the 64-byte output.
  Bytes in1 = {0, 0, 0, 1}, in2 = {0, 0, 0, 2};
  in1.insert(in1.end(), secret.begin(), secret.end());
  in2.insert(in2.end(), secret.begin(), secret.end());
  uint8_t h1[32], h2[32];
  EVP_Digest(in1.data(), in1.size(), h1, nullptr, EVP_sha256(), nullptr);
  EVP_Digest(in2.data(), in2.size(), h2, nullptr, EVP_sha256(), nullptr);
  EXPECT_EQ(hex(h1, 32) + hex(h2, 32), hex(b, 64));
  // HMAC salt below 32768 bytes.
  Bytes salt(32767, 1);
  EXPECT_EQ(1, SSKDF_hmac(b, 32, EVP_sha256(), secret.data(), secret.size(), nullptr, 0, salt.data(), salt.size()));
  // The salt is now exactly 32768 bytes, the first length refused.
  salt.push_back(1);
  // The refused calls earlier in this test may have left entries in the queue.
  ERR_clear_error();
  EXPECT_EQ(0, SSKDF_hmac(b, 32, EVP_sha256(), secret.data(), secret.size(), nullptr, 0, salt.data(), salt.size()));
  EXPECT_EQ(ERR_PACK(ERR_LIB_EVP, ERR_R_OVERFLOW), ERR_get_error());
}

// Touches a 1 GiB buffer: opt-in (--gtest_also_run_disabled_tests).
TEST(Sskdf, DISABLED_OutputAboveTheLimitIsWiped) {
  const Bytes secret = pattern(16, 11);
  const size_t big = (size_t{1} << 30) + 1;
  // The nonzero fill proves that the zeros were written by the call. Only the first and last bytes
  // are sampled.
  std::vector<uint8_t> huge(big, 0x5a);
  EXPECT_EQ(0, SSKDF_digest(huge.data(), big, EVP_sha256(), secret.data(), secret.size(), nullptr, 0));
  EXPECT_EQ(0, huge[0]);
  EXPECT_EQ(0, huge[big - 1]);
}

TEST(Sshkdf, AgreesWithOpenSslAndLimits) {
  for (const OsslDigest &d : kOsslDigests) {
    const Bytes key = pattern(33, 12), xcghash = pattern(EVP_MD_size(d.md()), 13), sid = pattern(20, 14);
    // 'A' to 'F' are the six letters SSH defines for its IVs, encryption keys and integrity keys.
    for (char type = 'A'; type <= 'F'; type++) {
      for (size_t len : {size_t{16}, 2 * EVP_MD_size(d.md()), size_t{131}}) {
        Bytes out(len);
        ASSERT_EQ(1, SSHKDF(d.md(), key.data(), key.size(), xcghash.data(), xcghash.size(), sid.data(), sid.size(),
                            type, out.data(), len));
        EXPECT_EQ(hex(ossl::sshkdf(d.name, key, xcghash, sid, type, len)), hex(out)) << d.name << " " << type;
      }
    }
  }
  const Bytes key = pattern(8, 1);
  uint8_t out[32];
  // 'G' is the first letter past the valid range; everything else in the call is acceptable.
  EXPECT_EQ(0, SSHKDF(EVP_sha256(), key.data(), key.size(), key.data(), key.size(), key.data(), key.size(), 'G',
                      out, sizeof(out)));
  // The type is valid again, and the 0 is the session ID's length, so the empty session ID is what
  // fails.
  EXPECT_EQ(0, SSHKDF(EVP_sha256(), key.data(), key.size(), key.data(), key.size(), key.data(), 0, 'A', out,
                      sizeof(out)));
}

TEST(Tls1Prf, AgreesWithOpenSsl) {
  const Bytes label = bytes_of("master secret"), seed1 = pattern(32, 15), seed2 = pattern(32, 16);
  // The library takes the label and two seeds separately, while the oracle takes one seed. TLS
  // defines the PRF over their concatenation, here 13 + 32 + 32 = 77 bytes, so the order must stay
  // label, seed1, seed2.
  Bytes joined = label;
  joined.insert(joined.end(), seed1.begin(), seed1.end());
  joined.insert(joined.end(), seed2.begin(), seed2.end());
  struct Case {
    const char *name;
    const EVP_MD *(*md)();
  };
  for (const Case &c : {Case{"MD5-SHA1", EVP_md5_sha1}, Case{"SHA256", EVP_sha256}, Case{"SHA384", EVP_sha384}}) {
    // The MD5-SHA1 PRF splits the secret into two halves that share the middle byte when the
    // length is odd: 5 gives two halves of 3 bytes, 49 two of 25. 48 covers the even split.
    for (size_t secret_len : {size_t{5}, size_t{48}, size_t{49}}) {
      const Bytes secret = pattern(secret_len, 17);
      for (size_t len : {size_t{12}, size_t{48}, size_t{104}}) {
        Bytes out(len);
        ASSERT_EQ(1, CRYPTO_tls1_prf(c.md(), out.data(), len, secret.data(), secret.size(),
                                     reinterpret_cast<const char *>(label.data()), label.size(), seed1.data(),
                                     seed1.size(), seed2.data(), seed2.size()));
        EXPECT_EQ(hex(ossl::tls1_prf(c.name, secret, joined, len)), hex(out)) << c.name << " " << secret_len;
      }
    }
  }
  // With nothing to write, null pointers of zero length are accepted.
  EXPECT_EQ(1, CRYPTO_tls1_prf(EVP_sha256(), nullptr, 0, nullptr, 0, "", 0, nullptr, 0, nullptr, 0));
}

TEST(Tls13Label, AgreesWithOpenSslAndRfc8448) {
  for (const OsslDigest &d : {kOsslDigests[2], kOsslDigests[3]}) {
    const Bytes secret = pattern(EVP_MD_size(d.md()), 18);
    for (const char *label : {"key", "iv", "c hs traffic", "finished"}) {
      for (const Bytes &ctx : {Bytes{}, pattern(EVP_MD_size(d.md()), 19)}) {
        // Three bytes beyond the digest size force a second expand block.
        Bytes out(EVP_MD_size(d.md()) + 3);
        // The label is passed without the "tls13 " prefix, which the library adds itself and the
        // oracle passes as a separate parameter.
        const Bytes l = bytes_of(label);
        ASSERT_EQ(1, CRYPTO_tls13_hkdf_expand_label(out.data(), out.size(), d.md(), secret.data(), secret.size(),
                                                    l.data(), l.size(), ctx.data(), ctx.size()));
        EXPECT_EQ(hex(ossl::tls13_expand_label(d.name, secret, l, ctx, out.size())), hex(out)) << label;
      }
    }
  }
  // RFC 8448 (simple 1-RTT handshake): server handshake traffic secret to
  // the server's handshake write key and IV.
  const Bytes server_hs = from_hex("b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38");
  uint8_t key[16], iv[12];
  ASSERT_EQ(1, CRYPTO_tls13_hkdf_expand_label(key, sizeof(key), EVP_sha256(), server_hs.data(), server_hs.size(),
                                              reinterpret_cast<const uint8_t *>("key"), 3, nullptr, 0));
  EXPECT_EQ("3fce516009c21727d0f2e4e86ee403bc", hex(key, 16));
  ASSERT_EQ(1, CRYPTO_tls13_hkdf_expand_label(iv, sizeof(iv), EVP_sha256(), server_hs.data(), server_hs.size(),
                                              reinterpret_cast<const uint8_t *>("iv"), 2, nullptr, 0));
  EXPECT_EQ("5d313eb2671276ee13000b30", hex(iv, 12));
  // Limits: a 249-byte label is fine, 250 overflows.
  const Bytes label(250, 'a');
  uint8_t out[32];
  EXPECT_EQ(1, CRYPTO_tls13_hkdf_expand_label(out, 32, EVP_sha256(), server_hs.data(), server_hs.size(),
                                              label.data(), 249, nullptr, 0));
  ERR_clear_error();
  EXPECT_EQ(0, CRYPTO_tls13_hkdf_expand_label(out, 32, EVP_sha256(), server_hs.data(), server_hs.size(),
                                              label.data(), 250, nullptr, 0));
  EXPECT_EQ(ERR_PACK(ERR_LIB_CRYPTO, ERR_R_OVERFLOW), ERR_get_error());
  // The context's length also has one byte, so 256 is the first size that cannot be encoded.
  const Bytes hash(256, 1);
  EXPECT_EQ(0, CRYPTO_tls13_hkdf_expand_label(out, 32, EVP_sha256(), server_hs.data(), server_hs.size(),
                                              label.data(), 3, hash.data(), 256));
  // The output length field has two bytes and ends at 65535.
  EXPECT_EQ(0, CRYPTO_tls13_hkdf_expand_label(out, 65536, EVP_sha256(), server_hs.data(), server_hs.size(),
                                              label.data(), 3, nullptr, 0));
}

}  // namespace
