// NIST CAVP short, long and Monte Carlo vectors for SHA-1, SHA-2, SHA-3 and
// SHAKE, run through the streaming API with the capability vector set so that
// each block routine variant is chosen in turn.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>

#include "digest/internal.h"
#include "digest_test_util.h"

using namespace digest_test;

namespace {

using HashFn = std::function<Bytes(const Bytes &)>;

// Two uneven pieces.
template <typename Ctx, int (*Init)(Ctx *), int (*Update)(Ctx *, const void *, size_t),
          int (*Final)(uint8_t *, Ctx *), size_t Len>
Bytes streaming(const Bytes &msg) {
  // The last argument is the size of the first piece, about two thirds of the message: 100 bytes
  // give 100 - 33 = 67, which leaves 33. The lower limit of 1 keeps it from being 0 for an empty
  // message.
  return stream_digest<Ctx, Init, Update, Final, Len>(msg, std::max<size_t>(msg.size() - msg.size() / 3, 1));
}

// Len counts bits and decides the length, not the hex text. A record with Len = 0 still carries
// the placeholder byte 00 in Msg, and resizing to 0 / 8 removes it.
Bytes msg_of(const Record &r) {
  const long bits = std::stol(r.get("Len"));
  Bytes m = from_hex(r.get("Msg"));
  m.resize(bits / 8);
  return m;
}

// Hashes each record that has a Len and compares hex text. A mismatch does not stop the loop, so
// one run lists every failing length. An empty file is an error, since otherwise nothing would be
// compared.
void run_short_long(const std::string &file, const HashFn &h) {
  const auto recs = read_vectors(file);
  ASSERT_FALSE(recs.empty()) << file;
  for (const auto &r : recs) {
    if (!r.has("Len")) continue;
    const Bytes msg = msg_of(r);
    EXPECT_EQ(r.get("MD"), to_hex(h(msg))) << file << " Len=" << r.get("Len");
  }
}

// SHA-1/SHA-2 Monte Carlo: each step hashes the previous three digests.
void run_monte_sha2(const std::string &file, const HashFn &h) {
  const auto recs = read_vectors(file);
  ASSERT_FALSE(recs.empty()) << file;
  Bytes seed;
  int checked = 0;
  for (const auto &r : recs) {
    // The seed record comes before the checkpoints and has no digest to compare.
    if (r.has("Seed")) {
      seed = from_hex(r.get("Seed"));
      continue;
    }
    if (!r.has("MD")) continue;
    // Every checkpoint restarts with all three window entries equal to the seed, so its first
    // message is the seed repeated three times.
    Bytes md0 = seed, md1 = seed, md2 = seed;
    // The index starts at 3 because the three seeds take places 0 to 2, which leaves 1000 hashes
    // per checkpoint.
    for (int i = 3; i < 1003; i++) {
      Bytes m = md0;
      m.insert(m.end(), md1.begin(), md1.end());
      m.insert(m.end(), md2.begin(), md2.end());
      // The window slides by one: the oldest digest is dropped and the newest goes into md2. The
      // message m has to be assembled before these moves, as they empty the sources.
      md0 = std::move(md1);
      md1 = std::move(md2);
      md2 = h(m);
    }
    // The last digest seeds the next checkpoint. One wrong checkpoint would therefore spoil all
    // later ones, which is why the comparison below stops at the first mismatch.
    seed = md2;
    ASSERT_EQ(r.get("MD"), to_hex(md2)) << file << " COUNT=" << r.get("COUNT");
    checked++;
  }
  EXPECT_EQ(100, checked);
}

// SHA-3 Monte Carlo: a chain of 1000 digests per checkpoint.
void run_monte_sha3(const std::string &file, const HashFn &h) {
  const auto recs = read_vectors(file);
  ASSERT_FALSE(recs.empty()) << file;
  Bytes md;
  int checked = 0;
  for (const auto &r : recs) {
    if (r.has("Seed")) {
      md = from_hex(r.get("Seed"));
      continue;
    }
    if (!r.has("MD")) continue;
    // Each digest is the whole next message, and md carries over between checkpoints with no
    // reset, so the records have to be processed in file order.
    for (int i = 0; i < 1000; i++) md = h(md);
    ASSERT_EQ(r.get("MD"), to_hex(md)) << file << " COUNT=" << r.get("COUNT");
    checked++;
  }
  EXPECT_EQ(100, checked);
}

// Ties a hash to its vector files and to the list of block routine variants it can run with. The
// tests append ShortMsg.rsp, LongMsg.rsp or Monte.rsp to the file stem.
struct Md32Case {
  const char *name;
  const char *file;  // below hashes/, without the suffix
  HashFn hash;
  std::vector<Variant> (*variants)();
};

// SHA-224 shares the SHA-256 context and variants, and SHA-384 and the truncated SHA-512 forms
// share those of SHA-512. The last template argument is the digest length in bytes and has to fit
// the Final function beside it.
const Md32Case kMdCases[] = {
    {"SHA1", "SHA1/SHA1", streaming<SHA1_CONTEXT, SHA1_Init, SHA1_Update, SHA1_Final, 20>, sha1_variants},
    {"SHA224", "SHA2/SHA224", streaming<SHA256_CONTEXT, SHA224_Init, SHA224_Update, SHA224_Final, 28>,
     sha256_variants},
    {"SHA256", "SHA2/SHA256", streaming<SHA256_CONTEXT, SHA256_Init, SHA256_Update, SHA256_Final, 32>,
     sha256_variants},
    {"SHA384", "SHA2/SHA384", streaming<SHA512_CONTEXT, SHA384_Init, SHA384_Update, SHA384_Final, 48>,
     sha512_variants},
    {"SHA512", "SHA2/SHA512", streaming<SHA512_CONTEXT, SHA512_Init, SHA512_Update, SHA512_Final, 64>,
     sha512_variants},
    {"SHA512_224", "SHA2/SHA512_224",
     streaming<SHA512_CONTEXT, SHA512_224_Init, SHA512_224_Update, SHA512_224_Final, 28>, sha512_variants},
    {"SHA512_256", "SHA2/SHA512_256",
     streaming<SHA512_CONTEXT, SHA512_256_Init, SHA512_256_Update, SHA512_256_Final, 32>, sha512_variants},
};

// The pointer refers to an entry of kMdCases, which lives as long as the program. The variant is
// held by value because the vector it comes from is a temporary.
struct CavpParam {
  const Md32Case *c;
  Variant v;
};

// GoogleTest finds this by its name and parameter types and uses it to print the parameter in
// place of raw bytes.
void PrintTo(const CavpParam &p, std::ostream *os) { *os << p.c->name << "/" << p.v.name; }

// Pairs every hash with each of its variants, including those this processor cannot run, so they
// appear as skipped tests instead of vanishing.
std::vector<CavpParam> all_params() {
  std::vector<CavpParam> out;
  for (const auto &c : kMdCases)
    for (const auto &v : c.variants()) out.push_back({&c, v});
  return out;
}

class Sha2Cavp : public ::testing::TestWithParam<CavpParam> {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so a capability vector is not installed
    // for instructions the processor lacks.
    if (!GetParam().v.runnable) GTEST_SKIP() << "this processor cannot run the " << GetParam().v.name << " variant";
  }
};

