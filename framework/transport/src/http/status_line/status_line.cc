/*
 * Checks fixed character positions in the line, then reads the numbers from those same positions;
 * the reason is a view into the caller's text and lives no longer.
 */
#include "http/status_line/status_line.h"

namespace wuk::http {

std::optional<StatusLine> parse_status_line(std::string_view line) {
  auto digit = [&](std::size_t i) { return line[i] >= '0' && line[i] <= '9'; };
  // "HTTP/1.1 200" is the shortest.
  if (line.size() < 12 || !line.starts_with("HTTP/") || !digit(5) || line[6] != '.' || !digit(7) || line[8] != ' ' ||
      !digit(9) || !digit(10) || !digit(11))
    return std::nullopt;
  if (line.size() > 12 && line[12] != ' ') return std::nullopt;
  StatusLine s;
  s.major = line[5] - '0';
  s.minor = line[7] - '0';
  s.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  // "HTTP/1.1 200 " has size 13: the reason is empty.
  if (line.size() > 12) s.reason = line.substr(13);
  return s;
}

}  // namespace wuk::http
