// Reading and writing whole messages on any poll-based stream (the TCP
// stream, the TLS stream) for the proxy conversations.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "wuk/net/io_error.h"
#include "wuk/runtime/poll.h"
#include "wuk/runtime/result.h"
#include "wuk/runtime/task.h"

namespace wuk::net::proxy_detail {

inline IoError to_io(const std::error_code &c) { return IoError::from_code(c); }
inline IoError to_io(const IoError &e) { return e; }

template <class S>
rt::Task<Result<Ok, IoError>> write_all(S &s, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    auto w = rt::poll_fn([&](rt::Context &cx) { return s.poll_write(cx, data.subspan(done)); });
    auto r = co_await std::move(w);
    if (r.is_err()) co_return err(to_io(r.error()));
    if (r.value() == 0) co_return err(IoError(IoErrorKind::WriteZero, "failed to write whole buffer"));
    done += r.value();
  }
  if constexpr (requires(rt::Context &cx) { s.poll_flush(cx); }) {
    auto f = rt::poll_fn([&](rt::Context &cx) { return s.poll_flush(cx); });
    auto r = co_await std::move(f);
    if (r.is_err()) co_return err(to_io(r.error()));
  }
  co_return ok;
}

template <class S>
rt::Task<Result<Ok, IoError>> write_all(S &s, std::string_view text) {
  auto t = write_all(s, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
  co_return co_await std::move(t);
}

// Some bytes; 0 at the end of the stream.
template <class S>
rt::Task<Result<std::size_t, IoError>> read_some(S &s, std::span<std::uint8_t> buf) {
  auto rd = rt::poll_fn([&](rt::Context &cx) { return s.poll_read(cx, buf); });
  auto r = co_await std::move(rd);
  if (r.is_err()) co_return err(to_io(r.error()));
  co_return r.value();
}

// Exactly buf.size() bytes, or UnexpectedEof.
template <class S>
rt::Task<Result<Ok, IoError>> read_exact(S &s, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto t = read_some(s, buf.subspan(got));
    auto r = co_await std::move(t);
    if (r.is_err()) co_return err(std::move(r.error()));
    if (r.value() == 0) co_return err(IoError(IoErrorKind::UnexpectedEof, "early eof"));
    got += r.value();
  }
  co_return ok;
}

}  // namespace wuk::net::proxy_detail