TEST_P(Sha2Cavp, ShortAndLongMessages) {
  // The scope object has to outlive both calls below, because the block routine is chosen from the
  // capability vector while hashing.
  CapScope scope(GetParam().v.cap);
  run_short_long(std::string(GetParam().c->file) + "ShortMsg.rsp", GetParam().c->hash);
  run_short_long(std::string(GetParam().c->file) + "LongMsg.rsp", GetParam().c->hash);
}

TEST_P(Sha2Cavp, MonteCarlo) {
  CapScope scope(GetParam().v.cap);
  run_monte_sha2(std::string(GetParam().c->file) + "Monte.rsp", GetParam().c->hash);
}

INSTANTIATE_TEST_SUITE_P(AllVariants, Sha2Cavp, ::testing::ValuesIn(all_params()),
                         [](const ::testing::TestParamInfo<CavpParam> &info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // parts are joined with "_" and not with the slash that PrintTo uses.
                           return std::string(info.param.c->name) + "_" + info.param.v.name;
                         });

// Through the public functions with the capability vector as the library set
// it up (the ctest entries run this under several ZIDUVUD_ia32cap overrides).
TEST(CurrentCapsCavp, ShortMessagesOfEveryHash) {
  // No CapScope here, so the existing capability vector decides which routine runs.
  for (const auto &c : kMdCases) run_short_long(std::string(c.file) + "ShortMsg.rsp", c.hash);
}

