#include "storage/model/storage_downloads.hpp"

#include <gio/gio.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "flow/session_result.hpp"
#include "platform/i18n.hpp"
#include "zul/core/ascii.hpp"

namespace zul::viewer::storage {

namespace {

constexpr std::string_view kBlockedDownloadExtensions[] = {
    "action", "app",        "appex",        "cdr",         "command",      "dmg",      "fileloc",   "inetloc",
    "iso",    "jar",        "kext",         "mobileconfig", "pkg",         "prefpane", "savedsearch", "scpt",
    "scptd",  "sparseimage", "sparsebundle", "terminal",   "url",          "webloc",   "workflow",
    // What runs on this desktop.
    "desktop", "appimage", "deb", "rpm", "run", "sh", "bash", "zsh", "csh", "ksh", "fish", "py", "pyw", "pl", "rb",
    "php", "lua", "js", "mjs", "flatpakref", "flatpakrepo", "so",
    // Windows programs and scripts (run through Wine or a compatibility layer).
    "exe", "msi", "com", "scr", "pif", "bat", "cmd", "ps1", "vbs", "vbe", "jse", "wsf", "wsh", "hta", "lnk", "reg",
    "cpl", "msc", "dll",
    // Office documents that carry macros.
    "docm", "dotm", "xlsm", "xltm", "xlam", "xlsb", "pptm", "potm", "ppam", "ppsm", "sldm"};

// What the file opener sniffs: the shared MIME database looks at no more than
// the first few kilobytes.
constexpr std::size_t kSniffBytes = 4096;

// The types a download may open as directly: those whose default
// application shows them and runs nothing (an image viewer, a PDF reader,
// a text editor). Every other type goes through the file manager: a list
// of what runs (programs, scripts, web pages, packages, launchers, office
// macros) always missed one (an .html, .svg, .jnlp, .ps, .tcl, .xpi, .pyc,
// .mht or .service once opened directly).
constexpr std::string_view kAllowedDownloadMimeTypes[] = {"application/pdf", "text/plain", "text/x-log",
                                                          "text/x-readme"};

bool download_type_allowed(const gchar *type) {
  gchar *mime = g_content_type_get_mime_type(type);
  const std::string m = mime != nullptr ? zul::ascii_lower(mime) : std::string();
  g_free(mime);
  if (std::find(std::begin(kAllowedDownloadMimeTypes), std::end(kAllowedDownloadMimeTypes), m) !=
      std::end(kAllowedDownloadMimeTypes))
    return true;
  // A picture, but for those GIO counts as text that may run (SVG is XML,
  // and what shows it may run its scripts).
  return m.starts_with("image/") && m.find("svg") == std::string::npos && !g_content_type_can_be_executable(type);
}


}  // namespace

wuk::Result<std::string, std::string> download_target(const std::string &folder, std::string_view name) {
  namespace fs = std::filesystem;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return wuk::err(std::string("not a file name: \"") + std::string(name) + "\"");
  if (folder.empty()) return wuk::err(std::string("no download folder"));
  std::error_code ec;
  fs::path base = fs::weakly_canonical(fs::path(folder), ec);
  if (ec) return wuk::err(std::string("download folder unusable: ") + ec.message());
  // A link in the folder, dangling or not, could lead the write elsewhere.
  if (fs::is_symlink(fs::symlink_status(base / fs::path(std::string(name)), ec)))
    return wuk::err(std::string("download path is a symbolic link"));
  fs::path joined = fs::weakly_canonical(base / fs::path(std::string(name)), ec);
  if (ec) return wuk::err(std::string("download path unusable: ") + ec.message());
  if (joined.parent_path() != base) return wuk::err(std::string("download path outside the download folder"));
  return joined.string();
}

wuk::Result<wuk::Ok, int> quarantine_download(const std::string &path, std::string_view host,
                                              std::string_view agent) {
  std::string origin = "zul://" + std::string(host);
  std::string mark = "type=OtherDownload;agent=" + std::string(agent);
  if (setxattr(path.c_str(), "user.xdg.origin.url", origin.data(), origin.size(), 0) != 0) return wuk::err(errno);
  if (setxattr(path.c_str(), "user.zul.quarantine", mark.data(), mark.size(), 0) != 0) return wuk::err(errno);
  return wuk::ok;
}

bool is_trusted_type(const std::string &path) {
  // Only a plain file that nobody may execute.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)))
    return false;
  std::string name = std::filesystem::path(path).filename().string();
  // "x.sh." and "x.sh " name the extension the other side may see.
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  auto dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : zul::ascii_lower(name.substr(dot + 1));
  if (!ext.empty() &&
      std::find(std::begin(kBlockedDownloadExtensions), std::end(kBlockedDownloadExtensions), ext) !=
          std::end(kBlockedDownloadExtensions))
    return false;
  // The type the opener will see: guessed from the name and the content, as
  // the file manager and the default-application launcher do.
  std::string head(kSniffBytes, '\0');
  std::size_t got = 0;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    got = static_cast<std::size_t>(in.gcount());
    if (in.bad()) return false;
  }
  head.resize(got);
  // A script runs whatever its name says, and so does a launcher once renamed.
  if (head.starts_with("#!") || head.starts_with("[Desktop Entry]")) return false;
  gboolean uncertain = FALSE;
  gchar *type = g_content_type_guess(path.c_str(), reinterpret_cast<const guchar *>(head.data()), head.size(), &uncertain);
  // A type the guess is not sure of, or none, may be anything.
  bool trusted = type != nullptr && !uncertain && !g_content_type_is_unknown(type) && download_type_allowed(type);
  g_free(type);
  return trusted;
}

