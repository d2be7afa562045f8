// The URL parser against Node's URL (the URL Standard's reference behaviour
// in practice): the same success or failure and the same serialisation for
// the corpus file and a generated product of schemes, hosts, ports and paths.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "wuk/net/url.h"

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

// Node's verdict per input: the href, or null when it throws.
std::vector<nlohmann::json> node_results(const std::vector<std::string> &inputs) {
  char path[] = "/tmp/wuk-url-oracle-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  {
    nlohmann::json j = inputs;
    std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    FILE *f = fdopen(fd, "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  std::string script =
      "const fs=require('fs');const a=JSON.parse(fs.readFileSync(process.argv[1],'utf8'));"
      "const o=a.map(s=>{try{return new URL(s).href}catch(e){return null}});"
      "process.stdout.write(JSON.stringify(o));";
  std::string cmd = "node -e \"" + script + "\" " + path + " 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  std::remove(path);
  if (out.empty()) return {};
  return nlohmann::json::parse(out).get<std::vector<nlohmann::json>>();
}

TEST(UrlOracle, SameResultsAsNodeUrl) {
  auto inputs = corpus();
  auto expected = node_results(inputs);
  ASSERT_EQ(expected.size(), inputs.size())
      << "Node.js did not answer: install the Debian package nodejs (scripts/deps/net.txt)";
  int mismatches = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto ours = wuk::net::Url::parse(inputs[i]);
    if (expected[i].is_null()) {
      if (ours.is_ok()) {
        ++mismatches;
        ADD_FAILURE() << "'" << inputs[i] << "': Node refuses it, we give '" << ours.value().serialize() << "'";
      }
    } else if (ours.is_err()) {
      ++mismatches;
      ADD_FAILURE() << "'" << inputs[i] << "': Node gives '" << expected[i].get<std::string>() << "', we refuse it ("
                    << ours.error().display() << ")";
    } else if (ours.value().serialize() != expected[i].get<std::string>()) {
      ++mismatches;
      ADD_FAILURE() << "'" << inputs[i] << "': Node gives '" << expected[i].get<std::string>() << "', we give '"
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
    EXPECT_EQ(node[0], "http://xn--n3h.net/");
  }
}

}  // namespace