// ---- SHA-3 ----

struct Sha3Case {
  const char *name;
  const char *file;
  HashFn hash;
};

// All four share one context type and differ in their functions and digest length: 28, 32, 48 and
// 64 bytes.
const Sha3Case kSha3Cases[] = {
    {"SHA3_224", "SHA3/SHA3_224",
     streaming<KECCAK1600_CONTEXT, SHA3_224_Init, SHA3_224_Update, SHA3_224_Final, 28>},
    {"SHA3_256", "SHA3/SHA3_256",
     streaming<KECCAK1600_CONTEXT, SHA3_256_Init, SHA3_256_Update, SHA3_256_Final, 32>},
    {"SHA3_384", "SHA3/SHA3_384",
     streaming<KECCAK1600_CONTEXT, SHA3_384_Init, SHA3_384_Update, SHA3_384_Final, 48>},
    {"SHA3_512", "SHA3/SHA3_512",
     streaming<KECCAK1600_CONTEXT, SHA3_512_Init, SHA3_512_Update, SHA3_512_Final, 64>},
};

class Sha3Cavp : public ::testing::TestWithParam<const Sha3Case *> {};

// Uses the SHA-3 chain for the Monte Carlo part; the three-digest window of SHA-2 would give
// different checkpoints.
TEST_P(Sha3Cavp, ShortLongAndMonteCarlo) {
  run_short_long(std::string(GetParam()->file) + "ShortMsg.rsp", GetParam()->hash);
  run_short_long(std::string(GetParam()->file) + "LongMsg.rsp", GetParam()->hash);
  run_monte_sha3(std::string(GetParam()->file) + "Monte.rsp", GetParam()->hash);
}

INSTANTIATE_TEST_SUITE_P(All, Sha3Cavp,
                         ::testing::Values(&kSha3Cases[0], &kSha3Cases[1], &kSha3Cases[2], &kSha3Cases[3]),
                         [](const ::testing::TestParamInfo<const Sha3Case *> &info) {
                           return std::string(info.param->name);
                         });

// ---- SHAKE ----

using XofFn = std::function<Bytes(const Bytes &, size_t)>;

Bytes shake_streaming(size_t rate, const Bytes &msg, size_t out_len) {
  KECCAK1600_CONTEXT ctx;
  EXPECT_EQ(1, SHAKE_Init(&ctx, rate));
  // Splitting in half makes the second call continue a partly filled state. A one-byte message is
  // absorbed as 0 and then 1 byte, so empty input to SHAKE_Absorb is covered as well.
  const size_t cut = msg.size() / 2;
  EXPECT_EQ(1, SHAKE_Absorb(&ctx, msg.data(), cut));
  EXPECT_EQ(1, SHAKE_Absorb(&ctx, msg.data() + cut, msg.size() - cut));
  Bytes out(out_len);
  EXPECT_EQ(1, SHAKE_Final(out.data(), &ctx, out_len));
  return out;
}

