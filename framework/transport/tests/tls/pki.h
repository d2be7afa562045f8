// The test PKI made at build time, and small helpers around it.
#pragma once

#include <string>
#include <utility>

namespace zul_tls_test {

std::string pki(const std::string &name);  // path of a file of the test PKI
std::string read_file(const std::string &path);
// Runs a command line; its standard output (and whether it exited with 0).
std::pair<bool, std::string> run(const std::string &command_line);

}  // namespace zul_tls_test
