// A temporary folder holding a self-signed P-256 certificate for localhost and
// 127.0.0.1 (cert.pem) and its key (key.pem), made with the openssl
// command-line tool when a test first asks for it, once per test program.
//
// The folder itself is made when the program starts and removed when it
// exits. Its name goes into the environment, so that a process the program
// starts (a death test's child, which runs the test again, or a helper
// program) uses it, making the certificate there if it is not there yet,
// rather than making a folder of its own that nobody would remove: such a
// child often ends by a signal, before any clean-up could run.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

#include "support/temp_dir.h"

namespace wuk::test {

inline constexpr const char *kLocalhostCertDirVariable = "WUK_TEST_LOCALHOST_CERT_DIR";

// The folder's owner: the process that made it removes it at exit (not a
// forked child that exits through the same destructors).
struct LocalhostCertFolder {
  std::string path;
  pid_t owner = -1;
  LocalhostCertFolder() {
    if (const char *inherited = std::getenv(kLocalhostCertDirVariable); inherited && *inherited) {
      path = inherited;
      return;
    }
    path = zul::test::make_temp_dir("wuk-cert", true);  // some tests put sockets there too
    if (path.empty()) return;
    owner = ::getpid();
    ::setenv(kLocalhostCertDirVariable, path.c_str(), 1);
  }
  LocalhostCertFolder(const LocalhostCertFolder &) = delete;
  LocalhostCertFolder &operator=(const LocalhostCertFolder &) = delete;
  ~LocalhostCertFolder() {
    if (owner != ::getpid() || path.empty()) return;
    zul::test::remove_tree(path);
  }
};

inline const LocalhostCertFolder &localhost_cert_folder() {
  static const LocalhostCertFolder folder;
  return folder;
}

// Made before main, while the program has one thread (setenv), and before
// any test could start a process.
inline const bool localhost_cert_folder_made = !localhost_cert_folder().path.empty();

inline const std::string &localhost_cert_dir() {
  static const bool made = [] {
    const std::string &d = localhost_cert_folder().path;
    EXPECT_NE(d, "") << "no temporary folder in " << zul::test::temp_root();
    if (d.empty()) return false;
    if (std::filesystem::exists(d + "/cert.pem") && std::filesystem::exists(d + "/key.pem")) return true;
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost"
                      " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " + d + "/key.pem -out " + d +
                      "/cert.pem 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return true;
  }();
  (void)made;
  return localhost_cert_folder().path;
}

}  // namespace wuk::test
