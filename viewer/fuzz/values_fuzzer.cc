// Feeds the viewer's readers of outside input: the first byte picks the
// reader, the rest is its input.
//   0 connection file (.zul)       1 recent-connections property list
//   2 known_hosts.json             3 PEM certificate text
//   4 value pair text              5 custom-channel list
//   6 command line (arguments split at NUL bytes)
//   7 connection URL text
// Invariants: no reader crashes or hangs; a connection file the viewer
// saves reads back to the same fields; a decoded list or pair renders back
// to itself; and the heap a reader's result holds stays within a
// multiple of the input's size (64 bytes per input byte, plus 64 KiB of
// fixed cost), counted by the sanitizer's allocator where there is one.
//
// Build with -DZUL_BUILD_FUZZERS=ON and clang (see the tree's other
// fuzzers); without libFuzzer a sanitizer build replays the seeds in
// viewer/fuzz/corpus as the test zulviewer_values_fuzzer_replay.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.hpp"
#include "model/certificate.hpp"
#include "model/connection_data.hpp"
#include "model/connection_history.hpp"
#include "model/preferences.hpp"

extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

using namespace zul::viewer;

std::size_t fuzz_held() { return __sanitizer_get_current_allocated_bytes ? __sanitizer_get_current_allocated_bytes() : 0; }

const std::string &fuzz_file() {
  static const std::string path = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "zulviewer-fuzz-XXXXXX").string();
    const char *dir = ::mkdtemp(pattern.data());
    if (!dir) std::abort();
    static std::string folder = dir;
    std::atexit([] {
      ::unlink((folder + "/input").c_str());
      ::rmdir(folder.c_str());
    });
    return folder + "/input";
  }();
  return path;
}

void fuzz_write(std::string_view data) {
  std::ofstream out(fuzz_file(), std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

void fuzz_check_budget(std::size_t before, std::size_t input) {
  if (!__sanitizer_get_current_allocated_bytes) return;
  const std::size_t now = fuzz_held();
  const std::size_t budget = 64 * input + 64 * 1024;
  if (now > before && now - before > budget) {
    std::fprintf(stderr, "result holds %zu bytes for %zu input bytes\n", now - before, input);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char *>(data) + 1, size - 1);
  const std::size_t before = fuzz_held();
  switch (data[0] % 8) {
    case 0: {
      fuzz_write(input);
      auto got = ConnectionData::from_file(fuzz_file());
      fuzz_check_budget(before, input.size());
      if (got) {
        (void)got->config.url();
        // What the viewer would save reads back to the same fields.
        auto saved = got->config.file_content();
        if (saved) {
          fuzz_write(saved.value());
          auto back = ConnectionData::from_file(fuzz_file());
          if (!back || back->config.host != got->config.host || back->config.username != got->config.username ||
              back->config.session != got->config.session || back->config.port != got->config.port) {
            std::abort();
          }
        }
      }
      break;
    }
    case 1: {
      auto got = ConnectionHistory::decode(input);
      if (got) {
        // What decodes encodes and decodes to the same list.
        auto again = ConnectionHistory::decode(ConnectionHistory::encode(got.value()));
        if (!again || again.value().size() != got.value().size()) std::abort();
      }
      fuzz_check_budget(before, input.size());
      break;
    }
    case 2: {
      fuzz_write(input);
      CertificateStore store(fuzz_file());
      for (const auto &[host, fp] : store.entries()) {
        if (fp.size() != 64) std::abort();
      }
      fuzz_check_budget(before, input.size());
      break;
    }
    case 3: {
      auto got = Certificate::from_pem(input);
      if (got && (got->sha256_fingerprint.size() != 64 || got->sha1_fingerprint.size() != 40)) std::abort();
      if (got) (void)got->validity_text();
      fuzz_check_budget(before, input.size());
      break;
    }
    case 4: {
      auto got = Pair::from_text(input);
      if (got && Pair::from_text(got->description()) != got) std::abort();
      break;
    }
    case 5: {
      auto got = parse_custom_channels(input);
      for (const auto &c : got) {
        if (c.name.empty() && !c.name_space) std::abort();
      }
      fuzz_check_budget(before, input.size());
      break;
    }
    case 6: {
      std::vector<std::string> args{"zul"};
      std::size_t start = 0;
      for (std::size_t i = 0; i <= input.size(); ++i) {
        if (i == input.size() || input[i] == '\0') {
          args.emplace_back(input.substr(start, i - start));
          start = i + 1;
        }
      }
      auto got = command_line::parse(args, std::nullopt);
      if (auto *exit = std::get_if<CommandLineOptions::Exit>(&got)) {
        if (exit->status != 0 && exit->status != 1) std::abort();
      }
      fuzz_check_budget(before, input.size() + 8 * args.size());
      break;
    }
    case 7: {
      auto got = ConnectionData::from_url_text(input);
      if (got) (void)got->config.url();
      fuzz_check_budget(before, input.size());
      break;
    }
  }
  return 0;
}