// Four equal inputs through the four-way functions; all four outputs must agree.
Bytes shake_x4(size_t rate, const Bytes &msg, size_t out_len) {
  Bytes o[4];
  // The SHAKE256 function takes any output length in one call, while the SHAKE128 interface
  // squeezes whole blocks and needs the rounding in the other branch.
  if (rate == SHAKE256_BLOCKSIZE) {
    for (auto &b : o) b.assign(out_len, 0);
    EXPECT_EQ(1, SHAKE256_x4(msg.data(), msg.data(), msg.data(), msg.data(), msg.size(), o[0].data(), o[1].data(),
                             o[2].data(), o[3].data(), out_len));
  } else {
    // Rounds up to whole blocks. At the SHAKE128 rate of 168 bytes, 16 bytes of output need 1
    // block and 169 need 2. The buffers hold full blocks and are cut back to out_len afterwards.
    const size_t blocks = (out_len + rate - 1) / rate;
    for (auto &b : o) b.assign(blocks * rate, 0);
    KECCAK1600_CONTEXT_x4 ctx;
    EXPECT_EQ(1, SHAKE128_Init_x4(&ctx));
    EXPECT_EQ(1, SHAKE128_Absorb_once_x4(&ctx, msg.data(), msg.data(), msg.data(), msg.data(), msg.size()));
    EXPECT_EQ(1, SHAKE128_Squeezeblocks_x4(o[0].data(), o[1].data(), o[2].data(), o[3].data(), &ctx, blocks));
    for (auto &b : o) b.resize(out_len);
  }
  // Agreement among the four is checked here; the caller compares the returned one with the
  // vector, which then covers all of them.
  for (int k = 1; k < 4; k++) EXPECT_EQ(o[0], o[k]) << "instance " << k;
  return o[0];
}

void run_shake_files(const std::string &base, size_t rate, const XofFn &h) {
  for (const char *kind : {"ShortMsg.rsp", "LongMsg.rsp"}) {
    const auto recs = read_vectors(base + kind);
    ASSERT_FALSE(recs.empty());
    for (const auto &r : recs) {
      if (!r.has("Len")) continue;
      // In the short and long files the output length, in bits, is given once in the section
      // header, so it is read from there and not from the record.
      const size_t out_len = std::stoul(r.section.at("Outputlen")) / 8;
      EXPECT_EQ(r.get("Output"), to_hex(h(msg_of(r), out_len))) << base << kind << " Len=" << r.get("Len");
    }
  }
  const auto recs = read_vectors(base + "VariableOut.rsp");
  ASSERT_FALSE(recs.empty());
  for (const auto &r : recs) {
    // Here each record has its own Outputlen. Msg is used at its full decoded length, without the
    // Len handling of msg_of.
    if (!r.has("Outputlen")) continue;
    const size_t out_len = std::stoul(r.get("Outputlen")) / 8;
    EXPECT_EQ(r.get("Output"), to_hex(h(from_hex(r.get("Msg")), out_len))) << base << " COUNT=" << r.get("COUNT");
  }
  (void)rate;
}

// Each step hashes the start of the previous output and takes the next output length from its end.
// Both output and out_len carry over between steps and checkpoints, so any skipped or reordered
// step changes everything after it.
void run_shake_monte(const std::string &file, const XofFn &h) {
  const auto recs = read_vectors(file);
  ASSERT_FALSE(recs.empty());
  size_t min_len = 0, max_len = 0;
  Bytes output;
  size_t out_len = 0;
  int checked = 0;
  for (const auto &r : recs) {
    if (r.has("Msg")) {
      min_len = std::stoul(r.section.at("Minimum Output Length (bits)")) / 8;
      max_len = std::stoul(r.section.at("Maximum Output Length (bits)")) / 8;
      output = from_hex(r.get("Msg"));
      // The first output has the maximum length; the later lengths follow from the data.
      out_len = max_len;
      continue;
    }
    if (!r.has("Output")) continue;
    const size_t range = max_len - min_len + 1;
    size_t used = out_len;
    for (int i = 0; i < 1000; i++) {
      // The leftmost 128 bits of the previous output, zero-padded when shorter.
      Bytes msg(16, 0);
      memcpy(msg.data(), output.data(), output.size() < 16 ? output.size() : 16);
      // Saved before out_len is overwritten below. The record states the length of the output just
      // made, not of the one that would come next.
      used = out_len;
      output = h(msg, out_len);
      // Reads the last two bytes as a big-endian number, so the output must be at least 2 bytes
      // long.
      const unsigned rightmost = (output[output.size() - 2] << 8) | output[output.size() - 1];
      // Maps that number into min_len to max_len inclusive. With limits of 16 and 140 bytes the
      // range is 125, and a rightmost value of 256 gives 16 + 256 % 125 = 22 bytes.
      out_len = min_len + rightmost % range;
    }
    ASSERT_EQ(std::stoul(r.get("Outputlen")) / 8, used) << file << " COUNT=" << r.get("COUNT");
    ASSERT_EQ(r.get("Output"), to_hex(output)) << file << " COUNT=" << r.get("COUNT");
    checked++;
  }
  EXPECT_EQ(100, checked);
}

