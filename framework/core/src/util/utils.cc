/*
 * Splits login names, runs the OpenSSL command line tool to write a FIPS module configuration,
 * shifts rectangles, and filters and logs renderer capability bits. These jobs are independent of
 * each other and keep no state between calls. RenderConfig::renderer_caps passes its bits through
 * the logger twice, before and after the mask, so both sets can be compared in the log. For the
 * FIPS step an empty optional means success.
 */
#include "util/utils.h"

#include <glib.h>
#include <sys/wait.h>

#include <zul/core/log.hpp>

#include "util/create_dir.h"
#include "platform/platform.h"
#include "util/path.h"

namespace zul {

// The returned views point into the text behind `login`, which must outlive them. The backslash is
// tested first, so "CORP\a@b" gives user "a@b" in domain "CORP" and no at-sign domain.
LoginName parse_login_name(std::string_view login) {
  if (const auto slash = login.find('\\'); slash != std::string_view::npos)
    return {login.substr(slash + 1), login.substr(0, slash), std::nullopt};
  if (const auto at = login.find('@'); at != std::string_view::npos)
    return {login.substr(0, at), std::nullopt, login.substr(at + 1)};
  return {login, std::nullopt, std::nullopt};
}

std::optional<FipsError> run_ziduvud_fipsinstall(const std::string &openssl, const std::string &module,
                                                  const std::string &config) {
  const std::string_view name = path_file_name(config);
  if (config.empty() || name.empty() || name == "..") return FipsError{"Invalid fipsmodule.cnf path", {}};
  std::string dir = path_parent(config);
  // A bare file name lives in the current folder, which exists.
  if (dir.empty()) dir = ".";
  if (auto error = create_dir_all(dir, 1)) return FipsError{error->to_string(), {}};

  // No shell is involved, so paths with spaces need no quoting, but the array must end in nullptr.
  // Without G_SPAWN_SEARCH_PATH a bare program name is not looked up in PATH.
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
  // `status` is a raw wait status, not an exit code, so the macros must decode it: exit code 1 is
  // reported as "exit status: 1", death by signal 9 as "signal: 9".
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  const std::string how = WIFEXITED(status) ? "exit status: " + std::to_string(WEXITSTATUS(status))
                                            : "signal: " + std::to_string(WTERMSIG(status));
  return FipsError{"'openssl fipsinstall' failed with: " + how, {}};
}

// A negative shift becomes a large unsigned number and the sum wraps: x = 10 with dx = -3 adds
// 4294967293 and gives 7. `out` must not be `source` itself, since growing it would invalidate the
// loop.
void append_translated(std::vector<Rect> &out, const std::vector<Rect> &source, std::int32_t dx, std::int32_t dy) {
  for (const Rect &r : source)
    out.push_back({r.x + static_cast<std::uint32_t>(dx), r.y + static_cast<std::uint32_t>(dy), r.width, r.height});
}

namespace renderer_caps {

void log(std::uint32_t caps, std::string_view heading) {
  constexpr std::string_view kTarget = "ZUL:display";
  if (!log::enabled(log::Level::Info, kTarget)) return;
  const auto mark = [caps](std::uint32_t bit) { return (caps & bit) != 0 ? "x" : " "; };
  // The first match wins: with both kEgl and kGlx set the log shows "egl".
  const char *render_api = (caps & kEgl) ? "egl" : (caps & kGlx) ? "glx" : (caps & kQuartz) ? "quartz" : "none";
  const char *interop_api = (caps & kVt) ? "vt" : (caps & kVaDrm) ? "va-drm" : "none";
  ZUL_LOG_INFO(kTarget, "{} caps:", heading);
  ZUL_LOG_INFO(kTarget, "Pixel format selection:   [{}]", mark(kPixelFormatSelection));
  ZUL_LOG_INFO(kTarget, "OpenGL ES support:        [{}]", mark(kOpenGlEs));
  ZUL_LOG_INFO(kTarget, "Hardware render API:      {}", render_api);
  ZUL_LOG_INFO(kTarget, "Video interop API:        {}", interop_api);
}

}  // namespace renderer_caps

std::uint32_t RenderConfig::renderer_caps(std::uint32_t detected) const {
  renderer_caps::log(detected, "Detected");
  // Detected 0xE8 with 0x80 excluded leaves 0x68, which moves the logged render API from "egl" to
  // "glx". Excluding a bit that was not detected changes nothing.
  const std::uint32_t selected = detected & ~excluded_caps_;
  renderer_caps::log(selected, "Selected");
  return selected;
}

std::optional<std::string> local_timezone_in_iana() { return platform::system_timezone_name(); }

}  // namespace zul
