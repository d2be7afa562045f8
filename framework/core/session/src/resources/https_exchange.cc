// The downloads' HTTP/1.1 client: one request per connection (the request
// says "Connection: close"), no redirects, no content codings; the body is
// read as Content-Length, chunked or up to the end of the connection says.
#include "https_exchange.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <wuk/capi/bridge.hpp>
#include <wuk/net/names.h>
#include <wuk/websocket/connector.h>
#include <zul/log.hpp>

#include "zul/session/connector.hpp"
#include "zul/session/download_name.hpp"
#include "zul/session/resource.hpp"

namespace zul::session {

namespace {

constexpr std::size_t kHttpsMaxHeadSize = 64 * 1024;
constexpr std::size_t kHttpsMaxChunkLine = 1024;
constexpr std::size_t kHttpsReadSize = 64 * 1024;
// The largest piece of a body handed on at once: several TLS records, so
// that the part file is written in few large writes (each one a trip to the
// blocking pool and back), and still a bounded amount per download.
constexpr std::size_t kHttpsPieceSize = 256 * 1024;
// The longest wait for data on the connection.
constexpr auto kHttpsReadTimeout = std::chrono::seconds(5);

// Runs a task made by `start` on the thread-default main context and hands
// its output to `done` there (nullopt when the cancellable fired first).
template <class T, class Start>
void https_run_local(GCancellable *cancellable, Start start, std::function<void(std::optional<T>)> done) {
  struct State {
    std::optional<T> out;
    std::function<void(std::optional<T>)> done;
  };
  auto *state = new State{std::nullopt, std::move(done)};
  wuk::capi::spawn_local_task(
      nullptr, cancellable,
      [](GObject *, GAsyncResult *res, gpointer data) {
        std::unique_ptr<State> st(static_cast<State *>(data));
        GError *error = nullptr;
        const bool ok = wuk::capi::finish_boolean(res, &error);
        if (error) g_error_free(error);
        st->done(ok ? std::move(st->out) : std::nullopt);
      },
      state,
      wuk::capi::make_operation(nullptr, std::move(start), [state](T out) {
        state->out.emplace(std::move(out));
        return wuk::capi::TaskOutcome::boolean(true);
      }));
}

}  // namespace

class HttpsExchange {
 public:
  std::unique_ptr<wuk::tls::TlsStream> tls;
  std::string buffered;  // read beyond what has been consumed
  enum class Framing { Length, Chunked, UntilClose } framing = Framing::UntilClose;
  std::uint64_t remaining = 0;  // of the body (Length) or of the current chunk (Chunked)
  bool in_chunk = false;
  bool finished = false;
  bool at_end = false;  // the connection ended while a piece was read

  // One read of the connection into `to`: the bytes read, 0 at its end, or
  // nothing with `error` set.
  wuk::rt::Task<std::optional<std::size_t>> read_into(std::span<std::uint8_t> to, std::string &error) {
    auto reading = wuk::rt::timeout(kHttpsReadTimeout, tls->read(to));
    auto r = co_await std::move(reading);
    if (!r) {
      error = "operation timed out";
      co_return std::nullopt;
    }
    if (r->is_err()) {
      error = r->error().message();
      co_return std::nullopt;
    }
    co_return r->value();
  }

  // More bytes into `buffered`; false with `error` at a failure, false
  // without one at the end of the connection. Reads go straight into
  // `buffered`'s spare room (no buffer of their own made per read).
  wuk::rt::Task<bool> fill(std::string &error) {
    if (at_end) co_return false;
    const std::size_t had = buffered.size();
    buffered.resize(had + kHttpsReadSize);
    auto reading = read_into(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t *>(buffered.data()) + had,
                                                     kHttpsReadSize),
                             error);
    auto n = co_await std::move(reading);
    buffered.resize(had + n.value_or(0));
    if (!n) co_return false;
    if (*n == 0) {
      at_end = true;
      co_return false;
    }
    co_return true;
  }

