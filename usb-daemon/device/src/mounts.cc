#include "ivo/mounts.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/mount.h>

#include "ivo/log.hpp"

namespace ivo {

namespace {

std::string mounts_unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
        s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool mounts_number(std::string_view s, unsigned &v) {
  if (s.empty() || s.size() > 9) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

std::vector<std::string_view> mounts_fields(std::string_view line) {
  std::vector<std::string_view> f;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) f.push_back(line.substr(start, i - start));
  }
  return f;
}

}  // namespace

std::vector<MountEntry> parseMountInfo(std::string_view text) {
  std::vector<MountEntry> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // id parent major:minor root mount-point options [optional...] - type source super-options
    auto f = mounts_fields(line);
    if (f.size() < 7) continue;
    auto colon = f[2].find(':');
    MountEntry e;
    if (colon == std::string_view::npos || !mounts_number(f[2].substr(0, colon), e.major) ||
        !mounts_number(f[2].substr(colon + 1), e.minor))
      continue;
    auto dash = std::find(f.begin() + 6, f.end(), std::string_view("-"));
    if (dash == f.end() || f.end() - dash < 3) continue;
    e.mountPoint = mounts_unescape(f[4]);
    e.source = mounts_unescape(*(dash + 2));
    out.push_back(std::move(e));
  }
  return out;
}

std::set<BlockDevice> blockDevicesOf(const std::string &sysfsDevice) {
  std::set<BlockDevice> out;
  std::error_code ec;
  // sysfs links point back up the tree; only real directories are walked.
  std::filesystem::recursive_directory_iterator it(sysfsDevice, std::filesystem::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (it.depth() > 12) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink(ec)) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->path().filename() != "dev" || !it->is_regular_file(ec)) continue;
    // Only block devices: a "dev" under a "block" directory (a disk, or a
    // partition one level below it).
    auto parent = it->path().parent_path();
    bool isBlock = parent.parent_path().filename() == "block" || parent.parent_path().parent_path().filename() == "block";
    if (!isBlock) continue;
    std::ifstream in(it->path());
    std::string text;
    std::getline(in, text);
    auto colon = text.find(':');
    unsigned major, minor;
    if (colon != std::string::npos && mounts_number(std::string_view(text).substr(0, colon), major) &&
        mounts_number(std::string_view(text).substr(colon + 1), minor))
      out.insert({major, minor});
  }
  return out;
}

std::vector<std::string> mountPointsOf(const std::vector<MountEntry> &mounts, const std::set<BlockDevice> &devices) {
  std::vector<std::string> out;
  for (const MountEntry &m : mounts)
    if (devices.count({m.major, m.minor})) out.push_back(m.mountPoint);
  std::stable_sort(out.begin(), out.end(), [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
  return out;
}

std::vector<std::string> unmountAll(const std::vector<std::string> &mountPoints) {
  std::vector<std::string> left;
  for (const std::string &p : mountPoints) {
    if (::umount2(p.c_str(), UMOUNT_NOFOLLOW) == 0) {
      log::message(log::kNotice, "unmounted {}", p);
      continue;
    }
    log::message(log::kError, "umount2({}): {}", p, std::strerror(errno));
    left.push_back(p);
  }
  return left;
}

}  // namespace ivo
