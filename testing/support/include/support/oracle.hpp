// Runs an oracle program (a command-line tool whose answer a test compares
// with ours) with arguments and standard input, and collects what it says.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zul::test {

struct OracleResult {
  int exit_status = -1;  // the exit code; -1 when it did not exit normally
  std::string out;
  std::string err;
};

// The full path of a program on PATH, or nothing (tests skip naming it).
std::optional<std::string> find_program(const std::string &name);

// Runs argv[0] (searched on PATH) with the rest as arguments, feeding input
// on its standard input; nothing when it could not be started.
std::optional<OracleResult> run_oracle(const std::vector<std::string> &argv, const std::string &input = {});

}  // namespace zul::test
