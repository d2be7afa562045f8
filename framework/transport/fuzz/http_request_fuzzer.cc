// Feeds arbitrary bytes, cut into arbitrary reads, to the HTTPS server's
// request reader (llhttp and what wraps it), driven as a connection drives
// it: a head, then its body read to the end or left unread, then the next
// pipelined request while the connection is kept alive.
//
// Input: a reads byte (seeding the read lengths, from a table of small and
// large reads, and whether each body is read), then the client's bytes.
// Invariants: a refused head carries 400, 414 or 431 and its reason; a head
// keeps the limits (target, field count, head bytes) and no header
// value holds CR or LF; a body with a Content-Length gives exactly that many
// bytes; there is always room to read into.
//
// Build and run as the datagram fuzzer (see its header), target
// zul_http_request_fuzzer, seeds in framework/transport/fuzz/http_request_corpus.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/request/request_reader.h"

using wuk::http::detail::RequestReader;

namespace {

constexpr std::size_t kReads[16] = {1, 1, 2, 3, 5, 8, 13, 64, 255, 700, 1024, 4096, 9000, 16384, 40000, 70000};

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  std::uint32_t seed = data[0] * 2654435761u + 1;
  ++data;
  --size;
  // Limits far below the server's, so that refusals are met often.
  const RequestReader::Limits limits{2048, 12, 300};
  RequestReader r(limits);
  std::size_t pos = 0;
  auto next_random = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  // One read; false at the end of the input.
  auto read = [&]() -> bool {
    if (pos >= size) return false;
    auto room = r.read_room();
    if (room.empty()) fail("no room to read into");
    const std::size_t n = std::min({kReads[next_random() & 15], size - pos, room.size()});
    std::memcpy(room.data(), data + pos, n);
    r.commit(n);
    pos += n;
    return true;
  };

  for (;;) {
    r.begin_next();
    RequestReader::HeadStep step;
    while ((step = r.next_head()) == RequestReader::HeadStep::NeedBytes)
      if (!read()) return 0;
    if (step == RequestReader::HeadStep::Error) {
      const int s = r.reject_status();
      if (s != 400 && s != 414 && s != 431) fail("refused head without 400, 414 or 431");
      if (!r.parse_error() || r.parse_error()->empty()) fail("refused head without a reason");
      return 0;
    }
    const std::string method = r.take_method();
    const std::string target = r.take_target();
    const auto headers = r.take_headers();
    if (target.size() > limits.target_bytes) fail("target over its limit");
    if (headers.size() > limits.header_fields) fail("more header fields than the limit");
    std::size_t head_bytes = method.size() + target.size();
    for (const auto &[name, value] : headers.entries()) {
      if (value.find_first_of("\r\n") != std::string::npos) fail("line break inside a header value");
      head_bytes += name.size() + value.size();
    }
    if (head_bytes > limits.head_bytes) fail("head over its limit");

    const auto length = r.body_length();
    if (next_random() & 1) {
      std::uint64_t got = 0;
      for (;;) {
        wuk::Bytes piece;
        const auto b = r.next_body(piece);
        if (b == RequestReader::BodyStep::Piece) {
          got += piece.size();
        } else if (b == RequestReader::BodyStep::End) {
          break;
        } else if (b == RequestReader::BodyStep::Error) {
          if (!r.parse_error()) fail("body error without a reason");
          return 0;
        } else if (!read()) {
          return 0;
        }
      }
      if (length && got != *length && !r.is_upgrade()) fail("body length differs from its Content-Length");
    } else if (!r.body_ended() && !r.finish_buffered()) {
      return 0;  // body bytes left unread: the connection closes
    }
    if (r.is_upgrade()) {
      (void)r.take_buffered();
      return 0;
    }
    if (!r.keep_alive()) return 0;
  }
}
