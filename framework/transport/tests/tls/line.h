// Lines over a TLS stream, as the tests' peers send and answer them.
#pragma once

#include <cstdint>
#include <string>

#include "wuk/runtime/runtime.h"
#include "wuk/tls/stream.h"

namespace zul_tls_test {

// Reads until a line has come, the stream ends or a read fails: what came.
inline wuk::rt::Task<std::string> read_line(wuk::tls::TlsStream &s) {
  std::string got;
  std::uint8_t buf[256];
  while (got.find('\n') == std::string::npos) {
    auto r = s.read(buf);
    auto n = co_await std::move(r);
    if (n.is_err() || n.value() == 0) break;
    got.append(reinterpret_cast<char *>(buf), n.value());
  }
  co_return got;
}

// Writes a line and reads the peer's answer, on the calling thread.
inline std::string exchange(wuk::tls::TlsStream &s, const std::string &line) {
  return wuk::rt::runtime().block_on([&]() -> wuk::rt::Task<std::string> {
    auto w = s.write_all(std::span(reinterpret_cast<const std::uint8_t *>(line.data()), line.size()));
    if ((co_await std::move(w)).is_err()) co_return "write failed";
    auto answer = read_line(s);
    co_return co_await std::move(answer);
  }());
}

}  // namespace zul_tls_test
