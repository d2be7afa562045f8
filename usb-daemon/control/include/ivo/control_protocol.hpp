// The control socket's text protocol: the frame (four hexadecimal digits of
// body length, then the body), the split of a body into name and arguments,
// comma-separated argument lists with backslash escapes, and the level names.
// Everything here is pure: the socket server cuts and builds frames with it,
// the command dispatcher splits bodies with it, and the fuzz target drives it
// with what local clients send.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wuk/runtime/result.h"

namespace ivo::control {

// A body carries at most this many bytes, in both directions.
inline constexpr std::size_t kMaxBodyLength = 0xFFFF;
inline constexpr std::size_t kHeaderLength = 4;

// The header of a body of `length` bytes: four upper-case hexadecimal
// digits ("%04zX"), or E2BIG when the length does not fit.
wuk::Result<std::string, int> encodeMsgLength(std::size_t length);

// The body length of a received header. The header must be exactly four
// hexadecimal digits (either case): EINVAL for any other size or character
// (a sign, a blank, "0x"). A received header can never exceed 0xFFFF, but the
// check stays so that the rule is written where it is enforced.
wuk::Result<std::size_t, int> decodeMsgLength(std::string_view header);

// A whole frame (header and body), or E2BIG.
wuk::Result<std::string, int> frame(std::string_view body);

// Removes the NUL bytes at the end of a received body.
std::string_view trimTrailingNuls(std::string_view body);

struct Command {
  std::string name;
  std::string args;
};

// `name` up to the first blank, `args` everything after it.
Command splitCommand(std::string_view body);

// Splits an argument list at commas; a backslash makes the next character
// literal. None when the list ends in a lone backslash. An empty text is an
// empty list.
std::optional<std::vector<std::string>> splitArguments(std::string_view args, char separator = ',');

// Doubles every backslash, then puts a backslash before every character of
// `characters` (the daemon always escapes ",").
std::string escapeArgument(std::string_view text, std::string_view characters = ",");

// "emergency" ... "debug" for 0 ... 7; empty above.
std::string_view logLevelName(int level);
// The level of an exact name, or -1.
int parseLogLevelName(std::string_view name);

// The body of a message: `name`, a blank and `args` (the blank also when
// `args` is empty; the end markers are sent as bare words by their callers).
std::string messageBody(std::string_view name, std::string_view args);

}  // namespace ivo::control
