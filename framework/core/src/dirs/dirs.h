// The framework's installation folders, relative to the framework's own
// folder, some of which ZUL_<NAME>_DIR variables redirect.
#pragma once

#include <string>
#include <string_view>

namespace zul::dirs {

struct Dir {
  std::string_view name;
  std::string_view relative;
};

inline constexpr Dir kLib{"lib", "lib"};
inline constexpr Dir kLibexec{"libexec", "libexec"};
inline constexpr Dir kSysconf{"sysconf", ""};
inline constexpr Dir kData{"data", "share"};
inline constexpr Dir kLibexecScripts{"libexec_scripts", "libexec"};

// "ZUL_" + upper-case name + "_DIR".
std::string env_var_name(const Dir &dir);

// Bundle form: the framework folder joined with the relative path.
std::string system_dir(const Dir &dir);
// Product form: the environment variable's value when set, else system_dir.
std::string system_zul_dir(const Dir &dir);

std::string locale_dir();
std::string module_dir();
std::string sasl_config_dir();
std::string sasl_plugin_dir();

}  // namespace zul::dirs

namespace zul::apple_utils {

// The client framework's folder: the real folder of the file this code runs
// from, libZulCocoaFramework.so (an installation's private library folder,
// <prefix>/<libdir>/zulviewer, which holds the framework's share/ and
// libexec/), or the program that links the framework in statically. Every
// program on one installed framework finds the same folder wherever the
// program itself lies. Ends the process with "framework path is NULL" when
// the loader cannot say.
std::string framework_full_path();
bool is_bundled();
// Ends the process with "Failed to get resource path" without one.
std::string resource_dir();
std::string helpers_dir();
std::string resource_helpers_dir();

}  // namespace zul::apple_utils
