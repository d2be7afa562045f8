#include "ivo/build_info.hpp"

#include <cstring>

#include <elf.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <fmt/core.h>

namespace ivo {

std::string versionText() { return std::string(kVersion) + "\nBuilt " + kBuildDate; }

namespace {
int build_info_note(struct dl_phdr_info *info, size_t, void *data) {
  // The first object is the executable itself.
  auto *out = static_cast<std::string *>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const char *p = reinterpret_cast<const char *>(info->dlpi_addr + ph.p_vaddr);
    const char *end = p + ph.p_memsz;
    while (p + sizeof(ElfW(Nhdr)) <= end) {
      const auto *nh = reinterpret_cast<const ElfW(Nhdr) *>(p);
      const char *name = p + sizeof(ElfW(Nhdr));
      const char *desc = name + ((nh->n_namesz + 3) & ~3u);
      if (nh->n_type == NT_GNU_BUILD_ID && nh->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0 &&
          nh->n_descsz >= 16 && desc + 16 <= end) {
        const auto *b = reinterpret_cast<const unsigned char *>(desc);
        *out = fmt::format("{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-"
                           "{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                           b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                           b[14], b[15]);
        return 1;
      }
      p = desc + ((nh->n_descsz + 3) & ~3u);
    }
  }
  return 1;  // only the executable
}
}  // namespace

const std::string &buildUuid() {
  static const std::string uuid = [] {
    std::string text = "00000000-0000-0000-0000-00000000";
    dl_iterate_phdr(build_info_note, &text);
    return text;
  }();
  return uuid;
}

std::string kernelArchitecture() {
  struct utsname u {};
  if (uname(&u) != 0) return "unknown";
  return u.machine;
}

std::string kernelRelease() {
  struct utsname u {};
  if (uname(&u) != 0) return "unknown";
  return u.release;
}

bool vhciHcdPresent() {
  struct stat st {};
  return stat("/sys/module/vhci_hcd", &st) == 0;
}

}  // namespace ivo
