// Helpers of the digest tests: hex, the NIST response-file reader, the
// hashlib oracle and the capability-vector scopes that force a variant.
#pragma once
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "digest/core_shim.h"

namespace digest_test {

using Bytes = std::vector<uint8_t>;

Bytes from_hex(const std::string &hex);
std::string to_hex(const uint8_t *p, size_t n);
inline std::string to_hex(const Bytes &b) { return to_hex(b.data(), b.size()); }

// One record of a response file: its key/value lines plus the bracketed
// header values in force ("L", "Outputlen", ...).
struct Record {
  std::map<std::string, std::string> fields;
  std::map<std::string, std::string> header;
  const std::string &at(const std::string &key) const;
  bool has(const std::string &key) const { return fields.count(key) != 0; }
};

// Reads a file of the vectors package (relative to its hashes/ folder).
// Fails the test with a clear message when the package is missing.
std::vector<Record> read_vectors(const std::string &relative_path);

// Runs /usr/bin/python3 with the script and returns its standard output lines.
std::vector<std::string> run_python(const std::string &script);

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
std::vector<Variant> sha1_variants();
std::vector<Variant> sha256_variants();
std::vector<Variant> sha512_variants();
std::vector<Variant> keccak4_variants();

}  // namespace digest_test
