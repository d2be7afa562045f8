/*
 * Works out the folders the framework is installed in and hands them to C callers as newly
 * allocated strings. The starting point is the folder of the loaded library or program, which
 * system_dir joins with a Dir's relative part; system_zul_dir looks at an environment variable
 * first and falls back to system_dir. The locale, module and SASL folders have variables of their
 * own and build on one of those two. No result is cached, so a changed variable shows in the next
 * call.
 */
#include "dirs/dirs.h"

#include <dlfcn.h>

#include <cstdlib>
#include <functional>

#include <zul/log.hpp>
#include <zul/core/utf8.hpp>
#include <zul/zul-dirs.h>

#include "platform/platform.h"
#include "util/fatal.h"
#include "util/path.h"

namespace zul::apple_utils {

std::string framework_full_path() {
  // The folder of the file this code was loaded from: the framework library
  // for every program on it (an installed viewer's and its helpers', which
  // lie in different folders but load the same library), the program itself
  // where the framework is linked in statically.
  Dl_info info{};
  // dladdr maps the address of this very function to the file it was loaded from, so the function
  // has to stay in the framework's own binary. A zero return, a null name and an empty name all
  // end the process; the empty case also protects the front() call below.
  if (::dladdr(reinterpret_cast<void *>(&framework_full_path), &info) == 0 || info.dli_fname == nullptr ||
      info.dli_fname[0] == '\0')
    fatal("framework path is NULL");
  std::string file = info.dli_fname;
  // Resolves symbolic links, so that a linked library still leads to the folder that really holds
  // share/ and libexec/. If realpath fails, the loader's name is kept. The buffer comes from
  // malloc, hence free.
  if (char *real = ::realpath(file.c_str(), nullptr)) {
    file = real;
    std::free(real);
  }
  // The main program may be named as it was started, relative to a folder
  // that is no longer the current one.
  if (file.front() != '/') {
    const auto exe = platform::executable_path();
    if (!exe) fatal("framework path is NULL");
    file = *exe;
  }
  // For example, /usr/lib/zulviewer/libZulCocoaFramework.so gives /usr/lib/zulviewer.
  return path_parent(file);
}

bool is_bundled() { return platform::main_bundle_is_bundled(); }

std::string resource_dir() {
  const auto resources = platform::main_bundle_resource_path();
  if (!resources) fatal("Failed to get resource path");
  return *resources;
}

// Names the Helpers folder beside the resource folder, while resource_helpers_dir names the one
// inside it. Both end the process when there is no resource path.
std::string helpers_dir() { return path_join(path_join(resource_dir(), ".."), "Helpers"); }
std::string resource_helpers_dir() { return path_join(resource_dir(), "Helpers"); }

}  // namespace zul::apple_utils