  // Up to `want` bytes of the body read straight into a piece of their
  // own (nothing is copied on the way): one read that waits, then what
  // the connection has at once, without waiting for more (a slow server's
  // bytes are handed on as they come). Ends early at the end of the
  // connection (`at_end`); nothing with `error` at a failure.
  wuk::rt::Task<std::optional<std::string>> read_direct(std::size_t want, std::string &error) {
    std::string piece(want, '\0');
    auto *base = reinterpret_cast<std::uint8_t *>(piece.data());
    auto first = read_into(std::span<std::uint8_t>(base, want), error);
    auto n = co_await std::move(first);
    if (!n) co_return std::nullopt;
    std::size_t got = *n;
    if (got == 0) at_end = true;
    while (got < want && !at_end) {
      const std::span<std::uint8_t> room(base + got, want - got);
      // One poll: ready with the read's result, or nothing when the read
      // would wait (a poll that is pending consumes nothing).
      auto now = wuk::rt::poll_fn([this, room](wuk::rt::Context &cx) -> wuk::rt::Poll<std::optional<wuk::tls::IoResult>> {
        auto p = tls->poll_read(cx, room);
        if (p.is_pending()) return std::optional<wuk::tls::IoResult>();
        return std::optional<wuk::tls::IoResult>(p.take());
      });
      auto r = co_await std::move(now);
      if (!r) break;
      if (r->is_err()) {
        error = r->error().message();
        co_return std::nullopt;
      }
      if (r->value() == 0) at_end = true;
      got += r->value();
    }
    piece.resize(got);
    co_return piece;
  }

  // A CRLF-terminated line of a chunked body, without the CRLF.
  wuk::rt::Task<bool> chunk_line(std::string &line, std::string &error) {
    while (true) {
      const auto end = buffered.find("\r\n");
      if (end != std::string::npos) {
        line = buffered.substr(0, end);
        buffered.erase(0, end + 2);
        co_return true;
      }
      if (buffered.size() > kHttpsMaxChunkLine) {
        error = "invalid chunked body";
        co_return false;
      }
      auto filling = fill(error);
      if (!co_await std::move(filling)) {
        if (error.empty()) error = "incomplete chunked body";
        co_return false;
      }
    }
  }

  // The next piece of the body (empty at its end).
  wuk::rt::Task<std::pair<std::string, std::string>> read_piece() {
    using Out = std::pair<std::string, std::string>;
    std::string error;
    if (finished) co_return Out{};
    if (framing == Framing::Chunked && !in_chunk) {
      std::string line;
      auto reading = chunk_line(line, error);
      if (!co_await std::move(reading)) co_return Out{std::string(), error};
      std::string_view size = line;
      if (auto semi = size.find(';'); semi != std::string_view::npos) size = size.substr(0, semi);
      if (!https_parse_u64(https_trim(size), remaining, 16)) co_return Out{std::string(), "invalid chunked body"};
      if (remaining == 0) {
        // The trailer: lines up to the empty one.
        do {
          auto trailer = chunk_line(line, error);
          if (!co_await std::move(trailer)) co_return Out{std::string(), error};
        } while (!line.empty());
        finished = true;
        co_return Out{};
      }
      in_chunk = true;
    }
    if (framing != Framing::UntilClose && remaining == 0) {
      finished = true;
      co_return Out{};
    }
    std::size_t want = kHttpsPieceSize;
    if (framing != Framing::UntilClose) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, remaining));
    std::string piece;
    if (!buffered.empty()) {
      // What came with the head or a chunk's line first.
      const std::size_t n = std::min(want, buffered.size());
      piece = buffered.substr(0, n);
      buffered.erase(0, n);
    } else {
      auto reading = read_direct(want, error);
      auto read = co_await std::move(reading);
      if (!read) co_return Out{std::string(), error};
      piece = std::move(*read);
      if (piece.empty()) {
        // The server's count decides whether a body cut short is complete.
        finished = true;
        if (framing == Framing::Chunked) co_return Out{std::string(), "incomplete chunked body"};
        co_return Out{};
      }
    }
    if (framing != Framing::UntilClose) remaining -= piece.size();
    if (framing == Framing::Chunked && remaining == 0) {
      std::string line;
      auto crlf = chunk_line(line, error);
      if (!co_await std::move(crlf)) co_return Out{std::string(), error};
      if (!line.empty()) co_return Out{std::string(), "invalid chunked body"};
      in_chunk = false;
    }
    co_return Out{std::move(piece), std::string()};
  }
};

