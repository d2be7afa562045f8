/*
 * Holds the text rules of the control socket: a frame is a hexadecimal length header followed by a
 * body, and a body is a command word, a space and its arguments. Outgoing text goes through
 * messageBody() and frame(); incoming text goes through decodeMsgLength(), then splitCommand() and
 * splitArguments(). The functions share no mutable state, and malformed input comes back as an
 * errno, a message, nullopt or -1 depending on the function.
 */
#include "ivo/control_protocol.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fmt/core.h>

#include "ivo/log.hpp"
#include "zul/core/enum_text.hpp"

namespace ivo::control {

// The format pads to four digits but does not cut longer numbers, so the limit check has to come
// first. A length of 26 gives "001A".
wuk::Result<std::string, int> encodeMsgLength(std::size_t length) {
  if (length > kMaxBodyLength) return wuk::err(E2BIG);
  return fmt::format("{:04X}", length);
}

namespace {
int protocol_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

wuk::Result<std::size_t, int> decodeMsgLength(std::string_view header) {
  if (header.size() != kHeaderLength) return wuk::err(EINVAL);
  std::size_t value = 0;
  for (char c : header) {
    int digit = protocol_hex_digit(c);
    if (digit < 0) return wuk::err(EINVAL);
    value = value * 16 + static_cast<std::size_t>(digit);
  }
  if (value > kMaxBodyLength) return wuk::err(E2BIG);
  return value;
}

wuk::Result<std::string, int> frame(std::string_view body) {
  auto header = encodeMsgLength(body.size());
  if (header.is_err()) return wuk::err(header.error());
  std::string out = std::move(header).value();
  out.append(body);
  return out;
}

std::string_view trimTrailingNuls(std::string_view body) {
  while (!body.empty() && body.back() == '\0') body.remove_suffix(1);
  return body;
}

// Cuts at the first space only: "set a b" becomes "set" and "a b". Without a space the whole body
// is the command and the arguments are empty.
Command splitCommand(std::string_view body) {
  auto space = body.find(' ');
  if (space == std::string_view::npos) return {std::string(body), {}};
  return {std::string(body.substr(0, space)), std::string(body.substr(space + 1))};
}

// With ',' as separator, "a\,b,c" gives "a,b" and "c". Empty input gives no items, yet "a," gives
// "a" and an empty item. A backslash with nothing after it yields nullopt.
std::optional<std::vector<std::string>> splitArguments(std::string_view args, char separator) {
  std::vector<std::string> list;
  if (args.empty()) return list;
  std::string current;
  for (std::size_t i = 0; i < args.size(); ++i) {
    char c = args[i];
    if (c == '\\') {
      if (i + 1 == args.size()) return std::nullopt;
      current.push_back(args[++i]);
    } else if (c == separator) {
      list.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  list.push_back(std::move(current));
  return list;
}

// Backslashes are doubled before the special characters get theirs; the other way round, the added
// escapes would be doubled too. With ',' special, "a,b" becomes "a\,b", which splitArguments()
// turns back.
std::string escapeArgument(std::string_view text, std::string_view characters) {
  std::string doubled;
  doubled.reserve(text.size());
  for (char c : text) {
    if (c == '\\') doubled.push_back('\\');
    doubled.push_back(c);
  }
  for (char special : characters) {
    if (special == '\\') continue;  // already doubled
    std::string next;
    next.reserve(doubled.size());
    for (char c : doubled) {
      if (c == special) next.push_back('\\');
      next.push_back(c);
    }
    doubled = std::move(next);
  }
  return doubled;
}

namespace {
// The log levels as the control socket's "loglevel" message names them.
constexpr auto kProtocolLevelNames = zul::enum_texts<int>({
    {log::kEmergency, "emergency"},
    {log::kAlert, "alert"},
    {log::kCritical, "critical"},
    {log::kError, "error"},
    {log::kWarning, "warning"},
    {log::kNotice, "notice"},
    {log::kInfo, "info"},
    {log::kDebug, "debug"},
});
}  // namespace

std::string_view logLevelName(int level) { return kProtocolLevelNames.text(level, {}); }

int parseLogLevelName(std::string_view name) { return kProtocolLevelNames.parse(name).value_or(-1); }

std::string messageBody(std::string_view name, std::string_view args) {
  std::string body;
  body.reserve(name.size() + 1 + args.size());
  body.append(name).push_back(' ');
  body.append(args);
  return body;
}

}  // namespace ivo::control

namespace ivo::control {

wuk::Result<ShareIdArgs, std::string> parseShareIdArgs(std::string_view args) {
  auto space = args.find(' ');
  if (space == std::string_view::npos) return wuk::err(std::string("share_id needs '<device_id> <spec>'"));
  std::string id_text(args.substr(0, space));
  errno = 0;
  char *end = nullptr;
  // strtoll reports overflow through errno alone, hence the reset above, and stops at the first
  // non-digit, so "12x" is caught by *end.
  long long value = id_text.empty() ? 0 : std::strtoll(id_text.c_str(), &end, 10);
  if (id_text.empty() || errno != 0 || !end || *end != '\0' || value < INT32_MIN || value > INT32_MAX)
    return wuk::err("share_id device id '" + id_text + "' is not an int32");
  if (value == 0) return wuk::err(std::string("share_id device id 0 is reserved"));
  return ShareIdArgs{static_cast<std::int32_t>(value), std::string(args.substr(space + 1))};
}

}  // namespace ivo::control
