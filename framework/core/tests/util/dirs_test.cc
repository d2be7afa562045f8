// Directory lookup. Tests set environment variables; each runs in its own
// process.
#include <gtest/gtest.h>

#include <cstdlib>

#include <zul/core/log-setup.hpp>
#include <zul/zul-dirs.h>

#include "dirs/dirs.h"
#include "platform/platform.h"

namespace {

std::string take(char *text) {
  std::string out = text;
  g_free(text);
  return out;
}

// The framework is linked into this program: its folder is the program's.
std::string framework() {
  const auto exe = zul::platform::executable_path();
  return exe->substr(0, exe->rfind('/'));
}

void clear_env() {
  for (const char *v : {"ZUL_LIB_DIR", "ZUL_LIBEXEC_DIR", "ZUL_SYSCONF_DIR", "ZUL_DATA_DIR", "ZUL_LIBEXEC_SCRIPTS_DIR",
                        "ZUL_LOCALE_DIR", "ZUL_MODULE_DIR", "ZUL_SASL_CONFIG_DIR", "ZUL_SASL_PLUGIN_DIR"})
    ::unsetenv(v);
}

TEST(Dirs, ResourcePathFollowsTheExecutable) {
  const auto exe = zul::platform::executable_path();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->ends_with("/zul_core_tests")) << *exe;
  const std::string exe_dir = exe->substr(0, exe->rfind('/'));
  EXPECT_EQ(*zul::platform::main_bundle_resource_path(), exe_dir + "/../share/zulviewer");
  EXPECT_EQ(take(zul_apple_util_get_resource_dir()), exe_dir + "/../share/zulviewer");
  EXPECT_EQ(take(zul_apple_util_get_helpers_dir()), exe_dir + "/../share/zulviewer/../Helpers");
  EXPECT_EQ(take(zul_apple_util_get_resource_helpers_dir()), exe_dir + "/../share/zulviewer/Helpers");
  EXPECT_FALSE(zul_apple_util_get_is_bundled());  // a build tree is no installation
}

TEST(Dirs, BundleFormsWithoutVariables) {
  clear_env();
  const std::string f = framework();
  const struct {
    char *(*fn)();
    std::string expected;
  } cases[] = {
      {zul_dirs_get_lib_dir, f + "/lib"},
      {zul_dirs_get_libexec_dir, f + "/libexec"},
      {zul_dirs_get_sysconf_dir, f + "/"},
      {zul_dirs_get_data_dir, f + "/share"},
      {zul_dirs_get_libexec_scripts_dir, f + "/libexec"},
      {zul_dirs_get_lib_zul_dir, f + "/lib"},
      {zul_dirs_get_sysconf_zul_dir, f + "/"},
      {zul_dirs_get_locale_dir, f + "/share/locale"},
      {zul_dirs_get_module_dir, f + "/lib/modules"},
      {zul_dirs_get_sasl_config_dir, f + "/share/sasl2"},
      {zul_dirs_get_sasl_plugin_dir, f + "/lib/sasl2"},
  };
  for (const auto &c : cases) EXPECT_EQ(take(c.fn()), c.expected);
}

TEST(Dirs, VariablesRedirectTheProductForms) {
  clear_env();
  const std::string f = framework();
  ::setenv("ZUL_LIB_DIR", "/opt/x", 1);
  ::setenv("ZUL_DATA_DIR", "/opt/d", 1);
  ::setenv("ZUL_LIBEXEC_SCRIPTS_DIR", "relative/s", 1);
  ::setenv("ZUL_SYSCONF_DIR", "", 1);
  const struct {
    char *(*fn)();
    std::string expected;
  } cases[] = {
      {zul_dirs_get_lib_zul_dir, "/opt/x"},
      {zul_dirs_get_module_dir, "/opt/x/modules"},
      {zul_dirs_get_sasl_plugin_dir, "/opt/x/sasl2"},
      {zul_dirs_get_lib_dir, f + "/lib"},
      {zul_dirs_get_data_zul_dir, "/opt/d"},
      {zul_dirs_get_sasl_config_dir, "/opt/d/sasl2"},
      {zul_dirs_get_locale_dir, f + "/share/locale"},
      {zul_dirs_get_libexec_scripts_zul_dir, "relative/s"},
      {zul_dirs_get_libexec_zul_dir, f + "/libexec"},
      {zul_dirs_get_sysconf_zul_dir, ""},
  };
  for (const auto &c : cases) EXPECT_EQ(take(c.fn()), c.expected);
  ::setenv("ZUL_MODULE_DIR", "/m", 1);
  ::setenv("ZUL_LOCALE_DIR", "/l", 1);
  ::setenv("ZUL_SASL_CONFIG_DIR", "/c", 1);
  ::setenv("ZUL_SASL_PLUGIN_DIR", "/p", 1);
  EXPECT_EQ(take(zul_dirs_get_module_dir()), "/m");
  EXPECT_EQ(take(zul_dirs_get_locale_dir()), "/l");
  EXPECT_EQ(take(zul_dirs_get_sasl_config_dir()), "/c");
  EXPECT_EQ(take(zul_dirs_get_sasl_plugin_dir()), "/p");
  ::setenv("ZUL_LIB_DIR", "/opt/\xff", 1);
  EXPECT_EQ(take(zul_dirs_get_lib_zul_dir()), "/opt/\xEF\xBF\xBD");
  EXPECT_EQ(zul::dirs::env_var_name(zul::dirs::kLibexecScripts), "ZUL_LIBEXEC_SCRIPTS_DIR");
}

TEST(Dirs, LookupsAreLoggedAtDebug) {
  clear_env();
  std::vector<std::string> lines;
  ASSERT_EQ(zul::log::setup_logging_with_callback(
                [&](const zul::log::Record &r) {
                  EXPECT_EQ(r.target, "ZUL:dirs");
                  lines.emplace_back(r.message);
                },
                "debug"),
            std::nullopt);
  const std::string f = framework();
  g_free(zul_dirs_get_data_zul_dir());
  ::setenv("ZUL_DATA_DIR", "/opt/d", 1);
  g_free(zul_dirs_get_data_zul_dir());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Found data dir path '" + f + "/share' for the SDK install",
                       "Found data zul dir path '" + f + "/share'",
                       "Found data zul dir path '/opt/d' from environment variable 'ZUL_DATA_DIR'"}));
}

}  // namespace
