// Drives the HTTPS server's request reader over a client's bytes as a
// connection drives it (a head, its body read to the end, then the next
// pipelined request while the connection is kept alive), with the reads cut
// where the caller says, and writes down what the reader made of them: per
// request its method, target, version, fields and body, then how reading
// ended. Two runs over the same bytes must give the same text however the
// reads were cut. Shared by the split fuzz target and the reader's tests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "http/request/request_reader.h"

namespace wuk::http::detail::transcript {

// Printable ASCII as is (but the backslash), anything else as \xNN.
inline void append_escaped(std::string &out, std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
}

// `next_read()` gives the length of each read (0: as much as there is room
// for), cut further by the room the reader offers.
template <class NextRead>
std::string read_requests(std::string_view input, RequestReader::Limits limits, NextRead next_read) {
  RequestReader r(limits);
  std::size_t pos = 0;
  // One read; false at the end of the input.
  auto read = [&]() -> bool {
    if (pos >= input.size()) return false;
    auto room = r.read_room();
    std::size_t n = next_read();
    if (n == 0) n = room.size();
    n = std::min({n, input.size() - pos, room.size()});
    std::memcpy(room.data(), input.data() + pos, n);
    r.commit(n);
    pos += n;
    return true;
  };
  std::string out;
  for (;;) {
    r.begin_next();
    RequestReader::HeadStep step;
    while ((step = r.next_head()) == RequestReader::HeadStep::NeedBytes)
      if (!read()) return out + "end of input";
    if (step == RequestReader::HeadStep::Error)
      return out + "refused " + std::to_string(r.reject_status()) + ": " + r.parse_error().value_or("");
    const int major = r.http_major(), minor = r.http_minor();
    append_escaped(out, r.take_method());
    out += ' ';
    append_escaped(out, r.take_target());
    out += " HTTP/" + std::to_string(major) + "." + std::to_string(minor);
    const HeaderMap headers = r.take_headers();
    for (const auto &[name, value] : headers.entries()) {
      out += " [";
      append_escaped(out, name);
      out += ": ";
      append_escaped(out, value);
      out += ']';
    }
    out += " body '";
    for (;;) {
      Bytes piece;
      const auto b = r.next_body(piece);
      if (b == RequestReader::BodyStep::Piece) {
        append_escaped(out, std::string_view(reinterpret_cast<const char *>(piece.data()), piece.size()));
      } else if (b == RequestReader::BodyStep::End) {
        break;
      } else if (b == RequestReader::BodyStep::Error) {
        return out + "' body refused: " + r.parse_error().value_or("");
      } else if (!read()) {
        return out + "' end of input";
      }
    }
    out += "'\n";
    if (r.is_upgrade()) {
      // What follows the head is the new protocol's: all of it, however it came.
      std::string rest;
      const auto buffered = r.take_buffered();
      rest.assign(buffered.begin(), buffered.end());
      rest.append(input.substr(pos));
      out += "upgrade, then '";
      append_escaped(out, rest);
      return out + "'";
    }
    if (!r.keep_alive()) return out + "closed";
  }
}

}  // namespace wuk::http::detail::transcript
