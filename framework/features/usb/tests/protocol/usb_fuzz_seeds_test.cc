// Every fuzz seed through its driver (the sanitizer stage runs this
// program instrumented).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "usb_fuzz_drivers.hpp"

namespace {

namespace uf = zul::features::usb::fuzz;

// Feeds each file under the corpus directory for this kind to the driver, whole and unchanged. A
// missing directory makes the iterator throw, which fails the test.
void usb_seeds_replay(const char *kind, void (*driver)(const std::uint8_t *, std::size_t)) {
  std::size_t n = 0;
  for (const auto &entry : std::filesystem::directory_iterator(std::string(ZUL_CHANNEL_KIT_CORPUS) + "/" + kind)) {
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses keep this from being read as a function declaration. An empty file
    // gives a size of 0.
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().string());
    driver(bytes.data(), bytes.size());
    ++n;
  }
  // Without this, an empty directory would pass with nothing replayed.
  EXPECT_GT(n, 0u) << kind;
}

TEST(UsbFuzzSeeds, Replay) {
  usb_seeds_replay("notification", uf::usb_fuzz_notifications);
  usb_seeds_replay("data_frame", uf::usb_fuzz_data_frames);
  usb_seeds_replay("server_message", uf::usb_fuzz_server_message);
  usb_seeds_replay("control_answer", uf::usb_fuzz_control_answer);
}

}  // namespace
