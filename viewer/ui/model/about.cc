/*
 * Gathers facts about the machine and the build, turns them into table rows or a JSON text, and
 * finds the folder holding the logo and licence files. SystemInfo::collect fills the facts once,
 * and the model then keeps them unchanged for both the rows and the copied text. Copying flips a
 * flag that the button's label and symbol are read from, and a loop timer flips it back.
 */
#include "ui/model/about.hpp"

#include <glib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/i18n.hpp"

#ifndef ZULVIEWER_SDK_REVISION
#define ZULVIEWER_SDK_REVISION "0000000000000000000000000000000000000000"
#endif
#ifndef ZULVIEWER_VERSION
#define ZULVIEWER_VERSION ""
#endif

namespace zul::viewer::ui {
namespace {

// Takes the first "model name" line, since /proc/cpuinfo repeats it for each processor. The result
// is empty when the file can't be read or has no such line.
std::string about_cpu_model() {
  gchar *contents = nullptr;
  if (!g_file_get_contents("/proc/cpuinfo", &contents, nullptr, nullptr)) return {};
  std::string out;
  gchar **lines = g_strsplit(contents, "\n", -1);
  for (gchar **line = lines; *line; ++line) {
    if (g_str_has_prefix(*line, "model name")) {
      if (const char *colon = std::strchr(*line, ':')) {
        // g_strstrip trims in place and returns the pointer it was given, so freeing `value` frees
        // the duplicate.
        gchar *value = g_strstrip(g_strdup(colon + 1));
        out = value;
        g_free(value);
      }
      break;
    }
  }
  g_strfreev(lines);
  g_free(contents);
  return out;
}

std::string about_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return "0 GB";
  // Both factors become double before the multiplication, so the byte count can't overflow a long.
  // 4100000 pages of 4096 bytes give about 15.64, shown as "16 GB".
  const double gib = static_cast<double>(pages) * static_cast<double>(page) / 1073741824.0;
  return std::to_string(static_cast<long long>(std::llround(gib))) + " GB";
}

}  // namespace

SystemInfo SystemInfo::collect() {
  SystemInfo info;
  // `version` carries the SDK revision and `build_number` the viewer's version; json() relies on
  // this pairing for its keys.
  info.version = ZULVIEWER_SDK_REVISION;
  info.build_number = ZULVIEWER_VERSION;
  info.copyright = "Copyright \u00A9 2026 Belvar. All rights reserved.";
  struct utsname names {};
  if (uname(&names) == 0) {
    info.os = std::string("Linux ") + names.release;
    info.architecture = names.machine;
  } else {
    info.os = "Linux";
  }
  info.chip = about_cpu_model();
  info.memory = about_memory();
  return info;
}

std::string SystemInfo::json() const {
  nlohmann::ordered_json object = {{"version", build_number}, {"sdkRevision", version}, {"os", os},
                                   {"architecture", architecture}, {"chip", chip}, {"memory", memory}};
  // Bad UTF-8 in a fact is replaced rather than failing the copy.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string resources_dir() {
  gchar *exe = g_file_read_link("/proc/self/exe", nullptr);
  if (!exe) return "share/zulviewer";
  gchar *dir = g_path_get_dirname(exe);
  // For /opt/zul/bin/viewer this tries /opt/zul/bin/share/zulviewer, then falls back to
  // /opt/zul/share/zulviewer without checking that it exists.
  std::string beside = std::string(dir) + "/share/zulviewer";
  gchar *parent = g_path_get_dirname(dir);
  std::string above = std::string(parent) + "/share/zulviewer";
  g_free(parent);
  g_free(dir);
  g_free(exe);
  return g_file_test(beside.c_str(), G_FILE_TEST_IS_DIR) ? beside : above;
}

AboutModel::AboutModel(SystemInfo info, Clipboard &clipboard, UrlOpener &opener, MainLoop &loop, std::string resources)
    : info_(std::move(info)), clipboard_(clipboard), opener_(opener), loop_(loop), resources_(std::move(resources)) {}

AboutModel::~AboutModel() {
  // The timer callbacks capture `this`, so pending ones must be stopped before the model goes.
  for (auto &reset : resets_) reset.second->invalidate();
}

std::string AboutModel::sdk_revision_label() { return tr("SDK revision"); }

std::vector<std::pair<std::string, std::string>> AboutModel::rows() const {
  return {{tr("OS"), info_.os}, {tr("Architecture"), info_.architecture}, {tr("Chip"), info_.chip},
          {tr("Memory"), info_.memory}};
}

std::string AboutModel::copy_label() const { return copied_ ? tr("Copied") : tr("Copy"); }
std::string AboutModel::copy_symbol() const { return copied_ ? "doc.on.clipboard" : "doc.on.doc"; }

void AboutModel::copy() {
  clipboard_.set_text(info_.json());
  copied_ = true;
  if (changed) changed();
  announce(tr("Copied"));
  const auto now = loop_.now();
  // Drops entries whose time has passed, so repeated copies don't grow the list.
  std::erase_if(resets_, [now](const auto &reset) { return reset.first < now; });
  resets_.emplace_back(now + kCopiedFor, loop_.start_timer(kCopiedFor, [this] {
                         copied_ = false;
                         if (changed) changed();
                       }));
}

std::string AboutModel::eula_label() { return tr("End User License Agreement"); }
std::string AboutModel::third_party_label() { return tr("Third-Party Licenses"); }
std::string AboutModel::logo_path() const { return resources_ + "/" + kLogo; }

void AboutModel::open_resource(const char *name) {
  const std::string path = resources_ + "/" + name;
  // Gives null for a path that isn't absolute, and then nothing is opened; g_free accepts the
  // null.
  gchar *uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri) opener_.open(uri);
  g_free(uri);
}

void AboutModel::open_eula() { open_resource(kEula); }
void AboutModel::open_third_party() { open_resource(kThirdParty); }

}  // namespace zul::viewer::ui
