// The viewer's command line: a fixed table of entries that drives both the
// parser and the usage text, filling the values of
// model/command_line_options.hpp.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/command_line_options.hpp"

namespace zul::viewer::command_line {

// `args` are the process arguments with the program path first;
// `connect_url` is the environment's ZUL_CONNECT_URL when it exists.
std::variant<CommandLineOptions, CommandLineOptions::Exit> parse(const std::vector<std::string> &args,
                                                                 const std::optional<std::string> &connect_url);
// Reads the process arguments and the environment; writes and exits
// instead of returning when the arguments ask for help or hold an error.
CommandLineOptions parse(int argc, char **argv);
// The usage text, its last line feed included.
std::string usage(const std::vector<std::string> &args);

}  // namespace zul::viewer::command_line
