// Access to the test oracles of the crypto library: Debian's Python with its
// cryptography module and test vectors, and the openssl command-line tool. A
// missing oracle makes the test fail with a message naming the Debian package
// (never a silent skip).
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/oracle.hpp"
#include "support/temp_dir.h"

namespace quzlc_test {

inline bool file_exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Debian's Python (the one on PATH may lack Debian's modules).
inline const char *debian_python() { return QUZLC_TEST_PYTHON; }

// Runs `command` through the shell (the commands use redirections),
// feeding `input` on standard input, and returns standard output.
// exit_status receives the exit status (-1: it did not run or exit).
inline std::string run_command(const std::string &command, const std::string &input,
                               int *exit_status) {
  auto result = zul::test::run_oracle({"/bin/sh", "-c", command}, input);
  *exit_status = result ? result->exit_status : -1;
  return result ? std::move(result->out) : std::string();
}


// A scratch folder for the openssl tool's files (the shared temporary
// folder, "<stem>-XXXXXX"): commands run inside it and must succeed, files
// are read and written by name; removed with the object, also when a failed
// ASSERT ends the test.
class ToolDir {
 public:
  explicit ToolDir(const std::string &stem) : tmp_(stem), dir_(tmp_.path()) {}
  void run(const std::string &command) {
    int status;
    const std::string out = run_command("cd " + dir_ + " && " + command + " 2>&1", "", &status);
    EXPECT_EQ(0, status) << command << ": " << out;
  }
  std::vector<uint8_t> read(const std::string &name) const {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void write(const std::string &name, const std::vector<uint8_t> &bytes) const {
    std::ofstream out(dir_ + "/" + name, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const std::string &path() const { return dir_; }

 private:
  zul::test::TempDir tmp_;
  const std::string &dir_;
};

// Runs a Python program with Debian's Python; fails the test when Python or a
// module it imports is missing.
inline std::string run_python(const std::string &program, const std::string &input) {
  if (!file_exists(debian_python())) {
    ADD_FAILURE() << "oracle missing: " << debian_python()
                  << " (install the Debian packages listed in scripts/deps/tests/crypto.txt)";
    return {};
  }
  auto result = zul::test::run_oracle({debian_python(), "-c", program}, input);
  if (!result || result->exit_status != 0) {
    ADD_FAILURE() << "oracle failed: " << debian_python() << " exited with "
                  << (result ? result->exit_status : -1) << " (is python3-cryptography installed?)"
                  << (result ? "\n" + result->err : std::string());
    return result ? std::move(result->out) : std::string();
  }
  return std::move(result->out);
}

// Path of the openssl command-line tool, or empty with a test failure.
inline std::string openssl_tool() {
  for (const char *p : {"/usr/bin/openssl", "/usr/local/bin/openssl"}) {
    if (file_exists(p)) return p;
  }
  ADD_FAILURE() << "oracle missing: the openssl command-line tool (Debian package openssl)";
  return {};
}

// Folder of python3-cryptography-vectors' files, or empty with a test failure.
inline std::string vectors_dir() {
  const std::string dir = QUZLC_TEST_VECTORS_HINT;
  if (!file_exists(dir + "/hashes")) {
    ADD_FAILURE() << "oracle missing: " << dir
                  << " (Debian package python3-cryptography-vectors)";
    return {};
  }
  return dir;
}

}  // namespace quzlc_test
