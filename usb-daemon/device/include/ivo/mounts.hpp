// Before a storage device is shared its volumes are unmounted: its block
// devices come from sysfs (every "block/<name>" below the device, with the
// partitions), their mounts from /proc/self/mountinfo.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ivo {

struct MountEntry {
  unsigned major = 0, minor = 0;
  std::string mountPoint;  // octal escapes (\040 ...) decoded
  std::string source;
};

using BlockDevice = std::pair<unsigned, unsigned>;  // major, minor

// The lines of a mountinfo text; malformed lines are skipped.
std::vector<MountEntry> parseMountInfo(std::string_view text);
// The block devices below a USB device's sysfs directory (disks and their
// partitions), from their "dev" attributes.
std::set<BlockDevice> blockDevicesOf(const std::string &sysfsDevice);
// The mount points of those devices, deepest first (so nested mounts go
// before the mounts they sit on).
std::vector<std::string> mountPointsOf(const std::vector<MountEntry> &mounts, const std::set<BlockDevice> &devices);
// umount2 without force on each; the mount points that stayed mounted.
std::vector<std::string> unmountAll(const std::vector<std::string> &mountPoints);

}  // namespace ivo