namespace {

// The exchange stays alive while its read runs.
wuk::rt::Task<std::pair<std::string, std::string>> read_piece_of(std::shared_ptr<HttpsExchange> exchange) {
  auto reading = exchange->read_piece();
  co_return co_await std::move(reading);
}

wuk::rt::Task<ExchangeOutcome> run_exchange(HttpsTarget target, std::string request) {
  ExchangeOutcome out;
  auto parsed = wuk::net::Endpoint::parse(target.host + ":" + std::to_string(target.port));
  if (parsed.is_err()) {
    out.error = parsed.error().display();
    co_return out;
  }
  wuk::net::Endpoint endpoint = std::move(parsed).value();
  auto proxying = build_proxy_config(target.proxy, endpoint);
  ProxyConfigOutcome proxy = co_await std::move(proxying);
  if (proxy.error) {
    out.error = proxy.error->message;
    co_return out;
  }
  wuk::websocket::Destination destination = wuk::websocket::DirectDestination{};
  if (proxy.config) {
    destination = wuk::websocket::ProxyDestination{std::move(*proxy.config), endpoint.port()};
  } else {
    auto resolving = resolve_addr(endpoint);
    ResolvedAddr resolved = co_await std::move(resolving);
    if (!resolved.addr) {
      out.error = resolved.error->message;
      co_return out;
    }
    destination = wuk::websocket::DirectDestination{*resolved.addr};
  }
  auto ready =
      wuk::websocket::WebSocketConnectorConfigBuilder::create(std::move(destination), endpoint.server_name()).with_empty_path();
  if (target.pin) ready = std::move(ready).with_trusted_certificate(*target.pin);
  auto config = std::move(ready).build();
  if (config.is_err()) {
    out.error = config.error().display();
    co_return out;
  }
  auto connector = std::make_unique<wuk::websocket::WebSocketConnector>(std::move(config).value());
  auto opening = connector->open_tls_stream();
  auto opened = co_await std::move(opening);
  if (opened.is_err()) {
    out.error = opened.error().text();
    co_return out;
  }
  auto exchange = std::make_shared<HttpsExchange>();
  exchange->tls = std::move(opened.value());
  auto writing = wuk::rt::timeout(
      kHttpsReadTimeout, exchange->tls->write_all(std::span<const std::uint8_t>(
                        reinterpret_cast<const std::uint8_t *>(request.data()), request.size())));
  auto written = co_await std::move(writing);
  if (!written) {
    out.error = "operation timed out";
    co_return out;
  }
  if (written->is_err()) {
    out.error = written->error().message();
    co_return out;
  }
  // Interim (1xx) answers are skipped.
  while (true) {
    std::size_t end;
    while ((end = exchange->buffered.find("\r\n\r\n")) == std::string::npos) {
      if (exchange->buffered.size() > kHttpsMaxHeadSize) {
        out.error = "response header too large";
        co_return out;
      }
      std::string error;
      auto filling = exchange->fill(error);
      if (!co_await std::move(filling)) {
        out.error = error.empty() ? "connection closed before the response" : error;
        co_return out;
      }
    }
    if (end + 4 > kHttpsMaxHeadSize) {
      out.error = "response header too large";
      co_return out;
    }
    std::string error;
    if (!parse_response_head(std::string_view(exchange->buffered).substr(0, end + 4), out.head, error)) {
      out.error = "invalid HTTP response: " + error;
      co_return out;
    }
    exchange->buffered.erase(0, end + 4);
    if (out.head.status >= 200) break;
  }
  const std::string *te = out.head.header("Transfer-Encoding");
  const std::string *cl = out.head.header("Content-Length");
  if (te && !https_iequals(https_trim(*te), "identity")) {
    if (!https_iequals(https_trim(*te), "chunked")) {
      out.error = "invalid HTTP response: unsupported transfer coding";
      co_return out;
    }
    exchange->framing = HttpsExchange::Framing::Chunked;
  } else if (cl) {
    if (!https_parse_u64(https_trim(*cl), exchange->remaining)) {
      out.error = "invalid HTTP response: invalid Content-Length";
      co_return out;
    }
    exchange->framing = HttpsExchange::Framing::Length;
  }
  out.exchange = std::move(exchange);
  co_return out;
}

}  // namespace

void https_exchange(HttpsTarget target, std::string request, GCancellable *cancellable,
                    std::function<void(std::optional<ExchangeOutcome>)> done) {
  https_run_local<ExchangeOutcome>(
      cancellable,
      [target = std::move(target), request = std::move(request)]() mutable {
        return run_exchange(std::move(target), std::move(request));
      },
      std::move(done));
}

void https_read_body(std::shared_ptr<HttpsExchange> exchange, GCancellable *cancellable,
                     std::function<void(std::optional<std::pair<std::string, std::string>>)> done) {
  https_run_local<std::pair<std::string, std::string>>(
      cancellable, [exchange]() { return read_piece_of(exchange); }, std::move(done));
}

}  // namespace zul::session
