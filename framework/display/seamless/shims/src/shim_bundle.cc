#include "zul/seamless/shim_bundle.hpp"

#include <cairo.h>
#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include <zul/core/sanitize.hpp>
#include <zul/log.hpp>
#include <zul/seamless/handle.hpp>
#include <zul/seamless/shim_naming.hpp>

#include "zul/zul-dirs.h"
#include "zul/zul-maker.h"

namespace zul::seamless {

namespace {

std::string bundle_take(char *s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

std::mutex &bundle_settings_mutex() {
  static std::mutex m;
  return m;
}

std::string bundle_quoted(const std::string &path) { return fmt::format("\"{}\"", path); }

std::string bundle_xml_escape(const std::string &s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Desktop-entry values: one line, backslash escapes for what the format reads.
std::string bundle_desktop_escape(const std::string &s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out;
}

bool bundle_write_file(const std::string &path, const std::string &contents, std::string &error) {
  GError *e = nullptr;
  if (!g_file_set_contents(path.c_str(), contents.data(), static_cast<gssize>(contents.size()), &e)) {
    error = e ? e->message : "unknown error";
    if (e) g_error_free(e);
    return false;
  }
  return true;
}

}  // namespace

ShimSettings ShimSettings::from_install() {
  ShimSettings s;
  s.shim_executable = bundle_take(g_build_filename(bundle_take(zul_dirs_get_libexec_zul_dir()).c_str(),
                                                   kShimExecutableName, nullptr));
  s.trust = zul::trust::ExecutableTrustConfig::from_install();
  s.badge_png = bundle_take(g_build_filename(bundle_take(zul_dirs_get_data_zul_dir()).c_str(), "shim-badge.png", nullptr));
  return s;
}

ShimSettings &shim_settings() {
  static ShimSettings *s = [] {
    auto *out = new ShimSettings(ShimSettings::from_install());
    return out;
  }();
  return *s;
}

void set_shim_settings(ShimSettings settings) {
  std::lock_guard l(bundle_settings_mutex());
  shim_settings() = std::move(settings);
}

// ---- folders and names ----

std::optional<std::string> shims_root() {
  const char *data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return std::string(data) + "/zulviewer/Shims";
  const char *home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0' && g_utf8_validate(home, -1, nullptr))
    return std::string(home) + "/.local/share/zulviewer/Shims";
  return std::nullopt;
}

std::optional<std::string> process_shims_dir() {
  auto root = shims_root();
  if (!root) return std::nullopt;
  return fmt::format("{}/viewer-{}", *root, ::getpid());
}

std::optional<std::string> shims_dir(std::uint64_t conn_id) {
  auto p = process_shims_dir();
  if (!p) return std::nullopt;
  return fmt::format("{}/conn-{}", *p, conn_id);
}

ShimNames shim_names(const std::string &app_key, const std::string &app_name, std::uint64_t conn_id) {
  ShimNames n;
  const std::string hash = fnv1a64_hex(app_key);
  n.sanitized_id = sanitize_bundle_id(app_key);
  std::string name = sanitize_bundle_name(n.sanitized_id);
  // Characters, not bytes (the name is ASCII, but say what is meant).
  if (g_utf8_strlen(name.c_str(), static_cast<gssize>(name.size())) > 200)
    name.resize(static_cast<std::size_t>(g_utf8_offset_to_pointer(name.c_str(), 200) - name.c_str()));
  n.folder_name = name + "-" + hash + ".app";
  n.bundle_identifier = fmt::format("{}.shim.{}-{}-c{}", ZUL_MAKER_ID, n.sanitized_id, hash, conn_id);
  n.display_name = "ZUL: " + zul::sanitize::sanitize_display_string(app_name);
  return n;
}

std::string build_shim_info_plist(const std::string &display_name, const std::string &bundle_identifier) {
  const std::pair<const char *, std::string> strings[] = {
      {"CFBundleDevelopmentRegion", "English"}, {"CFBundleDisplayName", display_name},
      {"CFBundleExecutable", kShimExecutableName}, {"CFBundleIconFile", "AppIcon"},
      {"CFBundleIdentifier", bundle_identifier}, {"CFBundleInfoDictionaryVersion", "6.0"},
      {"CFBundleName", display_name}, {"CFBundlePackageType", "APPL"},
      {"CFBundleShortVersionString", "1.0"}, {"CFBundleVersion", "1.0"},
      {"LSUIElement", "0"},
  };
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  for (const auto &[k, v] : strings)
    out += fmt::format("\t<key>{}</key>\n\t<string>{}</string>\n", k, bundle_xml_escape(v));
  out += "\t<key>NSHighResolutionCapable</key>\n\t<true/>\n";
  out += "\t<key>NSPrincipalClass</key>\n\t<string>NSApplication</string>\n";
  out += "</dict>\n</plist>\n";
  return out;
}

std::string build_shim_desktop_entry(const std::string &display_name, const std::string &bundle_identifier,
                                     const std::optional<std::string> &icon_png) {
  std::string out = "[Desktop Entry]\nType=Application\n";
  out += "Name=" + bundle_desktop_escape(display_name) + "\n";
  if (icon_png) out += "Icon=" + bundle_desktop_escape(*icon_png) + "\n";
  out += "StartupWMClass=" + bundle_desktop_escape(bundle_identifier) + "\n";
  out += "NoDisplay=true\n";
  return out;
}

std::string icon_png_path(const std::string &resources, int size) {
  return fmt::format("{}/AppIcon-{}.png", resources, size);
}

// ---- icons ----

namespace {

struct BundleSurface {
  cairo_surface_t *s = nullptr;
  ~BundleSurface() {
    if (s) cairo_surface_destroy(s);
  }
  bool ok() const { return s && cairo_surface_status(s) == CAIRO_STATUS_SUCCESS; }
};

// The badge, loaded once per process (again only if its setting changes);
// none when it cannot be read.
cairo_surface_t *bundle_badge() {
  static std::mutex mutex;
  static std::string loaded_path;
  static bool loaded = false;
  static cairo_surface_t *badge = nullptr;
  std::lock_guard l(mutex);
  const std::string path = shim_settings().badge_png;
  if (loaded && path == loaded_path) return badge;
  if (badge) cairo_surface_destroy(badge);
  badge = nullptr;
  loaded = true;
  loaded_path = path;
  if (path.empty() || !g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR)) return nullptr;
  cairo_surface_t *s = cairo_image_surface_create_from_png(path.c_str());
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS && cairo_image_surface_get_width(s) > 0)
    badge = s;
  else
    cairo_surface_destroy(s);
  return badge;
}

void bundle_draw_scaled(cairo_t *cr, cairo_surface_t *src, double x, double y, double w, double h) {
  const double sw = cairo_image_surface_get_width(src), sh = cairo_image_surface_get_height(src);
  cairo_save(cr);
  cairo_translate(cr, x, y);
  cairo_scale(cr, w / sw, h / sh);
  cairo_set_source_surface(cr, src, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  cairo_restore(cr);
}

}  // namespace

IconWriteOutcome write_icon_to_bundle(const std::string &resources, const std::vector<std::uint8_t> &bgra) {
  const std::uint64_t n = bgra.size();
  std::uint64_t side = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(n / 4)));
  while (side * side > n / 4) --side;
  while ((side + 1) * (side + 1) <= n / 4) ++side;
  if (side > 0xFFFFFFFFull) side = 0xFFFFFFFFull;
  if (side == 0 || 4 * side * side != n) {
    ZUL_LOG_WARN(kSeamlessTarget, "Icon data is not a square BGRA32 buffer ({} bytes); skipping", n);
    return IconWriteOutcome::IconRejected;
  }
  if (side > kIconSideCap) {
    ZUL_LOG_WARN(kSeamlessTarget, "Icon side {}px exceeds {}px cap; skipping", side, kIconSideCap);
    return IconWriteOutcome::IconRejected;
  }
  const int s = static_cast<int>(side);
  // Straight BGRA into the image format cairo draws (native-endian ARGB,
  // premultiplied): on little-endian machines the same byte order.
  BundleSurface image{cairo_image_surface_create(CAIRO_FORMAT_ARGB32, s, s)};
  if (!image.ok()) {
    ZUL_LOG_WARN(kSeamlessTarget, "Failed to write icns for icon");
    return IconWriteOutcome::IconFailed;
  }
  cairo_surface_flush(image.s);
  unsigned char *data = cairo_image_surface_get_data(image.s);
  const int stride = cairo_image_surface_get_stride(image.s);
  for (int y = 0; y < s; ++y) {
    auto *row = reinterpret_cast<std::uint32_t *>(data + static_cast<std::size_t>(y) * stride);
    for (int x = 0; x < s; ++x) {
      const std::uint8_t *p = &bgra[(static_cast<std::size_t>(y) * s + x) * 4];
      const std::uint32_t a = p[3];
      auto pre = [a](std::uint32_t c) { return (c * a + 127) / 255; };
      row[x] = a << 24 | pre(p[2]) << 16 | pre(p[1]) << 8 | pre(p[0]);
    }
  }
  cairo_surface_mark_dirty(image.s);
  if (cairo_surface_t *badge = bundle_badge()) {
    cairo_t *cr = cairo_create(image.s);
    bundle_draw_scaled(cr, badge, s / 2.0, s / 2.0, s / 2.0, s / 2.0);
    cairo_destroy(cr);
  }
  bool ok = true;
  for (int size : kIconSizes) {
    const int t = std::max(1, std::min(size, s));
    const std::string path = icon_png_path(resources, size);
    cairo_status_t st;
    if (t == s) {
      st = cairo_surface_write_to_png(image.s, path.c_str());
    } else {
      BundleSurface scaled{cairo_image_surface_create(CAIRO_FORMAT_ARGB32, t, t)};
      if (!scaled.ok()) continue;  // an image that cannot be made is skipped
      cairo_t *cr = cairo_create(scaled.s);
      bundle_draw_scaled(cr, image.s, 0, 0, t, t);
      cairo_destroy(cr);
      st = cairo_surface_write_to_png(scaled.s, path.c_str());
    }
    if (st != CAIRO_STATUS_SUCCESS) ok = false;
  }
  if (!ok) {
    ZUL_LOG_WARN(kSeamlessTarget, "Failed to write icns for icon");
    return IconWriteOutcome::IconFailed;
  }
  return IconWriteOutcome::IconWritten;
}

