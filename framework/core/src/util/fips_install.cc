#include "util/fips_install.h"

#include <glib.h>
#include <sys/wait.h>

#include "util/create_dir.h"
#include "util/path.h"

namespace zul {

std::optional<FipsError> run_ziduvud_fipsinstall(const std::string &openssl, const std::string &module,
                                                  const std::string &config) {
  const std::string_view name = path_file_name(config);
  if (config.empty() || name.empty() || name == "..") return FipsError{"Invalid fipsmodule.cnf path", {}};
  std::string dir = path_parent(config);
  // A bare file name lives in the current folder, which exists.
  if (dir.empty()) dir = ".";
  if (auto error = create_dir_all(dir, 1)) return FipsError{error->to_string(), {}};

  const char *argv[] = {openssl.c_str(), "fipsinstall", "-module", module.c_str(), "-out", config.c_str(), nullptr};
  GError *error = nullptr;
  gint status = 0;
  if (!g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_CHILD_INHERITS_STDIN), nullptr, nullptr, nullptr, nullptr,
                    &status, &error)) {
    FipsError result{"Failed to execute 'openssl fipsinstall'", error->message};
    g_error_free(error);
    return result;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  const std::string how = WIFEXITED(status) ? "exit status: " + std::to_string(WEXITSTATUS(status))
                                            : "signal: " + std::to_string(WTERMSIG(status));
  return FipsError{"'openssl fipsinstall' failed with: " + how, {}};
}

}  // namespace zul
