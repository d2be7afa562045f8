// The SOCKS5 connector (RFC 1928, user name and password of RFC 1929).
#include <string.h>

#include <algorithm>

#include "wuk/net/net_log.h"
#include "proxy/replies/socks5_replies.h"
#include "proxy/stream_io.h"
#include "wuk/net/proxy.h"
#include "wuk/runtime/runtime.h"
#include "wuk/runtime/worker.h"

namespace wuk::net {

namespace {
using proxy_detail::read_exact;
using proxy_detail::write_all;

IoError tunnel_error(std::string description) {
  return IoError(IoErrorKind::Other, "connect SOCKS5 tunnel error: " + description);
}

// The CONNECT request: version 5, command 1 (connect), reserved 0, then the
// address type, the address and the port. Sized once and filled in place
// (growing it from a few bytes is where GCC 12 loses track of the vector's
// size and warns about its own reallocation).
std::vector<std::uint8_t> connect_request(const Endpoint &target) {
  const auto &name = target.server_name();
  std::vector<std::uint8_t> a;
  std::size_t at = 3;
  if (const auto *ip = name.ip()) {
    const std::size_t n = ip->is_v4() ? 4 : 16;
    a.resize(3 + 1 + n + 2);
    a[at++] = ip->is_v4() ? 1 : 4;
    std::copy_n(ip->octets().begin(), n, a.begin() + static_cast<std::ptrdiff_t>(at));
    at += n;
  } else {
    // The name as the endpoint holds it; the proxy resolves it.
    const std::string &d = name.domain()->name();
    a.resize(3 + 2 + d.size() + 2);
    a[at++] = 3;
    a[at++] = static_cast<std::uint8_t>(d.size());
    std::copy(d.begin(), d.end(), a.begin() + static_cast<std::ptrdiff_t>(at));
    at += d.size();
  }
  a[at++] = static_cast<std::uint8_t>(target.port() >> 8);
  a[at] = static_cast<std::uint8_t>(target.port() & 0xFF);
  a[0] = 5;
  a[1] = 1;
  a[2] = 0;
  return a;
}
}  // namespace

rt::Task<Result<TcpStream, IoError>> connect_socks5_tunnel(TcpStream s, Endpoint target,
                                                           const std::optional<ProxyCredentials> &credentials) {
  ZUL_LOG_DEBUG(wuk::transport::log_target(), "Start SOCKS5 tunnel");
  const std::vector<std::uint8_t> req = connect_request(target);
  if (target.server_name().is_domain() && target.server_name().domain()->name().size() > 255)
    co_return err(tunnel_error("Invalid target address: domain name longer than 255 bytes"));
  // A user name without a password offers no authentication: the user asked
  // for no secret, and the proxy may not need one.
  bool with_auth = credentials && !credentials->expose_password().empty();
  if (with_auth) {
    auto u = credentials->username().size();
    auto p = credentials->expose_password().size();
    if (u < 1 || u > 255) co_return err(tunnel_error("Invalid auth values: username length should between 1 to 255"));
    if (p < 1 || p > 255) co_return err(tunnel_error("Invalid auth values: password length should between 1 to 255"));
  }
  auto io = [](const IoError &e) { return tunnel_error(e.display()); };
  std::vector<std::uint8_t> hello = with_auth ? std::vector<std::uint8_t>{5, 2, 0, 2} : std::vector<std::uint8_t>{5, 1, 0};
  {
    auto w = write_all(s, std::span<const std::uint8_t>(hello));
    auto r = co_await std::move(w);
    if (r.is_err()) co_return err(io(r.error()));
  }
  proxy_detail::Socks5Replies replies(with_auth);
  std::uint8_t answer[proxy_detail::Socks5Replies::kMaxWant];
  for (;;) {
    const auto piece = std::span<std::uint8_t>(answer, replies.want());
    {
      auto rd = read_exact(s, piece);
      auto r = co_await std::move(rd);
      if (r.is_err()) co_return err(io(r.error()));
    }
    auto next = replies.take(piece);
    if (next.is_err()) co_return err(tunnel_error(std::move(next.error())));
    if (next.value() == proxy_detail::Socks5Replies::Next::Done) break;
    if (next.value() == proxy_detail::Socks5Replies::Next::SendCredentials) {
      const auto &user = credentials->username();
      auto pass = credentials->expose_password();
      SecretBytes msg(3 + user.size() + pass.size());
      auto *m = msg.data();
      m[0] = 1;
      m[1] = static_cast<std::uint8_t>(user.size());
      memcpy(m + 2, user.data(), user.size());
      m[2 + user.size()] = static_cast<std::uint8_t>(pass.size());
      memcpy(m + 3 + user.size(), pass.data(), pass.size());
      auto w = write_all(s, msg.span());
      auto r = co_await std::move(w);
      msg.wipe();
      if (r.is_err()) co_return err(io(r.error()));
    } else if (next.value() == proxy_detail::Socks5Replies::Next::SendRequest) {
      auto w = write_all(s, std::span<const std::uint8_t>(req));
      auto r = co_await std::move(w);
      if (r.is_err()) co_return err(io(r.error()));
    }
  }
  co_return std::move(s);
}

namespace {
rt::Task<Result<TcpStream, IoError>> socks5_connect(const ProxyConfig &config, Endpoint target,
                                                    std::chrono::nanoseconds timeout) {
  ZUL_LOG_INFO(wuk::transport::log_target(), "Proxy address: {}", config.address().to_string());
  ZUL_LOG_INFO(wuk::transport::log_target(), "Proxy name: {}", config.endpoint().server_name().to_string());
  ZUL_LOG_INFO(wuk::transport::log_target(), "Target: {}", target.to_string());
  ZUL_LOG_INFO(wuk::transport::log_target(), "Proxy credentials: {}", config.credentials() ? "yes" : "no");
  auto start = std::chrono::steady_clock::now();
  auto left = [&] {
    auto el = std::chrono::steady_clock::now() - start;
    return el >= timeout ? std::chrono::nanoseconds(0)
                         : timeout - std::chrono::duration_cast<std::chrono::nanoseconds>(el);
  };
  Result<TcpStream, IoError> out = err(IoError(IoErrorKind::Other, ""));
  auto c = client_tcp_stream(config.address(), left());
  auto tcp = co_await std::move(c);
  if (tcp.is_err()) {
    out = err(std::move(tcp.error()));
  } else {
    auto bounded = rt::timeout(left(), connect_socks5_tunnel(std::move(tcp.value()), target, config.credentials()));
    auto r = co_await std::move(bounded);
    if (!r)
      out = err(IoError(IoErrorKind::TimedOut, "connect SOCKS5 tunnel timed-out"));
    else
      out = std::move(*r);
  }
  if (out.is_ok())
    ZUL_LOG_INFO(wuk::transport::log_target(), "Proxy connected");
  else
    ZUL_LOG_INFO(wuk::transport::log_target(), "Proxy connection failed: {}", out.error().display());
  co_return out;
}
}  // namespace

rt::Task<Result<TcpStream, IoError>> Socks5Proxy::connect(Endpoint target, std::chrono::nanoseconds timeout) const {
  auto span = detail::info_span("Socks5Proxy", {}, "plov_zul_transport::transport::websocket::proxy::socks5");
  return rt::into_task(worker::Instrumented(socks5_connect(*config_, std::move(target), timeout), std::move(span)));
}

}  // namespace wuk::net
