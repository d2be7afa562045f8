// The layered example: a channel whose protocol is a library of its own,
// made before the kit's call, over a lower library of its own; its schema's
// code generated under the folder the call names.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "protocol/layered_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

namespace lp = zul::layered::protocol;

std::vector<std::uint8_t> layered_bytes(const std::string &text) { return {text.begin(), text.end()}; }

TEST(LayeredExample, GreetingsAreReadThroughBothLibraries) {
  struct Case {
    const char *name;
    std::string body;
    const char *want;  // the name read, or a part of the error
    bool ok;
  } cases[] = {
      {"a name", std::string("\x0a\x05\x0a\x03" "ada", 7), "ada", true},
      {"no greeting", std::string(), "no greeting", false},
      {"a name the lower library refuses", std::string("\x0a\x05\x0a\x03" "-ab", 7), "not a name: \"-ab\"", false},
      {"a body that does not decode", std::string("\x0a\x05\x0a\x03" "a", 5), "ServerMessage", false},
  };
  for (const Case &c : cases) {
    auto name = lp::greeted_name(layered_bytes(c.body));
    ASSERT_EQ(name.is_ok(), c.ok) << c.name;
    const std::string got = c.ok ? name.value() : name.error();
    EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
  }
}

// The fuzz target, found by the kit under its own name, over its seeds.
TEST(LayeredExample, FuzzSeedsReplayThroughTheFuzzTarget) {
  int seeds = 0;
  for (const auto &entry : std::filesystem::directory_iterator(ZUL_LAYERED_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(LLVMFuzzerTestOneInput(body.data(), body.size()), 0) << entry.path();
    ++seeds;
  }
  EXPECT_EQ(seeds, 3);
}

}  // namespace
