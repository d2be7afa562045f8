/*
 * Describes a piece of software in an immutable, reference-counted object and reads facts about
 * the local machine. software_info_new checks the texts, then derives the version, the full text
 * and the OS family once, so the getters only hand out stored values. The C constructor cleans its
 * texts to valid UTF-8 and goes through the same function. The local OS and architecture texts are
 * separate from these objects and live as long as the process.
 */
#include "values/software_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include <zul/core/gtype.h>
#include <zul/core/utf8.hpp>

#include "util/fatal.h"
#include "util/refcount.h"

struct _ZulSoftwareInfo {
  zul::RefCount refs{1};
  std::string name, version, os, arch, hostname, representation;
  ZulOsFamily os_family = ZUL_OS_FAMILY_OTHER;
  std::uint32_t major = 0, minor = 0, revision = 0;
};

namespace zul {

// Only the start of the text counts, so a long form such as "Linux (6.1.0 #1 SMP)" still maps to
// Linux.
ZulOsFamily os_family_from_os(std::string_view os) noexcept {
  if (os.starts_with("Linux")) return ZUL_OS_FAMILY_LINUX;
  if (os.starts_with("Windows") || os.starts_with("Microsoft Windows") || os.starts_with("Win32"))
    return ZUL_OS_FAMILY_WINDOWS;
  if (os.starts_with("Darwin") || os.starts_with("MacIntel")) return ZUL_OS_FAMILY_MACOS;
  return ZUL_OS_FAMILY_OTHER;
}

wuk::Result<ZulSoftwareInfo *, std::string> software_info_new(std::string_view name, std::uint32_t major,
                                                              std::uint32_t minor, std::uint32_t revision,
                                                              std::string_view os, std::string_view arch,
                                                              std::string_view hostname) {
  // Runs before the allocation, so a refused text leaves nothing to release. A NUL byte inside a
  // text would also cut it short for C callers.
  for (const std::string_view text : {name, os, arch, hostname})
    if (text.find('\0') != std::string_view::npos) return wuk::err(std::string("Invalid representation"));
  auto *info = new _ZulSoftwareInfo;
  info->name = std::string(name);
  info->version = fmt::format("{}.{}.{}", major, minor, revision);
  info->os = std::string(os);
  info->arch = std::string(arch);
  info->hostname = std::string(hostname);
  // Name "N", version 1.2.3, "Linux" and "x86_64" give "N (1.2.3), System: Linux x86_64". The host
  // name is not part of this text.
  info->representation = fmt::format("{} ({}), System: {} {}", name, info->version, os, arch);
  info->os_family = os_family_from_os(os);
  info->major = major;
  info->minor = minor;
  info->revision = revision;
  // The count is still 1 here, and that reference passes to the caller.
  return info;
}

namespace system_info {

namespace {

struct Cached {
  std::string os, arch;
};

// The static is filled on the first call, and the language makes that initialization thread-safe.
// Later calls return the same strings, which is why their c_str() pointers can be handed to C.
const Cached &cached() {
  static const Cached value = [] {
    struct utsname uts;
    // The fallback keeps the "Linux (" start, so os_family_from_os and callers that test the
    // prefix get the same answer as on success.
    if (::uname(&uts) != 0) return Cached{"Linux (unknown)", "unknown"};
    return Cached{utf8_lossy(uts.sysname) + " (" + utf8_lossy(uts.release) + " " + utf8_lossy(uts.version) + ")",
                  utf8_lossy(uts.machine)};
  }();
  return value;
}

}  // namespace

const std::string &os() { return cached().os; }
const std::string &arch() { return cached().arch; }

std::uint32_t n_processors() noexcept {
  // Asked anew on each call, as the number of online processors can change. sysconf reports
  // failure as -1, which becomes 1 so that callers never see zero or a huge unsigned number.
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1u : static_cast<std::uint32_t>(n);
}

}  // namespace system_info

}  // namespace zul

namespace {

// Copies into GLib memory, which the caller must release with g_free.
char *dup(const std::string &text) { return g_strndup(text.data(), text.size()); }

}  // namespace

extern "C" {

ZUL_DEFINE_BOXED_GET_TYPE(zul_software_info_get_type, "ZulSoftwareInfo", zul_software_info_ref, zul_software_info_unref)

ZulSoftwareInfo *zul_software_info_new(const char *name, guint32 major, guint32 minor, guint32 revision,
                                       const char *os, const char *arch, const char *hostname) {
  ZUL_REQUIRE_NON_NULL(name);
  ZUL_REQUIRE_NON_NULL(os);
  ZUL_REQUIRE_NON_NULL(arch);
  ZUL_REQUIRE_NON_NULL(hostname);
  // C texts end at their first NUL: the description is always made.
  auto made = zul::software_info_new(zul::utf8_lossy(name), major, minor, revision, zul::utf8_lossy(os),
                                     zul::utf8_lossy(arch), zul::utf8_lossy(hostname));
  return made.value();
}

ZulSoftwareInfo *zul_software_info_ref(ZulSoftwareInfo *software_info) {
  ZulSoftwareInfo *self = software_info;
  ZUL_REQUIRE_THIS(self);
  return zul::ref_shared(self);
}

void zul_software_info_unref(ZulSoftwareInfo *software_info) {
  ZulSoftwareInfo *self = software_info;
  ZUL_REQUIRE_THIS(self);
  zul::unref_shared(self);
}

// The getters name their argument "this" in their stop message.
#define ZUL_SOFTWARE_INFO_GETTER(ret, suffix, expr)                 \
  ret zul_software_info_##suffix(const ZulSoftwareInfo *self) {    \
    ZUL_REQUIRE_THIS(self);                           \
    return expr;                                                   \
  }

// The char * getters return a fresh copy that the caller frees. to_string instead returns a
// pointer into the object, which must not be freed and is valid only while a reference is held.
ZUL_SOFTWARE_INFO_GETTER(char *, get_name, dup(self->name))
ZUL_SOFTWARE_INFO_GETTER(char *, get_version, dup(self->version))
ZUL_SOFTWARE_INFO_GETTER(char *, get_os, dup(self->os))
ZUL_SOFTWARE_INFO_GETTER(char *, get_arch, dup(self->arch))
ZUL_SOFTWARE_INFO_GETTER(char *, get_hostname, dup(self->hostname))
ZUL_SOFTWARE_INFO_GETTER(guint32, get_major, self->major)
ZUL_SOFTWARE_INFO_GETTER(guint32, get_minor, self->minor)
ZUL_SOFTWARE_INFO_GETTER(guint32, get_revision, self->revision)
ZUL_SOFTWARE_INFO_GETTER(ZulOsFamily, get_os_family, self->os_family)
ZUL_SOFTWARE_INFO_GETTER(const char *, to_string, self->representation.c_str())

const char *zul_system_info_get_os(void) { return zul::system_info::os().c_str(); }
// Points into the cached text, so the caller must not free it.
const char *zul_system_info_get_arch(void) { return zul::system_info::arch().c_str(); }
guint32 zul_system_info_get_n_processors(void) { return zul::system_info::n_processors(); }

}  // extern "C"
