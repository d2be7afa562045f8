// The request pipeline shared by every connection of one server: routes
// and the layers around them, built once when serving starts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/body.h"
#include "http/config.h"
#include "http/websocket.h"

namespace wuk::http::detail {

inline constexpr std::string_view kSpanTarget = "plov_zul_transport::http::server";

struct Pipeline {
  std::unordered_map<std::string, RequestFunction> exact;
  // Prefixes ending in "/", longest first.
  std::vector<std::pair<std::string, RequestFunction>> prefix;
  std::optional<std::size_t> body_limit;
  std::optional<Duration> body_inactivity;
  std::optional<Duration> body_deadline;
  std::optional<Duration> handler_timeout;
  HeaderMap default_headers;

  const RequestFunction *route(std::string_view path) const;
  // Every layer, outermost first: trace, default headers, catch-panic,
  // handler timeout, body deadline, body inactivity, body limit, route.
  static rt::Task<Response> run(std::shared_ptr<const Pipeline> p, Request req);
};

// The Content-Length value when it counts for the body limit: visible ASCII
// or tab, an unsigned decimal (one leading "+") that fits in 64 bits.
std::optional<std::uint64_t> declared_length(const std::string &value);

// Body wrappers of the layers.
std::unique_ptr<BodySource> limit_body(std::unique_ptr<BodySource> inner, std::uint64_t n);
std::unique_ptr<BodySource> inactivity_body(std::unique_ptr<BodySource> inner, Duration d);
std::unique_ptr<BodySource> deadline_body(std::unique_ptr<BodySource> inner, Duration d);

}  // namespace wuk::http::detail
