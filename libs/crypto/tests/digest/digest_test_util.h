// Helpers of the digest tests: hex, the NIST response-file reader, the
// hashlib oracle and the capability-vector scopes that force a variant.
#pragma once
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "core/cpucap.h"
#include "vectors.h"

namespace digest_test {

using Bytes = std::vector<uint8_t>;

using quzlc_test::from_hex;
using Record = quzlc_test::VectorRecord;
std::string to_hex(const uint8_t *p, size_t n);
inline std::string to_hex(const Bytes &b) { return to_hex(b.data(), b.size()); }

// Reads a file of the vectors package below its hashes/ folder.
inline std::vector<Record> read_vectors(const std::string &path) { return quzlc_test::read_vectors("hashes/" + path); }

// The message the tests feed the oracle: byte i is (i * 131 + seed) mod 251.
Bytes pattern(size_t len, unsigned seed);

// Sets the capability vector for the lifetime of the scope.
class CapScope {
 public:
  explicit CapScope(const uint32_t cap[4]);
  ~CapScope();

 private:
  uint32_t saved_[4];
};

// The vector probed at load (before any test changed it).
const uint32_t *probed_caps();

// A capability vector that makes the choice land on one named variant, and
// whether this processor can run it.
struct Variant {
  std::string name;
  uint32_t cap[4];
  bool runnable;
};
inline void PrintTo(const Variant &v, std::ostream *os) { *os << v.name; }
std::vector<Variant> sha1_variants();
std::vector<Variant> sha256_variants();
std::vector<Variant> sha512_variants();
std::vector<Variant> keccak4_variants();

// Hashes msg through a streaming context fed in pieces of at most `piece`
// bytes, so that the buffered path runs as well.
template <typename Ctx, int (*Init)(Ctx *), int (*Update)(Ctx *, const void *, size_t),
          int (*Final)(uint8_t *, Ctx *), size_t Len>
Bytes stream_digest(const Bytes &msg, size_t piece) {
  Ctx ctx;
  Init(&ctx);
  for (size_t off = 0; off < msg.size(); off += piece) Update(&ctx, msg.data() + off, std::min(piece, msg.size() - off));
  Bytes out(Len);
  EXPECT_EQ(1, Final(out.data(), &ctx));
  return out;
}

// A context's Transform compresses one block exactly as the named block
// routine does, and counts nothing.
template <typename Ctx, typename Word, int (*Init)(Ctx *), void (*Transform)(Ctx *, const uint8_t *)>
void expect_transform_is(void (*kernel)(Word *, const uint8_t *, size_t), const uint8_t *block) {
  Ctx a, b;
  Init(&a);
  Init(&b);
  Transform(&a, block);
  kernel(b.h, block, 1);
  EXPECT_EQ(0, memcmp(a.h, b.h, sizeof(a.h)));
  EXPECT_EQ(0u, a.Nl);
}

}  // namespace digest_test