IconState IconState::after_launch(IconWriteOutcome outcome, std::size_t n) {
  IconState s;
  if (outcome == IconWriteOutcome::IconWritten) s.icon_size = n;
  if (outcome == IconWriteOutcome::IconRejected && n > 0) s.rejected_icon_sizes.push_back(n);
  if (outcome == IconWriteOutcome::IconFailed) {
    s.failed_icon_size = n;
    s.icon_fail_streak = 1;
    s.icon_failures = 1;
  }
  return s;
}

bool refresh_shim_icon(IconState &st, const std::string &app_key, const std::string &bundle_path,
                       const std::vector<std::uint8_t> &icon, const IconWriter &writer) {
  const std::size_t n = icon.size();
  if (n == 0 || n <= st.icon_size || st.icon_failures >= 8) return false;
  if (std::find(st.rejected_icon_sizes.begin(), st.rejected_icon_sizes.end(), n) != st.rejected_icon_sizes.end())
    return false;
  if (st.icon_fail_streak >= 3 && st.failed_icon_size == n) return false;
  const std::string resources = bundle_path + "/Contents/Resources";
  if (!g_file_test(resources.c_str(), G_FILE_TEST_IS_DIR)) return false;
  switch (writer(resources, icon)) {
    case IconWriteOutcome::IconWritten:
      // A new folder time makes desktops look at the icon again.
      g_utime(bundle_path.c_str(), nullptr);
      ZUL_LOG_INFO(kSeamlessTarget, "Updated icon for shim '{}' ({} → {} bytes)", zul::sanitize::sanitize_log(app_key),
                   st.icon_size, n);
      st.icon_size = n;
      st.icon_fail_streak = 0;
      st.icon_failures = 0;
      break;
    case IconWriteOutcome::IconFailed:
      st.icon_fail_streak = st.failed_icon_size == n ? st.icon_fail_streak + 1 : 1;
      st.failed_icon_size = n;
      ++st.icon_failures;
      break;
    case IconWriteOutcome::IconRejected:
      if (st.rejected_icon_sizes.size() <= 15) st.rejected_icon_sizes.push_back(n);
      break;
    case IconWriteOutcome::NoIcon: break;
  }
  return true;
}

