// The seeds of the keyboard's fuzz targets (accelerators, language texts)
// replayed through their drivers: every property holds on them.
#include <gtest/gtest.h>

#include <glib.h>

#include <cstdint>
#include <string>

// Compiles three fuzz drivers into one test by giving the entry point that each of them defines
// its own name, then feeds the files of a corpus folder to the matching driver. The number of
// files replayed is held against a minimum, so a corpus that is missing or has shrunk fails
// instead of passing with nothing run.
#define LLVMFuzzerTestOneInput accelerator_fuzz_one
#include "accelerator_fuzzer.cc"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput language_fuzz_one
#include "language_fuzzer.cc"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput native_keyboard_fuzz_one
#include "native_keyboard_fuzzer.cc"
#undef LLVMFuzzerTestOneInput

namespace {

// Returns -1 when the folder cannot be opened, which is below each minimum used here, and
// otherwise the number of directory entries handed to the driver.
int replay_keyboard_seeds(const std::string &folder, int (*driver)(const std::uint8_t *, std::size_t)) {
  GDir *dir = g_dir_open(folder.c_str(), 0, nullptr);
  if (dir == nullptr) return -1;
  int seeds = 0;
  while (const char *name = g_dir_read_name(dir)) {
    gchar *path = g_build_filename(folder.c_str(), name, nullptr);
    gchar *data = nullptr;
    gsize size = 0;
    EXPECT_TRUE(g_file_get_contents(path, &data, &size, nullptr)) << path;
    driver(reinterpret_cast<const std::uint8_t *>(data), size);
    g_free(data);
    g_free(path);
    ++seeds;
  }
  g_dir_close(dir);
  return seeds;
}

TEST(KeyboardFuzzSeeds, AcceleratorsReplay) {
  EXPECT_GE(replay_keyboard_seeds(ZUL_INPUT_FUZZ_CORPUS "/accelerator", accelerator_fuzz_one), 20);
}

TEST(KeyboardFuzzSeeds, LanguageTextsReplay) {
  EXPECT_GE(replay_keyboard_seeds(ZUL_INPUT_FUZZ_CORPUS "/language", language_fuzz_one), 15);
}

TEST(KeyboardFuzzSeeds, NativeKeyEventSequencesReplay) {
  EXPECT_GE(replay_keyboard_seeds(ZUL_INPUT_FUZZ_CORPUS "/native_keyboard", native_keyboard_fuzz_one), 7);
}

}  // namespace
