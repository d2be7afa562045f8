// Another process's CPU time and resident size, as the scale benchmarks
// read them for the server they started: the run time of every thread it
// has, in nanoseconds from /proc (the clock ticks of its stat file are too
// coarse for idle connections), and its VmRSS. 0 when it cannot be read.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace bench {

inline double process_cpu_seconds(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto &t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(t.path() / "schedstat");
    double ns = 0;
    if (f >> ns) total += ns * 1e-9;
  }
  return total;
}

inline double process_rss_mb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (f >> key) {
    if (key == "VmRSS:") {
      double kb = 0;
      f >> kb;
      return kb / 1024.0;
    }
    f.ignore(1 << 12, '\n');
  }
  return 0;
}

}  // namespace bench
