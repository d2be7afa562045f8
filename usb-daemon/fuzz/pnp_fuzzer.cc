// What a device puts into sysfs: the number and speed attributes, the
// device path, and the descriptors attribute, all from one input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "ivo/pnp_info.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  auto line = text.substr(0, text.find('\n'));
  (void)ivo::parseSysfsNumber(line, 16);
  (void)ivo::parseSysfsNumber(line, 10);
  (void)ivo::speedFromSysfs(line.substr(0, 16));
  if (auto id = ivo::locationIDFromSysfs(size > 0 ? data[0] : 0, line)) (void)id;
  ivo::PnPInfo info;
  ivo::scanDescriptorsAttribute(std::span<const std::uint8_t>(data, size), info);
  ivo::PnPInfo config;
  ivo::scanConfigurationDescriptor(std::span<const std::uint8_t>(data, size), config);
  (void)ivo::isCompositeDevice(info);
  return 0;
}
