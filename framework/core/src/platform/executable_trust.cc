/*
 * Decides whether an executable is accepted, in one of two ways: by its place in the install
 * prefix, its owner and a listed SHA-256, or by a detached Ed25519 signature from a key in a
 * root-owned folder. Both ways first resolve the path and check the file's type and mode, then
 * hash the content, and they answer with the resolved path or an error text. The folders and the
 * extra accepted owner come from a config that can be built from the running installation. No
 * state is kept between calls, so list and keys are read again for each check.
 */
#include "zul/core/executable_trust.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <glib.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>

#include "quzlc/curve25519.h"
#include "quzlc/sha.h"
#include "zul/zul-dirs.h"

namespace zul::trust {

namespace {

// Copies a string allocated by GLib and frees the original, so the caller must not use `s`
// afterwards. Null gives an empty string.
std::string take_text(char *s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

std::optional<std::string> resolve(const std::string &path) {
  // With a null buffer realpath allocates the result with malloc, hence std::free below and not
  // g_free.
  char *r = ::realpath(path.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string out = r;
  std::free(r);
  return out;
}

std::optional<std::vector<std::uint8_t>> read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::array<std::uint8_t, SHA256_DIGEST_LENGTH> sha256(const std::vector<std::uint8_t> &data) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

std::string hex(const std::array<std::uint8_t, SHA256_DIGEST_LENGTH> &d) {
  std::string out;
  for (auto b : d) out += fmt::format("{:02x}", b);
  return out;
}

// Compares whole path components: with the folder "/opt/zul", "/opt/zul/bin/a" is inside but
// "/opt/zulu/a" is not, since a slash must follow the prefix. The folder itself does not count as
// inside. Both paths must be resolved already, as ".." is not interpreted here.
bool inside(const std::string &path, const std::string &folder) {
  if (folder.empty()) return false;
  if (folder == "/") return true;
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// The real path of a regular file that group and others cannot change.
wuk::Result<std::string, std::string> checked_file(const std::string &path, struct stat &st) {
  const auto real = resolve(path);
  if (!real) return wuk::err(fmt::format("'{}' does not exist", path));
  // Fills the caller's `st` from the resolved path; check_first_party reads the owner from it.
  if (::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return wuk::err(fmt::format("'{}' is not a regular file", *real));
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return wuk::err(fmt::format("'{}' is writable by group or others", *real));
  return *real;
}

}  // namespace

ExecutableTrustConfig ExecutableTrustConfig::from_install() {
  ExecutableTrustConfig c;
  // The framework folder holds share/, lib/ and libexec/: the data folder's
  // parent. The data folder in effect is taken, so that a data folder moved
  // by its variable (a build tree's) moves the prefix with the list of
  // trusted executables; whoever sets it chooses that list already.
  const std::string data = take_text(zul_dirs_get_data_zul_dir());
  // A prefix that cannot be resolved is stored as empty; realpath fails on an empty path, so
  // check_first_party then refuses each file.
  c.install_prefix = resolve(take_text(g_path_get_dirname(data.c_str()))).value_or("");
  Dl_info info{};
  struct stat st{};
  // Looks up the binary that contains this code. Its owner is accepted beside root, so an
  // installation made by an ordinary user works too; if the lookup fails, library_owner keeps its
  // default.
  if (::dladdr(reinterpret_cast<void *>(&check_first_party), &info) && info.dli_fname &&
      ::stat(info.dli_fname, &st) == 0)
    c.library_owner = st.st_uid;
  c.trusted_list = take_text(g_build_filename(take_text(zul_dirs_get_data_zul_dir()).c_str(), "trusted-executables", nullptr));
  c.keys_dir = take_text(g_build_filename(take_text(zul_dirs_get_sysconf_zul_dir()).c_str(), "extension-keys", nullptr));
  return c;
}

wuk::Result<std::string, std::string> check_first_party(const std::string &path, const ExecutableTrustConfig &config) {
  struct stat st{};
  auto real = checked_file(path, st);
  if (real.is_err()) return real;
  const std::string &p = real.value();
  const auto prefix = resolve(config.install_prefix);
  // Both sides are real paths, so a link inside the prefix that leads out of it does not pass.
  if (!prefix || !inside(p, *prefix)) return wuk::err(fmt::format("'{}' is not inside the install prefix", p));
  if (st.st_uid != 0 && st.st_uid != config.library_owner)
    return wuk::err(fmt::format("'{}' is owned by user {}", p, st.st_uid));
  const auto data = read_file(p);
  if (!data) return wuk::err(fmt::format("'{}' cannot be read", p));
  const std::string digest = hex(sha256(*data));
  std::ifstream list(config.trusted_list);
  if (!list) return wuk::err(fmt::format("the list of trusted executables '{}' cannot be read", config.trusted_list));
  std::string line;
  bool listed = false;
  while (std::getline(list, line)) {
    // "<digest>  <path>" as sha256sum writes it; the path is the rest of the
    // line, spaces and all.
    const auto gap = line.find_first_of(" \t");
    if (gap == std::string::npos) continue;
    const auto start = line.find_first_not_of(" \t", gap);
    // The rest of the line is compared whole with the resolved path. In "ab12  /opt/a b" the gap
    // is at 4 and the path starts at 6, which gives "/opt/a b".
    if (start == std::string::npos || line.compare(start, std::string::npos, p) != 0) continue;
    const std::string sum = line.substr(0, gap);
    listed = true;
    // A differing sum does not end the search, so one path may be listed with several digests.
    // `listed` only selects the error text after the loop.
    if (g_ascii_strcasecmp(sum.c_str(), digest.c_str()) == 0) return p;
  }
  return wuk::err(listed ? fmt::format("'{}' does not match its listed SHA-256", p)
                         : fmt::format("'{}' is not a listed executable", p));
}

wuk::Result<std::string, std::string> check_signed(const std::string &path, const ExecutableTrustConfig &config) {
  struct stat st{};
  auto real = checked_file(path, st);
  if (real.is_err()) return real;
  const std::string &p = real.value();
  const auto sig = read_file(p + ".sig");
  if (!sig) return wuk::err(fmt::format("'{}' has no signature", p));
  // ED25519_verify reads exactly 64 bytes through a bare pointer, so the size must be settled
  // before the call.
  if (sig->size() != 64) return wuk::err(fmt::format("the signature of '{}' is not 64 bytes", p));

  struct stat dst{};
  if (::stat(config.keys_dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode))
    return wuk::err(fmt::format("the key folder '{}' does not exist", config.keys_dir));
  // Whoever can write to this folder could add a key, so the folder is checked before the files in
  // it.
  if (dst.st_uid != 0 || (dst.st_mode & (S_IWGRP | S_IWOTH)))
    return wuk::err(fmt::format("the key folder '{}' is not owned and only writable by root", config.keys_dir));

  const auto data = read_file(p);
  if (!data) return wuk::err(fmt::format("'{}' cannot be read", p));
  const auto digest = sha256(*data);
  GDir *dir = g_dir_open(config.keys_dir.c_str(), 0, nullptr);
  if (!dir) return wuk::err(fmt::format("the key folder '{}' cannot be opened", config.keys_dir));
  bool verified = false;
  while (const char *entry = g_dir_read_name(dir)) {
    const std::string key_path = take_text(g_build_filename(config.keys_dir.c_str(), entry, nullptr));
    struct stat kst{};
    // Keys are taken only from root's own files, not through links.
    if (::lstat(key_path.c_str(), &kst) != 0 || !S_ISREG(kst.st_mode) || kst.st_uid != 0 ||
        (kst.st_mode & (S_IWGRP | S_IWOTH)))
      continue;
    const auto key = read_file(key_path);
    // A raw public key has 32 bytes. Unsuitable files are passed over and not reported, so that
    // one of them does not block the remaining keys.
    if (!key || key->size() != 32) continue;
    // The signed message is the 32-byte SHA-256 digest, not the file's content; a signing tool has
    // to sign those same bytes.
    if (ED25519_verify(digest.data(), digest.size(), sig->data(), key->data()) == 1) {
      verified = true;
      break;
    }
  }
  // The loop ends by break and not by return, so the directory is closed on both outcomes.
  g_dir_close(dir);
  if (!verified) return wuk::err(fmt::format("the signature of '{}' is not by a trusted key", p));
  return p;
}

}  // namespace zul::trust