// ---- bundles ----

void write_shim_desktop_entry(const std::string &bundle_path, const ShimNames &names, bool with_icon) {
  const std::string resources = bundle_path + "/Contents/Resources";
  std::optional<std::string> icon;
  if (with_icon) icon = icon_png_path(resources, 1024);
  std::string error;
  bundle_write_file(bundle_path + "/Contents/zul-shim.desktop",
                    build_shim_desktop_entry(names.display_name, names.bundle_identifier, icon), error);
}

wuk::Result<CreatedBundle, std::string> create_shim_bundle(const std::string &app_key, const std::string &app_name,
                                                           std::uint64_t conn_id,
                                                           const std::vector<std::uint8_t> *icon) {
  CreatedBundle out;
  out.names = shim_names(app_key, app_name, conn_id);
  const auto dir = shims_dir(conn_id);
  if (!dir) return wuk::err(std::string("Failed to create bundle MacOS dir: no home folder ($XDG_DATA_HOME and $HOME unset)"));
  out.bundle_path = *dir + "/" + out.names.folder_name;
  const std::string macos = out.bundle_path + "/Contents/MacOS", resources = out.bundle_path + "/Contents/Resources";
  if (g_mkdir_with_parents(macos.c_str(), 0777) != 0)
    return wuk::err(fmt::format("Failed to create bundle MacOS dir: {}", std::strerror(errno)));
  if (g_mkdir_with_parents(resources.c_str(), 0777) != 0)
    return wuk::err(fmt::format("Failed to create bundle Resources dir: {}", std::strerror(errno)));
  out.executable_link = macos + "/" + kShimExecutableName;
  if (::unlink(out.executable_link.c_str()) != 0 && errno != ENOENT)
    return wuk::err(fmt::format("Failed to clear shim symlink: {}", std::strerror(errno)));
  if (::symlink(shim_settings().shim_executable.c_str(), out.executable_link.c_str()) != 0)
    return wuk::err(fmt::format("Failed to symlink shim binary: {}", std::strerror(errno)));
  std::string error;
  if (!bundle_write_file(out.bundle_path + "/Contents/Info.plist",
                         build_shim_info_plist(out.names.display_name, out.names.bundle_identifier), error))
    return wuk::err(fmt::format("Failed to write Info.plist: {}", error));
  out.icon = IconWriteOutcome::NoIcon;
  if (icon != nullptr && !icon->empty()) out.icon = write_icon_to_bundle(resources, *icon);
  const bool has_icon = out.icon == IconWriteOutcome::IconWritten ||
                        g_file_test(icon_png_path(resources, 1024).c_str(), G_FILE_TEST_EXISTS);
  write_shim_desktop_entry(out.bundle_path, out.names, has_icon);
  ZUL_LOG_INFO(kSeamlessTarget, "Created shim bundle for '{}' at {}", zul::sanitize::sanitize_log(app_key),
               bundle_quoted(out.executable_link));
  return out;
}

