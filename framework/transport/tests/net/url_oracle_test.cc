// The URL parser against Node's URL (the URL Standard's reference behaviour
// in practice): the same success or failure and the same serialisation for
// the corpus file and a generated product of schemes, hosts, ports and paths.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "wuk/net/url.h"
#include "support/temp_dir.h"

namespace {

std::vector<std::string> corpus() {
  std::vector<std::string> out;
  std::ifstream in(std::string(WUK_NET_TEST_DIR) + "/url_corpus.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("#")) continue;
    out.push_back(line);
  }
  const char *schemes[] = {"http", "https", "wss", "quic", "socks5", "file"};
  const char *hosts[] = {"Host.Test", "bücher.test", "[::1]", "[0:0::1:2]", "10.0.0.1", "0x0a.1", "%41.test", "a b"};
  const char *ports[] = {"", ":443", ":0080", ":99999"};
  const char *paths[] = {"", "/a/../B/./c?q=é#f", "\\x\\y"};
  for (auto s : schemes)
    for (auto h : hosts)
      for (auto p : ports)
        for (auto path : paths) out.push_back(std::string(s) + "://" + h + p + path);
  out.push_back("\t http://tab\n.test/\r ");
  out.push_back(std::string("http://nul\0.test/", 17));
  out.push_back("http://bad\xff.test/");
  return out;
}

// Bytes as lowercase hex and back: inputs and answers cross to Node one a
// line, whatever bytes they hold (NUL, invalid UTF-8, line breaks).
std::string oracle_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}
std::optional<std::string> oracle_unhex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// Node's verdict per input: the href, or nothing when it throws. Node reads
// each input as UTF-8, invalid bytes replaced by U+FFFD.
std::vector<std::optional<std::string>> node_results(const std::vector<std::string> &inputs) {
  std::string pattern = zul::test::temp_root() + "/wuk-url-oracle-XXXXXX";
  char *path = pattern.data();
  int fd = mkstemp(path);
  if (fd < 0) return {};
  {
    std::string text;
    for (const auto &input : inputs) text += oracle_hex(input) + "\n";
    FILE *f = fdopen(fd, "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  std::string script =
      "const fs=require('fs');"
      "const a=fs.readFileSync(process.argv[1],'latin1').split('\\n').slice(0,-1)"
      ".map(h=>Buffer.from(h,'hex').toString('utf8'));"
      "const o=a.map(s=>{try{return Buffer.from(new URL(s).href,'utf8').toString('hex')}catch(e){return '-'}});"
      "process.stdout.write(o.map(x=>x+'\\n').join(''));";
  std::string cmd = "node -e \"" + script + "\" " + path + " 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  std::remove(path);
  std::vector<std::optional<std::string>> results;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line == "-") {
      results.emplace_back();
      continue;
    }
    auto href = oracle_unhex(line);
    if (!href) return {};
    results.push_back(std::move(href));
  }
  return results;
}

TEST(UrlOracle, SameResultsAsNodeUrl) {
  auto inputs = corpus();
  auto expected = node_results(inputs);
  ASSERT_EQ(expected.size(), inputs.size())
      << "Node.js did not answer: install the Debian package nodejs (scripts/deps/tests/net.txt)";
  int mismatches = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto ours = wuk::net::Url::parse(inputs[i]);
    if (!expected[i]) {
      if (ours.is_ok()) {
        ++mismatches;
        ADD_FAILURE() << "'" << inputs[i] << "': Node refuses it, we give '" << ours.value().serialize() << "'";
      }
    } else if (ours.is_err()) {
      ++mismatches;
      ADD_FAILURE() << "'" << inputs[i] << "': Node gives '" << *expected[i] << "', we refuse it ("
                    << ours.error().display() << ")";
    } else if (ours.value().serialize() != *expected[i]) {
      ++mismatches;
      ADD_FAILURE() << "'" << inputs[i] << "': Node gives '" << *expected[i] << "', we give '"
                    << ours.value().serialize() << "'";
    }
  }
  EXPECT_GE(inputs.size(), 300u);
  EXPECT_EQ(mismatches, 0);
}

}  // namespace

namespace {

// Where we knowingly differ from Node: libidn2 applies IDNA2008's validity
// rules on top of the UTS #46 mapping, so labels made of symbols (emoji,
// snowman) or of Arabic-Indic digits are refused, also as A-labels. Node
// (UTS #46 alone) accepts them. Refusing them is the conservative side for
// server names; the list pins the difference down.
TEST(UrlOracle, KnownDifferencesFromNode) {
  for (const char *input : {"http://☃.net/", "http://xn--n3h.net/", "http://💩.la/", "http://%E2%98%83.net/",
                            "http://١٢٣.test/"}) {
    EXPECT_TRUE(wuk::net::Url::parse(input).is_err()) << input;
  }
  auto node = node_results({"http://☃.net/"});
  if (node.size() == 1) {
    EXPECT_EQ(node[0], std::optional<std::string>("http://xn--n3h.net/"));
  }
}

}  // namespace
