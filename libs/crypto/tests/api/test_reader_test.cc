// The vector reader: the line grammar, the value forms and the consume-once
// rule, and the adapter of the older tests over it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "quzlc/api/test.h"
#include "vectors.h"

namespace {

namespace t = quzlc::api::test;

// The outcome of reading one whole text. After an error, cases still holds the ones completed
// before it, and section ends as the last header left it.
struct Parsed {
  std::vector<t::TestCase> cases;
  std::string section;
  std::string error;  // empty when the whole text parsed
};

// Calls parse_test_case until it reports an error or the end of input. The section passed in is
// the starting one, and each call may replace it.
Parsed parse_all(std::string text, std::string section = "") {
  Parsed p;
  p.section = std::move(section);
  // One source serves all calls, so each call carries on where the previous one stopped.
  const t::LineSource src = t::lines_of(std::move(text));
  for (;;) {
    auto r = t::parse_test_case(p.section, src);
    if (!r) {
      p.error = r.error().message;
      return p;
    }
    // Success without a case means the end of input. This has to come after the error check,
    // because only a successful result has a value to look into.
    if (!r.value()) return p;
    p.cases.push_back(std::move(*r.value()));
  }
}

TEST(ApiTestReader, LineGrammar) {
  Parsed p = parse_all("\n# comment\n\n[SHA256]\nKey = 00\n");
  ASSERT_EQ("", p.error);
  ASSERT_EQ(1u, p.cases.size());
  EXPECT_EQ("SHA256", p.section);
  ASSERT_EQ(1u, p.cases[0].attributes().size());
  EXPECT_EQ("Key", p.cases[0].attributes()[0].name);
  EXPECT_EQ("00", p.cases[0].attributes()[0].value);

  // The section stays across cases; comments neither start nor end one.
  p = parse_all("[A]\nx = 1\n# c\ny = 2\n\n\nz = 3\n\n[B]\n\nw = 4");
  ASSERT_EQ("", p.error);
  // The cases are {x, y}, {z} and {w}. Neither the doubled blank line nor the one after [B] yields
  // an empty case, and the last line needs no newline.
  ASSERT_EQ(3u, p.cases.size());
  EXPECT_EQ(2u, p.cases[0].attributes().size());
  EXPECT_EQ("B", p.section);

  // The line splits at the first separator, so a later " = " belongs to the value.
  p = parse_all("Msg = a = b\n");
  ASSERT_EQ(1u, p.cases.size());
  EXPECT_EQ("a = b", p.cases[0].consume_string("Msg").value());

  p = parse_all("  Name   =   v  \n");
  ASSERT_EQ(1u, p.cases.size());
  EXPECT_EQ("v", p.cases[0].consume_string("Name").value());

  // Text without attributes gives no case at all, not an empty one.
  EXPECT_EQ(0u, parse_all("").cases.size());
  EXPECT_EQ(0u, parse_all("\n\n# only\n").cases.size());
}

TEST(ApiTestReader, MalformedLines) {
  // The separator is an equals sign with a space on both sides: "Msg = " has it and fails for its
  // empty value, while "Msg =" fails as a syntax error. A line of spaces does not count as blank.
  const struct {
    const char *text;
    const char *error;
  } cases[] = {
      {"Msg=00\n", "Syntax error: Expected Key = Value."},
      {"   \n", "Syntax error: Expected Key = Value."},
      {"FAIL\n", "Syntax error: Expected Key = Value."},
      {"Key = 00\r\n\r\n", "Syntax error: Expected Key = Value."},  // CR is the caller's to drop
      {"Msg = \n", "Syntax error: empty value for Msg."},
      {"Msg =\n", "Syntax error: Expected Key = Value."},
      {"[A\nx = 1\n", "Section header without a closing ']': [A"},
      {"x = 1\n[A]\n", "Section header inside a test case: [A]"},
  };
  for (const auto &c : cases) {
    // Several rows expect the same message, so the trace tells which input failed.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error, parse_all(c.text).error);
  }
}

TEST(ApiTestReader, ValueForms) {
  Parsed p = parse_all(
      "Hex = 00aB\nQ = \"a\\tb\"\nZ = \"\\0\\n\"\nE = \"\"\nBad1 = \"a\" x\nBad2 = \"ab\nBad3 = \"a\\x\"\n"
      "BadHex = 0g\nOdd = abc\n");
  // Values are decoded only when consumed, so the four malformed ones do not fail the parse.
  ASSERT_EQ("", p.error);
  t::TestCase &c = p.cases.at(0);
  EXPECT_EQ((std::vector<uint8_t>{0x00, 0xab}), c.consume_bytes("Hex").value());
  EXPECT_EQ((std::vector<uint8_t>{0x61, 0x09, 0x62}), c.consume_bytes("Q").value());
  EXPECT_EQ((std::vector<uint8_t>{0x00, 0x0a}), c.consume_bytes("Z").value());
  // Quotes are the way to write an empty value, since a bare one is rejected while parsing.
  EXPECT_EQ(std::vector<uint8_t>{}, c.consume_bytes("E").value());
  EXPECT_EQ("characters after the closing quote of a quoted string.", c.consume_bytes("Bad1").error().message);
  EXPECT_EQ("Missing terminating '\"' in string literal.", c.consume_bytes("Bad2").error().message);
  // The closing quote follows \x directly, leaving no hex digits to read.
  EXPECT_EQ("Invalid hex escape sequence in string.", c.consume_bytes("Bad3").error().message);
  EXPECT_EQ("Invalid hex string in 0g", c.consume_bytes("BadHex").error().message);
  // A lone last digit becomes the high half of a byte: abc gives ab c0.
  EXPECT_EQ((std::vector<uint8_t>{0xab, 0xc0}), c.consume_bytes("Odd").value());
  // For an optional read, absence is a success holding nothing; the required read below makes it
  // an error.
  EXPECT_FALSE(c.consume_optional_bytes("Missing").value().has_value());
  EXPECT_EQ("No attribute named \"Missing\"", c.consume_bytes("Missing").error().message);
}

TEST(ApiTestReader, BoolsAndIntegers) {
  Parsed p = parse_all("a = Yes\nb = t\nc = no\nd = 1\ne = TRUE\nf = +7\ng = -7\nh = 18446744073709551616\ni = 42\n");
  t::TestCase &c = p.cases.at(0);
  EXPECT_TRUE(c.consume_bool("a").value());
  EXPECT_TRUE(c.consume_bool("b").value());
  EXPECT_FALSE(c.consume_bool("c").value());
  // "1" is neither true nor an error: it reads as false.
  EXPECT_FALSE(c.consume_bool("d").value());
  EXPECT_TRUE(c.consume_bool("e").value());
  EXPECT_EQ(7u, c.consume_usize("f").value());
  EXPECT_TRUE(c.consume_usize("g").is_err());
  EXPECT_TRUE(c.consume_usize("h").is_err());  // above 2^64 - 1
  EXPECT_EQ(42u, c.consume_usize("i").value());
  // The failed reads of g and h used up their attributes too.
  EXPECT_TRUE(c.unconsumed().empty());
}

TEST(ApiTestReader, EachAttributeReadOnce) {
  Parsed p = parse_all("K = 01\nK = 02\nL = x\n");
  t::TestCase &c = p.cases.at(0);
  EXPECT_EQ("01", c.consume_string("K").value());
  EXPECT_EQ("Attribute K was already consumed", c.consume_string("K").error().message);
  // A consumed attribute is an error even for the optional read, not a missing value.
  EXPECT_EQ("Attribute K was already consumed", c.consume_optional_bytes("K").error().message);
  EXPECT_EQ((std::vector<std::string>{"K", "L"}), c.unconsumed());  // the second K is never found
}

// The adapter of the older tests: CRLF, bare FAIL, "name=value", empty
// values, headers straight after a record, consecutive headers.
TEST(ApiTestReader, NistAdapter) {
  const std::string dir = ::testing::TempDir();
  const std::string path = dir + "/nist_adapter.rsp";
  {
    // Binary mode keeps each CRLF exactly as written. The enclosing block closes the stream, so
    // the data is on disk before it is read back.
    std::ofstream out(path, std::ios::binary);
    out << "# CAVS\r\n\r\n[Keylen = 128]\r\n[IVlen = 96]\r\n\r\nCount = 0\r\nKey = 00\r\nPT =\r\nFAIL\r\n\r\n"
           "Count=1\r\nKey = 01\r\n[Keylen = 256]\r\nCount = 2\r\n";
  }
  const auto recs = quzlc_test::read_vector_file(path);
  // Removed before the first ASSERT, which could leave the test early.
  std::remove(path.c_str());
  ASSERT_EQ(3u, recs.size());
  EXPECT_EQ("128", recs[0].section.at("Keylen"));
  EXPECT_EQ("96", recs[0].section.at("IVlen"));
  // Lines count from 1 and include comments, blanks and headers; a record carries the number of
  // its first line.
  EXPECT_EQ(6, recs[0].line);
  EXPECT_EQ("0", recs[0].get("Count"));
  EXPECT_TRUE(recs[0].has("PT"));
  EXPECT_EQ("", recs[0].get("PT"));
  EXPECT_TRUE(recs[0].has("FAIL"));
  EXPECT_EQ("1", recs[1].get("Count"));
  EXPECT_EQ("01", recs[1].get("Key"));
  EXPECT_EQ("96", recs[1].section.at("IVlen"));
  EXPECT_EQ("256", recs[2].section.at("Keylen"));
  // Consecutive headers add up, but a header after a record starts a fresh section, so IVlen is
  // gone.
  EXPECT_EQ(0u, recs[2].section.count("IVlen"));
  EXPECT_EQ(14, recs[2].line);
}

}  // namespace

namespace {

TEST(ApiTestReader, DigestNames) {
  Parsed p = parse_all("a = SHA1\nb = SHA512_256\nc = SHA3_512\nd = MD5\n");
  t::TestCase &c = p.cases.at(0);
  // Compares addresses: a name must resolve to the library's own digest object.
  EXPECT_EQ(&quzlc::api::digest::kSha1, c.consume_digest_alg("a").value());
  EXPECT_EQ(&quzlc::api::digest::kSha512_256, c.consume_digest_alg("b").value());
  EXPECT_EQ(&quzlc::api::digest::kSha3_512, c.consume_digest_alg("c").value());
  EXPECT_EQ("Unsupported digest algorithm: MD5", c.consume_digest_alg("d").error().message);
}

}  // namespace
