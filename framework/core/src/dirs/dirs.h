// The framework's installation folders, relative to the framework inside the
// application bundle, some of which ZUL_<NAME>_DIR variables redirect.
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

// The client framework inside the bundle: the resource folder joined with
// "..", "Frameworks", "ZulCocoaFramework.framework", "Versions", "Current".
// Ends the process with "resource path is NULL" without a resource folder.
std::string framework_full_path();
bool is_bundled();
// Ends the process with "Failed to get resource path" without one.
std::string resource_dir();
std::string helpers_dir();
std::string resource_helpers_dir();

}  // namespace zul::apple_utils
