// The main channel dispatcher's fuzz seeds, replayed in the ordinary test
// run: every kind of server message under a few negotiated versions, on a
// channel without a stream.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

TEST(MainChannelFuzzSeeds, ReplayWithoutFault) {
  const std::filesystem::path dir = std::filesystem::path(ZUL_SESSION_TEST_DIR) / "../fuzz/corpus/main_channel";
  int files = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    // Every minor version: the gates change which entries are refused.
    for (uint8_t minor = 0; minor < 10; ++minor) {
      if (!bytes.empty()) bytes[0] = minor;
      EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    }
    files++;
  }
  EXPECT_GT(files, 10);
}
