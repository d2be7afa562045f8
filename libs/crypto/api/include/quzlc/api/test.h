// Known-answer test vectors: a line-oriented text format read into
// `TestCase` records. Blank lines end a case (and are skipped before one),
// "#" lines are comments, "[name]" sets the section, every other line is
// "name = value". Malformed input is an error value with a fixed text, so
// that a fuzzer can drive the reader; the tests turn it into a failure.
#pragma once

#include <stdint.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quzlc/api/digest.h"
#include "wuk/runtime/result.h"

namespace quzlc::api::test {

struct Error {
  std::string message;
  const std::string &display() const { return message; }
};

template <class T>
using Result = wuk::Result<T, Error>;

struct Attribute {
  std::string name;
  std::string value;
  bool consumed = false;
};

class TestCase {
 public:
  explicit TestCase(std::vector<Attribute> attributes) : attributes_(std::move(attributes)) {}

  // Each attribute can be read once; of two with the same name only the
  // first is ever found.
  Result<std::string> consume_string(std::string_view name);
  Result<std::optional<std::string>> consume_optional_string(std::string_view name);
  // Hexadecimal digits, or a double-quoted string with the escapes \0, \t, \n.
  Result<std::vector<uint8_t>> consume_bytes(std::string_view name);
  Result<std::optional<std::vector<uint8_t>>> consume_optional_bytes(std::string_view name);
  // True when the value, lower-cased, starts with "y" or "t".
  Result<bool> consume_bool(std::string_view name);
  // Decimal digits with an optional leading "+".
  Result<size_t> consume_usize(std::string_view name);
  // "SHA1", "SHA224", "SHA256", "SHA384", "SHA512", "SHA512_256",
  // "SHA3_256", "SHA3_384" or "SHA3_512".
  Result<const digest::Algorithm *> consume_digest_alg(std::string_view name);

  const std::vector<Attribute> &attributes() const { return attributes_; }
  // Names of the attributes not read yet, in file order.
  std::vector<std::string> unconsumed() const;

 private:
  // The first attribute of that name, now marked consumed; nullopt value
  // when there is none; an error when it was read before.
  Result<std::optional<std::string>> take(std::string_view name);

  std::vector<Attribute> attributes_;
};

// The next line without its terminator, or nullopt at the end.
using LineSource = std::function<std::optional<std::string>()>;

// The lines of a text, split at "\n" (a "\r" before it stays in the line).
LineSource lines_of(std::string text);

// Consumes the lines of one test case and the blank line that ends it.
// nullopt when the lines run out before any attribute. `section` is the
// caller's current section name, replaced by each header line.
Result<std::optional<TestCase>> parse_test_case(std::string &section, const LineSource &next_line);

}  // namespace quzlc::api::test
