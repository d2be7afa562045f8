// Helpers of the digest tests: hex, the NIST response-file reader, the
// hashlib oracle and the capability-vector scopes that force a variant.
#pragma once
#include <stdint.h>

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

}  // namespace digest_test
