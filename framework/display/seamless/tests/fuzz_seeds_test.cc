// The records fuzz driver over its seeds and a few pseudo-random inputs.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include <gtest/gtest.h>

// C linkage makes this name resolve to the fuzz driver's entry point.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

TEST(SeamlessFuzzSeeds, SeedsAndRandomInputsKeepTheTablesConsistent) {
  int seeds = 0;
  for (const auto &entry : std::filesystem::directory_iterator(ZUL_SEAMLESS_CORPUS)) {
    std::ifstream f(entry.path(), std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    ++seeds;
  }
  // Without this check, an empty corpus directory would pass unnoticed.
  EXPECT_GE(seeds, 3);
  // The fixed seed repeats the same inputs on every run, so a failure can be reproduced.
  std::mt19937 rng(91);
  for (int i = 0; i < 200; ++i) {
    // Lengths run from 0 to 599, so empty input can occur.
    std::vector<std::uint8_t> bytes(rng() % 600);
    for (auto &b : bytes) b = static_cast<std::uint8_t>(rng());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
}

}  // namespace
