// The growth of the process's peak resident size over a stretch of code, as
// the decoder tests and the benchmarks measure it (Linux /proc).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace zul::display::testing_support {

inline std::uint64_t proc_status_kib(const char *field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field)));
  return 0;
}

// Started: the peak is reset to the current size (clear_refs 5; where that
// is refused, the peak counts from the process's start).
class PeakResident {
 public:
  PeakResident() {
    if (std::FILE *f = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", f);
      std::fclose(f);
    }
    before_ = proc_status_kib("VmRSS:");
  }
  // KiB the peak rose above the size at the start.
  std::uint64_t growth_kib() const {
    const std::uint64_t peak = proc_status_kib("VmHWM:");
    return peak - std::min(peak, before_);
  }

 private:
  std::uint64_t before_ = 0;
};

}  // namespace zul::display::testing_support
