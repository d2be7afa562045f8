// Every digest against Python's hashlib over lengths that cross each padding
// boundary (55/56, 111/112, rate - 1, the BLAKE2b block) and a few long
// messages, fed whole and in uneven pieces.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>

#include "digest/internal.h"
#include "digest_test_util.h"
#include "oracle.h"

using namespace digest_test;

namespace {

// The run from 0 to 300 passes two full 128-byte blocks and each sponge rate, the largest being
// 168. With the six long messages that makes 307 lengths; 4096 + 7 ends just past a block
// boundary.
std::vector<size_t> lengths() {
  std::vector<size_t> out;
  for (size_t n = 0; n <= 300; n++) out.push_back(n);
  for (size_t n : {511, 512, 513, 1000, 4096 + 7, 10000}) out.push_back(n);
  return out;
}

// digests[name][length] from hashlib for the given algorithms and lengths,
// computed in one Python run.
std::map<std::string, std::map<size_t, std::string>> oracle(const std::vector<std::string> &names,
                                                              const std::vector<size_t> &lens) {
  {
    // The script prints one line of name, length and hex for each digest. Its msg() has to follow
    // pattern() byte for byte, and its fixed seed 7 has to match the seed the tests below use, or
    // every comparison fails.
    std::ostringstream script;
    script << "import hashlib\n"
              "def msg(n, seed): return bytes(((i * 131 + seed) % 251) for i in range(n))\n"
              "algos = {'md5': lambda m: hashlib.md5(m).hexdigest(),\n"
              "  'sha1': lambda m: hashlib.sha1(m).hexdigest(),\n"
              "  'sha224': lambda m: hashlib.sha224(m).hexdigest(),\n"
              "  'sha256': lambda m: hashlib.sha256(m).hexdigest(),\n"
              "  'sha384': lambda m: hashlib.sha384(m).hexdigest(),\n"
              "  'sha512': lambda m: hashlib.sha512(m).hexdigest(),\n"
              "  'sha512_224': lambda m: hashlib.new('sha512_224', m).hexdigest(),\n"
              "  'sha512_256': lambda m: hashlib.new('sha512_256', m).hexdigest(),\n"
              "  'sha3_224': lambda m: hashlib.sha3_224(m).hexdigest(),\n"
              "  'sha3_256': lambda m: hashlib.sha3_256(m).hexdigest(),\n"
              "  'sha3_384': lambda m: hashlib.sha3_384(m).hexdigest(),\n"
              "  'sha3_512': lambda m: hashlib.sha3_512(m).hexdigest(),\n"
              "  'shake128': lambda m: hashlib.shake_128(m).hexdigest(200),\n"
              "  'shake256': lambda m: hashlib.shake_256(m).hexdigest(300),\n"
              "  'blake2b256': lambda m: hashlib.blake2b(m, digest_size=32).hexdigest()}\n"
              "names = [";
    // Each item is followed by a comma, which Python accepts at the end of a list: one name and
    // one length give ['md5',] and [1000,].
    for (const auto &n : names) script << "'" << n << "',";
    script << "]\n"
              "for n in [";
    for (size_t n : lens) script << n << ",";
    script << "]:\n"
              "  m = msg(n, 7)\n"
              "  for name in names: print(name, n, algos[name](m))\n";
    std::map<std::string, std::map<size_t, std::string>> t;
    // Reading stops at the first line that does not parse. If the script prints nothing the map
    // stays empty, and the tests notice the absent name or length.
    std::istringstream out(quzlc_test::run_python(script.str(), ""));
    std::string name, hex;
    size_t n;
    while (out >> name >> n >> hex) t[name][n] = hex;
    return t;
  }
}

using Fn = std::function<Bytes(const Bytes &, size_t split)>;

// split has to be above zero, here and in the other feeding helpers, or the offset would not
// advance. An empty message gets no update call at all.
Bytes blake(const Bytes &m, size_t split) {
  BLAKE2B_CONTEXT ctx;
  BLAKE2B256_Init(&ctx);
  for (size_t off = 0; off < m.size(); off += split) BLAKE2B256_Update(&ctx, m.data() + off, std::min(split, m.size() - off));
  Bytes out(32);
  BLAKE2B256_Final(out.data(), &ctx);
  return out;
}

// Both output lengths run past one rate block, 200 against 168 and 300 against 136, so the finish
// has to permute again while squeezing. They also have to equal the lengths given to hexdigest()
// in the script.
template <size_t Rate, size_t OutLen>
Bytes shake(const Bytes &m, size_t split) {
  KECCAK1600_CONTEXT ctx;
  SHAKE_Init(&ctx, Rate);
  for (size_t off = 0; off < m.size(); off += split) SHAKE_Absorb(&ctx, m.data() + off, std::min(split, m.size() - off));
  Bytes out(OutLen);
  EXPECT_EQ(1, SHAKE_Final(out.data(), &ctx, OutLen));
  return out;
}

// name is the key into the script's algos and also becomes part of the test name, where gtest
// accepts letters, digits and underscores.
struct Case {
  const char *name;
  Fn fn;
};

// Feeds the parameterised suite and the list of names for the one-shot test. A new entry needs a
// matching lambda in the script, otherwise Python stops with a KeyError.
const Case kCases[] = {
    {"md5", stream_digest<MD5_CONTEXT, MD5_Init, MD5_Update, MD5_Final, 16>},
    {"sha1", stream_digest<SHA1_CONTEXT, SHA1_Init, SHA1_Update, SHA1_Final, 20>},
    {"sha224", stream_digest<SHA256_CONTEXT, SHA224_Init, SHA224_Update, SHA224_Final, 28>},
    {"sha256", stream_digest<SHA256_CONTEXT, SHA256_Init, SHA256_Update, SHA256_Final, 32>},
    {"sha384", stream_digest<SHA512_CONTEXT, SHA384_Init, SHA384_Update, SHA384_Final, 48>},
    {"sha512", stream_digest<SHA512_CONTEXT, SHA512_Init, SHA512_Update, SHA512_Final, 64>},
    {"sha512_224", stream_digest<SHA512_CONTEXT, SHA512_224_Init, SHA512_224_Update, SHA512_224_Final, 28>},
    {"sha512_256", stream_digest<SHA512_CONTEXT, SHA512_256_Init, SHA512_256_Update, SHA512_256_Final, 32>},
    {"sha3_224", stream_digest<KECCAK1600_CONTEXT, SHA3_224_Init, SHA3_224_Update, SHA3_224_Final, 28>},
    {"sha3_256", stream_digest<KECCAK1600_CONTEXT, SHA3_256_Init, SHA3_256_Update, SHA3_256_Final, 32>},
    {"sha3_384", stream_digest<KECCAK1600_CONTEXT, SHA3_384_Init, SHA3_384_Update, SHA3_384_Final, 48>},
    {"sha3_512", stream_digest<KECCAK1600_CONTEXT, SHA3_512_Init, SHA3_512_Update, SHA3_512_Final, 64>},
    {"shake128", shake<SHAKE128_BLOCKSIZE, 200>},
    {"shake256", shake<SHAKE256_BLOCKSIZE, 300>},
    {"blake2b256", blake},
};

// The parameter points into kCases, which lives as long as the program.
class Hashlib : public ::testing::TestWithParam<const Case *> {};

TEST_P(Hashlib, EveryLengthWholeAndInPieces) {
  // One Python run per algorithm covers all the lengths, which avoids starting an interpreter for
  // each message.
  const auto table = oracle({GetParam()->name}, lengths());
  const auto want = table.find(GetParam()->name);
  ASSERT_NE(table.end(), want) << "hashlib gave no " << GetParam()->name;
  // A script that stopped halfway would leave lengths out, and at() below would throw for them.
  ASSERT_EQ(lengths().size(), want->second.size());
  for (size_t n : lengths()) {
    const Bytes m = pattern(n, 7);
    const std::string &expected = want->second.at(n);
    // 1000000 is longer than any message, so it feeds the whole at once. 1 fills the buffer byte
    // by byte, 7 does not divide a block (64 = 9 * 7 + 1), 64 lines up with the smaller blocks,
    // and 100 mixes full blocks with buffered remainders.
    for (size_t split : {size_t{1000000}, size_t{1}, size_t{7}, size_t{64}, size_t{100}}) {
      ASSERT_EQ(expected, to_hex(GetParam()->fn(m, split))) << "length " << n << " pieces of " << split;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(All, Hashlib, ::testing::ValuesIn([] {
                           std::vector<const Case *> v;
                           // c has to be a reference: the stored address is then that of the table
                           // entry and not of a loop copy.
                           for (const auto &c : kCases) v.push_back(&c);
                           return v;
                         }()),
                         [](const ::testing::TestParamInfo<const Case *> &info) { return std::string(info.param->name); });

TEST(HashlibOneShot, OneShotsAgree) {
  // Length and seed have to match what the script hashes: 1000 is the one length requested below,
  // and 7 is its seed.
  const Bytes m = pattern(1000, 7);
  uint8_t out[64];
  std::vector<std::string> names;
  for (const auto &c : kCases) names.push_back(c.name);
  // A single run computes all the digests of this one message.
  const auto o = oracle(names, {1000});
  EXPECT_EQ(o.at("md5").at(1000), to_hex(MD5(m.data(), m.size(), out), 16));
  EXPECT_EQ(o.at("sha1").at(1000), to_hex(SHA1(m.data(), m.size(), out), 20));
  EXPECT_EQ(o.at("sha224").at(1000), to_hex(SHA224(m.data(), m.size(), out), 28));
  EXPECT_EQ(o.at("sha256").at(1000), to_hex(SHA256(m.data(), m.size(), out), 32));
  EXPECT_EQ(o.at("sha384").at(1000), to_hex(SHA384(m.data(), m.size(), out), 48));
  EXPECT_EQ(o.at("sha512").at(1000), to_hex(SHA512(m.data(), m.size(), out), 64));
  EXPECT_EQ(o.at("sha512_224").at(1000), to_hex(SHA512_224(m.data(), m.size(), out), 28));
  EXPECT_EQ(o.at("sha512_256").at(1000), to_hex(SHA512_256(m.data(), m.size(), out), 32));
  EXPECT_EQ(o.at("sha3_224").at(1000), to_hex(SHA3_224(m.data(), m.size(), out), 28));
  EXPECT_EQ(o.at("sha3_256").at(1000), to_hex(SHA3_256(m.data(), m.size(), out), 32));
  EXPECT_EQ(o.at("sha3_384").at(1000), to_hex(SHA3_384(m.data(), m.size(), out), 48));
  EXPECT_EQ(o.at("sha3_512").at(1000), to_hex(SHA3_512(m.data(), m.size(), out), 64));
  // out holds 64 bytes, too few for the SHAKE outputs of 200 and 300.
  Bytes big(300);
  EXPECT_EQ(o.at("shake128").at(1000), to_hex(SHAKE128(m.data(), m.size(), big.data(), 200), 200));
  EXPECT_EQ(o.at("shake256").at(1000), to_hex(SHAKE256(m.data(), m.size(), big.data(), 300), 300));
  BLAKE2B256(m.data(), m.size(), out);
  EXPECT_EQ(o.at("blake2b256").at(1000), to_hex(out, 32));
}

}  // namespace
