// /proc/self/mountinfo as read before a share (mount points come from what
// users and devices name their volumes).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ivo/mounts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  auto mounts = ivo::parseMountInfo(std::string_view(reinterpret_cast<const char *>(data), size));
  std::set<ivo::BlockDevice> devices;
  for (const auto &m : mounts) devices.insert({m.major, m.minor});
  (void)ivo::mountPointsOf(mounts, devices);
  return 0;
}