std::optional<StorageFailureCause> storage_failure_cause(std::string_view message) {
  const std::string lower = zul::ascii_lower(message);
  const auto says = [&lower](std::initializer_list<std::string_view> words) {
    for (auto w : words)
      if (lower.find(w) != std::string::npos) return true;
    return false;
  };
  // The order matters: a refused certificate ends the connection too.
  if (says({"certificate"})) return StorageFailureCause::Certificate;
  if (says({"no space", "not enough space", "disk quota"})) return StorageFailureCause::DiskFull;
  if (says({"permission denied", "read-only file system", "operation not permitted"}))
    return StorageFailureCause::Permission;
  if (lower.rfind("error reading http body response:", 0) == 0 ||
      says({"connection reset", "connection abort", "broken pipe", "connection closed", "unexpected eof",
            "end of stream", "early eof"}))
    return StorageFailureCause::ConnectionLost;
  return std::nullopt;
}

std::string storage_cause_label(StorageFailureCause cause) {
  switch (cause) {
    case StorageFailureCause::Certificate:
      return tr("Certificate Not Trusted");
    case StorageFailureCause::ConnectionLost:
      return tr("Connection Lost");
    case StorageFailureCause::DiskFull:
      return tr("Disk Full");
    case StorageFailureCause::Permission:
      return tr("Permission Denied");
  }
  return tr("Generic Error");
}

std::string storage_error_label(std::int64_t code, bool framework_domain, std::string_view message) {
  // What the message names wins over a code that names nothing (the
  // framework's "failed" codes): the banner says what the row says.
  const bool unnamed = !framework_domain || code == 0 || code == 2;
  if (unnamed)
    if (auto cause = storage_failure_cause(message)) return storage_cause_label(*cause);
  if (!framework_domain) return foreign_error_label(message);
  switch (code) {
    case 0:
    case 2:
      return tr("May lack permissions");
    case 3:
      return tr("Operation Cancelled");
    case 7:
      return tr("Connection Lost");
    case 4:
      return tr("Operation Not Supported");
    case 5:
      return tr("Resource Already Exists");
    case 6:
      return tr("Resource Not Found");
    case 8:
      return tr("Operation Timed Out");
    default:
      return tr("Generic Error");
  }
}

}  // namespace zul::viewer::storage