TEST(ShakeCavp, Shake128) {
  // Binds the rate, which is what makes the shared streaming helper compute SHAKE128 and not
  // SHAKE256.
  auto h = [](const Bytes &m, size_t n) { return shake_streaming(SHAKE128_BLOCKSIZE, m, n); };
  run_shake_files("SHAKE/SHAKE128", SHAKE128_BLOCKSIZE, h);
  run_shake_monte("SHAKE/SHAKE128Monte.rsp", h);
}

TEST(ShakeCavp, Shake256) {
  auto h = [](const Bytes &m, size_t n) { return shake_streaming(SHAKE256_BLOCKSIZE, m, n); };
  run_shake_files("SHAKE/SHAKE256", SHAKE256_BLOCKSIZE, h);
  run_shake_monte("SHAKE/SHAKE256Monte.rsp", h);
}

// The four-way routines over the same files, with each permutation variant.
class ShakeX4Cavp : public ::testing::TestWithParam<Variant> {};

TEST_P(ShakeX4Cavp, Shake128AndShake256) {
  if (!GetParam().runnable) GTEST_SKIP() << "this processor cannot run " << GetParam().name;
  CapScope scope(GetParam().cap);
  // Checks, once the scope is active, that the capability vector leads to the intended
  // permutation. Otherwise an ignored override would run the same routine under each variant's
  // name and still pass.
  ASSERT_EQ(GetParam().name == "avx2", quzlc::digest::keccak_x4_uses_avx2(ZIDUVUD_ia32cap_P));
  run_shake_files("SHAKE/SHAKE128", SHAKE128_BLOCKSIZE,
                  [](const Bytes &m, size_t n) { return shake_x4(SHAKE128_BLOCKSIZE, m, n); });
  run_shake_files("SHAKE/SHAKE256", SHAKE256_BLOCKSIZE,
                  [](const Bytes &m, size_t n) { return shake_x4(SHAKE256_BLOCKSIZE, m, n); });
}

// The same vectors without a CapScope, so the four-way routines are also covered with the
// capability vector as they find it.
TEST(CurrentCapsCavp, FourWayShake) {
  run_shake_files("SHAKE/SHAKE128", SHAKE128_BLOCKSIZE,
                  [](const Bytes &m, size_t n) { return shake_x4(SHAKE128_BLOCKSIZE, m, n); });
  run_shake_files("SHAKE/SHAKE256", SHAKE256_BLOCKSIZE,
                  [](const Bytes &m, size_t n) { return shake_x4(SHAKE256_BLOCKSIZE, m, n); });
}

// The variant's name becomes part of the test name, so it must consist of letters, digits and
// underscores and be unique in the list.
INSTANTIATE_TEST_SUITE_P(AllVariants, ShakeX4Cavp, ::testing::ValuesIn(keccak4_variants()),
                         [](const ::testing::TestParamInfo<Variant> &info) { return info.param.name; });

}  // namespace
