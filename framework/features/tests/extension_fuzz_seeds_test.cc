// The fuzz targets' seeds run through their drivers in every test run, so a
// property a seed breaks shows up outside the sanitizer stage too.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#define LLVMFuzzerTestOneInput zul_extension_frames_fuzz_one
#include "fuzz/extension_frames_fuzzer.cc"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput zul_extension_manifest_fuzz_one
#include "fuzz/extension_manifest_fuzzer.cc"
#undef LLVMFuzzerTestOneInput

namespace {

void replay(const char *corpus, int (*one)(const std::uint8_t *, std::size_t)) {
  int seeds = 0;
  for (const auto &entry : std::filesystem::directory_iterator(std::string(ZUL_FEATURES_FUZZ_CORPUS) + "/" + corpus)) {
    std::ifstream f(entry.path(), std::ios::binary);
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(one(data.data(), data.size()), 0) << entry.path();
    ++seeds;
  }
  EXPECT_GT(seeds, 0);
}

}  // namespace

TEST(ExtensionFuzzSeeds, FramesAndManifests) {
  replay("extension_frames", zul_extension_frames_fuzz_one);
  replay("extension_manifest", zul_extension_manifest_fuzz_one);
}
