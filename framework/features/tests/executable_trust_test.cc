// The executable-trust check on real files: first-party listing and
// ownership, third-party signatures, and the changes that must break them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quzlc/curve25519.h"
#include "support/temp_dir.h"
#include "quzlc/sha.h"
#include "zul/core/executable_trust.hpp"

namespace {

class TrustTree : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: keys and first-party programs are root-owned";
    ASSERT_NE(tmp.path(), "");
    root = tmp.path();
    for (const char *d : {"prefix", "prefix/libexec", "keys", "outside"}) ASSERT_EQ(mkdir((root + "/" + d).c_str(), 0755), 0);
    config.install_prefix = root + "/prefix";
    config.library_owner = 0;
    config.trusted_list = root + "/prefix/trusted-executables";
    config.keys_dir = root + "/keys";
    ED25519_keypair(pub.data(), priv.data());
    write(root + "/keys/release.key", std::string(reinterpret_cast<char *>(pub.data()), pub.size()));
  }
  static void write(const std::string &path, const std::string &text, mode_t mode = 0755) {
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
  }
  static std::string sha_hex(const std::string &text) {
    std::array<std::uint8_t, 32> d{};
    SHA256(reinterpret_cast<const std::uint8_t *>(text.data()), text.size(), d.data());
    std::string out;
    static const char *digits = "0123456789abcdef";
    for (auto b : d) {
      out += digits[b >> 4];
      out += digits[b & 15];
    }
    return out;
  }
  void list(const std::string &path, const std::string &text) {
    std::ofstream(config.trusted_list, std::ios::app) << sha_hex(text) << "  " << path << "\n";
  }
  void sign(const std::string &path, const std::string &text) {
    std::array<std::uint8_t, 32> d{};
    SHA256(reinterpret_cast<const std::uint8_t *>(text.data()), text.size(), d.data());
    std::array<std::uint8_t, 64> sig{};
    ASSERT_EQ(ED25519_sign(sig.data(), d.data(), d.size(), priv.data()), 1);
    write(path + ".sig", std::string(reinterpret_cast<char *>(sig.data()), sig.size()), 0644);
  }

  zul::test::TempDir tmp{"zul-trust"};
  std::string root;
  zul::trust::ExecutableTrustConfig config;
  std::array<std::uint8_t, 32> pub{};
  std::array<std::uint8_t, 64> priv{};
};

}  // namespace

TEST_F(TrustTree, FirstAndThirdParty) {
  const std::string body = "#!/bin/sh\nexit 0\n";
  const std::string exe = root + "/prefix/libexec/ext";
  write(exe, body);
  list(exe, body);
  sign(exe, body);

  // One byte changed after listing and signing.
  const std::string changed = root + "/prefix/libexec/changed";
  list(changed, body);
  sign(changed, body);
  write(changed, body + "#");
  // Group-writable, listed and signed.
  const std::string gw = root + "/prefix/libexec/gw";
  write(gw, body, 0775);
  list(gw, body);
  sign(gw, body);
  // A link inside the prefix to a listed-looking file outside it.
  const std::string out = root + "/outside/ext";
  write(out, body);
  list(out, body);
  sign(out, body);
  const std::string link = root + "/prefix/libexec/link";
  ASSERT_EQ(symlink(out.c_str(), link.c_str()), 0);
  // A folder whose name holds spaces (a build tree's may).
  ASSERT_EQ(mkdir((root + "/prefix/lib exec").c_str(), 0755), 0);
  const std::string spaced = root + "/prefix/lib exec/my ext";
  write(spaced, body);
  list(spaced, body);
  // Listed under another path that only begins like this one.
  const std::string prefix_of = root + "/prefix/libexec/ext2";
  write(prefix_of, body);
  std::ofstream(config.trusted_list, std::ios::app) << sha_hex(body) << "  " << prefix_of << "-old\n";
  // Unlisted and unsigned.
  const std::string plain = root + "/prefix/libexec/plain";
  write(plain, body);

  struct Case {
    const char *what;
    std::string path;
    bool first_party_ok, signed_ok;
  } cases[] = {
      {"listed and signed", exe, true, true},
      {"one byte changed", changed, false, false},
      {"group-writable", gw, false, false},
      {"symlinked out of the prefix", link, false, true},  // the signature still holds where it points
      {"unlisted, unsigned", plain, false, false},
      {"spaces in its path", spaced, true, false},
      {"listed under a longer path", prefix_of, false, false},
      {"outside the prefix", out, false, true},
  };
  for (const auto &c : cases) {
    auto first = zul::trust::check_first_party(c.path, config);
    EXPECT_EQ(first.is_ok(), c.first_party_ok) << c.what << ": " << (first.is_err() ? first.error() : first.value());
    auto sig = zul::trust::check_signed(c.path, config);
    EXPECT_EQ(sig.is_ok(), c.signed_ok) << c.what << ": " << (sig.is_err() ? sig.error() : sig.value());
  }

  // Owned by someone else.
  ASSERT_EQ(chown(exe.c_str(), 65534, 65534), 0);
  EXPECT_TRUE(zul::trust::check_first_party(exe, config).is_err());
  config.library_owner = 65534;
  EXPECT_TRUE(zul::trust::check_first_party(exe, config).is_ok());

  // A key folder others may write to, or a key file not root's, is not trusted.
  ASSERT_EQ(chmod(config.keys_dir.c_str(), 0777), 0);
  EXPECT_TRUE(zul::trust::check_signed(out, config).is_err());
  ASSERT_EQ(chmod(config.keys_dir.c_str(), 0755), 0);
  ASSERT_EQ(chown((config.keys_dir + "/release.key").c_str(), 65534, 65534), 0);
  EXPECT_TRUE(zul::trust::check_signed(out, config).is_err());
}

// The installation's configuration follows the data folder in effect: a data
// folder moved by ZUL_DATA_DIR (a build tree's) moves the prefix and the list.
TEST(TrustConfig, FromInstallFollowsTheDataFolder) {
  const zul::test::TempDir tmp("zul-trust");
  ASSERT_NE(tmp.path(), "");
  const std::string root = tmp.path();
  ASSERT_EQ(mkdir((root + "/data").c_str(), 0755), 0);
  const char *saved = std::getenv("ZUL_DATA_DIR");
  const std::string kept = saved ? saved : "";
  setenv("ZUL_DATA_DIR", (root + "/data").c_str(), 1);
  const auto config = zul::trust::ExecutableTrustConfig::from_install();
  if (saved != nullptr)
    setenv("ZUL_DATA_DIR", kept.c_str(), 1);
  else
    unsetenv("ZUL_DATA_DIR");
  EXPECT_EQ(config.install_prefix, root);
  EXPECT_EQ(config.trusted_list, root + "/data/trusted-executables");
}