bool remove_tree_nofollow(const std::string &path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0;
  bool ok = true;
  if (DIR *d = ::opendir(path.c_str())) {
    while (struct dirent *e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      ok = remove_tree_nofollow(path + "/" + name) && ok;
    }
    ::closedir(d);
  }
  return ::rmdir(path.c_str()) == 0 && ok;
}

void sweep_dead_viewer_folders() {
  const auto root = shims_root();
  if (!root) return;
  DIR *d = ::opendir(root->c_str());
  if (d == nullptr) return;
  std::vector<std::pair<long, std::string>> dead;
  while (struct dirent *e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind("viewer-", 0) != 0 || name.size() == 7) continue;
    char *end = nullptr;
    const long pid = std::strtol(name.c_str() + 7, &end, 10);
    if (end == nullptr || *end != '\0' || pid <= 0) continue;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) dead.emplace_back(pid, *root + "/" + name);
  }
  ::closedir(d);
  for (const auto &[pid, path] : dead) {
    if (remove_tree_nofollow(path)) {
      ZUL_LOG_INFO(kSeamlessTarget, "Cleaned orphaned shim bundles from dead viewer pid {}", pid);
    } else {
      ZUL_LOG_WARN(kSeamlessTarget, "Failed to clean orphaned shim bundles for pid {}: {}", pid, std::strerror(errno));
    }
  }
}

}  // namespace zul::seamless
