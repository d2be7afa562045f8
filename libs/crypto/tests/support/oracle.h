// Access to the test oracles of the crypto library: Debian's Python with its
// cryptography module and test vectors, and the openssl command-line tool. A
// missing oracle makes the test fail with a message naming the Debian package
// (never a silent skip).
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace quzlc_test {

inline bool file_exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Debian's Python (the one on PATH may lack Debian's modules).
inline const char *debian_python() { return QUZLC_TEST_PYTHON; }

// Runs `command` through the shell, feeding `input` on standard input, and
// returns standard output. exit_status receives the exit status.
inline std::string run_command(const std::string &command, const std::string &input,
                               int *exit_status) {
  char in_path[] = "/tmp/quzlc-oracle-in-XXXXXX";
  const int fd = mkstemp(in_path);
  if (fd < 0) {
    *exit_status = -1;
    return {};
  }
  FILE *in = fdopen(fd, "w");
  fwrite(input.data(), 1, input.size(), in);
  fclose(in);
  const std::string full = command + " < " + in_path;
  FILE *p = popen(full.c_str(), "r");
  std::string out;
  if (p != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    const int status = pclose(p);
    *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } else {
    *exit_status = -1;
  }
  unlink(in_path);
  return out;
}

// Runs a Python program with Debian's Python; fails the test when Python or a
// module it imports is missing.
inline std::string run_python(const std::string &program, const std::string &input) {
  if (!file_exists(debian_python())) {
    ADD_FAILURE() << "oracle missing: " << debian_python()
                  << " (install the Debian packages listed in scripts/deps/tests/crypto.txt)";
    return {};
  }
  char prog_path[] = "/tmp/quzlc-oracle-py-XXXXXX";
  const int fd = mkstemp(prog_path);
  if (fd < 0) {
    ADD_FAILURE() << "cannot create a temporary file";
    return {};
  }
  FILE *f = fdopen(fd, "w");
  fwrite(program.data(), 1, program.size(), f);
  fclose(f);
  int status = 0;
  std::string out = run_command(std::string(debian_python()) + " " + prog_path, input, &status);
  unlink(prog_path);
  if (status != 0) {
    ADD_FAILURE() << "oracle failed: " << debian_python() << " exited with " << status
                  << " (is python3-cryptography installed?)";
  }
  return out;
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