namespace zul::dirs {

namespace {
constexpr std::string_view kTarget = "ZUL:dirs";
}

// Upper-cases ASCII letters by subtracting 32 and keeps other characters, independent of the
// locale: "libexec_scripts" becomes ZUL_LIBEXEC_SCRIPTS_DIR.
std::string env_var_name(const Dir &dir) {
  std::string name = "ZUL_";
  for (const char c : dir.name) name.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  return name + "_DIR";
}

std::string system_dir(const Dir &dir) {
  std::string path;
  // An absolute relative part stands alone, without the framework folder in front. The empty()
  // test comes first because kSysconf has an empty part, on which front() would be undefined.
  if (dir.relative.empty() || dir.relative.front() != '/') path = path_join(path, apple_utils::framework_full_path());
  path = path_join(path, dir.relative);
  ZUL_LOG_DEBUG(kTarget, "Found {} dir path '{}' for the SDK install", dir.name, path);
  return path;
}

std::string system_zul_dir(const Dir &dir) {
  const std::string var = env_var_name(dir);
  // A variable that is set but empty still counts as set, and the empty string is returned.
  if (const char *value = std::getenv(var.c_str())) {
    ZUL_LOG_DEBUG(kTarget, "Found {} zul dir path '{}' from environment variable '{}'", dir.name, value, var);
    return value;
  }
  std::string path = system_dir(dir);
  ZUL_LOG_DEBUG(kTarget, "Found {} zul dir path '{}'", dir.name, path);
  return path;
}

namespace {

// The fallback is a function so that it runs only when the variable is unset; looking up the
// framework folder can end the process.
std::string from_env_or(const char *var, const std::function<std::string()> &fallback) {
  if (const char *value = std::getenv(var)) return value;
  return fallback();
}

}  // namespace

// Builds on system_dir, so ZUL_DATA_DIR does not move the locale folder; only ZUL_LOCALE_DIR does.
// The three functions below use system_zul_dir and follow ZUL_LIB_DIR or ZUL_DATA_DIR: with
// ZUL_LIB_DIR=/opt/x, module_dir joins /opt/x and "modules".
std::string locale_dir() {
  return from_env_or("ZUL_LOCALE_DIR", [] { return path_join(system_dir(kData), "locale"); });
}
std::string module_dir() {
  return from_env_or("ZUL_MODULE_DIR", [] { return path_join(system_zul_dir(kLib), "modules"); });
}
std::string sasl_config_dir() {
  return from_env_or("ZUL_SASL_CONFIG_DIR", [] { return path_join(system_zul_dir(kData), "sasl2"); });
}
std::string sasl_plugin_dir() {
  return from_env_or("ZUL_SASL_PLUGIN_DIR", [] { return path_join(system_zul_dir(kLib), "sasl2"); });
}

}  // namespace zul::dirs

namespace {

// The copy is NUL-terminated, belongs to the caller and must be released with g_free.
char *to_c(const std::string &path) {
  const std::string text = zul::utf8_lossy(path);
  return g_strndup(text.data(), text.size());
}

}  // namespace

extern "C" {

char *zul_dirs_get_lib_dir(void) { return to_c(zul::dirs::system_dir(zul::dirs::kLib)); }
char *zul_dirs_get_libexec_dir(void) { return to_c(zul::dirs::system_dir(zul::dirs::kLibexec)); }
char *zul_dirs_get_sysconf_dir(void) { return to_c(zul::dirs::system_dir(zul::dirs::kSysconf)); }
char *zul_dirs_get_data_dir(void) { return to_c(zul::dirs::system_dir(zul::dirs::kData)); }
char *zul_dirs_get_libexec_scripts_dir(void) { return to_c(zul::dirs::system_dir(zul::dirs::kLibexecScripts)); }
char *zul_dirs_get_lib_zul_dir(void) { return to_c(zul::dirs::system_zul_dir(zul::dirs::kLib)); }
char *zul_dirs_get_libexec_zul_dir(void) { return to_c(zul::dirs::system_zul_dir(zul::dirs::kLibexec)); }
char *zul_dirs_get_sysconf_zul_dir(void) { return to_c(zul::dirs::system_zul_dir(zul::dirs::kSysconf)); }
char *zul_dirs_get_data_zul_dir(void) { return to_c(zul::dirs::system_zul_dir(zul::dirs::kData)); }
char *zul_dirs_get_libexec_scripts_zul_dir(void) {
  return to_c(zul::dirs::system_zul_dir(zul::dirs::kLibexecScripts));
}
char *zul_dirs_get_locale_dir(void) { return to_c(zul::dirs::locale_dir()); }
char *zul_dirs_get_module_dir(void) { return to_c(zul::dirs::module_dir()); }
char *zul_dirs_get_sasl_config_dir(void) { return to_c(zul::dirs::sasl_config_dir()); }
char *zul_dirs_get_sasl_plugin_dir(void) { return to_c(zul::dirs::sasl_plugin_dir()); }

char *zul_apple_util_get_resource_dir(void) { return to_c(zul::apple_utils::resource_dir()); }
char *zul_apple_util_get_helpers_dir(void) { return to_c(zul::apple_utils::helpers_dir()); }
char *zul_apple_util_get_resource_helpers_dir(void) { return to_c(zul::apple_utils::resource_helpers_dir()); }
gboolean zul_apple_util_get_is_bundled(void) { return zul::apple_utils::is_bundled() ? TRUE : FALSE; }

}  // extern "C"
