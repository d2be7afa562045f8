// The reader of kernel-driver log records ("/dev/ivousb", 256-byte records).
// No kernel driver of this system provides the device, so every start logs
// that it cannot be opened and the reader stays idle; the record layout is
// all it relies on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ivo::log {

inline constexpr std::size_t kKernelRecordSize = 256;
inline constexpr const char *kKernelLogDevice = "/dev/ivousb";

struct KernelRecord {
  int level = 0;
  std::uint32_t lost = 0;
  std::int32_t pid = 0;
  std::uint32_t tid = 0;
  std::string text;  // the line as it is logged; empty: nothing to log
};

// One record (little-endian fields): level at 8, lost count at 12, process
// at 16, thread at 20, class name at 64, function at 96, text at 132.
KernelRecord parseKernelRecord(std::string_view record);
// "[p#%d:%x]" for another process, "[self:%x]" or "[kernel:%x]".
std::string kernelTag(std::int32_t pid, std::int32_t ownPid, std::uint32_t tid);

// Starts and stops the process's reader of `device`.
void startKernelLog(const char *device = kKernelLogDevice);
void stopKernelLog();

}  // namespace ivo::log
