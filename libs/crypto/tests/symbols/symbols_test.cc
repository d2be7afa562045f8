// Every symbol the crypto library exports carries the build prefix, and so
// does every C-linkage global of its archive (an unprefixed internal name
// would clash with other libraries linked beside it).
#include <stdio.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oracle.h"

namespace {

const std::string kPrefix = "quz_lc_0_47_0_";

struct Symbol {
  char type;
  std::string name;
};

// Defined symbols listed by nm with the given options.
std::vector<Symbol> list_symbols(const std::string &options, const std::string &path) {
  int status = -1;
  const std::string out =
      quzlc_test::run_command(std::string(QUZLC_NM) + " " + options + " " + path, "", &status);
  EXPECT_EQ(status, 0) << "nm failed on " << path << " (Debian package binutils)";
  std::vector<Symbol> symbols;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    std::string w;
    while (fields >> w) f.push_back(w);
    // "<address> <type> <name>"; archive member headers and blanks skipped.
    if (f.size() == 3 && f[1].size() == 1) symbols.push_back({f[1][0], f[2]});
  }
  return symbols;
}

bool has_prefix(const std::string &name) { return name.rfind(kPrefix, 0) == 0; }

// Linker-made symbols of any shared library.
bool is_linker_symbol(const std::string &name) {
  static const std::set<std::string> kNames = {"_init", "_fini", "__bss_start", "_edata", "_end"};
  return kNames.count(name) != 0;
}

TEST(SymbolPrefixTest, SharedLibraryExportsOnlyPrefixedSymbols) {
  const auto symbols = list_symbols("-D --defined-only", QUZLC_SHARED_PATH);
  size_t prefixed = 0;
  for (const auto &s : symbols) {
    if (is_linker_symbol(s.name)) continue;
    EXPECT_TRUE(has_prefix(s.name)) << "exported without the prefix: " << s.name;
    prefixed += has_prefix(s.name);
  }
  EXPECT_GT(prefixed, 100u) << "the library exports almost nothing";
}

TEST(SymbolPrefixTest, ArchiveGlobalsArePrefixedOrNamespaced) {
  const auto symbols = list_symbols("-g --defined-only", QUZLC_ARCHIVE_PATH);
  ASSERT_FALSE(symbols.empty());
  for (const auto &s : symbols) {
    if (has_prefix(s.name)) continue;
    // C++ names must live in namespace quzlc; weak C++ entities (template
    // instantiations of the standard library) are merged, not clashed.
    const bool cxx = s.name.rfind("_Z", 0) == 0;
    const bool ours = s.name.find("5quzlc") != std::string::npos;
    const bool weak = s.type == 'W' || s.type == 'V' || s.type == 'u';
    // The compiler's reference to the C++ personality routine is weak too.
    const bool personality = weak && s.name == "DW.ref.__gxx_personality_v0";
    EXPECT_TRUE((cxx && (ours || weak)) || personality) << "global without the prefix: " << s.type << " "
                                       << s.name;
  }
}

TEST(SymbolPrefixTest, FrameworkExportsPrefixedNamesOnly) {
  std::ifstream header(QUZLC_PREFIX_HEADER);
  ASSERT_TRUE(header) << QUZLC_PREFIX_HEADER;
  std::set<std::string> plain;
  std::string line;
  while (std::getline(header, line)) {
    std::istringstream f(line);
    std::string define, name, target;
    if (f >> define >> name >> target && define == "#define" && has_prefix(target))
      plain.insert(name);
  }
  ASSERT_GT(plain.size(), 100u);
  const auto symbols = list_symbols("-D --defined-only", QUZLC_FRAMEWORK_PATH);
  std::set<std::string> exported;
  for (const auto &s : symbols) exported.insert(s.name);
  EXPECT_TRUE(exported.count(kPrefix + "CRYPTO_memcmp")) << "crypto library not in the framework";
  EXPECT_TRUE(exported.count(kPrefix + "ERR_get_error"));
  for (const auto &name : plain) EXPECT_FALSE(exported.count(name)) << "unprefixed: " << name;
  // Internal names stay hidden.
  EXPECT_FALSE(exported.count(kPrefix + "ZIDUVUD_ia32cap_P"));
}

}  // namespace
