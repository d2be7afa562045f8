// A temporary folder holding a self-signed P-256 certificate for localhost and
// 127.0.0.1 (cert.pem) and its key (key.pem), made once per test program with
// the openssl command-line tool.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace wuk::test {

inline const std::string &localhost_cert_dir() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/wuk-cert-XXXXXX";
    const char *made = mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    std::string d = made ? made : "/tmp";
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost"
                      " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " + d + "/key.pem -out " + d +
                      "/cert.pem 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return d;
  }();
  return dir;
}

}  // namespace wuk::test
